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

namespace {
// Set while this thread notes a problem: nothing it may log comes back here.
thread_local bool t_noting_problem = false;
}  // namespace

void StreamController::_note_problem(const std::string& reason) {
  auto& incidents = _telemetry.incidents();
  if (t_noting_problem || !_auto_send_logs.load() || incidents.in_auto_log_path.load()) return;
  t_noting_problem = true;
  try {
    auto loop = _event_loop.load();
    // Without a log service the reasons only wait: nothing could leave.
    const bool loop_ready = loop && !_services.log_host.empty();
    auto mark = incidents.note_and_arm(reason, AUTO_LOG_MAX_REASONS, _wall(), AUTO_LOG_COOLDOWN_S, loop_ready,
                                       _sleep_clock().monotonic());
    if (mark) {
      // Posted from this thread; the mark travels with the coroutine, so the
      // send reads as finished once it is over or its loop has dropped it.
      incidents.set_pending_send(aio::Task::spawn(*loop, "deferred-log-send", _deferred_log_send(std::move(*mark))));
    }
  } catch (...) {
    // A failed posting leaves the reason pending and nothing armed.
  }
  t_noting_problem = false;
}

void StreamController::_report_incident(const IncidentKind& kind, const std::string& detail) {
  _note_problem(kind + ": " + detail);
}

void StreamController::_wake_delay_share() { _telemetry.delay_share().wake(); }

void StreamController::_wake_stats() {
  _post_to_loop([this] {
    if (auto& wake = _telemetry.stats_wake()) wake->set();
  });
}

void StreamController::_stats_session_note_connected() {}
void StreamController::_stats_session_note_idle() {}
void StreamController::_note_twitch_key(const std::string& key) { (void)key; }
void StreamController::_ensure_delay_share_identity() {}

aio::Awaitable<bool> StreamController::_push_delay(int64_t delay_ms, double timeout) {
  (void)delay_ms, (void)timeout;
  co_return false;
}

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

aio::Awaitable<void> StreamController::_delay_share_loop() {
  auto& share = _telemetry.delay_share();
  share.wake_event = std::make_shared<aio::Event>();
  share.wake_loop.store(std::make_shared<const aio::Executor>(co_await asio::this_coro::executor));
  while (_running.load()) {
    co_await wait_woken(*share.wake_event, DELAY_POLL_S, _sleep_clock());
  }
}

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

aio::Awaitable<void> StreamController::_flush_delay_share_on_stop() {
  auto& last_ms = _telemetry.delay_share().last_ms;
  if (!_delay_share_enabled || !last_ms || *last_ms == 0) co_return;
  co_await _push_delay(0, DELAY_STOP_TIMEOUT_S);
  last_ms = 0;
}

aio::Awaitable<void> StreamController::_flush_stats_session_on_stop() {
  // No statistics session is ever opened before the statistics land.
  co_return;
}

aio::Awaitable<void> StreamController::_flush_auto_logs_on_stop() {
  aio::Task pending = _telemetry.incidents().take_pending_send();
  if (pending && !pending.done()) {
    // A send still in its wait ends silently; one uploading is abandoned.
    pending.cancel();
    co_await pending.wait();
  }
  if (_telemetry.incidents().has_pending_reasons()) co_await _flush_auto_logs("app closing");
}

}  // namespace qh
