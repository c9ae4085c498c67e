#pragma once
// HotkeyControl: the controller's component for the global hotkeys. It makes
// the hotkey service (through the factory a test gives, else the platform's),
// starts it with the stored bindings and stops it; the controller hands it the
// trigger that carries a press to the loop and never gives it itself.
#include "aio/types.hpp"
#include "hotkeys/hotkeys.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qh::hotkeys {

// What GET "/api/hotkeys" answers (the POST routes too, behind "success").
struct HotkeyPayload {
  bool supported = false;  // whether hotkeys can exist on this machine
  bool sound = true;
  nlohmann::ordered_json bindings = nlohmann::ordered_json::array();  // as cleaned
  nlohmann::ordered_json status = nlohmann::ordered_json::object();   // binding id -> status name
  int max_bindings = MAX_BINDINGS;
  int64_t max_seconds = 0;
  std::vector<std::string> known_codes;  // every bindable code, sorted
  std::vector<std::string> alone_codes;  // those bindable without a modifier, sorted

  // The JSON object, its keys in the order above.
  nlohmann::ordered_json to_json() const;
};

class HotkeyControl {
 public:
  using Factory = std::function<std::shared_ptr<HotkeyService>(HotkeyService::Trigger)>;

  // An empty factory means the platform's service.
  explicit HotkeyControl(Factory factory = {}) : factory_(std::move(factory)) {}
  // Joins the workers still there (see join_workers).
  ~HotkeyControl();
  HotkeyControl(const HotkeyControl&) = delete;
  HotkeyControl& operator=(const HotkeyControl&) = delete;

  // Makes and starts the service unless one runs; a service that reports no
  // support is dropped. Then applies the bindings of `config` (not paused).
  void start(HotkeyService::Trigger trigger, const HotkeyConfig& config);
  // Stops and drops the running service, if any, then joins the workers.
  void stop();
  // The running service; null when none runs.
  const std::shared_ptr<HotkeyService>& service() const { return service_; }
  // Whether hotkeys can exist on this machine: a running service reports
  // support; without one, whether the platform has a keyboard backend.
  bool supported() const;
  // Stands a running service in (tests, or a service made elsewhere).
  void set_service(std::shared_ptr<HotkeyService> service) { service_ = std::move(service); }

  // Runs `call` (an apply or a pause of the service, bounded by the service's
  // own wait) on a worker thread this component owns, and resumes the awaiting
  // task on its own loop with the call's result or its exception. What `call`
  // captures lives on the worker until the call returns, so a captured service
  // outlives its call. Loop thread only.
  aio::Awaitable<nlohmann::ordered_json> run_off_loop(std::function<nlohmann::ordered_json()> call);
  // Waits for every worker to end. Each is bounded by the service's wait
  // (HotkeyService::APPLY_WAIT_S), so this is too. Loop thread only, and never
  // from a worker.
  void join_workers();
  // Workers not yet joined (finished or not).
  size_t worker_count() const { return workers_.size(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_workers();

  Factory factory_;
  std::shared_ptr<HotkeyService> service_;
  std::vector<Worker> workers_;
};

}  // namespace qh::hotkeys
