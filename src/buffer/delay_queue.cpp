// DelayQueue: one medium's queue of a MediaSyncBuffer.
#include "aio/log.hpp"
#include "buffer/ring_buffer.hpp"
#include "infra/pyfmt.hpp"
#include "rtmp/flv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qh {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const log::Logger& logger() {
  static const log::Logger instance = log::get("ring_buffer");
  return instance;
}

// A real number of milliseconds as whole milliseconds, truncated toward zero.
int64_t trunc_ms(double ms) {
  if (std::isnan(ms)) return 0;
  constexpr double kLimit = 9.2e18;
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

bool is_video(const Packet& frame) { return frame.media_type == "video"; }

}  // namespace

namespace ring_buffer {

bool timer_resolution_set() { return false; }

int64_t whole_ms(double seconds) { return trunc_ms(seconds * 1000.0); }

}  // namespace ring_buffer

using ring_buffer::whole_ms;

nlohmann::ordered_json QueueStats::to_json() const {
  nlohmann::ordered_json j;
  j["frames_received"] = frames_received;
  j["frames_sent"] = frames_sent;
  j["frames_dropped"] = frames_dropped;
  j["frames_realigned"] = frames_realigned;
  j["frames_buffered"] = frames_buffered;
  j["bytes_buffered"] = bytes_buffered;
  j["span_ms"] = span_ms;
  j["delay_ms"] = delay_ms;
  j["applied_delay_ms"] = applied_delay_ms;
  j["is_building"] = is_building;
  j["is_running"] = is_running;
  j["standby_ms"] = standby_ms;
  j["frames_history"] = frames_history;
  j["history_bytes"] = history_bytes;
  j["history_ms"] = history_ms;
  return j;
}

nlohmann::ordered_json BufferStats::to_json() const {
  nlohmann::ordered_json j;
  j["video"] = video.to_json();
  j["audio"] = audio.to_json();
  j["delay_ms"] = delay_ms;
  j["is_building"] = is_building;
  j["total_bytes_buffered"] = total_bytes_buffered;
  return j;
}

DelayQueue::DelayQueue(Config config)
    : _clock(config.clock ? config.clock : &aio::system_clock()),
      _max_span(config.max_duration_seconds),
      _delay_ms(std::max<int64_t>(0, config.delay_ms)),
      _on_packet_ready(std::move(config.on_packet_ready)),
      _standby_ms(std::max<int64_t>(0, config.standby_ms)) {}

// ---- readers ----

int64_t DelayQueue::delay_ms() const {
  Guard g(_lock);
  return _delay_ms;
}

int64_t DelayQueue::applied_delay_ms() const {
  Guard g(_lock);
  return _applied_ms;
}

bool DelayQueue::is_buffering() const {
  Guard g(_lock);
  return _buffering;
}

int64_t DelayQueue::span_ms() const {
  Guard g(_lock);
  if (_packets.empty()) return 0;
  return whole_ms(_packets.back().timestamp - _packets.front().timestamp);
}

size_t DelayQueue::frames_queued() const {
  Guard g(_lock);
  return _packets.size();
}

std::optional<double> DelayQueue::head_timestamp() const {
  Guard g(_lock);
  if (_packets.empty()) return std::nullopt;
  return _packets.front().timestamp;
}

bool DelayQueue::has_orphan_watch() const {
  Guard g(_lock);
  return _orphan_watch.has_value();
}

bool DelayQueue::is_building_from_live() const {
  Guard g(_lock);
  return _building_from_live();
}

int64_t DelayQueue::target_ms() const {
  Guard g(_lock);
  return _target_ms;
}

// ---- life ----

void DelayQueue::start() {
  {
    Guard g(_lock);
    if (_running) return;
    _running = true;
  }
  logger()->info("DelayQueue started");
}

void DelayQueue::stop() {
  {
    Guard g(_lock);
    _running = false;
    _clear_frames();
    _standby_hold = false;
    _applied_ms = 0;
    _drop_count = 0;
    _realign_dropped = 0;
    _end_build();
    _drain_start_ts.reset();
    _drain_origin_ts.reset();
  }
  logger()->info("DelayQueue stopped");
}

