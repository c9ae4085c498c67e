// The hotkey component: making, starting and stopping the hotkey service.
#include "hotkeys/hotkey_control.hpp"

#include "aio/loop.hpp"
#include "aio/sync.hpp"

#include <pthread.h>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace qh::hotkeys {

nlohmann::ordered_json HotkeyPayload::to_json() const {
  return nlohmann::ordered_json{{"supported", supported},       {"sound", sound},
                                {"bindings", bindings},         {"status", status},
                                {"max_bindings", max_bindings}, {"max_seconds", max_seconds},
                                {"known_codes", known_codes},   {"alone_codes", alone_codes}};
}

void HotkeyControl::start(HotkeyService::Trigger trigger, const HotkeyConfig& config) {
  // While a service runs, the call ends here and `config` is not applied.
  if (service_) return;
  auto service = factory_ ? factory_(std::move(trigger)) : make_platform_service(std::move(trigger));
  if (!service || !service->supported()) return;
  service->start();
  // Recorded only once start() has returned, so a start that throws leaves no service behind in
  // service_.
  service_ = service;
  service->apply(
      config.is_object() && config.contains("bindings") ? config["bindings"] : nlohmann::ordered_json::array(), false);
}

bool HotkeyControl::supported() const {
  return service_ ? service_->supported() : platform::x11_hotkey_platform().supported;
}

void HotkeyControl::stop() {
  // service_ is emptied before the service is stopped, so service() already answers null during
  // the stop. Workers hold what their call captured, and are joined last.
  auto service = std::exchange(service_, nullptr);
  if (service) service->stop();
  join_workers();
}

// Destroying a std::thread that is still joinable ends the process, so the workers must be joined
// before workers_ goes.
HotkeyControl::~HotkeyControl() { join_workers(); }

void HotkeyControl::join_workers() {
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
}

// Joins just the workers whose flag is set, so the loop hardly waits. run_off_loop calls it first,
// which keeps ended threads from piling up from one call to the next.
void HotkeyControl::reap_finished_workers() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.finished->load()) return false;
    worker.thread.join();  // at its last statement already
    return true;
  });
}

aio::Awaitable<nlohmann::ordered_json> HotkeyControl::run_off_loop(std::function<nlohmann::ordered_json()> call) {
  struct Shared {
    explicit Shared(const aio::Executor& e) : waiter(e) {}
    aio::Waiter waiter;  // touched on the loop only
    nlohmann::ordered_json result;
    std::exception_ptr error;
  };
  const aio::Executor ex = co_await asio::this_coro::executor;
  reap_finished_workers();
  // Shared by the awaiting task and the worker, so the worker still has a valid place for its
  // result if the task is destroyed while it waits. The worker writes result or error before it
  // posts, and the task reads them after the wake-up.
  auto shared = std::make_shared<Shared>(ex);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([ex, shared, finished, call = std::move(call)]() mutable {
    pthread_setname_np(pthread_self(), "hotkey-api");
    try {
      shared->result = call();
    } catch (...) {
      shared->error = std::current_exception();
    }
    call = nullptr;  // what it captured is let go here, not on the loop
    // The loop's handler holds the last reference, so the waiter is destroyed
    // on the loop.
    aio::post(ex, [shared = std::move(shared)] { shared->waiter.notify(); });
    // Set last, after the post: a worker seen as finished has nothing left to do, so joining it
    // does not hold up the loop.
    finished->store(true);
  });
  // Recorded before the task suspends, so that join_workers can find this thread while the call is
  // still running.
  workers_.push_back(Worker{std::move(thread), std::move(finished)});
  co_await shared->waiter.wait();
  // An exception thrown by the call surfaces here, in the awaiting task, instead of ending the
  // process from the worker thread.
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(shared->result);
}

}  // namespace qh::hotkeys
