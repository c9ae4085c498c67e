// The three monitors (the watchdog, the freeze monitor, the health reporter)
// and their binding to the controller's state.
//
// Each monitor ends at its next look at _running once the flag is cleared; the
// controller's stop also cancels and awaits each one (controller/lifecycle.cpp),
// so a quick stop and start never leaves two of a kind running.
#include "controller/monitors.hpp"

#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/freeze_recorder.hpp"
#include "infra/pyfmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qh::monitors {

namespace {
// The 120 s limit as the lines name it: a whole number of seconds.
std::string whole_seconds(double seconds) { return fmt::format("{}", pyfmt::py_round(seconds)); }
}  // namespace

// ---------------------------------------------------------------------------
// Connection watchdog
// ---------------------------------------------------------------------------

bool is_stale(const std::optional<double>& last_packet_time, const std::optional<double>& start_mono, double now,
              double timeout_s) {
  // Until a first message arrives, timeout_s plays no part and the age runs from start_mono. The
  // comparison is strict: started at 100.0, a connection is kept at 160.0 and stale at 160.5.
  if (!last_packet_time) return start_mono.has_value() && now - *start_mono > NO_MESSAGE_LIMIT_S;
  return *last_packet_time < now - timeout_s;
}

// The list is taken by value, so the coroutine owns it across its waits. `in` is only a reference
// and must outlive the pass; run_connection_watchdog keeps it in its own frame while awaiting.
aio::Awaitable<void> watchdog_pass(const WatchdogInputs& in, std::vector<WatchedConnection> connections, double now) {
  // Every connection is judged before any is acted on: the departures below
  // wait, and the list may change meanwhile.
  std::vector<WatchedConnection> stale;
  for (auto& conn : connections) {
    // Moving empties the entry in `connections`, which is not read again after this loop.
    if (is_stale(conn.last_packet_time, conn.start_mono, now, in.timeout_s)) stale.push_back(std::move(conn));
  }
  const auto log = server_log();
  const std::string limit = whole_seconds(in.timeout_s);
  for (auto& conn : stale) {
    log->warn("Watchdog: stream {} silent for >{}s \u2014 forcing disconnect", conn.stream_id, limit);
    in.report_incident("ingest_stalled",
                       fmt::format("{} muet depuis plus de {}s \u2014 deconnexion forcee", conn.stream_id, limit));
    try {
      // Departures run one after another, so a slow one holds back the remaining stale connections
      // and the next pass.
      co_await conn.depart();
    } catch (const aio::Cancelled&) {
      // Rethrown ahead of the catch-all, which would otherwise log the cancellation as a failed
      // departure and go on to the next connection. The caller turns it into a normal end.
      throw;
    } catch (...) {
      log->error("Watchdog: error during forced disconnect: {}", aio::describe(std::current_exception()));
      continue;
    }
    try {
      conn.close();
    } catch (...) {
      // A close that fails leaves nothing more to do.
    }
  }
}