bool DelayQueue::enqueue_packet(Packet frame, bool* wakes) {
  Guard g(_lock);
  if (!_running) return false;
  if (frame.timestamp == 0.0) frame.timestamp = now();
  frame.epoch = _epoch.load();
  const bool keyframe_in_build = frame.keyframe && _buffering;
  _rx_count += 1;
  _queued_bytes += static_cast<int64_t>(frame.size());
  _packets.push_back(std::move(frame));
  if (_orphan_watch) _watch_one(_packets.back());
  const bool was_pruning = _pruned_pending_realign;
  _prune_old_packets();
  if (wakes) *wakes = _packets.size() == 1 || keyframe_in_build || (_pruned_pending_realign && !was_pruning);
  return true;
}

void DelayQueue::reset_to_live() { set_delay_ms(0); }

// ---- internal helpers (the caller holds _lock) ----

Packet DelayQueue::_pop_head() {
  Packet frame = std::move(_packets.front());
  _packets.pop_front();
  _queued_bytes -= static_cast<int64_t>(frame.size());
  return frame;
}

// Frames that leave the head out of turn (a keyframe realignment or an audio
// trim) are kept in the history when it keeps frames, and counted as realigned.
void DelayQueue::_realign_head(size_t count) {
  for (size_t i = 0; i < count; ++i) _retain_in_history(_pop_head());
  _realign_dropped += static_cast<int64_t>(count);
}

int64_t DelayQueue::_realign_before(double timestamp) {
  size_t count = 0;
  while (count < _packets.size() && _packets[count].timestamp < timestamp) ++count;
  _realign_head(count);
  return static_cast<int64_t>(count);
}

void DelayQueue::_clear_frames() {
  _packets.clear();
  _queued_bytes = 0;
  _history.clear();
  _history_bytes = 0;
}

void DelayQueue::_end_build() {
  _buffering = false;
  _buffer_start_time.reset();
  _target_ms = 0;
  // Without the standby window the history only serves a build from a delay,
  // as the stretch released just before the queue's head. Once the build is
  // over, whatever leaves the queue is let go, so the history would no longer
  // join on to the queue: a later build would find its keyframes already old
  // enough, switch back to them at once (far past the delay asked) and then
  // wait at the hole for the queue's head to age.
  if (_standby_ms.load() <= 0) {
    _history.clear();
    _history_bytes = 0;
  }
}

void DelayQueue::_zero_delay_reset() {
  _delay_ms = 0;
  _clear_frames();
  _applied_ms = 0;
  _end_build();
  _drain_start_ts.reset();
  _drain_origin_ts.reset();
}

bool DelayQueue::_building_from_live() const { return _buffering && _target_ms > 0 && _delay_ms == 0; }

bool DelayQueue::_building_from_delay() const { return _buffering && _target_ms > 0 && _delay_ms > 0; }

bool DelayQueue::_keeps_history() const { return _standby_ms.load() > 0 || _building_from_delay(); }

void DelayQueue::_retain_in_history(Packet packet) {
  if (_keeps_history()) {
    _history_bytes += static_cast<int64_t>(packet.size());
    _history.push_back(std::move(packet));
  }
}

bool DelayQueue::_starts_keyframe_group(std::optional<int64_t> pts, std::optional<int64_t> group_pts) {
  if (!pts || !group_pts) return true;
  if (*pts < *group_pts) return true;
  return *pts - *group_pts > KEYFRAME_CLUSTER_MS;
}

double DelayQueue::_max_age_s() const {
  double largest = static_cast<double>(std::max({_delay_ms, _target_ms, _standby_ms.load()}));
  return std::min(largest / 1000.0, _max_span) + RETENTION_MARGIN_S;
}

// ---- readiness and release ----

std::optional<double> DelayQueue::_head_due_in(const Packet& head, double current_time) const {
  if (_building_from_live()) return std::nullopt;
  if (_delay_ms == 0 && _target_ms == 0) {
    // Live: at once, or paced by a drain to live, or held while on standby.
    if (_standby_hold) return std::nullopt;
    if (!_drain_start_ts || !_drain_origin_ts) return 0.0;
    return (head.timestamp - *_drain_origin_ts) - (current_time - *_drain_start_ts);
  }
  // Delayed: once the frame is as old as the delay.
  return (static_cast<double>(_delay_ms) - (current_time - head.timestamp) * 1000.0) / 1000.0;
}

bool DelayQueue::_head_due(const Packet& head, double current_time) const {
  const auto due_in = _head_due_in(head, current_time);
  return due_in && *due_in <= 0.0;
}

