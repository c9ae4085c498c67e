// The controller's telemetry operations that tie the pieces to its life:
// problem noting and incidents, which arm the automatic diagnostic report; the
// usage statistics' wake and loop; and the automatic reports' flush at stop.
// The report, the statistics and the delay share themselves live beside this
// file. Every operation here is safe from any thread where its declaration
// says so. Their state is the telemetry component's (telemetry/telemetry.hpp).
#include "controller/server.hpp"
#include "infra/runtime_helpers.hpp"
#include "telemetry/usage_stats.hpp"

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

void StreamController::_wake_stats() {
  _post_to_loop([this] {
    if (auto& wake = _telemetry.stats_wake()) wake->set();
  });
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

// The usage statistics' loop: the withdrawal or the daily signal when due,
// then the streaming sessions' step; it sleeps until the next due moment or a
// wake. Each start makes its own wake event; stop cancels and awaits the task,
// so two loops never run.
aio::Awaitable<void> StreamController::_stats_loop() {
  auto wake = std::make_shared<aio::Event>();
  _telemetry.stats_wake() = wake;
  if (!_stats_gate()) {
    server_log()->info("stats: instance non installee (dev/tests), envoi desactive");
    co_return;
  }
  if (STATS_URL().empty()) {
    server_log()->info("stats: service de statistiques non configure, envoi desactive");
    co_return;
  }
  auto& stats = _telemetry.stats();
  try {
    co_await aio::with_timeout(wake->wait(), STATS_FIRST_S, _sleep_clock());
  } catch (const aio::TimeoutError&) {
  }
  while (_running.load()) {
    wake->clear();
    const std::string today = telemetry::utc_date(_wall());
    const bool streamed = _connected.load() || stats.streamed_on == today;
    const bool configured = _language.load() != UiLanguage::none;
    // A new version sends a new signal the same day.
    if (configured && stats.enabled && _version != stats.last_version) stats.last_day.clear();
    const bool due = configured && (today != stats.last_day || (streamed && stats.stream_day != today));
    if (stats.withdraw_pending && !stats.enabled) {
      const Json withdrawal{{"v", 1}, {"sid", stats.id}, {"ver", _version}, {"lang", ""}, {"withdraw", true}};
      if (co_await _send_stats(withdrawal)) {
        stats.withdraw_pending = false;
        _queue_settings_save();
      }
    } else if (stats.enabled && due) {
      if (co_await _send_stats(_stats_payload(streamed))) {
        stats.last_day = today;
        stats.last_version = _version;
        if (streamed) stats.stream_day = today;
        _queue_settings_save();
      }
    }
    double wait = STATS_CHECK_S;
    if (stats.enabled && configured) wait = std::min(wait, co_await _stats_session_step());
    co_await wait_woken(*wake, wait, _sleep_clock());
  }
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
