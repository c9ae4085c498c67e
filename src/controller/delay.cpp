// Delay control: the requested delay and the mode, skip to live armed on the
// next keyframe and the cut that completes it, one delay buffer per stream,
// and the instant-delay window that the buffers keep.
//
// Threading (see the rule at the top of server.hpp): everything here runs on
// the event loop except _on_live_cut, which runs on the thread that made the
// cut. The state both sides touch (_delay_ms, _mode, and each session's
// pending_live, standby_live_gap and pts_offsets) changes under _delay_mu,
// which is never held while a buffer is called and never while a line is
// logged.
#include "controller/server.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace qh {

namespace {

// The two offsets of one stream's outbound timeline; removing them makes the
// timestamps re-anchor on the stream's next frame. The caller holds _delay_mu.
void forget_offsets(StreamSession* session) {
  if (session == nullptr || !session->pts_offsets) return;
  session->pts_offsets->erase("video");
  session->pts_offsets->erase("audio");
}

}  // namespace

// ---- delay state -------------------------------------------------------------

void StreamController::_change_delay(int64_t delay_ms) {
  int64_t old_delay = 0;
  {
    std::lock_guard lock(_delay_mu);
    old_delay = _delay_ms.load();
    if (delay_ms == old_delay) return;
    _delay_ms.store(delay_ms);
    _clear_standby_live_gaps();
  }

  std::vector<BufferPtr> running;
  // Streams whose buffer now releases at a shorter delay than before: its
  // output jumps forward, whatever the request was (a request above the one
  // before can still lie below a delay in force that landed on an older
  // keyframe), so their timeline re-anchors like on any decrease.
  std::vector<StreamId> shortened;
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer->is_running()) continue;
    running.push_back(buffer);
    const int64_t before = buffer->delay_ms();
    buffer->set_delay_ms(delay_ms);
    if (buffer->delay_ms() < before) shortened.push_back(stream_id);
  }

  // Read after the buffers took the value: a delay applied at once from an
  // instant-delay history already counts as in force.
  DelayMode mode = DelayMode::delayed;
  if (delay_ms == 0) {
    mode = _connected.load() ? DelayMode::live : DelayMode::disconnected;
  } else if (delay_ms > old_delay) {
    const bool building = running.empty() || std::any_of(running.begin(), running.end(),
                                                         [](const BufferPtr& b) { return b->is_buffering(); });
    mode = building ? DelayMode::building_delay : DelayMode::delayed;
  }

  {
    std::lock_guard lock(_delay_mu);
    _mode.store(mode);
    if (delay_ms >= 0 && delay_ms < old_delay) {
      for (const auto& [stream_id, session] : _sessions) {
        if (session->buffer.has_value()) forget_offsets(session.get());
      }
    }
    for (const auto& stream_id : shortened) forget_offsets(_session(stream_id));
  }
  server_log()->info("Delay set to {}ms, mode: {}", delay_ms, to_string(mode));
}

void StreamController::_goto_live() {
  _change_delay(0);
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer->is_running()) buffer->reset_to_live();
  }
}

bool StreamController::_arm_skip_to_live() {
  OrderedSet<StreamId> armed;
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (buffer->is_running() && buffer->arm_live_on_next_keyframe()) armed.insert(stream_id);
  }
  if (armed.empty()) return false;
  const size_t count = armed.size();
  // Made before the lock: making a session takes it.
  std::vector<StreamSession*> sessions;
  for (const StreamId& stream_id : armed) sessions.push_back(&_session_for(stream_id));
  {
    std::lock_guard lock(_delay_mu);
    for (auto& [stream_id, session] : _sessions) session->pending_live = false;
    for (StreamSession* session : sessions) session->pending_live = true;
  }
  server_log()->info("Skip to live armed on the next keyframe (streams: {})", count);
  return true;
}

void StreamController::_cancel_pending_skip() {
  std::vector<StreamId> pending;
  {
    std::lock_guard lock(_delay_mu);
    for (const auto& [stream_id, session] : _sessions) {
      if (session->pending_live) pending.push_back(stream_id);
    }
    if (pending.empty()) return;
  }
  for (const auto& stream_id : pending) {
    if (const BufferPtr buffer = _buffer_of(stream_id)) buffer->disarm_live_on_next_keyframe();
  }
  {
    std::lock_guard lock(_delay_mu);
    for (auto& [stream_id, session] : _sessions) session->pending_live = false;
  }
  server_log()->info("Pending skip to live cancelled");
}

