// The controller's side of the hotkeys: starting and stopping the service.
#include "controller/server.hpp"

namespace qh {

void StreamController::_start_hotkeys() {
  if (_hotkey_service) return;
  auto trigger = [this](const std::string& binding_id) { _on_hotkey_thread(binding_id); };
  auto service = _hotkey_factory ? _hotkey_factory(trigger) : std::make_shared<hotkeys::HotkeyService>(trigger);
  if (!service || !service->supported()) return;
  service->start();
  _hotkey_service = service;
  const hotkeys::HotkeyConfig& cfg = _hotkeys_cfg;
  service->apply(cfg.is_object() && cfg.contains("bindings") ? cfg["bindings"] : Json::array(), false);
}

void StreamController::_stop_hotkeys() {
  auto service = std::exchange(_hotkey_service, nullptr);
  if (service) service->stop();
}

void StreamController::_on_hotkey_thread(const std::string& binding_id) {
  // A press reaches the loop with the hotkey handling; until then no service
  // that reports support exists, so no press ever comes.
  (void)binding_id;
}

}  // namespace qh
