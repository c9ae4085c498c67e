// MediaSyncBuffer: one stream's delay buffer and its dispatch thread.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "buffer/ring_buffer.hpp"
#include "infra/pyfmt.hpp"
#include "platform/timer_slack.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

namespace qh {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("ring_buffer");
  return instance;
}

// Thread names are cut to 15 characters by the system; log lines keep the full one.
constexpr const char* kDispatchThreadName = "MediaSync-Dispatch";

// On a dispatch thread: the exit record of the run it dispatches for, so that a
// stop() made from one of its callbacks never waits for its own thread.
thread_local const void* t_own_exit = nullptr;

}  // namespace

using ring_buffer::whole_ms;

struct MediaSyncBuffer::ThreadExit {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

std::shared_ptr<MediaSyncBuffer> MediaSyncBuffer::create(Config config) {
  // The dispatch thread keeps the buffer alive while it runs (a thread that
  // outlives a timed-out stop must not touch freed memory); the owner gets a
  // handle whose last copy stops the buffer first.
  auto inner = std::make_shared<MediaSyncBuffer>(Key{}, std::move(config));
  MediaSyncBuffer* raw = inner.get();
  return std::shared_ptr<MediaSyncBuffer>(raw, [inner = std::move(inner)](MediaSyncBuffer* buffer) mutable {
    if (buffer->is_running()) buffer->stop();
    inner.reset();
  });
}

MediaSyncBuffer::MediaSyncBuffer(Key, Config config)
    : _can_dispatch(std::move(config.can_dispatch)),
      _clock(config.clock ? config.clock : &aio::system_clock()),
      _video_queue(
          {config.max_duration_seconds, config.delay_ms, std::move(config.on_video_ready), config.standby_ms, _clock}),
      _audio_queue(
          {config.max_duration_seconds, config.delay_ms, std::move(config.on_audio_ready), config.standby_ms, _clock}),
      _on_live_cut(std::move(config.on_live_cut)),
      _run_dispatch_thread(config.run_dispatch_thread) {
  Guard g(_lock);
  _update_standby_hold();
}

MediaSyncBuffer::~MediaSyncBuffer() {
  if (_dispatch_thread.joinable()) {
    if (_dispatch_thread.get_id() == std::this_thread::get_id()) {
      _dispatch_thread.detach();
    } else {
      _dispatch_thread.join();
    }
  }
}

// ---- life ----

void MediaSyncBuffer::start() {
  {
    Guard g(_lock);
    if (_running.load()) return;
    _running.store(true);
    const uint64_t generation = ++_generation;
    _video_queue.start();
    _audio_queue.start();
    if (_run_dispatch_thread) {
      std::lock_guard handle(_thread_mutex);
      if (_dispatch_thread.joinable()) _dispatch_thread.detach();  // an earlier run's, already told to end
      auto exit = std::make_shared<ThreadExit>();
      _dispatch_exit = exit;
      _dispatch_thread = std::thread([self = shared_from_this(), generation, exit] {
        t_own_exit = exit.get();
        pthread_setname_np(pthread_self(), std::string(kDispatchThreadName).substr(0, 15).c_str());
        self->_coordinated_dispatch_loop(generation);
        {
          std::lock_guard l(exit->mutex);
          exit->done = true;
        }
        exit->cv.notify_all();
      });
    }
  }
  logger()->info("MediaSyncBuffer started (single coordinated dispatch)");
}

void MediaSyncBuffer::stop() { stop_releases().join(); }

MediaSyncBuffer::DispatchEnd MediaSyncBuffer::stop_releases() {
  {
    Guard g(_lock);
    _running.store(false);
    _pending_live_deadline.reset();
    _cond.notify_all();
  }
  // A release step that is taking a frame finishes taking it; every later one
  // sees the stop. The frame it took goes on to the frame callback.
  { std::lock_guard barrier(_release_mutex); }
  // Two stops may overlap (the event loop, and a callback on the dispatch
  // thread): the first takes the thread handle; every caller but the dispatch
  // thread itself gets the thread's exit record to wait on.
  DispatchEnd end;
  {
    std::lock_guard handle(_thread_mutex);
    end._thread = std::move(_dispatch_thread);
    end._exit = _dispatch_exit;
  }
  if (end._exit && end._exit.get() == t_own_exit) {
    if (end._thread.joinable()) end._thread.detach();  // stopped from one of its own callbacks
    end._exit.reset();
  }
  _video_queue.stop();
  _audio_queue.stop();
  {
    Guard g(_lock);
    _draining_to_live = false;
  }
  logger()->info("MediaSyncBuffer stopped");
  return end;
}

MediaSyncBuffer::DispatchEnd& MediaSyncBuffer::DispatchEnd::operator=(DispatchEnd&& other) noexcept {
  if (this != &other) {
    join();
    _thread = std::move(other._thread);
    _exit = std::move(other._exit);
  }
  return *this;
}

void MediaSyncBuffer::DispatchEnd::let_go() noexcept {
  _exit.reset();
  if (_thread.joinable()) _thread.detach();
}

void MediaSyncBuffer::DispatchEnd::join() {
  const std::shared_ptr<ThreadExit> exit = std::move(_exit);
  if (!exit) return;
  bool ended;
  {
    std::unique_lock l(exit->mutex);
    ended = exit->cv.wait_for(l, std::chrono::duration<double>(STOP_WAIT_S), [&] { return exit->done; });
  }
  if (!_thread.joinable()) return;  // another stop took the handle; it waits for the thread itself
  if (ended) {
    _thread.join();
  } else {
    // A callback that does not return: go on without the thread, which
    // ends at its next look at the run it belongs to.
    _thread.detach();
    logger()->info("[dispatch] {} did not end within {}s of stop; going on without it", kDispatchThreadName,
                   pyfmt::fmt_float1(STOP_WAIT_S));
  }
}

// ---- dispatch thread ----

void MediaSyncBuffer::_coordinated_dispatch_loop(uint64_t generation) {
  const double wake_margin = platform::use_fine_timer_slack() ? FINE_WAKE_MARGIN_S : WAKE_MARGIN_S;
  bool gated = false;
  for (;;) {
    {
      Guard g(_lock);
      if (!_current(generation)) return;
      const double wait = _next_wait_timeout(gated, wake_margin);
      if (wait > 0.0) _cond.wait_for(g, wait);
      if (!_current(generation)) return;
    }
    // No exception leaves the thread: a failed pass is logged and retried
    // after the short retry wait instead of at once.
    try {
      gated = _tick(generation);
    } catch (const std::exception& e) {
      logger()->error("[dispatch] pass failed: {}", aio::describe(e));
      gated = true;
    } catch (...) {
      logger()->error("[dispatch] pass failed: unknown error");
      gated = true;
    }
  }
}

bool MediaSyncBuffer::dispatch_tick() { return _tick(_generation.load()); }

bool MediaSyncBuffer::_tick(uint64_t generation) {
  const double tick_start = now();
  const double current_time = now();
  if (_check_live_deadline(current_time)) _notify_live_cut();
  if (!_current(generation)) return false;
  if (_video_queue.is_buffering() || _audio_queue.is_buffering()) _maybe_transition(generation, current_time);
  if (_current(generation) && _video_queue.take_prune_flag()) _realign_after_prune(generation);
  const bool now_gated = _drain_interleaved(generation);

  const double tick_ms = (now() - tick_start) * 1000.0;
  const size_t v_backlog = _video_queue.frames_queued();
  const size_t a_backlog = _audio_queue.frames_queued();
  if ((v_backlog > 600 || a_backlog > 400) && tick_ms > 10.0) {
    logger()->info("[dispatch-backlog] tick={}ms video_backlog={} audio_backlog={}", pyfmt::fmt_float1(tick_ms),
                   v_backlog, a_backlog);
  }
  if (tick_ms > 50.0) {
    logger()->info("[dispatch-loop] tick took {}ms (video_backlog={}, audio_backlog={})", pyfmt::fmt_float1(tick_ms),
                   v_backlog, a_backlog);
  }
  return now_gated;
}

double MediaSyncBuffer::_next_wait_timeout(bool gated, double wake_margin_s) {
  Guard g(_lock);
  if (gated) return GATED_RETRY_S;
  const double current_time = now();
  std::optional<double> earliest;
  auto collect = [&](std::optional<double> candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
  };
  collect(_video_queue.time_until_next_ready());
  collect(_audio_queue.time_until_next_ready());
  // A build's switch is decided on the video queue: past its switch time it
  // waits for a keyframe to reach the target or for the grace to run out.
  if (_video_queue.is_buffering()) {
    collect(_video_queue.time_until_build_step(current_time, MAX_KEYFRAME_WAIT_MS));
  } else {
    collect(_audio_queue.time_until_transition());
  }
  if (_pending_live_deadline) collect(std::max(0.0, *_pending_live_deadline - current_time));
  // Nothing due: the thread sleeps until a push, a command or stop wakes it.
  if (!earliest) return IDLE_WAIT_S;
  return std::max(0.0, *earliest - wake_margin_s);
}

bool MediaSyncBuffer::_drain_interleaved(uint64_t generation) {
  bool gated = false;
  int64_t frames = 0;
  double first_release = 0.0;
  while (_current(generation)) {
    const double current_time = now();
    const auto video_head = _video_queue.ready_head_ts(current_time);
    const auto audio_head = _audio_queue.ready_head_ts(current_time);
    if (!video_head && !audio_head) break;
    if (_can_dispatch && !_can_dispatch()) {
      gated = true;
      break;
    }
    // The oldest due head goes first; video wins a tie.
    DelayQueue& queue = (video_head && (!audio_head || *video_head <= *audio_head)) ? _video_queue : _audio_queue;
    std::optional<Packet> frame;
    {
      std::lock_guard release(_release_mutex);
      if (!_current(generation)) break;
      frame = queue._dequeue_one();
    }
    if (!frame) break;
    if (frames == 0) first_release = now();
    frames += 1;
    _release_or_log(queue, std::move(*frame));
  }
  if (frames > 0) {
    const double took_ms = (now() - first_release) * 1000.0;
    if (took_ms > 50.0 || frames > 20) {
      logger()->info("[dispatch] drained {} frames in {}ms", frames, pyfmt::fmt_float1(took_ms));
    }
  }
  return gated;
}

void MediaSyncBuffer::_release_or_log(DelayQueue& queue, Packet frame) {
  if (!queue._on_packet_ready) return;
  try {
    queue._on_packet_ready(std::move(frame));
  } catch (const std::exception& e) {
    logger()->error("Error in frame callback: {}", aio::describe(e));
  } catch (...) {
    logger()->error("Error in frame callback: unknown error");
  }
}

// ---- build switch ----

void MediaSyncBuffer::_maybe_transition(uint64_t generation, double current_time) {
  // The search runs without the buffer lock; a switch, which is rare, re-checks
  // and runs both halves under it, so that no delay change or cut from the event
  // loop can land between the video and the audio half.
  if (!_video_queue.find_transition_keyframe(current_time) &&
      !_video_queue.is_transition_overdue(current_time, MAX_KEYFRAME_WAIT_MS)) {
    return;
  }
  Guard g(_lock);
  if (!_current(generation)) return;
  if (const auto keyframe_ts = _video_queue.find_transition_keyframe(current_time)) {
    const int64_t applied_ms = whole_ms(current_time - *keyframe_ts);
    const int64_t dropped_v = _video_queue.execute_transition_at(*keyframe_ts, applied_ms);
    const int64_t dropped_a = _audio_queue.execute_transition_at(*keyframe_ts, applied_ms);
    logger()->info(
        "Delay buffer ready: {}ms applied, resumed on a keyframe (dropped {} video / {} audio frames already sent "
        "live)",
        applied_ms, dropped_v, dropped_a);
    return;
  }
  if (!_video_queue.is_transition_overdue(current_time, MAX_KEYFRAME_WAIT_MS)) return;
  logger()->warn("[transition] no keyframe reached the target within {}ms of the switch time — switching anyway",
                 MAX_KEYFRAME_WAIT_MS);
  // A build from a delay in force releases up to the switch: its queue head
  // follows on from what went out, so output just waits for the head to reach
  // the target. Realigning it on a later keyframe would skip frames nobody has
  // seen and leave a delay below the one in force before the request.
  const bool from_delay = _video_queue.delay_ms() > 0;
  const int64_t removed_v = _video_queue.execute_transition(current_time);
  _audio_queue.execute_transition(current_time);
  if (!from_delay || removed_v > 0) _resume_on_keyframe();
}

void MediaSyncBuffer::_resume_on_keyframe() {
  const auto keyframe_ts = _video_queue.align_to_first_keyframe();
  if (!keyframe_ts) {
    logger()->warn("[transition] no keyframe found in the buffer — resuming mid-GOP; brief artefacts are possible");
    return;
  }
  const int64_t dropped = _audio_queue.drop_older_than(*keyframe_ts);
  const int64_t head_age_ms = whole_ms(now() - *keyframe_ts);
  _video_queue.set_applied_delay(static_cast<double>(head_age_ms));
  _audio_queue.set_applied_delay(static_cast<double>(head_age_ms));
  logger()->info("[transition] resumed on a keyframe (trimmed {} audio frames, delay re-anchored to {}ms)", dropped,
                 head_age_ms);
}

void MediaSyncBuffer::_realign_after_prune(uint64_t generation) {
  if (_video_queue.head_is_keyframe()) return;
  Guard g(_lock);
  if (!_current(generation) || _video_queue.head_is_keyframe()) return;
  const auto keyframe_ts = _video_queue.align_to_first_keyframe();
  if (!keyframe_ts) return;
  const int64_t dropped = _audio_queue.drop_older_than(*keyframe_ts);
  logger()->info("[overload] realigned on a keyframe after pruning ({} audio frames trimmed to match)", dropped);
}

// ---- skip to live ----

bool MediaSyncBuffer::arm_live_on_next_keyframe(std::optional<int64_t> max_wait_ms) {
  Guard g(_lock);
  // A raise still building is given up at once: whatever it would switch to
  // before the cut (a replay, a longer delay) is not what was asked. Built
  // from live, the output is live already and there is nothing to wait for.
  if (_video_queue.is_building_from_live()) {
    _end_build_from_live();
    _update_standby_hold();
    _cond.notify_all();
    return false;
  }
  if (_video_queue.delay_ms() == 0 && !_draining_to_live) return false;
  if (_video_queue.abandon_build() + _audio_queue.abandon_build() > 0) {
    logger()->info("Building delay abandoned: the delay in force stays until the cut to live");
  }
  const int64_t wait_ms = max_wait_ms.value_or(MAX_LIVE_WAIT_MS);
  _pending_live_deadline = now() + static_cast<double>(wait_ms) / 1000.0;
  _cond.notify_all();  // the deadline is a due instant of the dispatch thread's wait
  return true;
}

void MediaSyncBuffer::disarm_live_on_next_keyframe() {
  Guard g(_lock);
  _pending_live_deadline.reset();
}

bool MediaSyncBuffer::_check_live_deadline(double current_time) {
  Guard g(_lock);
  if (!_running.load() || !_pending_live_deadline || current_time < *_pending_live_deadline) return false;
  _pending_live_deadline.reset();
  logger()->warn("Skip to live: no fresh keyframe within {}ms — falling back to the newest keyframe held",
                 MAX_LIVE_WAIT_MS);
  _go_live_on_keyframe();
  _update_standby_hold();
  _cond.notify_all();
  return true;
}

void MediaSyncBuffer::_notify_live_cut() {
  if (!_on_live_cut) return;
  try {
    _on_live_cut();
  } catch (const std::exception& e) {
    logger()->error("on_live_cut callback failed: {}", aio::describe(e));
  } catch (...) {
    logger()->error("on_live_cut callback failed: unknown error");
  }
}

bool MediaSyncBuffer::_cut_to_live_at() {
  _pending_live_deadline.reset();
  _go_live_on_keyframe();
  _update_standby_hold();
  return true;
}

void MediaSyncBuffer::_go_live_on_keyframe() {
  if (const auto keyframe_ts = _video_queue.drop_to_last_keyframe()) {
    const int64_t trimmed = _audio_queue.drop_older_than(*keyframe_ts);
    _arm_paced_drain(*keyframe_ts);
    _video_queue.go_live_now();
    _audio_queue.go_live_now();
    _draining_to_live = true;
    const int64_t residual = whole_ms(now() - *keyframe_ts);
    logger()->info(
        "Skip to live: resumed on a keyframe {}ms old ({} video / {} audio frames to flush, {} audio "
        "frames trimmed)",
        residual, _video_queue.frames_queued(), _audio_queue.frames_queued(), trimmed);
    return;
  }
  const int64_t span = _video_queue.span_ms();
  if (span > MAX_CONTIGUOUS_FLUSH_MS) {
    _video_queue.reset_to_live();
    _audio_queue.reset_to_live();
    _draining_to_live = false;
    logger()->warn(
        "Skip to live: no keyframe found over {}ms of buffered video — flushing the buffer (brief "
        "artefacts)",
        span);
    return;
  }
  auto origin = _video_queue.head_timestamp();
  if (!origin) origin = _audio_queue.head_timestamp();
  if (origin) _arm_paced_drain(*origin);
  _video_queue.go_live_now();
  _audio_queue.go_live_now();
  _draining_to_live = true;
  logger()->info("Skip to live: no keyframe needed, {}ms of contiguous video flushed as-is", span);
}

void MediaSyncBuffer::_arm_paced_drain(double origin_ts) {
  const double start_ts = now();
  _video_queue.arm_paced_drain(start_ts, origin_ts);
  _audio_queue.arm_paced_drain(start_ts, origin_ts);
}

bool MediaSyncBuffer::is_draining_to_live() {
  Guard g(_lock);
  if (!_draining_to_live) return false;
  if (_video_queue.has_orphan_watch()) return true;
  if (!_video_queue.is_empty() || !_audio_queue.is_empty()) return true;
  _draining_to_live = false;
  _video_queue.clear_paced_drain();
  _audio_queue.clear_paced_drain();
  _update_standby_hold();
  return false;
}

void MediaSyncBuffer::reset_to_live() {
  Guard g(_lock);
  _go_live_on_keyframe();
  _update_standby_hold();
  _cond.notify_all();
}

// ---- delay and standby window ----

void MediaSyncBuffer::set_delay_ms(int64_t value) {
  Guard g(_lock);
  if (value <= 0 && _video_queue.is_building_from_live()) {
    _end_build_from_live();
  } else if (value <= 0) {
    _go_live_on_keyframe();
  } else {
    const int64_t current = _video_queue.delay_ms();
    // Below the delay in force, a build still under way ends: the request is
    // a decrease from where the output is, not a switch on a keyframe later
    // that would jump over frames unannounced.
    if (value < current) {
      _video_queue.abandon_build();
      _audio_queue.abandon_build();
    }
    bool applied = false;
    if ((value > current && _video_queue.standby_ms() > 0) || value < current) {
      applied = _try_instant_transition(value);
    }
    if (!applied) {
      _video_queue.set_delay_ms(value);
      _audio_queue.set_delay_ms(value);
    }
  }
  _update_standby_hold();
  _cond.notify_all();
}

void MediaSyncBuffer::_end_build_from_live() {
  // The output is already live (the media path sends the stream live while
  // the queues fill): what they hold has been seen. Cutting on their newest
  // keyframe would send it again and keep the output that far behind live.
  // The build ends; with the standby window on, the queues go on holding
  // what they have, otherwise it is let go.
  for (DelayQueue* queue : {&_video_queue, &_audio_queue}) {
    if (queue->standby_ms() > 0) {
      queue->go_live_now();
      queue->clear_paced_drain();
    } else {
      queue->reset_to_live();
    }
  }
  _draining_to_live = false;
}

bool MediaSyncBuffer::_try_instant_transition(int64_t target_ms) {
  const double current_time = now();
  const int64_t current = _video_queue.delay_ms();
  // A shorter delay moves the output forward only: it lands on a keyframe not
  // yet released and no older than the delay in force. Stepping back into the
  // history would lengthen the delay and show viewers content again.
  const auto keyframe_ts = target_ms < current ? _video_queue.find_decrease_keyframe(current_time, target_ms, current)
                                               : _video_queue.find_instant_keyframe(current_time, target_ms);
  if (!keyframe_ts) return false;
  const int64_t applied_ms = whole_ms(current_time - *keyframe_ts);
  const auto [moved_v, restored_v] = _video_queue.realign_at(*keyframe_ts, applied_ms);
  const auto [moved_a, restored_a] = _audio_queue.realign_at(*keyframe_ts, applied_ms);
  logger()->info(
      "[instant] delay applied immediately: {}ms on a retained keyframe (video {} archived/{} restored, audio {}/{})",
      applied_ms, moved_v, restored_v, moved_a, restored_a);
  return true;
}

void MediaSyncBuffer::set_standby_ms(int64_t value) {
  Guard g(_lock);
  _video_queue.set_standby(value);
  _audio_queue.set_standby(value);
  _update_standby_hold();
  _cond.notify_all();
}

void MediaSyncBuffer::_update_standby_hold() {
  const bool hold = _video_queue.delay_ms() == 0 && !is_buffering() && _video_queue.target_ms() == 0 &&
                    _video_queue.standby_ms() > 0 && !_draining_to_live;
  _video_queue.set_standby_hold(hold);
  _audio_queue.set_standby_hold(hold);
}

int64_t MediaSyncBuffer::instant_ready_ms() const { return _video_queue.oldest_keyframe_age_ms(now()); }

// ---- intake ----

bool MediaSyncBuffer::enqueue_video(Packet frame) {
  frame.media_type = "video";
  const bool keyframe = frame.keyframe;
  bool wakes = false;
  if (!_video_queue.enqueue_packet(std::move(frame), &wakes)) return false;
  bool cut = false;
  {
    Guard g(_lock);
    if (_pending_live_deadline && keyframe) cut = _cut_to_live_at();
  }
  if (wakes || cut) _wake_dispatch();
  if (cut) _notify_live_cut();
  return true;
}

bool MediaSyncBuffer::enqueue_audio(Packet frame) {
  frame.media_type = "audio";
  bool wakes = false;
  if (!_audio_queue.enqueue_packet(std::move(frame), &wakes)) return false;
  // A frame behind the head changes no due time: the thread is left asleep.
  if (!wakes) return true;
  { Guard g(_lock); }
  _wake_dispatch();
  return true;
}

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kernel waits on the count's own 32 bits");

void MediaSyncBuffer::Condition::wait_for(std::unique_lock<std::recursive_mutex>& held, double seconds) {
  // The count is read while the buffer lock is held: a notifier that changed
  // the state after this thread computed its wait raises it after this read, so
  // the kernel's wait below either sees the new count and returns at once or is
  // woken; a notifier that sees no waiter raised the count before this read and
  // changed the state before this thread took the lock.
  _waiters.fetch_add(1);
  const uint32_t seen = _wakeups.load();
  // An absolute deadline on the monotonic clock, or none for an untimed wait;
  // timed out, interrupted or woken, the caller computes its next wait anew.
  const bool timed = std::isfinite(seconds);
  timespec until{};
  if (timed) {
    ::clock_gettime(CLOCK_MONOTONIC, &until);  // the clock of std::chrono::steady_clock
    const auto ns = static_cast<int64_t>(std::min(seconds, 3600.0) * 1e9);
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
  }
  _last_wait_s.store(seconds);
  held.unlock();
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_wakeups), FUTEX_WAIT_BITSET_PRIVATE, seen,
            timed ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  _waiters.fetch_sub(1);
  held.lock();
}

