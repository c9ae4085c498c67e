#pragma once
// Global hotkeys that select delays. The service owns the "hotkeys" thread and
// the key registrations; the controller hands it a trigger callback and never
// gives it the controller itself.
//
// Until a keyboard backend exists the service reports no support: the
// controller then starts none and the hotkey thread never runs.
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qh::hotkeys {

// The "hotkeys" block of the settings document (sound flag and binding rows):
// {"sound": bool, "bindings": [{"id", "delay_s", "code", "mods", "label"}, ...]}.
using HotkeyConfig = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Keys and modifiers: pure, stateless, callable from any thread.

// Modifier names, in the canonical order of a cleaned binding's "mods".
inline constexpr std::array<std::string_view, 4> MODIFIERS = {"ctrl", "alt", "shift", "win"};

// The KeyboardEvent.code names that can be bound (100): the 48 character keys
// and the 52 keys whose virtual-key code is fixed. Sorted.
const std::set<std::string, std::less<>>& KNOWN_CODES();

// Whether the key may be bound without a modifier: the keypad ("Numpad...")
// and F13 to F24.
bool allowed_alone(std::string_view code);

// Whether `code` with the (normalised) modifier list `mods` may be bound: a
// known code with any modifier, or a known code allowed alone.
bool binding_allowed(std::string_view code, const std::vector<std::string>& mods);

// ---------------------------------------------------------------------------
// Configuration: pure, no log lines, never fails.

inline constexpr int MAX_BINDINGS = 10;
inline constexpr size_t LABEL_MAX = 40;  // characters

// A new copy of the default block: sound on, rows "live" (0 s) and "delay"
// (30 s) without keys.
HotkeyConfig default_config();

// A new valid configuration from any stored or posted value; delays are
// bounded by `max_delay_s`. Shares nothing with `raw`.
HotkeyConfig clean_config(const nlohmann::ordered_json& raw, int64_t max_delay_s);

class HotkeyService {
 public:
  // Called on the hotkey thread with the binding id of a pressed combination.
  using Trigger = std::function<void(const std::string& binding_id)>;

  explicit HotkeyService(Trigger on_trigger) : on_trigger_(std::move(on_trigger)) {}
  virtual ~HotkeyService() = default;

  // False when this platform has no way to register global hotkeys.
  virtual bool supported() const { return false; }
  // Starts the hotkey thread and waits at most 2.0 s for it to be ready.
  virtual void start() {}
  // Replaces every registration; returns the status map.
  virtual nlohmann::ordered_json apply(const nlohmann::ordered_json& bindings,
                                       std::optional<bool> paused = std::nullopt, double timeout = 2.0) {
    (void)bindings, (void)paused, (void)timeout;
    return status();
  }
  virtual nlohmann::ordered_json status() const { return nlohmann::ordered_json::object(); }
  // Ends the hotkey thread (joined for at most 2.0 s) and releases every registration.
  virtual void stop() {}

 protected:
  Trigger on_trigger_;
};

}  // namespace qh::hotkeys
