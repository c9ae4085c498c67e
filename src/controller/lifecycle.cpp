// Controller start and stop.
//
// start and stop are serialised by _lifecycle_lock: a start that comes while a
// stop is running waits for it, so the controller always ends fully running or
// fully stopped. Every task start creates is owned by a field and ended by stop
// (cancelled and awaited), so a quick stop and start never runs two of a kind,
// and an ingest start that has not run yet never opens its listener after stop.
// Every step of stop runs whatever happened to the earlier ones; stop reports
// the first failure once everything is closed.
#include "controller/server.hpp"

#include "aio/errors.hpp"
#include "aio/loop.hpp"
#include "aio/timeout.hpp"
#include "controller/ingest_unavailable.hpp"
#include "infra/freeze_recorder.hpp"
#include "infra/pyfmt.hpp"
#include "infra/secrets.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qh {

namespace {

// Bound of the statistics session's final send at stop.
constexpr double STATS_STOP_TIMEOUT_S = 1.0;
// Bound of the automatic log report's flush at stop (the report upload's own limit).
constexpr double AUTO_LOGS_STOP_TIMEOUT_S = 10.0;

// Cancels a task and waits for its end.
aio::Awaitable<void> end_task(aio::Task task) {
  task.cancel();
  co_await task.wait();
}

// The name of a failure's kind, as the statistics line gives it.
std::string kind_name(const std::exception& e) {
  if (dynamic_cast<const aio::TimeoutError*>(&e)) return "TimeoutError";
  if (const auto* stream = dynamic_cast<const aio::StreamError*>(&e)) return aio::to_string(stream->kind());
  return "Exception";
}

}  // namespace

void StreamController::_log_startup_config() {
  const std::string forward = _forward_server_url();
  server_log()->info(
      "[config] version={} install={} buffer={}s delay={}ms forward={} custom_rtmp={} multi_stream={} "
      "delay_share={} platform={}",
      _version, _telemetry.stats().install_id, pyfmt::float_repr(buffer_seconds), _delay_ms.load(),
      forward.empty() ? std::string("none") : redact_url(forward), pyfmt::py_bool(_use_custom_rtmp),
      pyfmt::py_bool(_ingest_config.multi_stream), _delay_share_enabled ? "on" : "off", PLATFORM);
}

aio::Awaitable<void> StreamController::start() {
  // Waits only while a stop is running; otherwise start never gives the loop
  // back, so nothing else sees the controller half started.
  auto lifecycle = co_await _lifecycle_lock.acquire();
  if (_running.load()) co_return;
  // The ingest port first: a start that cannot receive the broadcasting
  // software's stream fails whole, with nothing started, and a later start
  // tries again.
  _listen_ingest();
  _running.store(true);
  const aio::Executor ex = co_await asio::this_coro::executor;
  _event_loop.store(std::make_shared<const aio::Executor>(ex));
  server_log()->info("Starting Quillhaven server on http://{}:{}", bind_host, web_port);
  _log_startup_config();
  if (LOG_UPLOAD_URL().empty()) {
    server_log()->info("Log service not configured (QH_LOG_HOST unset): diagnostic reports are not sent");
  }
  _ingest_task = aio::Task::spawn(ex, "rtmp-server", _run_rtmp_server());
  try {
    _start_hotkeys();
  } catch (const std::exception& e) {
    server_log()->error("[hotkeys] démarrage impossible : {}", aio::describe(e));
  }
  _watchdog_task = aio::Task::spawn(ex, "connection-watchdog", _connection_watchdog());
  _health_task = aio::Task::spawn(ex, "health-reporter", _health_reporter());
  infra::GcPauseRecorder::install();
  _freeze_task = aio::Task::spawn(ex, "freeze-monitor", _freeze_monitor());
  _telemetry.start_loops(ex, _delay_share_loop(), _stats_loop());
}

void StreamController::_listen_ingest() {
  std::optional<IngestUnavailable> failure;
  try {
    _ingest_server->listen();
    return;
  } catch (const boost::system::system_error& e) {
    const bool in_use = e.code() == boost::system::errc::address_in_use;
    // The system's words, without the source location.
    failure.emplace(ingest_port, in_use, e.code().message(),
                    in_use ? platform::find_port_owner(ingest_port) : platform::PortOwner{});
  } catch (const std::exception& e) {
    failure.emplace(ingest_port, false, aio::describe(e), platform::PortOwner{});
  }
  server_log()->error("RTMP server error: {}", failure->what());
  throw *failure;
}

aio::Awaitable<void> StreamController::_run_rtmp_server() {
  try {
    // Accepts on the listener that start opened.
    co_await _ingest_server->start();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const boost::system::system_error& e) {
    server_log()->error("RTMP server error: {}", e.code().message());
  } catch (const std::exception& e) {
    server_log()->error("RTMP server error: {}", aio::describe(e));
  }
}

namespace {
// How long the stop waits for the saves still queued (each write retries for
// about a second on a file it cannot replace).
constexpr double SAVES_STOP_TIMEOUT_S = 5.0;
}  // namespace

