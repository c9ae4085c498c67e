#pragma once
// Global hotkeys that select delays. The service owns the "hotkeys" thread and
// the key registrations; the controller hands it a trigger callback and never
// gives it the controller itself.
//
// The platform's service registers through a keyboard backend
// (platform/hotkey_backend.hpp: X11 where a display is there); a service made
// without one reports no support, and the controller then starts none.
#include "platform/hotkey_backend.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qh::hotkeys {

// The "hotkeys" block of the settings document (sound flag and binding rows):
// {"sound": bool, "bindings": [{"id", "delay_s", "code", "mods", "label"}, ...]}.
using HotkeyConfig = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Keys and modifiers: pure, stateless, callable from any thread.

// Modifier bits of a registration mask.
inline constexpr int MOD_ALT = 0x0001;
inline constexpr int MOD_CONTROL = 0x0002;
inline constexpr int MOD_SHIFT = 0x0004;
inline constexpr int MOD_WIN = 0x0008;
// Added to every registration: a held combination is reported once. Never part
// of mod_mask's result nor of the duplicate check.
inline constexpr int MOD_NOREPEAT = 0x4000;

struct Modifier {
  std::string_view name;
  int bit;
};
// Modifier names with their bits, in the canonical order of a cleaned
// binding's "mods". Names compare exactly, case included.
inline constexpr std::array<Modifier, 4> MODIFIERS = {
    {{"ctrl", MOD_CONTROL}, {"alt", MOD_ALT}, {"shift", MOD_SHIFT}, {"win", MOD_WIN}}};

// The 48 character keys: KeyboardEvent.code name -> scan code (set 1), and the
// virtual key each has on a US QWERTY layout (used when the layout gives none).
const std::map<std::string, int, std::less<>>& SCANCODES();
const std::map<std::string, int, std::less<>>& QWERTY_VK();
// The 52 keys whose virtual key does not depend on the layout.
const std::map<std::string, int, std::less<>>& FIXED_VK();

// The KeyboardEvent.code names that can be bound (100): the names of
// SCANCODES and FIXED_VK together. Sorted.
const std::set<std::string, std::less<>>& KNOWN_CODES();

// Maps a scan code to a virtual key under the current layout; 0 for none.
using ScanMapper = std::function<int(int scan)>;

// The virtual key of `code`: fixed keys directly (the mapper is not called),
// character keys through `map_scan`, else their QWERTY key. None for a code in
// neither table.
std::optional<int> vk_for_code(std::string_view code, const ScanMapper& map_scan = {});

// The OR of the bits of the names in `mods` that MODIFIERS holds (0 to 0x000F).
int mod_mask(const std::vector<std::string>& mods);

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

// The registration state of one binding; travels as its lower-case name.
enum class HotkeyStatus { ok, taken, duplicate, unbound, paused, unsupported };
std::string_view to_string(HotkeyStatus status);

// One entry of the hotkey thread's command queue: an apply (a copy of the
// bindings, the paused state to set or none, and the caller's completion,
// true when the apply step ran to its end), or a stop.
struct HotkeyCommand {
  enum class Kind { apply, stop };
  Kind kind = Kind::stop;
  nlohmann::ordered_json bindings;
  std::optional<bool> paused;
  std::shared_ptr<std::promise<bool>> done;
};

class HotkeyService {
 public:
  // Called on the hotkey thread with the binding id of a pressed combination.
  // It must hand the work to its own thread and return at once.
  using Trigger = std::function<void(const std::string& binding_id)>;

  static constexpr double READY_WAIT_S = 2.0;
  static constexpr double APPLY_WAIT_S = 2.0;
  static constexpr double JOIN_WAIT_S = 2.0;

  // A service without a platform: it reports no support.
  explicit HotkeyService(Trigger on_trigger);
  HotkeyService(Trigger on_trigger, platform::HotkeyPlatform platform);
  virtual ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  // False when this platform has no way to register global hotkeys.
  virtual bool supported() const { return platform_.supported; }
  // Starts the hotkey thread and waits at most 2.0 s for it to be ready. Does
  // nothing when unsupported or when a thread exists.
  virtual void start();
  // Replaces every registration with those of `bindings` (rows with "id",
  // "code", "mods", "label"); `paused` true or false sets the paused state
  // first. Blocks at most `timeout` seconds; returns the status map then
  // current. Without a running hotkey thread: "unsupported" for rows with a
  // key, "unbound" for the others.
  virtual nlohmann::ordered_json apply(const nlohmann::ordered_json& bindings,
                                       std::optional<bool> paused = std::nullopt, double timeout = APPLY_WAIT_S);
  // Applies the last list again with the paused state `paused`.
  virtual nlohmann::ordered_json pause(bool paused);
  // A copy of the status map (binding id -> status name).
  virtual nlohmann::ordered_json status() const;
  // Ends the hotkey thread (joined for at most 2.0 s) and releases every
  // registration. The status map, the last list and the paused state stay.
  virtual void stop();

 protected:
  Trigger on_trigger_;

 private:
  struct Published;
  struct Worker;
  static void _run(std::shared_ptr<Worker> worker);
  void stop_thread();

  platform::HotkeyPlatform platform_;
  // _lock, _status, _bindings, _paused: shared with the hotkey threads, so
  // that a thread forgotten by stop never reaches into a destroyed service.
  std::shared_ptr<Published> published_;
  mutable std::mutex thread_lock_;  // guards _thread and worker_
  std::thread _thread;
  std::shared_ptr<Worker> worker_;
};

// The service of this platform (its X11 backend).
std::shared_ptr<HotkeyService> make_platform_service(HotkeyService::Trigger on_trigger);

}  // namespace qh::hotkeys
