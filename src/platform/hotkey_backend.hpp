#pragma once
// What the hotkey thread needs of the platform: global registration of exact
// key combinations (never a keyboard hook), the layout's key for a scan code,
// and one untimed wait for the next press or a wake-up.
//
// A backend is opened on the hotkey thread and used only there, except for
// wake(), which any thread may call while the backend exists.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qh::platform {

// The backend lost its connection to the keyboard's server: nothing it does
// any more reaches the server, and the hotkey thread ends.
struct HotkeyBackendLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HotkeyEvent {
  enum class Kind { press, wake, closed };
  Kind kind = Kind::wake;
  int id = 0;  // the registration id of a press
};

class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  // The virtual-key code of the key at set-1 scan code `scan` under the
  // current layout; 0 when the layout gives none.
  virtual int map_scan(int scan) = 0;
  // Registers virtual key `vk` with the modifier `mask` (alt 1, ctrl 2,
  // shift 4, win 8) under `id`. Returns 0, or the code of the refusal. A held
  // combination is reported once, not once per auto-repeat. Throws
  // HotkeyBackendLost when the connection is gone.
  virtual int register_hotkey(int id, int vk, int mask) = 0;
  virtual void unregister_hotkey(int id) = 0;
  // Waits without a time-out for a press of a registered combination, a
  // wake(), or the loss of the connection (kind closed).
  virtual HotkeyEvent wait_event() = 0;
  // Makes a wait_event in progress, or the next one, return a wake. Any thread.
  virtual void wake() = 0;
};

// How a service reaches the platform: whether global hotkeys can exist here at
// all, and the opener that the hotkey thread calls (it throws when no
// connection can be made).
struct HotkeyPlatform {
  bool supported = false;
  std::function<std::unique_ptr<HotkeyBackend>()> open;
};

// The X11 backend: supported when DISPLAY is set; opening connects to that
// display. Without a display there are no hotkeys.
HotkeyPlatform x11_hotkey_platform();

}  // namespace qh::platform
