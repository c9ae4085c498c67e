#pragma once
// One medium's queue of the delay buffer (ring_buffer.hpp tells how the buffer
// is put together, its time and its locks).
#include "aio/clock.hpp"
#include "buffer/packet.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace qh {

// Statistics of one queue; `to_json` gives the keys in their fixed order.
struct QueueStats {
  int64_t frames_received = 0;
  int64_t frames_sent = 0;
  int64_t frames_dropped = 0;
  int64_t frames_realigned = 0;
  int64_t frames_buffered = 0;
  int64_t bytes_buffered = 0;
  int64_t span_ms = 0;
  int64_t delay_ms = 0;
  int64_t applied_delay_ms = 0;
  bool is_building = false;
  bool is_running = false;
  int64_t standby_ms = 0;
  int64_t frames_history = 0;
  int64_t history_bytes = 0;
  int64_t history_ms = 0;

  nlohmann::ordered_json to_json() const;
};

// Construction arguments of a DelayQueue (given by name, as designated initialisers).
struct DelayQueueConfig {
  double max_duration_seconds = 180.0;
  int64_t delay_ms = 0;
  PacketCallback on_packet_ready;
  int64_t standby_ms = 0;
  aio::Clock* clock = nullptr;  // the system clock when absent
};

// One medium's queue of a MediaSyncBuffer, with its delay state, cut number,
// instant-delay history and counters. Thread-safe; owns no thread.
class DelayQueue {
 public:
  static constexpr int64_t KEYFRAME_CLUSTER_MS = 200;
  static constexpr double RETENTION_MARGIN_S = 15.0;

  using Config = DelayQueueConfig;

  explicit DelayQueue(Config config = {});
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // Readers (each under the queue's lock).
  int64_t delay_ms() const;
  int64_t applied_delay_ms() const;
  bool is_buffering() const;
  int64_t span_ms() const;
  int64_t standby_ms() const { return _standby_ms.load(); }  // lock-free
  int64_t current_epoch() const { return _epoch.load(); }    // lock-free
  size_t frames_queued() const;
  bool is_empty() const { return frames_queued() == 0; }
  std::optional<double> head_timestamp() const;
  bool has_orphan_watch() const;
  bool is_building_from_live() const;
  int64_t target_ms() const;

  // Life.
  void start();
  void stop();
  // `wakes` (when given) tells whether the dispatch thread must look again: the
  // frame became the head, an overload prune ran, or a keyframe joined a build.
  // A frame queued behind a head changes none of its due times.
  bool enqueue_packet(Packet frame, bool* wakes = nullptr);
  void reset_to_live();

  // Delay changes and transitions.
  void set_delay_ms(int64_t value);
  std::optional<double> find_transition_keyframe(double current_time) const;
  bool is_transition_overdue(double current_time, int64_t grace_ms) const;
  // Ends a build without its switch: the delay in force stays. Returns 1 if
  // a build was under way, 0 otherwise.
  int abandon_build();
  // Forced end of a build; returns the frames removed from the head.
  int64_t execute_transition(double current_time);
  int64_t execute_transition_at(double keyframe_ts, int64_t applied_ms);
  std::pair<int64_t, int64_t> realign_at(double keyframe_ts, int64_t applied_ms);
  void set_applied_delay(double delay_ms);
  std::optional<double> time_until_transition() const;
  // Seconds until a build's next step: the instant the oldest keyframe not yet
  // as old as the target reaches it, or the switch time (once passed, the end of
  // `grace_ms` after it), whichever comes first. Nothing when no build is under way.
  std::optional<double> time_until_build_step(double current_time, int64_t grace_ms) const;

  // Readiness and release. The drain tests both queues against one clock
  // reading, so that a head turning due between two readings cannot overtake
  // an older one.
  std::optional<double> ready_head_ts() const;
  std::optional<double> ready_head_ts(double current_time) const;
  bool head_is_keyframe() const;
  bool take_prune_flag();
  std::optional<double> time_until_next_ready() const;

  // Cuts of a skip to live and keyframe realignments.
  std::optional<double> drop_to_last_keyframe();
  std::optional<double> align_to_first_keyframe();
  int64_t drop_older_than(double timestamp);
  void go_live_now();
  void arm_paced_drain(double start_ts, double origin_ts);
  void clear_paced_drain();

  // Instant delay.
  void set_standby(int64_t ms);
  void set_standby_hold(bool flag);
  std::optional<double> find_instant_keyframe(double current_time, int64_t target_ms) const;
  // The keyframe for an instant decrease: like find_instant_keyframe, but only a
  // keyframe still queued (not yet released) and at most `max_age_ms` old, so
  // that a shorter delay only ever moves the output forward.
  std::optional<double> find_decrease_keyframe(double current_time, int64_t target_ms, int64_t max_age_ms) const;
  int64_t oldest_keyframe_age_ms(double current_time) const;

  // Statistics.
  QueueStats stats() const;
  void reset_stats();

 private:
  friend class MediaSyncBuffer;
  friend struct RingBufferTestPeer;

  struct OrphanWatch {
    int64_t head_pts = 0;
    double head_ts = 0.0;
    std::set<int> keyed;
    std::map<int, int64_t> tagged;  // track -> frames tagged in this window
  };

  double now() const { return _clock->monotonic(); }
  std::optional<Packet> _dequeue_one();
  bool _has_ready_frame(double current_time) const;
  // The one rule of when the head may leave, used by readiness, release and the
  // dispatch wait: seconds until it is due (0 or less: due now), or nothing
  // while no frame may leave (a build from live, a standby hold).
  std::optional<double> _head_due_in(const Packet& head, double current_time) const;
  bool _head_due(const Packet& head, double current_time) const;
  bool _building_from_live() const;
  bool _building_from_delay() const;
  bool _keeps_history() const;
  void _retain_in_history(Packet packet);
  static bool _starts_keyframe_group(std::optional<int64_t> pts, std::optional<int64_t> group_pts);
  std::optional<double> _scan_keyframe_groups(double current_time, int64_t target_ms, bool queue_only,
                                              int64_t max_age_ms) const;
  void _watch_splice();
  bool _watch_one(Packet& frame);
  void _close_watch();
  void _prune_old_packets();
  void _prune_history(double current_time);
  double _max_age_s() const;
  Packet _pop_head();
  void _realign_head(size_t count);
  int64_t _realign_before(double timestamp);
  void _clear_frames();
  void _zero_delay_reset();
  void _end_build();

  mutable std::recursive_mutex _lock;
  aio::Clock* _clock;
  std::deque<Packet> _packets;
  int64_t _queued_bytes = 0;
  std::atomic<int64_t> _epoch{0};
  int64_t _splice_id = 0;
  std::optional<OrphanWatch> _orphan_watch;
  double _max_span;
  int64_t _delay_ms;
  int64_t _applied_ms = 0;
  PacketCallback _on_packet_ready;
  std::atomic<int64_t> _standby_ms;  // written under _lock, read without it too
  std::deque<Packet> _history;
  int64_t _history_bytes = 0;
  bool _standby_hold = false;
  std::optional<double> _drain_start_ts;
  std::optional<double> _drain_origin_ts;
  int64_t _rx_count = 0;
  int64_t _tx_count = 0;
  int64_t _drop_count = 0;
  int64_t _realign_dropped = 0;
  bool _pruned_pending_realign = false;
  double _last_prune_log = 0.0;
  bool _running = false;
  bool _buffering = false;
  std::optional<double> _buffer_start_time;
  int64_t _target_ms = 0;
};

}  // namespace qh
