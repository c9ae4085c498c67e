#pragma once
// The per-stream delay buffer.
//
// A MediaSyncBuffer holds one ingest stream's frames for the delay in force and
// releases them on its own dispatch thread ("MediaSync-Dispatch"), audio and
// video interleaved oldest first. It is made of two DelayQueues, one per medium,
// which are passive: they hold frames in arrival order, say when their head is
// due and carry out the cuts that the buffer asks for.
//
// Time: every arrival time, age, deadline and span is a double in seconds on one
// monotonic clock (an injectable aio::Clock); delays are integer milliseconds.
// RTMP timestamps (`pts`) only group the keyframes of several video tracks.
//
// Locks: one re-entrant lock (with a condition variable) per buffer and one
// re-entrant lock per queue; when both are held the buffer's comes first. A
// queue's cut number (`current_epoch`) and the buffer's running flag are atomics
// read without a lock. No lock is held while the buffer calls its callbacks.
#include "aio/clock.hpp"
#include "aio/types.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace qh {

// One media frame in the delay buffer. The payload is shared, never copied: the
// queue, the history and the send path hold the same bytes.
struct Packet {
  SharedBytes data;              // the FLV / Enhanced RTMP tag body
  double timestamp = 0.0;        // arrival time (s, monotonic); 0 = stamp at enqueue
  std::string media_type;        // "video" or "audio"; written by the buffer
  std::optional<int64_t> pts;    // RTMP timestamp (ms); groups multitrack keyframes
  std::optional<int64_t> dts;    // not read by the buffer
  bool keyframe = false;
  std::optional<int64_t> epoch;          // cut number at enqueue, then at release
  std::optional<int64_t> orphan_splice;  // splice number that marked it an orphan

  size_t size() const { return data ? data->size() : 0; }
};

using PacketCallback = std::function<void(Packet)>;

namespace ring_buffer {

// Track id of a video tag: byte 6 of an Enhanced RTMP multitrack tag, else 0.
int _video_track(const SharedBytes& data);
int _video_track(const uint8_t* data, size_t size);

// The process-wide 1 ms timer period. Windows needs it for fine-grained waits;
// Linux timers are already fine-grained, so the request is never made here and
// nothing has to be given back at exit.
bool timer_resolution_set();

// Whole milliseconds of a duration in seconds, truncated toward zero (NaN and
// out-of-range values clamp instead of being undefined behaviour).
int64_t whole_ms(double seconds);

}  // namespace ring_buffer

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

// Statistics of one buffer.
struct BufferStats {
  QueueStats video;
  QueueStats audio;
  int64_t delay_ms = 0;
  bool is_building = false;
  int64_t total_bytes_buffered = 0;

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

// Construction arguments of a MediaSyncBuffer.
struct MediaSyncBufferConfig {
  double max_duration_seconds = 180.0;
  int64_t delay_ms = 0;
  PacketCallback on_video_ready;
  PacketCallback on_audio_ready;
  std::function<bool()> can_dispatch;
  int64_t standby_ms = 0;
  std::function<void()> on_live_cut;
  aio::Clock* clock = nullptr;  // the system clock when absent
  // Without a dispatch thread the owner drives the buffer by calling
  // dispatch_tick() itself (tests do, on a fake clock).
  bool run_dispatch_thread = true;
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
  bool enqueue_packet(Packet frame);
  void reset_to_live();

  // Delay changes and transitions.
  void set_delay_ms(int64_t value);
  std::optional<double> find_transition_keyframe(double current_time) const;
  bool is_transition_overdue(double current_time, int64_t grace_ms) const;
  // Forced end of a build; returns the frames removed from the head.
  int64_t execute_transition(double current_time);
  int64_t execute_transition_at(double keyframe_ts, int64_t applied_ms);
  std::pair<int64_t, int64_t> realign_at(double keyframe_ts, int64_t applied_ms);
  void set_applied_delay(double delay_ms);
  std::optional<double> time_until_transition() const;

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
  std::optional<double> find_decrease_keyframe(double current_time, int64_t target_ms,
                                               int64_t max_age_ms) const;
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
  bool _head_due(const Packet& head, double current_time) const;
  bool _building_from_live() const;
  bool _building_from_delay() const;
  void _retain_in_history(Packet packet);
  static bool _starts_keyframe_group(std::optional<int64_t> pts, std::optional<int64_t> group_pts);
  std::optional<double> _scan_keyframe_groups(double current_time, int64_t target_ms,
                                              bool queue_only, int64_t max_age_ms) const;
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

// One ingest stream's delay buffer. Built through create(); the owner's last
// reference stops it (and so its dispatch thread).
class MediaSyncBuffer : public std::enable_shared_from_this<MediaSyncBuffer> {
 public:
  static constexpr int64_t MAX_LIVE_WAIT_MS = 5000;
  static constexpr int64_t MAX_CONTIGUOUS_FLUSH_MS = 4000;
  static constexpr int64_t MAX_KEYFRAME_WAIT_MS = 4000;
  static constexpr double MAX_TICK_S = 0.005;
  static constexpr double WAKE_MARGIN_S = 0.001;
  static constexpr double GATED_RETRY_S = 0.002;
  // How long stop() waits for the dispatch thread (real time).
  static constexpr double STOP_WAIT_S = 2.0;

