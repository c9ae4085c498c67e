// Telemetry and the delay share as the controller's core needs them before the
// reports, the statistics and the delay share themselves land: incidents are
// noted, the loops run and end with the controller, and nothing is sent.
// Every operation here is safe from any thread where its declaration says so.
#include "controller/server.hpp"
#include "infra/runtime_helpers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "aio/timeout.hpp"

namespace qh {

const std::regex& StreamController::TWITCH_KEY_ID() {
  static const std::regex re("(?:^|_)live_([0-9]{1,15})_[A-Za-z0-9]+$");
  return re;
}

void StreamController::_note_problem(const std::string& reason) {
  if (!_auto_send_logs.load() || _in_auto_log_path.load()) return;
  std::lock_guard lock(_report_mu);
  if (static_cast<int>(_pending_reasons.size()) < AUTO_LOG_MAX_REASONS) _pending_reasons.push_back(reason);
  // The automatic report (scheduled on the recorded loop) comes with the log upload.
}

void StreamController::_report_incident(const IncidentKind& kind, const std::string& detail) {
  _note_problem(kind + ": " + detail);
}

void StreamController::_wake_delay_share() {
  auto loop = _delay_share_wake_loop.load();
  if (!loop) return;  // no wake event yet
  asio::post(*loop, [this] {
    if (_delay_share_wake) _delay_share_wake->set();
  });
}

void StreamController::_wake_stats() {
  _post_to_loop([this] {
    if (_stats_wake) _stats_wake->set();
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
  _delay_share_wake = std::make_shared<aio::Event>();
  _delay_share_wake_loop.store(std::make_shared<const aio::Executor>(co_await asio::this_coro::executor));
  while (_running.load()) {
    co_await wait_woken(*_delay_share_wake, DELAY_POLL_S, _sleep_clock());
  }
}

aio::Awaitable<void> StreamController::_stats_loop() {
  _stats_wake = std::make_shared<aio::Event>();
  if (!_stats_sending_allowed()) {
    server_log()->info("stats: instance non installee (dev/tests), envoi desactive");
    co_return;
  }
  co_await _sleep(STATS_FIRST_S);
  while (_running.load()) {
    co_await wait_woken(*_stats_wake, STATS_CHECK_S, _sleep_clock());
  }
}

aio::Awaitable<void> StreamController::_flush_delay_share_on_stop() {
  if (!_delay_share_enabled || !_delay_share_last_ms || *_delay_share_last_ms == 0) co_return;
  co_await _push_delay(0, DELAY_STOP_TIMEOUT_S);
  _delay_share_last_ms = 0;
}

aio::Awaitable<void> StreamController::_flush_stats_session_on_stop() {
  // No statistics session is ever opened before the statistics land.
  co_return;
}

aio::Awaitable<void> StreamController::_flush_auto_logs_on_stop() {
  aio::Task pending;
  {
    std::lock_guard lock(_report_mu);
    pending = std::exchange(_pending_send_task, aio::Task());
  }
  if (pending && !pending.done()) pending.cancel();
  // The reasons noted meanwhile wait for the report upload.
  co_return;
}

}  // namespace qh