aio::Awaitable<void> StreamController::stop() {
  auto lifecycle = co_await _lifecycle_lock.acquire();
  const auto log = server_log();

  // 1. From here on every loop that looks at the flag ends at its next look.
  _running.store(false);

  // 2. Hotkeys.
  try {
    _stop_hotkeys();
  } catch (const std::exception& e) {
    log->debug("[hotkeys] arrêt : {}", aio::describe(e));
  }
  // 6-14. Each step runs whatever happened to the earlier ones; the first
  // failure reaches the caller once the sequence is over, the others are logged.
  std::exception_ptr first_failure;
  auto failed = [&](const char* step, std::exception_ptr failure) {
    if (!first_failure) {
      first_failure = failure;
    } else {
      log->error("Stop: {} failed: {}", step, aio::describe(failure));
    }
  };

  // 6. The ingest: an ingest start that has not run yet never will; then the
  // listener and every publisher connection close.
  try {
    co_await end_task(std::exchange(_ingest_task, aio::Task()));
    co_await _ingest_server->stop();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failed("ingest", std::current_exception());
  }

  // 7. The delay-share loop, the statistics loop and the three monitors end now.
  co_await _telemetry.end_loops();
  for (aio::Task* task : {&_watchdog_task, &_health_task, &_freeze_task}) {
    co_await end_task(*task);
  }

  // 8-9. Pending reconnections are cancelled and forgotten; relay-connect
  // tasks cancelled. Both end before the relays are closed below: a connect
  // completing meanwhile would leave a published connection nobody closes.
  {
    std::vector<aio::Task> ending;
    for (const StreamId& stream_id : _destinations.keys()) {
      for (aio::Task& task : _take_retries(stream_id)) ending.push_back(std::move(task));
    }
    for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::relay_task)) {
      ending.push_back(session->relay_task.value());
    }
    for (const auto& task : ending) {
      if (!task.done()) task.cancel();
    }
    for (const auto& task : ending) co_await task.wait();
  }

  // Metadata sends submitted without waiting end before their relays close.
  for (aio::Task& task : std::exchange(_submitted_sends, {})) co_await end_task(task);

  // 10. Every delay buffer stops releasing at once; their dispatch threads
  // (and those of the departures) are joined off the loop, each within 2 s.
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer) continue;
    try {
      _join_off_loop(buffer->stop_releases());
    } catch (...) {
      failed("buffer stop", std::current_exception());
    }
  }
  co_await _joins_done();

  // 11. Every relay, one after another; each close bounds itself.
  for (const RelayPtr& relay : _all_relays()) {
    if (const auto failure = co_await aio::failure_of(relay->disconnect())) failed("relay disconnect", failure);
  }

  // 12. The relays kept for departed publishers.
  {
    std::vector<OrphanedRelay> orphans;
    for (const auto& [identity, orphan] : _orphaned_relays) orphans.push_back(orphan);
    for (const auto& orphan : orphans) {
      orphan.expiry.cancel();
      try {
        co_await _close_relay_quietly(orphan.relay);
      } catch (const aio::Cancelled&) {
        throw;
      } catch (...) {
        failed("orphaned relay close", std::current_exception());
      }
    }
    _orphaned_relays.clear();
  }

  // 13. The TikTok tasks and a pending login.
  try {
    co_await _tiktok.end_tasks();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failed("TikTok login close", std::current_exception());
  }

  // 14. A TikTok live still open ends.
  try {
    co_await _end_tiktok_session("arret de l'application");
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failed("TikTok live end", std::current_exception());
  }

  // 3-4. The last delay-share and statistics sends, after the TikTok live
  // ended: the shell's exit waits about 3 s for the stop and these may take
  // their full bounds. The delay-share loop has ended, its push in flight
  // with it: the push of 0 below is then the last value the service receives.
  co_await _telemetry.end_delay_share_loop();
  try {
    co_await _flush_delay_share_on_stop();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log->debug("[delay-share] effacement a l'arret impossible : {}", aio::describe(e));
  }
  try {
    co_await aio::with_timeout(_flush_stats_session_on_stop(), STATS_STOP_TIMEOUT_S, _sleep_clock());
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log->debug("stats: fin de session non envoyee ({})", kind_name(e));
  }

  // 5. The automatic log report, now that everything is closed.
  try {
    co_await aio::with_timeout(_flush_auto_logs_on_stop(), AUTO_LOGS_STOP_TIMEOUT_S, _sleep_clock());
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log->warn("[auto-logs] purge a l'arret impossible : {}", aio::describe(e));
  }

  // Saves queued without a wait (a departure's, the status poll's, the
  // statistics') reach the file before the program may end: a marker behind
  // them comes back once they are written, within a bound.
  {
    const aio::Executor ex = co_await asio::this_coro::executor;
    const auto written = hand_over(_settings_saves, ex, [] {});
    try {
      co_await aio::with_timeout(written->waiter.wait(), SAVES_STOP_TIMEOUT_S, _sleep_clock());
    } catch (const aio::TimeoutError&) {
      log->warn("Stop: settings saves still pending after {}s", SAVES_STOP_TIMEOUT_S);
    }
  }

  // 15.
  log->info("Quillhaven server stopped");
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace qh