bool DelayQueue::_has_ready_frame(double current_time) const {
  Guard g(_lock);
  if (_packets.empty()) return false;
  return _head_due(_packets.front(), current_time);
}

std::optional<double> DelayQueue::ready_head_ts() const { return ready_head_ts(now()); }

std::optional<double> DelayQueue::ready_head_ts(double current_time) const {
  Guard g(_lock);
  if (!_has_ready_frame(current_time)) return std::nullopt;
  return _packets.front().timestamp;
}

bool DelayQueue::head_is_keyframe() const {
  Guard g(_lock);
  return _packets.empty() || _packets.front().keyframe;
}

bool DelayQueue::take_prune_flag() {
  Guard g(_lock);
  return std::exchange(_pruned_pending_realign, false);
}

std::optional<Packet> DelayQueue::_dequeue_one() {
  Guard g(_lock);
  if (_packets.empty()) return std::nullopt;

  // Frames of other tracks cut off from their reference by the last keyframe
  // realignment are skipped, not sent.
  if (_packets.front().orphan_splice == _splice_id && !_standby_hold && !_building_from_live()) {
    while (!_packets.empty() && _packets.front().orphan_splice == _splice_id) {
      _retain_in_history(_pop_head());
      _realign_dropped += 1;
    }
    if (_packets.empty()) return std::nullopt;
  }

  const double current_time = now();
  const Packet& head = _packets.front();
  if (!_head_due(head, current_time)) return std::nullopt;
  if (_delay_ms == 0 && _target_ms == 0) {
    _applied_ms = 0;
    _buffering = false;
  } else {
    _applied_ms = trunc_ms((current_time - head.timestamp) * 1000.0);
  }

  Packet frame = _pop_head();
  _tx_count += 1;
  frame.epoch = _epoch.load();
  if (_keeps_history()) _retain_in_history(frame);  // shares the payload, copies no bytes
  return frame;
}

std::optional<double> DelayQueue::time_until_next_ready() const {
  Guard g(_lock);
  if (_packets.empty()) return std::nullopt;
  const auto due_in = _head_due_in(_packets.front(), now());
  if (!due_in) return std::nullopt;
  return std::max(0.0, *due_in);
}

// ---- delay changes and transitions ----

void DelayQueue::set_delay_ms(int64_t value) {
  Guard g(_lock);
  const int64_t old_delay = _delay_ms;
  const int64_t new_delay = std::max<int64_t>(0, value);
  if (new_delay == 0) {
    _zero_delay_reset();
    if (old_delay != 0) logger()->info("Delay changed to 0ms (skip to live)");
    return;
  }
  if (new_delay == old_delay && !_buffering) return;
  if (_buffering && new_delay != _target_ms) {
    _target_ms = new_delay;
    _buffer_start_time = now();
    logger()->info("Building delay updated: will switch to {}ms", new_delay);
  } else if (new_delay > old_delay) {
    _target_ms = new_delay;
    _buffering = true;
    _buffer_start_time = now();
    logger()->info("Building delay: will switch from {}ms to {}ms in {}ms", old_delay, new_delay,
                   new_delay - old_delay);
  } else {
    _delay_ms = new_delay;
    _end_build();
    logger()->info("Delay changed from {}ms to {}ms (instant decrease)", old_delay, new_delay);
  }
}

std::optional<double> DelayQueue::_scan_keyframe_groups(double current_time, int64_t target_ms, bool queue_only,
                                                        int64_t max_age_ms) const {
  if (target_ms <= 0) return std::nullopt;
  std::optional<double> newest;
  std::optional<int64_t> group_pts;
  // History then queue: one timeline, oldest first, along which ages only fall.
  auto visit = [&](const Packet& frame, bool in_queue) {
    double age_ms = (current_time - frame.timestamp) * 1000.0;
    if (age_ms < static_cast<double>(target_ms)) return false;
    if (frame.keyframe && _starts_keyframe_group(frame.pts, group_pts)) {
      group_pts = frame.pts;
      bool eligible = (!queue_only || in_queue) && age_ms <= static_cast<double>(max_age_ms);
      newest = eligible ? std::optional<double>(frame.timestamp) : std::nullopt;
    }
    return true;
  };
  for (const Packet& frame : _history) {
    if (!visit(frame, false)) return newest;
  }
  for (const Packet& frame : _packets) {
    if (!visit(frame, true)) return newest;
  }
  return newest;
}

