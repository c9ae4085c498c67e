#pragma once
// Global hotkeys that select delays. The service owns the "hotkeys" thread and
// the key registrations; the controller hands it a trigger callback and never
// gives it the controller itself.
//
// Until a keyboard backend exists the service reports no support: the
// controller then starts none and the hotkey thread never runs.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace qh::hotkeys {

// The "hotkeys" block of the settings document (sound flag and binding rows).
using HotkeyConfig = nlohmann::ordered_json;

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
