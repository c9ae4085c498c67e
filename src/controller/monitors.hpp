#pragma once
// The controller's three monitors, apart from the controller: each runs over a
// small set of inputs that the controller binds to its own state (monitors.cpp)
// and that tests replace with fakes on a fake clock.
//   - the connection watchdog drops ingest connections that went silent;
//   - the freeze monitor measures how late the loop wakes it and logs the
//     stacks of every thread during a long freeze;
//   - the health reporter writes one "[health]" line a minute, made by a pure
//     formatter from a snapshot gathered on the loop.
#include "aio/clock.hpp"
#include "aio/types.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qh::monitors {

// ============================================================================
// Connection watchdog
// ============================================================================

// The longest time a connection may stay without any complete message after
// its handshake, seconds.
inline constexpr double NO_MESSAGE_LIMIT_S = 60.0;

// One live ingest connection as one pass sees it.
struct WatchedConnection {
  std::string stream_id;
  std::optional<double> last_packet_time;  // monotonic seconds; none until the first complete message
  std::optional<double> start_mono;        // monotonic seconds; none while in the handshake
  // The controller's departure handling for this connection (waited for).
  std::function<aio::Awaitable<void>()> depart;
  // Closes the connection's socket; closing a closed one does nothing.
  std::function<void()> close;
};

// Whether a connection is silent beyond the limits at `now`: more than
// `timeout_s` after its last complete message, or, without any, more than
// NO_MESSAGE_LIMIT_S after its handshake. Never while in the handshake.
bool is_stale(const std::optional<double>& last_packet_time, const std::optional<double>& start_mono, double now,
              double timeout_s);

struct WatchdogInputs {
  aio::Clock* clock = nullptr;  // "now" (monotonic) and the pauses
  const std::atomic<bool>* running = nullptr;
  double interval_s = 10.0;
  double timeout_s = 120.0;
  // A copy of the ingest server's connection list, in its order.
  std::function<std::vector<WatchedConnection>()> connections;
  // The incident note (kind, detail).
  std::function<void(const std::string&, const std::string&)> report_incident;
};

// One pass at `now`: classifies every connection first, then drops the stale
// ones in list order (WARNING, incident, departure, close). A failed departure
// is logged at ERROR and leaves that socket open; the pass goes on.
aio::Awaitable<void> watchdog_pass(const WatchdogInputs& in, std::vector<WatchedConnection> connections, double now);

// The watchdog task: pause, look at the running flag, pass; until the flag is
// cleared, a cancellation or a crash ("Watchdog crashed: ...").
aio::Awaitable<void> run_connection_watchdog(WatchdogInputs in);

// ============================================================================
// Freeze monitor
// ============================================================================

// The stack recorder as the monitor uses it (infra::FreezeStackRecorder in the
// program; a fake in tests).
class StackRecorder {
 public:
  virtual ~StackRecorder() = default;
  virtual void arm() = 0;
  virtual std::string collect() = 0;
  virtual void close() = 0;
};

struct FreezeMonitorInputs {
  aio::Clock* clock = nullptr;  // the loop's clock: reads and pauses
  const std::atomic<bool>* running = nullptr;
  double tick_s = 0.1;
  double lag_threshold_s = 0.25;
  int stack_max = 3;
  // Makes this run's recorder.
  std::function<std::unique_ptr<StackRecorder>()> make_recorder;
  // The chosen delay (ms) and the mode's text, for the "[loop-lag]" line.
  std::function<std::pair<int64_t, std::string>()> delay_and_mode;
};

// The freeze monitor task. Closes its recorder on every way out.
aio::Awaitable<void> run_freeze_monitor(FreezeMonitorInputs in);

// ============================================================================
// Health reporter
// ============================================================================

// What one tick reads, gathered on the loop at once.
struct HealthSnapshot {
  int64_t counters_session = 0;
  int64_t rx = 0;                   // _rx_count
  int64_t tx = 0;                   // _tx_count
  int64_t n_streams = 0;            // running buffers
  int64_t max_span_ms = 0;          // longest video span over the running buffers
  int64_t relays_up = 0;            // relays connected
  int64_t relays_rc = 0;            // relays reconnecting
  int64_t inflight_available = 30;  // free places of the dispatch limiter
  int64_t saturated_polls = 0;      // of the loop-side semaphore; only grows
  int64_t bypass_queued = 0;
  int64_t bypass_dropped = 0;   // only grows
  int64_t target_drop_sum = 0;  // relays' frames_dropped_congestion, summed
  int64_t kf_wait_sum = 0;      // relays' frames_dropped_keyframe_wait, summed
  int64_t dropped_no_relay = 0;
  int64_t delay_ms = 0;
  int64_t standby_target_ms = 0;
  int64_t retention_margin_ms = 15000;
};

// The baselines of one reporter.
struct HealthState {
  int64_t last_rx = 0;
  int64_t last_tx = 0;
  double last_time = 0.0;  // monotonic seconds
  int64_t last_overflow = 0;
  int64_t last_dropped = 0;
  int64_t last_target_drop = 0;
  int64_t last_kf_wait_drop = 0;
  bool seen_traffic = false;
  int64_t generation = 0;
};

// One tick at `now` (monotonic seconds): the line to write, or none at the tick
// that rebases the rates on the first video of a counter generation. Moves the
// baselines. A new counter generation also zeroes the rate baselines, so that
// a tick between a reset and the first video never shows a negative rate.
std::optional<std::string> health_tick(HealthState& state, const HealthSnapshot& snap, double now);

struct HealthReporterInputs {
  aio::Clock* clock = nullptr;  // the pauses and the rates' time (monotonic)
  const std::atomic<bool>* running = nullptr;
  double interval_s = 60.0;
  std::function<HealthSnapshot()> snapshot;
};

// The health reporter task: a line at INFO every interval while running.
aio::Awaitable<void> run_health_reporter(HealthReporterInputs in);

}  // namespace qh::monitors
