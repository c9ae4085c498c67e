// The hotkey component: making, starting and stopping the hotkey service.
#include "hotkeys/hotkey_control.hpp"

#include <utility>

namespace qh::hotkeys {

void HotkeyControl::start(HotkeyService::Trigger trigger, const HotkeyConfig& config) {
  if (service_) return;
  auto service = factory_ ? factory_(std::move(trigger)) : make_platform_service(std::move(trigger));
  if (!service || !service->supported()) return;
  service->start();
  service_ = service;
  service->apply(
      config.is_object() && config.contains("bindings") ? config["bindings"] : nlohmann::ordered_json::array(), false);
}

bool HotkeyControl::supported() const {
  return service_ ? service_->supported() : platform::x11_hotkey_platform().supported;
}

void HotkeyControl::stop() {
  auto service = std::exchange(service_, nullptr);
  if (service) service->stop();
}

}  // namespace qh::hotkeys