aio::Awaitable<void> run_connection_watchdog(WatchdogInputs in) {
  try {
    while (in.running->load()) {
      co_await in.clock->sleep(in.interval_s);
      // The flag may have been cleared during the pause; without this second look one more pass
      // would disconnect streams after the stop.
      if (!in.running->load()) co_return;
      const double now = in.clock->monotonic();
      co_await watchdog_pass(in, in.connections(), now);
    }
  } catch (const aio::Cancelled&) {
    co_return;
  } catch (...) {
    // The loop sits inside the try, so a crash ends the watchdog for this run: nothing here starts
    // it again.
    server_log()->error("Watchdog crashed: {}", aio::describe(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------
// Freeze monitor
// ---------------------------------------------------------------------------

aio::Awaitable<void> run_freeze_monitor(FreezeMonitorInputs in) {
  const double tick = in.tick_s;
  std::unique_ptr<StackRecorder> stacks = in.make_recorder();
  int stacks_logged = 0;
  const auto log = server_log();
  try {
    while (in.running->load()) {
      // Taken before arming, so time spent in arm() counts as lag too. With a tick of 0.1 s, a
      // turn begun at 10.0 expects to wake at 10.1; waking at 10.4 gives a lag of 0.3 s, logged as
      // 300 ms under a 0.25 s threshold.
      const double expected = in.clock->monotonic() + tick;
      stacks->arm();
      co_await in.clock->sleep(tick);
      const double lag = in.clock->monotonic() - expected;
      // Compared to the nanosecond, the clocks' resolution: a lag of exactly
      // the threshold counts whatever the rounding of the subtraction.
      if (std::llround(lag * 1e9) >= std::llround(in.lag_threshold_s * 1e9)) {
        const auto [delay_ms, mode] = in.delay_and_mode();
        log->info("[loop-lag] application figée {} ms (delay={}ms mode={})", pyfmt::py_round(lag * 1000.0), delay_ms,
                  mode);
      }
      // Collected on every turn, even once stack_max lines are written; later dumps are then
      // dropped. The count is local, so each run of the monitor gets its own allowance.
      const std::string dump = stacks->collect();
      if (!dump.empty() && stacks_logged < in.stack_max) {
        ++stacks_logged;
        log->info("[freeze-stack] pile des threads relevée pendant le gel ({}/{}) :\n{}", stacks_logged, in.stack_max,
                  dump);
      }
      // Drains the queue, since several collections may have been recorded since the last wake.
      while (auto pause = infra::GcPauseRecorder::events().pop()) {
        log->info("[gc] collecte complète {} ms ({} objets libérés)", pyfmt::py_round(pause->took * 1000.0),
                  pause->collected);
      }
    }
  } catch (const aio::Cancelled&) {
    // co_return skips the close at the end of the function, so the recorder is closed here as
    // well.
    stacks->close();
    co_return;
  } catch (...) {
    log->error("Freeze monitor crashed: {}", aio::describe(std::current_exception()));
  }
  stacks->close();
}

// ---------------------------------------------------------------------------
// Health reporter
// ---------------------------------------------------------------------------

std::optional<std::string> health_tick(HealthState& st, const HealthSnapshot& s, double now) {
  // Only the rate baselines restart with a generation. The overflow and drop baselines carry on,
  // and last_time stays because the clock did not restart.
  if (s.counters_session != st.generation) {
    st.generation = s.counters_session;
    st.seen_traffic = false;
    // The counters started again from 0: so do the rate baselines.
    st.last_rx = 0;
    st.last_tx = 0;
  }
  // Frames received before this tick cover an unknown part of the interval, so they only set the
  // baseline. With rx at 900 here and 2700 sixty seconds later, the next line shows (2700 - 900) /
  // 60 = 30 fps. Overflow and drop baselines are left alone, so their changes appear in that next
  // line.
  if (!st.seen_traffic && s.rx > 0) {
    st.seen_traffic = true;
    st.last_rx = s.rx;
    st.last_tx = s.tx;
    st.last_time = now;
    return std::nullopt;
  }
  // The floor avoids dividing by zero when two ticks fall at the same instant.
  const double elapsed = std::max(now - st.last_time, 0.1);
  const double rx_r = static_cast<double>(s.rx - st.last_rx) / elapsed;
  const double tx_r = static_cast<double>(s.tx - st.last_tx) / elapsed;
  st.last_rx = s.rx;
  st.last_tx = s.tx;
  st.last_time = now;

  // The counter is cumulative, so the flag shows this interval's share: 12 then 15 gives
  // BYPASS_OVERFLOW(3), and another 15 gives no flag.
  const int64_t overflow_delta = s.saturated_polls - st.last_overflow;
  st.last_overflow = s.saturated_polls;

  std::vector<std::string> flags;
  if (s.relays_up == 0 && s.n_streams > 0) flags.emplace_back("NO_RELAY");
  // A long buffer is normal when a delay is held, so the limit follows the larger of the two
  // targets, but never drops under 60 s. With a 15000 ms margin, no delay gives 20000 and the
  // 60000 floor applies; a delay of 120000 gives 140000, so a span of 150000 shows BUF_HIGH(150s).
  const int64_t expected_ms = std::max(s.delay_ms, s.standby_target_ms) + s.retention_margin_ms;
  if (s.max_span_ms > std::max<int64_t>(60000, expected_ms + 5000)) {
    flags.push_back(fmt::format("BUF_HIGH({}s)", s.max_span_ms / 1000));
  }
  // Whole seconds, rounded down: 1500 ms shows as 1s. A chosen delay counts as a flag, so the line
  // then no longer says OK.
  if (s.delay_ms > 0) flags.push_back(fmt::format("DELAY={}s", s.delay_ms / 1000));
  if (overflow_delta != 0) flags.push_back(fmt::format("BYPASS_OVERFLOW({})", overflow_delta));
  const int64_t drop_delta = s.bypass_dropped - st.last_dropped;
  st.last_dropped = s.bypass_dropped;
  if (drop_delta != 0) flags.push_back(fmt::format("BYPASS_DROP({})", drop_delta));
  // A relay closed or replaced lowers the sums: no flag, the lower sum is the new baseline.
  const int64_t target_drop_delta = std::max<int64_t>(0, s.target_drop_sum - st.last_target_drop);
  // The baseline follows the sum downwards too: 40, then 10, then 12 yields deltas of 0 and 2.
  st.last_target_drop = s.target_drop_sum;
  if (target_drop_delta != 0) flags.push_back(fmt::format("TARGET_DROP({})", target_drop_delta));
  const int64_t kf_wait_delta = std::max<int64_t>(0, s.kf_wait_sum - st.last_kf_wait_drop);
  st.last_kf_wait_drop = s.kf_wait_sum;
  if (kf_wait_delta != 0) flags.push_back(fmt::format("KF_WAIT({})", kf_wait_delta));

  std::string f = flags.empty() ? std::string("OK") : fmt::format("{}", fmt::join(flags, " "));
  std::string line = fmt::format(
      "[health] {} | streams={} relays={}/{} | buf={}s rx={}fps tx={}fps rx_total={} tx_total={} | inflight={}", f,
      s.n_streams, s.relays_up, s.relays_rc, s.max_span_ms / 1000, pyfmt::py_round(rx_r), pyfmt::py_round(tx_r), s.rx,
      s.tx, s.inflight_available);
  // These two are the current values, not changes since the last line, and are left out at zero.
  if (s.bypass_queued != 0) line += fmt::format(" queued={}", s.bypass_queued);
  if (s.dropped_no_relay != 0) line += fmt::format(" dropped={}", s.dropped_no_relay);
  return line;
}

aio::Awaitable<void> run_health_reporter(HealthReporterInputs in) {
  HealthState state;
  state.last_time = in.clock->monotonic();
  try {
    // Starting from the current generation keeps the first tick from taking it for a reset. Being
    // inside the try, a snapshot that throws is logged as a crash.
    state.generation = in.snapshot().counters_session;
    while (in.running->load()) {
      co_await in.clock->sleep(in.interval_s);
      if (!in.running->load()) co_return;
      const double now = in.clock->monotonic();
      if (auto line = health_tick(state, in.snapshot(), now)) server_log()->info("{}", *line);
    }
  } catch (const aio::Cancelled&) {
    co_return;
  } catch (...) {
    server_log()->error("Health reporter crashed: {}", aio::describe(std::current_exception()));
  }
}

}  // namespace qh::monitors

namespace qh {

namespace {
// The program's stack recorder behind the monitor's interface.
class FreezeStackRecorderAdapter final : public monitors::StackRecorder {
 public:
  explicit FreezeStackRecorderAdapter(double after_s) : recorder_(after_s) {}
  void arm() override { recorder_.arm(); }
  std::string collect() override { return recorder_.collect(); }
  void close() override { recorder_.close(); }

 private:
  infra::FreezeStackRecorder recorder_;
};

// Reads one clock and pauses on another: the controller's monotonic clock (the
// one the ingest stamps its connections with) and its sleep clock.
class ReadSleepClock final : public aio::Clock {
 public:
  ReadSleepClock(aio::Clock* reads, aio::Clock* sleeps) : reads_(reads), sleeps_(sleeps) {}
  double monotonic() const override { return reads_->monotonic(); }
  double wall() const override { return reads_->wall(); }
  aio::Awaitable<void> sleep(double seconds) override { return sleeps_->sleep(seconds); }

 private:
  // Neither clock is owned; both must outlive this object.
  aio::Clock* reads_;
  aio::Clock* sleeps_;
};

}  // namespace

// Runs without suspending, so no other coroutine of the loop can change the state halfway through.
monitors::HealthSnapshot StreamController::_health_snapshot() {
  monitors::HealthSnapshot s;
  s.counters_session = _counters_session;
  s.rx = _rx_count;
  // Relaxed is enough: the number is only reported, and no other data is read on the strength of
  // it.
  s.tx = _tx_count.load(std::memory_order_relaxed);
  for (const auto& [stream_id, buffer] : _buffers()) {
    // A stopped buffer counts neither as a stream nor towards the longest span; with none running,
    // NO_RELAY cannot be raised.
    if (!buffer->is_running()) continue;
    ++s.n_streams;
    s.max_span_ms = std::max(s.max_span_ms, buffer->stats().video.span_ms);
  }
  for (const RelayPtr& relay : _all_relays()) {
    if (relay->is_connected()) ++s.relays_up;
    if (relay->is_reconnecting()) ++s.relays_rc;
    s.target_drop_sum += relay->frames_dropped_congestion();
    s.kf_wait_sum += relay->frames_dropped_keyframe_wait();
  }
  s.inflight_available = _inflight_limit->available();
  s.saturated_polls = static_cast<int64_t>(_inflight_async->saturated_polls());
  s.bypass_queued = _bypass_queued;
  s.bypass_dropped = _bypass_dropped;
  s.dropped_no_relay = _frames_dropped_no_relay.load(std::memory_order_relaxed);
  s.delay_ms = _delay_ms.load();
  s.standby_target_ms = _standby_target_ms();
  // Multiplied before the cast, so a fraction of a second in the margin is kept.
  s.retention_margin_ms = static_cast<int64_t>(DelayQueue::RETENTION_MARGIN_S * 1000);
  return s;
}

aio::Awaitable<void> StreamController::_connection_watchdog() {
  monitors::WatchdogInputs in;
  in.running = &_running;
  in.interval_s = WATCHDOG_INTERVAL_S;
  in.timeout_s = WATCHDOG_TIMEOUT_S;
  in.connections = [this] {
    std::vector<monitors::WatchedConnection> out;
    for (const IngestConnectionPtr& conn : _ingest_server->connections()) {
      monitors::WatchedConnection w;
      w.stream_id = conn->stream_id();
      w.last_packet_time = conn->stats().last_packet_time;
      w.start_mono = conn->stats().start_mono;
      // The closures hold their own copy of `conn`, since the server's list may change while an
      // earlier departure is awaited.
      w.depart = [this, conn] { return _on_disconnected(conn->stream_id(), conn); };
      w.close = [conn] { conn->stream()->close(); };
      out.push_back(std::move(w));
    }
    return out;
  };
  in.report_incident = [this](const std::string& kind, const std::string& detail) { _report_incident(kind, detail); };
  ReadSleepClock clock(_clock_mono, _clock_sleep);
  // Points at a local of this coroutine. That holds because the monitor is awaited below, which
  // keeps this frame alive until it ends; running it detached would leave the pointer dangling.
  in.clock = &clock;
  co_await monitors::run_connection_watchdog(std::move(in));
}

aio::Awaitable<void> StreamController::_freeze_monitor() {
  monitors::FreezeMonitorInputs in;
  // Unlike the other two monitors, one clock both reads and pauses, so the lag compares a wake-up
  // with the very clock that scheduled it.
  in.clock = _clock_sleep;
  in.running = &_running;
  in.tick_s = FREEZE_MONITOR_TICK_S;
  in.lag_threshold_s = LOOP_LAG_THRESHOLD_S;
  in.stack_max = FREEZE_STACK_MAX;
  in.make_recorder = [] { return std::make_unique<FreezeStackRecorderAdapter>(FREEZE_STACK_AFTER_S); };
  in.delay_and_mode = [this] { return std::pair<int64_t, std::string>(_delay_ms.load(), to_string(_mode.load())); };
  co_await monitors::run_freeze_monitor(std::move(in));
}

aio::Awaitable<void> StreamController::_health_reporter() {
  monitors::HealthReporterInputs in;
  // The rates are measured on the monotonic clock: a step of the wall clock
  // would make them wrong.
  ReadSleepClock clock(_clock_mono, _clock_sleep);
  in.clock = &clock;
  in.running = &_running;
  in.interval_s = HEALTH_REPORT_INTERVAL_S;
  // Called once when the reporter starts, then once at each tick.
  in.snapshot = [this] { return _health_snapshot(); };
  co_await monitors::run_health_reporter(std::move(in));
}

}  // namespace qh