  using Config = MediaSyncBufferConfig;

  static std::shared_ptr<MediaSyncBuffer> create(Config config = {});
  ~MediaSyncBuffer();
  MediaSyncBuffer(const MediaSyncBuffer&) = delete;
  MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

  void start();
  void stop();

  // Queries.
  int64_t delay_ms() const;
  int64_t applied_delay_ms() const;
  bool is_running() const { return _running.load(); }
  // A number no other buffer of the process has had: tells buffers apart where
  // an address could be reused.
  uint64_t serial() const { return _serial; }
  bool is_buffering() const;
  bool is_building_from_live() const;
  bool is_draining_to_live();
  int64_t current_epoch(std::string_view media_type) const;
  int64_t standby_ms() const { return _video_queue.standby_ms(); }
  int64_t instant_ready_ms() const;
  BufferStats stats() const;

  // Commands.
  void set_delay_ms(int64_t value);
  void set_standby_ms(int64_t value);
  bool enqueue_video(Packet frame);
  bool enqueue_audio(Packet frame);
  void reset_to_live();
  bool arm_live_on_next_keyframe(std::optional<int64_t> max_wait_ms = std::nullopt);
  void disarm_live_on_next_keyframe();
  void reset_stats();

  // One pass of the dispatch loop after its wait (the thread runs it; without a
  // thread the owner does). Returns whether the permission stopped the release.
  bool dispatch_tick();
  // How long the dispatch thread waits before its next pass.
  double _next_wait_timeout(bool gated = false);

 private:
  struct Key {
    explicit Key() = default;
  };
  struct ThreadExit;

 public:
  MediaSyncBuffer(Key, Config config);

 private:
  friend struct RingBufferTestPeer;
  using Guard = std::unique_lock<std::recursive_mutex>;

  bool _current(uint64_t generation) const {
    return _running.load() && _generation.load() == generation;
  }
  double now() const { return _clock->monotonic(); }
  void _coordinated_dispatch_loop(uint64_t generation);
  bool _tick(uint64_t generation);
  bool _drain_interleaved(uint64_t generation);
  bool _check_live_deadline(double current_time);
  void _notify_live_cut();
  void _maybe_transition(uint64_t generation, double current_time);
  void _resume_on_keyframe();
  void _realign_after_prune(uint64_t generation);
  void _go_live_on_keyframe();
  bool _cut_to_live_at();
  bool _try_instant_transition(int64_t target_ms);
  void _arm_paced_drain(double origin_ts);
  void _update_standby_hold();
  void _release_or_log(DelayQueue& queue, Packet frame);

  static inline std::atomic<uint64_t> _serials{0};
  const uint64_t _serial = ++_serials;
  mutable std::recursive_mutex _lock;
  std::condition_variable_any _cond;
  std::atomic<bool> _running{false};
  std::function<bool()> _can_dispatch;
  aio::Clock* _clock;
  DelayQueue _video_queue;
  DelayQueue _audio_queue;
  std::thread _dispatch_thread;
  std::shared_ptr<ThreadExit> _dispatch_exit;
  bool _draining_to_live = false;
  std::optional<double> _pending_live_deadline;
  std::function<void()> _on_live_cut;
  bool _run_dispatch_thread;
  // Each start() begins a new run; a dispatch thread of an earlier run that
  // outlived its stop (a callback that did not return) ends at its next check
  // instead of releasing beside the new one.
  std::atomic<uint64_t> _generation{0};
  // Taken around each "still current? then take one frame" step of a release,
  // and by stop() as a barrier, so that no frame leaves after stop() returns.
  std::mutex _release_mutex;
};

}  // namespace qh