void MediaSyncBuffer::Condition::notify_all() {
  _wakeups.fetch_add(1);
  if (_waiters.load() == 0) return;
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_wakeups), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void MediaSyncBuffer::_wake_dispatch() {
  // Called after the buffer lock was taken (and let go) behind the change: a
  // wait computation in progress then either saw the change or is already
  // waiting when this lands, so the wake-up is never lost. Notifying outside
  // the lock spares the woken thread a wait for it, once per queued frame.
  _cond.notify_all();
}

// ---- queries ----

int64_t MediaSyncBuffer::delay_ms() const { return _video_queue.delay_ms(); }

int64_t MediaSyncBuffer::applied_delay_ms() const { return _video_queue.applied_delay_ms(); }

bool MediaSyncBuffer::is_buffering() const { return _video_queue.is_buffering() || _audio_queue.is_buffering(); }

bool MediaSyncBuffer::is_building_from_live() const { return _video_queue.is_building_from_live(); }

int64_t MediaSyncBuffer::current_epoch(std::string_view media_type) const {
  return media_type == "video" ? _video_queue.current_epoch() : _audio_queue.current_epoch();
}

BufferStats MediaSyncBuffer::stats() const {
  BufferStats s;
  s.video = _video_queue.stats();
  s.audio = _audio_queue.stats();
  s.delay_ms = delay_ms();
  s.is_building = is_buffering();
  s.total_bytes_buffered = s.video.bytes_buffered + s.audio.bytes_buffered;
  return s;
}

void MediaSyncBuffer::reset_stats() {
  Guard g(_lock);
  _video_queue.reset_stats();
  _audio_queue.reset_stats();
}

}  // namespace qh
