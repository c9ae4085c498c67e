// The controller's side of the hotkeys: starting and stopping the service
// through the hotkey component (hotkeys/hotkey_control.hpp).
#include "controller/server.hpp"

namespace qh {

void StreamController::_start_hotkeys() {
  _hotkeys.start([this](const std::string& binding_id) { _on_hotkey_thread(binding_id); }, _hotkeys_cfg);
}

void StreamController::_stop_hotkeys() { _hotkeys.stop(); }

void StreamController::_on_hotkey_thread(const std::string& binding_id) {
  // A press reaches the loop with the hotkey handling; until then no service
  // that reports support exists, so no press ever comes.
  (void)binding_id;
}

}  // namespace qh
