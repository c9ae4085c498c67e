// The connection watchdog, the health reporter and the freeze monitor, as the
// controller's start and stop need them until their own work lands: each looks
// at _running at its own pace and ends once the flag is cleared.
#include "controller/server.hpp"

namespace qh {

namespace {
aio::Awaitable<void> tick_while_running(const std::atomic<bool>& running, aio::Clock& clock, double interval) {
  for (;;) {
    co_await clock.sleep(interval);
    if (!running.load()) co_return;
  }
}
}  // namespace

aio::Awaitable<void> StreamController::_connection_watchdog() {
  co_await tick_while_running(_running, _sleep_clock(), WATCHDOG_INTERVAL_S);
}

aio::Awaitable<void> StreamController::_health_reporter() {
  co_await tick_while_running(_running, _sleep_clock(), HEALTH_REPORT_INTERVAL_S);
}

aio::Awaitable<void> StreamController::_freeze_monitor() {
  co_await tick_while_running(_running, _sleep_clock(), FREEZE_MONITOR_TICK_S);
}

}  // namespace qh
