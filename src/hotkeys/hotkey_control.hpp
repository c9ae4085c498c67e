#pragma once
// HotkeyControl: the controller's component for the global hotkeys. It makes
// the hotkey service (through the factory a test gives, else the platform's),
// starts it with the stored bindings and stops it; the controller hands it the
// trigger that carries a press to the loop and never gives it itself.
#include "hotkeys/hotkeys.hpp"

#include <functional>
#include <memory>

namespace qh::hotkeys {

class HotkeyControl {
 public:
  using Factory = std::function<std::shared_ptr<HotkeyService>(HotkeyService::Trigger)>;

  // An empty factory means the platform's service.
  explicit HotkeyControl(Factory factory = {}) : factory_(std::move(factory)) {}

  // Makes and starts the service unless one runs; a service that reports no
  // support is dropped. Then applies the bindings of `config` (not paused).
  void start(HotkeyService::Trigger trigger, const HotkeyConfig& config);
  // Stops and drops the running service, if any.
  void stop();
  // The running service; null when none runs.
  const std::shared_ptr<HotkeyService>& service() const { return service_; }
  // Whether hotkeys can exist on this machine: a running service reports
  // support; without one, whether the platform has a keyboard backend.
  bool supported() const;
  // Stands a running service in (tests, or a service made elsewhere).
  void set_service(std::shared_ptr<HotkeyService> service) { service_ = std::move(service); }

 private:
  Factory factory_;
  std::shared_ptr<HotkeyService> service_;
};

}  // namespace qh::hotkeys