void StreamController::_on_live_cut(const StreamId& stream_id) {
  // The state is updated before this returns, so that a frame released after
  // the cut already finds the stream's offsets gone and the new mode.
  DelayMode mode;
  {
    std::lock_guard lock(_delay_mu);
    StreamSession* session = _session(stream_id);
    if (session) {
      session->pending_live = false;
      session->standby_live_gap = false;
    }
    forget_offsets(session);
    // Other armed streams have not cut yet: the delay, the mode and the relays wait.
    if (_any_pending_live()) return;
    mode = _connected.load() ? DelayMode::live : DelayMode::disconnected;
    _delay_ms.store(0);
    _mode.store(mode);
  }
  server_log()->info("Delay set to 0ms, mode: {} (cut on a fresh keyframe)", to_string(mode));
  _wake_delay_share();
  _post_to_loop([this] {
    if (auto loop = _loop())
      aio::Task::spawn(*loop, "resend-sequence-headers", _resend_sequence_headers("skip to live"));
  });
}

// ---- per-stream buffers ----------------------------------------------------------

BufferPtr StreamController::_get_or_create_stream_buffer(const StreamId& stream_id) {
  StreamSession& session = _session_for(stream_id);
  if (const BufferPtr* existing = session.buffer.get()) return *existing;
  // The callbacks hold the stream id by value and reach the controller only
  // through these four entries.
  MediaSyncBufferConfig config;
  config.max_duration_seconds = buffer_seconds;
  config.delay_ms = _delay_ms.load();
  config.on_video_ready = [this, stream_id](Packet frame) { _send_video(stream_id, std::move(frame)); };
  config.on_audio_ready = [this, stream_id](Packet frame) { _send_audio(stream_id, std::move(frame)); };
  config.can_dispatch = [this] { return _can_dispatch(); };
  config.standby_ms = _standby_target_ms();
  config.on_live_cut = [this, stream_id] { _on_live_cut(stream_id); };
  config.clock = _clock_hires;
  config.run_dispatch_thread = _buffer_dispatch_threads;
  BufferPtr buffer = MediaSyncBuffer::create(std::move(config));

  session.buffer.set(buffer);
  if (!session.connected.has_value()) session.connected.set(false);
  if (!session.started_at) session.started_at = _wall();
  server_log()->info("Created new buffer for stream: {} (delay: {}ms)", stream_id, _delay_ms.load());
  return buffer;
}

void StreamController::_join_off_loop(MediaSyncBuffer::DispatchEnd end) {
  if (!end.pending()) return;
  std::shared_ptr<MediaSyncBuffer::DispatchEnd> held;
  try {
    held = std::make_shared<MediaSyncBuffer::DispatchEnd>(std::move(end));
    _thread_joins.push([held] { held->join(); }, nullptr);
  } catch (...) {
    // No thread to join it on (the queue's own could not start): the loop
    // still does not wait for it. The thread, told to end, ends by itself.
    (held ? *held : end).let_go();
    throw;
  }
}

aio::Awaitable<void> StreamController::_joins_done() {
  const aio::Executor ex = co_await asio::this_coro::executor;
  const auto joined = hand_over(_thread_joins, ex, [] {});
  co_await joined->waiter.wait();
}

int64_t StreamController::_standby_target_ms() {
  if (!_instant_delay.enabled) return 0;
  // The chosen window is kept as chosen; only the effective one is bounded by
  // the buffers' capacity.
  return static_cast<int64_t>(std::min(static_cast<double>(_instant_delay.preload_s), buffer_seconds) * 1000.0);
}

int64_t StreamController::_prebuffer_coverage_ms() {
  const int64_t target = _standby_target_ms();
  if (target <= 0) return 0;
  std::optional<int64_t> smallest;
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer->is_running()) continue;
    const int64_t ready = buffer->instant_ready_ms();
    if (!smallest || ready < *smallest) smallest = ready;
  }
  if (!smallest) return 0;
  return std::min(*smallest, target);
}

void StreamController::_reset_session_counters() {
  _rx_count = 0;
  _tx_count.store(0, std::memory_order_relaxed);
  _counters_session += 1;
}

}  // namespace qh