std::optional<double> DelayQueue::find_transition_keyframe(double current_time) const {
  Guard g(_lock);
  if (!_buffering || _target_ms <= 0) return std::nullopt;
  return _scan_keyframe_groups(current_time, _target_ms, false, std::numeric_limits<int64_t>::max());
}

std::optional<double> DelayQueue::find_instant_keyframe(double current_time, int64_t target_ms) const {
  Guard g(_lock);
  return _scan_keyframe_groups(current_time, target_ms, false, std::numeric_limits<int64_t>::max());
}

std::optional<double> DelayQueue::find_decrease_keyframe(double current_time, int64_t target_ms,
                                                         int64_t max_age_ms) const {
  Guard g(_lock);
  return _scan_keyframe_groups(current_time, target_ms, true, max_age_ms);
}

int64_t DelayQueue::oldest_keyframe_age_ms(double current_time) const {
  Guard g(_lock);
  if (_standby_ms.load() <= 0) return 0;
  auto age_of = [&](const Packet& frame) { return std::max<int64_t>(0, whole_ms(current_time - frame.timestamp)); };
  for (const Packet& frame : _history) {
    if (frame.keyframe) return age_of(frame);
  }
  for (const Packet& frame : _packets) {
    if (frame.keyframe) return age_of(frame);
  }
  return 0;
}

int DelayQueue::abandon_build() {
  Guard g(_lock);
  if (!_buffering) return 0;
  _end_build();
  return 1;
}

bool DelayQueue::is_transition_overdue(double current_time, int64_t grace_ms) const {
  Guard g(_lock);
  if (!_buffering || _target_ms <= 0 || !_buffer_start_time) return false;
  double elapsed_ms = (current_time - *_buffer_start_time) * 1000.0;
  double needed_ms = static_cast<double>(_target_ms - _delay_ms);
  return elapsed_ms >= needed_ms + static_cast<double>(grace_ms);
}

int64_t DelayQueue::execute_transition(double current_time) {
  int64_t frames_removed = 0;
  int64_t new_delay = 0;
  {
    Guard g(_lock);
    _epoch += 1;
    if (!_buffering || _target_ms <= 0) return 0;
    const int64_t new_target = _target_ms;
    while (!_packets.empty() &&
           (current_time - _packets.front().timestamp) * 1000.0 > static_cast<double>(new_target)) {
      _pop_head();  // already sent live: not kept, not counted
      frames_removed += 1;
    }
    _delay_ms = new_target;
    _end_build();
    new_delay = _delay_ms;
  }
  logger()->info("Delay buffer ready: switching to {}ms delay (removed {} already-sent frames)", new_delay,
                 frames_removed);
  return frames_removed;
}

int64_t DelayQueue::execute_transition_at(double keyframe_ts, int64_t applied_ms) {
  return realign_at(keyframe_ts, applied_ms).first;
}

std::pair<int64_t, int64_t> DelayQueue::realign_at(double keyframe_ts, int64_t applied_ms) {
  Guard g(_lock);
  _epoch += 1;
  const int64_t moved = _realign_before(keyframe_ts);
  int64_t restored = 0;
  while (!_history.empty() && _history.back().timestamp >= keyframe_ts) {
    Packet frame = std::move(_history.back());
    _history.pop_back();
    _history_bytes -= static_cast<int64_t>(frame.size());
    _queued_bytes += static_cast<int64_t>(frame.size());
    _packets.push_front(std::move(frame));
    restored += 1;
  }
  _delay_ms = std::max<int64_t>(0, applied_ms);
  _end_build();
  if (_standby_ms.load() <= 0) {
    _history.clear();
    _history_bytes = 0;
  }
  _prune_history(now());
  _watch_splice();
  return {moved, restored};
}

void DelayQueue::set_applied_delay(double delay_ms) {
  Guard g(_lock);
  _delay_ms = std::max<int64_t>(0, trunc_ms(delay_ms));
}

std::optional<double> DelayQueue::time_until_transition() const {
  Guard g(_lock);
  if (!_buffering || _target_ms <= 0 || !_buffer_start_time) return std::nullopt;
  double elapsed_ms = (now() - *_buffer_start_time) * 1000.0;
  double remaining_ms = static_cast<double>(_target_ms - _delay_ms) - elapsed_ms;
  return std::max(0.0, remaining_ms / 1000.0);
}

