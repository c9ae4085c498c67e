// Telemetry and the delay share as the controller's core needs them before the
// reports, the statistics and the delay share themselves land: incidents are
// noted, the loops run and end with the controller, and nothing is sent.
// Every operation here is safe from any thread where its declaration says so.
// Their state is the telemetry component's (telemetry/telemetry.hpp).
#include "controller/server.hpp"
#include "infra/runtime_helpers.hpp"

#include <boost/asio/this_coro.hpp>

#include "aio/timeout.hpp"

namespace qh {

const std::regex& StreamController::TWITCH_KEY_ID() {
  static const std::regex re("(?:^|_)live_([0-9]{1,15})_[A-Za-z0-9]+$");
  return re;
}

void StreamController::_note_problem(const std::string& reason) {
  auto& incidents = _telemetry.incidents();
  if (!_auto_send_logs.load() || incidents.in_auto_log_path.load()) return;
  incidents.note(reason, AUTO_LOG_MAX_REASONS);
  // The automatic report (scheduled on the recorded loop) comes with the log upload.
}

void StreamController::_report_incident(const IncidentKind& kind, const std::string& detail) {
  _note_problem(kind + ": " + detail);
}

void StreamController::_wake_stats() {
  _post_to_loop([this] {
    if (auto& wake = _telemetry.stats_wake()) wake->set();
  });
}

void StreamController::_stats_session_note_connected() {}
void StreamController::_stats_session_note_idle() {}
void StreamController::_note_twitch_key(const std::string& key) { (void)key; }

namespace {
// Waits for `event` at most `seconds` on `clock`, then clears it.
aio::Awaitable<void> wait_woken(aio::Event& event, double seconds, aio::Clock& clock) {
  try {
    co_await aio::with_timeout(event.wait(), seconds, clock);
  } catch (const aio::TimeoutError&) {
  }
  event.clear();
}
}  // namespace

aio::Awaitable<void> StreamController::_stats_loop() {
  auto& wake = _telemetry.stats_wake();
  wake = std::make_shared<aio::Event>();
  if (!_stats_sending_allowed()) {
    server_log()->info("stats: instance non installee (dev/tests), envoi desactive");
    co_return;
  }
  co_await _sleep(STATS_FIRST_S);
  while (_running.load()) {
    co_await wait_woken(*wake, STATS_CHECK_S, _sleep_clock());
  }
}

aio::Awaitable<void> StreamController::_flush_stats_session_on_stop() {
  // No statistics session is ever opened before the statistics land.
  co_return;
}

aio::Awaitable<void> StreamController::_flush_auto_logs_on_stop() {
  aio::Task pending = _telemetry.incidents().take_pending_send();
  if (pending && !pending.done()) pending.cancel();
  // The reasons noted meanwhile wait for the report upload.
  co_return;
}

}  // namespace qh
