#pragma once
// One ingest stream's delay buffer: two delay queues and the dispatch thread
// (ring_buffer.hpp tells how the buffer is put together, its time and its locks).
#include "aio/clock.hpp"
#include "buffer/delay_queue.hpp"
#include "buffer/packet.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace qh {

// Statistics of one buffer.
struct BufferStats {
  QueueStats video;
  QueueStats audio;
  int64_t delay_ms = 0;
  bool is_building = false;
  int64_t total_bytes_buffered = 0;

  nlohmann::ordered_json to_json() const;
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

// One ingest stream's delay buffer. Built through create(); the owner's last
// reference stops it (and so its dispatch thread).
class MediaSyncBuffer : public std::enable_shared_from_this<MediaSyncBuffer> {
  // Tells a waiter that a dispatch thread has left its loop.
  struct ThreadExit;

 public:
  static constexpr int64_t MAX_LIVE_WAIT_MS = 5000;
  static constexpr int64_t MAX_CONTIGUOUS_FLUSH_MS = 4000;
  static constexpr int64_t MAX_KEYFRAME_WAIT_MS = 4000;
  // The wait while nothing is due: untimed, ended by a push, a command or stop.
  static constexpr double IDLE_WAIT_S = std::numeric_limits<double>::infinity();
  static constexpr double WAKE_MARGIN_S = 0.001;
  // Linux layer of WAKE_MARGIN_S. The margin is there because a Windows timed
  // wait ends up to a millisecond late. The dispatch thread sets its own timer
  // slack low (platform/timer_slack.hpp) and its timed wait then ends within
  // tens of microseconds of the deadline, so it sleeps until the frame or
  // switch is due instead of waking a millisecond early and spinning through
  // it. When the slack cannot be set, the thread keeps WAKE_MARGIN_S.
  static constexpr double FINE_WAKE_MARGIN_S = 0.0;
  static constexpr double GATED_RETRY_S = 0.002;
  // How long stop() waits for the dispatch thread (real time).
  static constexpr double STOP_WAIT_S = 2.0;

  using Config = MediaSyncBufferConfig;

  static std::shared_ptr<MediaSyncBuffer> create(Config config = {});
  ~MediaSyncBuffer();
  MediaSyncBuffer(const MediaSyncBuffer&) = delete;
  MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

  // The end of a stopped buffer's dispatch thread, still to be joined. join()
  // waits for the thread (at most STOP_WAIT_S) and joins it, or goes on
  // without it when it does not end (a callback that does not return): the
  // thread then ends at its next look at the run it belongs to. Dropping the
  // end joins it the same way, so a thread that must not wait (an event loop)
  // hands the end on, or lets it go.
  class DispatchEnd {
   public:
    DispatchEnd() = default;
    DispatchEnd(DispatchEnd&&) noexcept = default;
    DispatchEnd& operator=(DispatchEnd&& other) noexcept;
    ~DispatchEnd() { join(); }
    void join();
    // Goes on without the thread at once, without waiting: it ends by itself,
    // as after a join that timed out.
    void let_go() noexcept;
    // Whether a thread is left to wait for.
    bool pending() const { return _exit != nullptr; }

   private:
    friend class MediaSyncBuffer;
    std::thread _thread;
    std::shared_ptr<ThreadExit> _exit;
  };

  void start();
  // stop_releases(), then the join of the dispatch thread: blocks the calling
  // thread for at most STOP_WAIT_S.
  void stop();
  // Stops the buffer at once: no frame is taken from its queues once it
  // returns, and they are emptied. A frame the dispatch thread took just
  // before may still reach the frame callback after the return (the callback
  // runs outside the release barrier, so that a stop never waits for it). The
  // dispatch thread is told to end and handed back, to be joined where a wait
  // does no harm (an event loop must not wait for it).
  // From one of the buffer's own callbacks the thread is let go instead (it
  // ends when the callback returns) and the end holds nothing.
  [[nodiscard]] DispatchEnd stop_releases();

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
  // How long the dispatch thread waits before its next pass, waking
  // `wake_margin_s` before the next due frame, build step or skip-to-live
  // deadline; IDLE_WAIT_S when nothing is due.
  double _next_wait_timeout(bool gated = false) { return _next_wait_timeout(gated, WAKE_MARGIN_S); }
  double _next_wait_timeout(bool gated, double wake_margin_s);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  MediaSyncBuffer(Key, Config config);

 private:
  friend struct RingBufferTestPeer;
  using Guard = std::unique_lock<std::recursive_mutex>;

  bool _current(uint64_t generation) const { return _running.load() && _generation.load() == generation; }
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
  void _end_build_from_live();
  bool _try_instant_transition(int64_t target_ms);
  void _arm_paced_drain(double origin_ts);
  void _update_standby_hold();
  void _release_or_log(DelayQueue& queue, Packet frame);
  void _wake_dispatch();

  // The condition of the buffer lock: std::condition_variable_any's wait,
  // made of a wake-up count and the kernel's wait on it (Linux futex). A
  // notification with nobody waiting makes no system call, and a woken waiter
  // takes no inner mutex: with a condition variable it re-takes the variable's
  // own mutex marked contended, and letting that go costs one more system call
  // per wake-up of the dispatch thread. Its wait runs at a lock depth of 1 and
  // releases the lock while it waits; it ends when notified, when the time is
  // up, or early (a spurious end, as a condition variable's).
  class Condition {
   public:
    void wait_for(std::unique_lock<std::recursive_mutex>& held, double seconds);
    void notify_all();

   private:
    friend struct RingBufferTestPeer;
    std::atomic<uint32_t> _wakeups{0};  // raised by every notification
    std::atomic<uint32_t> _waiters{0};
    std::atomic<double> _last_wait_s{0.0};  // the wait last begun
  };

  static inline std::atomic<uint64_t> _serials{0};
  const uint64_t _serial = ++_serials;
  mutable std::recursive_mutex _lock;
  Condition _cond;
  std::atomic<bool> _running{false};
  std::function<bool()> _can_dispatch;
  aio::Clock* _clock;
  DelayQueue _video_queue;
  DelayQueue _audio_queue;
  // The thread handle and its exit record; stop() may run on two threads at once.
  std::mutex _thread_mutex;
  std::thread _dispatch_thread;                // _thread_mutex
  std::shared_ptr<ThreadExit> _dispatch_exit;  // _thread_mutex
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