std::optional<double> DelayQueue::time_until_build_step(double current_time, int64_t grace_ms) const {
  Guard g(_lock);
  if (!_buffering || _target_ms <= 0 || !_buffer_start_time) return std::nullopt;
  const double switch_in = static_cast<double>(_target_ms - _delay_ms) / 1000.0 - (current_time - *_buffer_start_time);
  // A keyframe that reaches the target ends the build whenever it does, before
  // the switch time too.
  double step = switch_in > 0.0 ? switch_in : switch_in + static_cast<double>(grace_ms) / 1000.0;
  const double target_s = static_cast<double>(_target_ms) / 1000.0;
  auto younger_keyframe = [&](const Packet& frame) {
    return frame.keyframe && current_time - frame.timestamp < target_s;
  };
  // Ages only fall along the history and then the queue.
  auto first = std::find_if(_history.begin(), _history.end(), younger_keyframe);
  if (first != _history.end()) {
    step = std::min(step, target_s - (current_time - first->timestamp));
  } else if (auto queued = std::find_if(_packets.begin(), _packets.end(), younger_keyframe);
             queued != _packets.end()) {
    step = std::min(step, target_s - (current_time - queued->timestamp));
  }
  return std::max(0.0, step);
}

// ---- cuts and keyframe realignments ----

std::optional<double> DelayQueue::drop_to_last_keyframe() {
  Guard g(_lock);
  _epoch += 1;
  size_t count = _packets.size();
  size_t newest = count;
  for (size_t i = count; i-- > 0;) {
    if (_packets[i].keyframe) {
      newest = i;
      break;
    }
  }
  if (newest == count) return std::nullopt;
  // With several video tracks, cut on the first keyframe of the newest group:
  // the earliest keyframe within the cluster window before the newest one.
  size_t cut = newest;
  if (const auto key_pts = _packets[newest].pts) {
    for (size_t j = newest; j-- > 0;) {
      const Packet& frame = _packets[j];
      if (!frame.pts || *frame.pts < *key_pts - KEYFRAME_CLUSTER_MS) break;
      if (frame.keyframe) cut = j;
    }
  }
  _realign_head(cut);
  _watch_splice();
  return _packets.front().timestamp;
}

std::optional<double> DelayQueue::align_to_first_keyframe() {
  Guard g(_lock);
  _epoch += 1;
  size_t first = 0;
  while (first < _packets.size() && !_packets[first].keyframe) ++first;
  if (first == _packets.size()) return std::nullopt;
  _realign_head(first);
  _watch_splice();
  return _packets.front().timestamp;
}

int64_t DelayQueue::drop_older_than(double timestamp) {
  Guard g(_lock);
  _epoch += 1;
  return _realign_before(timestamp);
}

void DelayQueue::go_live_now() {
  Guard g(_lock);
  _epoch += 1;
  _delay_ms = 0;
  _applied_ms = 0;
  _end_build();
}

void DelayQueue::arm_paced_drain(double start_ts, double origin_ts) {
  Guard g(_lock);
  _drain_start_ts = start_ts;
  _drain_origin_ts = origin_ts;
}

void DelayQueue::clear_paced_drain() {
  Guard g(_lock);
  _drain_start_ts.reset();
  _drain_origin_ts.reset();
}

// ---- orphan watch ----

void DelayQueue::_watch_splice() {
  _splice_id += 1;
  _orphan_watch.reset();
  if (_packets.empty()) return;
  const Packet& head = _packets.front();
  if (!is_video(head) || !head.keyframe || !head.pts) return;
  _orphan_watch = OrphanWatch{*head.pts, head.timestamp, {}, {}};
  for (Packet& frame : _packets) {
    if (!_watch_one(frame)) break;
  }
}

bool DelayQueue::_watch_one(Packet& frame) {
  if (!_orphan_watch) return false;
  if (!is_video(frame) || !frame.pts) return true;
  OrphanWatch& watch = *_orphan_watch;
  double pts_gap = std::fabs(static_cast<double>(*frame.pts) - static_cast<double>(watch.head_pts));
  if (pts_gap > static_cast<double>(KEYFRAME_CLUSTER_MS) || frame.timestamp - watch.head_ts > 1.0) {
    _close_watch();
    return false;
  }
  const int track = rtmp::_video_track(frame.data);
  if (watch.keyed.count(track) != 0) return true;
  if (frame.keyframe) {
    watch.keyed.insert(track);
    return true;
  }
  frame.orphan_splice = _splice_id;
  watch.tagged[track] += 1;
  return true;
}

// Closes the window: the tracks that showed no keyframe in it get their frames
// back untouched (a track is never silenced).
void DelayQueue::_close_watch() {
  OrphanWatch watch = std::move(*_orphan_watch);
  _orphan_watch.reset();
  std::map<int, int64_t> untag;
  int64_t left = 0;
  for (const auto& [track, count] : watch.tagged) {
    if (watch.keyed.count(track) == 0) {
      untag[track] = count;
      left += count;
    }
  }
  // Tagged frames that already left the queue need nothing: a later
  // realignment voids their tag by moving the splice number on.
  for (Packet& frame : _packets) {
    if (left == 0) break;
    if (frame.orphan_splice != _splice_id || !is_video(frame)) continue;
    auto it = untag.find(rtmp::_video_track(frame.data));
    if (it == untag.end() || it->second == 0) continue;
    frame.orphan_splice.reset();
    it->second -= 1;
    left -= 1;
  }
}

// ---- retention ----

void DelayQueue::_prune_old_packets() {
  const double current_time = now();
  _prune_history(current_time);
  if (_packets.empty()) return;
  const double max_age = _max_age_s();
  // At rest with the standby window on, the queue holds what already went out
  // live: its expiry is not a loss.
  const bool standby_state = _delay_ms == 0 && _target_ms == 0 && _standby_ms.load() > 0;
  int64_t dropped = 0;
  while (!_packets.empty() && current_time - _packets.front().timestamp > max_age) {
    _pop_head();
    if (!standby_state) _drop_count += 1;
    dropped += 1;
  }
  if (dropped == 0 || standby_state) return;
  _epoch += 1;
  _pruned_pending_realign = true;
  const double log_time = now();
  if (log_time - _last_prune_log > 5.0) {
    _last_prune_log = log_time;
    logger()->warn("[overload] dropped {} frame(s) older than {}s — the outbound link is not keeping up", dropped,
                   pyfmt::py_round(max_age));
  }
}

void DelayQueue::_prune_history(double current_time) {
  if (_history.empty()) return;
  const double max_age = _max_age_s();
  while (!_history.empty() && current_time - _history.front().timestamp > max_age) {
    _history_bytes -= static_cast<int64_t>(_history.front().size());
    _history.pop_front();
  }
}

// ---- instant delay ----

void DelayQueue::set_standby(int64_t ms) {
  Guard g(_lock);
  const int64_t new_window = std::max<int64_t>(0, ms);
  const int64_t old_window = _standby_ms.exchange(new_window);
  if (new_window == 0 && old_window > 0) {
    _history.clear();
    _history_bytes = 0;
    // The held frames already went out live: releasing them would send that
    // content again in one burst, so they are let go.
    if (_standby_hold) {
      _packets.clear();
      _queued_bytes = 0;
      _pruned_pending_realign = false;
      _standby_hold = false;
    }
  }
}

void DelayQueue::set_standby_hold(bool flag) {
  Guard g(_lock);
  _standby_hold = flag;
}

// ---- statistics ----

QueueStats DelayQueue::stats() const {
  Guard g(_lock);
  QueueStats s;
  s.frames_received = _rx_count;
  s.frames_sent = _tx_count;
  s.frames_dropped = _drop_count;
  s.frames_realigned = _realign_dropped;
  s.frames_buffered = static_cast<int64_t>(_packets.size());
  s.bytes_buffered = _queued_bytes;
  s.span_ms = span_ms();
  s.delay_ms = _delay_ms;
  s.applied_delay_ms = _applied_ms;
  s.is_building = _buffering;
  s.is_running = _running;
  s.standby_ms = _standby_ms.load();
  s.frames_history = static_cast<int64_t>(_history.size());
  s.history_bytes = _history_bytes;
  s.history_ms = _history.empty() ? 0 : whole_ms(_history.back().timestamp - _history.front().timestamp);
  return s;
}

void DelayQueue::reset_stats() {
  Guard g(_lock);
  _rx_count = 0;
  _tx_count = 0;
  _drop_count = 0;
  _realign_dropped = 0;
  _clear_frames();
  _applied_ms = 0;
  _end_build();
}

}  // namespace qh
