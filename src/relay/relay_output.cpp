// Output side of a relay: framing and timestamps, the media send path, the write
// window with its queue and flush task, congestion, and stall detection.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "infra/pyfmt.hpp"
#include "relay/relay_forwarder.hpp"
#include "relay/relay_log.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/flv.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qh {

namespace {

constexpr double kMiB = 1048576.0;

// Only picks the log level and wording in _write_media; a failure of either sort marks the
// connection down there.
bool is_io_failure(const std::exception& e) { return aio::is_network(aio::classify(e)); }

}  // namespace

// ---- framing and timestamps --------------------------------------------------

void RelayForwarder::_send_message(uint8_t msg_type, uint32_t msg_stream_id, const SharedBytes& body,
                                   int64_t timestamp) {
  const uint8_t csid = rtmp::chunk_stream_for(msg_type);
  const uint32_t ts = rtmp::wire_timestamp(timestamp);
  const uint32_t chunk_size = _chunk_size;
  const rtmp::MessageHeader head =
      rtmp::make_message_header(csid, ts, msg_type, msg_stream_id, body ? body->size() : 0);
  SharedBytes wire_body;
  if (body && !body->empty()) {
    // With an extended timestamp, each continuation header repeats it, so the framed bytes depend
    // on ts and have to be built for this send alone.
    if (ts >= rtmp::EXTENDED_TIMESTAMP && !rtmp::fits_one_chunk(body->size(), chunk_size)) {
      // Continuation headers carry this destination's own timestamp.
      wire_body = std::make_shared<const Bytes>(rtmp::chunked_body(csid, ts, *body, chunk_size));
    } else {
      // Here no timestamp goes into the continuation headers: the framed body depends only on the
      // data, the chunk stream and the chunk size.
      wire_body = rtmp::shared_chunked_body(body, csid, chunk_size);
    }
  }
  _write_wire(head.view(), std::move(wire_body));
}

// Maps source time to time since one base shared by both kinds. If the first video frame is at
// 1000, the base is 1000 and it goes out at 0. If the first audio frame then comes at 960, and 40
// ms is within MAX_BASE_REVISION_MS, the base drops to 960; video at 1040 becomes 80 and audio at
// 960 becomes 0. Separate bases would lose the 40 ms offset.
int64_t RelayForwarder::_normalize_timestamp(int64_t timestamp, Kind kind) {
  const int k = static_cast<int>(kind);
  if (!_timestamp_base) {
    _timestamp_base = timestamp;
    // A new base clears both flags, so the other kind gets its one chance to lower it.
    _ts_seen_kinds[0] = _ts_seen_kinds[1] = false;
    _ts_seen_kinds[k] = true;
    relay::logger()->info("Timestamp base set to {} (first {} frame; shared by audio and video)", timestamp,
                          kind_name(kind));
  } else if (!_ts_seen_kinds[k]) {
    // Set whether or not the base moves: after its first frame a kind can no longer shift the
    // base, and earlier timestamps are clamped to 0 below.
    _ts_seen_kinds[k] = true;
    const int64_t shortfall = *_timestamp_base - timestamp;
    if (shortfall > 0 && shortfall <= MAX_BASE_REVISION_MS) {
      relay::logger()->info(
          "Timestamp base lowered {} -> {} (first {} frame precedes it by {}ms; preserving the A/V offset)",
          *_timestamp_base, timestamp, kind_name(kind), shortfall);
      _timestamp_base = timestamp;
    }
  }
  const int64_t normalized = timestamp - *_timestamp_base;
  if (normalized < 0) {
    relay::logger()->debug("{} timestamp {} precedes base {}; clamping to 0", kind_name(kind), timestamp,
                           *_timestamp_base);
    return 0;
  }
  return normalized;
}

// Gives a configuration tag the source timestamp of the last written frame of its kind, so its own
// timestamp can't make that kind jump on the wire. Before the first frame its own timestamp is
// used.
int64_t RelayForwarder::_wire_position_for_config(int64_t timestamp, Kind kind) const {
  const auto& last = _last_written_ts[static_cast<int>(kind)];
  return last ? *last : timestamp;
}

aio::Awaitable<bool> RelayForwarder::send_metadata(SharedBytes data) {
  // Counted from here: a frame offered on the spot never overtakes it.
  return _send_metadata(std::move(data), PendingSend(&_pending_sends));
}

// The unnamed PendingSend stays in the coroutine frame for the length of the send, standing for
// this call in the count that _try_send_media checks.
aio::Awaitable<bool> RelayForwarder::_send_metadata(SharedBytes data, PendingSend) {
  if (!_connected) {
    relay::logger()->info("Metadata non envoyé, {} déconnecté", log_url());
    co_return false;
  }
  auto guard = co_await _write_lock.acquire();
  // The connection may have dropped while this coroutine waited for the lock, so the state is
  // tested again.
  if (!_connected || !writer) co_return false;
  try {
    relay::logger()->info("Sending metadata to {} ({} bytes)", log_url(), data ? data->size() : 0);
    // Metadata goes out with timestamp 0 and skips _normalize_timestamp, so it never sets the base
    // for media.
    _send_message(rtmp::MSG_DATA_AMF0, stream_id_, data, 0);
  } catch (const std::exception& e) {
    relay::logger()->error("Error sending metadata: {}", aio::describe(e));
    co_return false;
  }
  co_return true;
}

// ---- media send path -----------------------------------------------------------

aio::Awaitable<bool> RelayForwarder::send_video(SharedBytes data, int64_t timestamp) {
  return _send_media(Kind::video, std::move(data), timestamp, PendingSend(&_pending_sends));
}

aio::Awaitable<bool> RelayForwarder::send_audio(SharedBytes data, int64_t timestamp) {
  return _send_media(Kind::audio, std::move(data), timestamp, PendingSend(&_pending_sends));
}

std::optional<bool> RelayForwarder::try_send_video(const SharedBytes& data, int64_t timestamp) {
  return _try_send_media(Kind::video, data, timestamp);
}

std::optional<bool> RelayForwarder::try_send_audio(const SharedBytes& data, int64_t timestamp) {
  return _try_send_media(Kind::audio, data, timestamp);
}

// Sends without suspending when nothing is ahead of the frame. An empty result means the frame was
// not handled and has to go through the awaiting path; true or false is the final answer.
std::optional<bool> RelayForwarder::_try_send_media(Kind kind, const SharedBytes& data, int64_t timestamp) {
  // A frame never overtakes one that waits for the lock or has not started yet.
  if (_pending_sends > 0 || _write_lock.locked()) return std::nullopt;
  // Closing counts as success, so frames arriving during shutdown are not reported as a failed
  // destination.
  if (_closing) return true;
  if (!_connected) return false;
  // The write does not suspend: nothing can come between its steps, as under the lock.
  const double t0 = clock().monotonic();
  return _write_media(kind, data, timestamp, t0, t0, nullptr);
}

aio::Awaitable<bool> RelayForwarder::_send_media(Kind kind, SharedBytes data, int64_t timestamp, PendingSend) {
  if (_closing) co_return true;
  if (!_connected) co_return false;
  const double t0 = clock().monotonic();

  // A free lock is taken at once: its taking time is t0 (one clock reading less per frame).
  const bool lock_free = !_write_lock.locked();
  auto guard = co_await _write_lock.acquire();
  const double acquired_lock_at = lock_free ? t0 : clock().monotonic();
  // The guard is handed over so that _write_media can release the lock before its closing log
  // lines.
  co_return _write_media(kind, std::move(data), timestamp, t0, acquired_lock_at, &guard);
}

// Shared by both send paths; it must run without suspending, either under the write lock or with
// nobody holding it. True means written or deliberately dropped for congestion; false means the
// frame could not be sent.
bool RelayForwarder::_write_media(Kind kind, SharedBytes data, int64_t timestamp, double t0, double acquired_lock_at,
                                  aio::Lock::Guard* guard) {
  if (!_connected || !writer) return false;
  // A null body becomes an empty one, so the size and tag checks below need no null test.
  if (!data) data = std::make_shared<const Bytes>();
  const bool video = kind == Kind::video;
  const char* what = kind_name(kind);

  double wrote_at = acquired_lock_at;
  int64_t normalized_ts = 0;
  int64_t frames = 0;
  try {
    if (writer->is_closing()) {
      relay::logger()->warn("{}: connection closed unexpectedly during {} send", log_url(), what);
      _connected = false;
      _last_connection_error = "Connection closed unexpectedly";
      return false;
    }
    // Has to come before the congestion verdict: that one returns early for dropped frames, and a
    // dead connection that stays congested would never be noticed.
    if (_check_stall(acquired_lock_at)) return false;
    if (data->size() > rtmp::kMaxMessageLength) {
      // Cannot be described by the 24-bit length field; the connection stays.
      relay::logger()->error("{} frame of {} bytes is larger than an RTMP message can be; not sent to {}", what,
                             data->size(), log_url());
      return false;
    }

    rtmp::VideoTagInfo info;
    if (video) {
      info = rtmp::video_tag_info(*data);
    } else {
      info.is_config = rtmp::audio_tag_is_config(*data);
    }
    // A dropped frame leaves here, before it could set the timestamp base or count as sent.
    if (_congestion_verdict(video, info.is_config, info.is_keyframe, info.track, acquired_lock_at)) return true;
    if (info.is_config) timestamp = _wire_position_for_config(timestamp, kind);
    normalized_ts = _normalize_timestamp(timestamp, kind);
    _send_message(video ? rtmp::MSG_VIDEO : rtmp::MSG_AUDIO, stream_id_, data, normalized_ts);
    // Keeps the source timestamp, not the normalized one, because _wire_position_for_config feeds
    // it through _normalize_timestamp again.
    _last_written_ts[static_cast<int>(kind)] = timestamp;
    wrote_at = clock().monotonic();
    const auto size = static_cast<int64_t>(data->size());
    // The rate counts tag bodies only, while _bytes_written in _write_wire also includes the chunk
    // headers.
    _note_written(size, wrote_at);
    if (video) {
      frames = ++stats_.video_frames;
    } else {
      frames = ++stats_.audio_frames;
    }
    stats_.packets_sent += 1;
    stats_.bytes_sent += size;
    if (video) {
      bitrate_.add(size, normalized_ts, info.is_keyframe, info.track);
    } else {
      bitrate_.add(size, normalized_ts);
      if (frames % AUDIO_LOG_INTERVAL == 0) {
        relay::logger()->debug("[Forwarder] Sent {} audio frames to {} (ts={})", frames, log_url(), normalized_ts);
      }
    }
  } catch (const aio::Cancelled&) {
    // Cancellation must pass through; the handler below would record it as a connection error.
    throw;
  } catch (const std::exception& e) {
    const bool io = is_io_failure(e);
    if (_connected) {
      if (io) {
        relay::logger()->warn("Connection error sending {}: {}", what, aio::describe(e));
      } else {
        relay::logger()->error("Unexpected error sending {}: {}", what, aio::describe(e));
      }
    }
    _connected = false;
    _last_connection_error = std::string(io ? "Connection error: " : "Unexpected error: ") + aio::describe(e);
    return false;
  }
  // Null when called from _try_send_media, which holds no lock. The logging below needs none.
  if (guard) guard->release();

  if (video && frames % 100 == 0) {
    relay::logger()->debug("[Forwarder] Sent {} video frames, {} audio frames to {} (ts={})", frames,
                           stats_.audio_frames, log_url(), normalized_ts);
  }
  // With t0 at 10.000 s, the lock at 10.015 and the write done at 10.025, this gives total 25 ms,
  // lock_wait 15 ms and lock_hold 10 ms, which passes the 20 ms limit and is logged.
  const double total_ms = (wrote_at - t0) * 1000.0;
  if (total_ms > 20.0) {
    relay::logger()->info("[send_{}] total={}ms (lock_wait={}ms, lock_hold={}ms, bytes={}, target={})", what,
                          pyfmt::fmt_float1(total_ms), pyfmt::fmt_float1((acquired_lock_at - t0) * 1000.0),
                          pyfmt::fmt_float1((wrote_at - acquired_lock_at) * 1000.0), data->size(), log_url());
  }
  return true;
}

// ---- write window, queue and flush task ------------------------------------------

void RelayForwarder::_write_to(aio::Stream& stream, const WireMessage& wire) {
  // Header and body in one socket write.
  stream.write(std::span<const uint8_t>(wire.head), wire.body);
}

void RelayForwarder::_write_wire(std::span<const uint8_t> head, SharedBytes body) {
  const auto size = static_cast<int64_t>(head.size() + (body ? body->size() : 0));
  // Counted when the message is accepted, queued or not; _check_stall subtracts _pending_bytes
  // from it to get what the socket has taken.
  _bytes_written += size;
  // The queue must be empty, or this message would overtake those waiting. The window is tested
  // before the write, so one message can carry the buffer past it by its own size.
  if (_outq.empty() && _transport_pending() < WRITE_WINDOW_BYTES) {
    // Straight into the transport: the header is copied there, the body shared.
    writer->write(head, std::move(body));
    return;
  }
  // The header span belongs to the caller and ends with its call, so a queued message needs its
  // own copy.
  _outq.push_back(WireMessage{Bytes(head.begin(), head.end()), std::move(body)});
  _outq_bytes += size;
  // At most one live flush task: a running one picks up the new entry itself.
  if (!_flush_task || _flush_task.done()) {
    // The lambda takes its pointers as parameters, which live in the coroutine frame; captures
    // would die with the lambda object while the task still runs.
    auto run = [](std::shared_ptr<RelayForwarder> self, std::shared_ptr<aio::Stream> w) -> aio::Awaitable<void> {
      co_await self->_flush_loop(std::move(w));
    };
    _flush_task = aio::Task::spawn(_ex, "RTMPForwarder-flush", run(shared_from_this(), writer));
  }
}

int64_t RelayForwarder::_transport_pending() const {
  // The stream's buffer holds everything the socket has not taken yet, TLS
  // records included.
  return writer ? static_cast<int64_t>(writer->write_buffer_size()) : 0;
}

int64_t RelayForwarder::_pending_bytes() const { return _outq_bytes + _transport_pending(); }

// Moves queued messages into the transport in order, as far as the window allows. It is tied to
// the stream it was started for and stops once writer is another one, so it never feeds a later
// connection.
aio::Awaitable<void> RelayForwarder::_flush_loop(std::shared_ptr<aio::Stream> for_writer) {
  try {
    while (!_outq.empty() && writer == for_writer) {
      if (_transport_pending() >= WRITE_WINDOW_BYTES) {
        co_await _drain();
        // A drain can return with the window still full; the pause keeps this loop from spinning.
        if (_transport_pending() >= WRITE_WINDOW_BYTES) co_await clock().sleep(0.05);
        continue;
      }
      // Nothing suspends in this inner loop, so the writer test above still holds for each write.
      while (!_outq.empty() && _transport_pending() < WRITE_WINDOW_BYTES) {
        WireMessage wire = std::move(_outq.front());
        _outq.pop_front();
        // Taken off the queue's count before the transport counts it, so _pending_bytes does not
        // see the message twice.
        _outq_bytes -= static_cast<int64_t>(wire.size());
        _write_to(*for_writer, wire);
      }
    }
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    relay::logger()->debug("[flush] {} : {}", log_url(), aio::describe(e));
  }
}

aio::Awaitable<void> RelayForwarder::_drain() {
  // The local copy keeps the stream alive across both waits, even if writer is replaced meanwhile.
  auto w = writer;
  if (!w) co_return;
  auto guard = co_await _drain_lock.acquire();
  if (writer != w) co_return;
  co_await w->drain();
}

// ---- data rate and congestion ------------------------------------------------------

void RelayForwarder::_note_written(int64_t nbytes, double now) {
  if (_rate_window_start == 0.0) _rate_window_start = now;
  _rate_window_bytes += nbytes;
  const double elapsed = now - _rate_window_start;
  if (elapsed >= 1.0) {
    const double rate = static_cast<double>(_rate_window_bytes) / elapsed;
    _rate_bps = _rate_bps == 0.0 ? rate : 0.7 * _rate_bps + 0.3 * rate;
    _rate_window_start = now;
    _rate_window_bytes = 0;
  }
}

// The backlog allowed is CONGESTION_MAX_S seconds of data at the measured rate; until a rate
// exists, the fixed minimum applies.
double RelayForwarder::_congestion_cap() const {
  return std::max(static_cast<double>(CONGESTION_MIN_BYTES), _rate_bps * CONGESTION_MAX_S);
}

// Decides whether to drop a frame; true means drop. The state goes from normal to congested, where
// all but configuration is dropped, then to resuming, where each video track waits for a keyframe
// while audio passes.
bool RelayForwarder::_congestion_verdict(bool is_video, bool is_config, bool is_keyframe, int track,
                                         std::optional<double> at) {
  // Configuration is never dropped: later frames can't be decoded without it.
  if (is_config) return false;
  const double now = at ? *at : clock().monotonic();
  const auto pending = static_cast<double>(_pending_bytes());
  const double cap = _congestion_cap();

  if (!_congested && pending > cap) {
    _congested = true;
    _congested_since = now;
    _congestion_dropped = 0;
    // A new congestion cancels a resume still in progress.
    _resumed_tracks.reset();
    _resume_after_connect = false;
    relay::logger()->warn(
        "[congestion] {} ne suit plus : {} Mo en attente (~{} s). Images écartées pour CETTE destination seulement "
        "; les autres continuent.",
        log_url(), pyfmt::fmt_float1(pending / kMiB), pyfmt::fmt_float1(pending / std::max(_rate_bps, 1.0)));
  } else if (_congested && pending <= cap * CONGESTION_RESUME_FRACTION) {
    // Resuming at a fraction of the cap, not at the cap itself, avoids flipping on and off around
    // one value. This same frame is then judged by the resume rules below.
    _congested = false;
    // An empty set means that no track has resumed yet; no set at all means normal flow.
    _resumed_tracks.emplace();
    _resume_started = now;
  }

  if (_congested) {
    ++_congestion_dropped;
    ++frames_dropped_congestion_;
    return true;
  }
  if (!_resumed_tracks) return false;
  // After this long without a keyframe the wait is given up and every track passes again.
  if (now - _resume_started > CONGESTION_RESUME_WINDOW_S) {
    _resumed_tracks.reset();
    return false;
  }
  if (!is_video || _resumed_tracks->count(track)) return false;
  if (is_keyframe) {
    if (_resumed_tracks->empty()) {
      if (_resume_after_connect) {
        relay::logger()->info("[connect] {} : première image clé après {} s, vidéo reprise ({} images écartées)",
                              log_url(), pyfmt::fmt_float1(now - _resume_started), _congestion_dropped);
      } else {
        relay::logger()->info("[congestion] {} a repris après {} s ({} paquets écartés)", log_url(),
                              pyfmt::fmt_float1(now - _congested_since), _congestion_dropped);
      }
    }
    // Tracks resume one by one: a keyframe on track 0 lets track 0 through while track 1 still
    // waits for its own.
    _resumed_tracks->insert(track);
    return false;
  }
  // This frame may refer to pictures that were dropped, so it could not be decoded properly.
  ++_congestion_dropped;
  if (_resume_after_connect) {
    ++frames_dropped_keyframe_wait_;
  } else {
    ++frames_dropped_congestion_;
  }
  return true;
}

void RelayForwarder::_reset_congestion() {
  _congested = false;
  _congested_since = 0.0;
  _congestion_dropped = 0;
  _resumed_tracks.reset();
  _resume_started = 0.0;
  _resume_after_connect = false;
  _rate_window_start = 0.0;
  _rate_window_bytes = 0;
  _rate_bps = 0.0;
  // Cleared together with _accepted_mark: with the old mark kept, a new connection's smaller count
  // would look like no progress to _check_stall.
  _bytes_written = 0;
  _accepted_mark = 0;
  // Restarts the stall clock, so time before this connection is not held against it.
  _progress_at = clock().monotonic();
}

void RelayForwarder::_reset_outq() {
  if (_flush_task && !_flush_task.done()) _flush_task.cancel();
  // An empty task lets _write_wire start a new flush at once, without waiting for the cancelled
  // one to finish.
  _flush_task = aio::Task();
  _outq.clear();
  _outq_bytes = 0;
}

void RelayForwarder::_abort_transport() {
  _reset_outq();
  if (!writer) return;
  // The connection is being given up, so an error from the abort changes nothing.
  try {
    writer->abort();
  } catch (...) {
  }
}

// ---- stall detection ---------------------------------------------------------------

bool RelayForwarder::_check_stall(std::optional<double> at) {
  if (!_connected || !writer) return false;
  const int64_t pending = _pending_bytes();
  const double now = at ? *at : clock().monotonic();
  const int64_t accepted = _bytes_written - pending;
  // Nothing pending also counts as progress, so an idle connection never looks stalled.
  if (pending == 0 || accepted > _accepted_mark) {
    _accepted_mark = accepted;
    _progress_at = now;
    return false;
  }
  const double stalled_for = now - _progress_at;
  if (stalled_for < STALL_TIMEOUT_S) return false;

  const auto seconds = pyfmt::py_round(stalled_for);
  relay::logger()->warn(
      "[stall] {} n'a accepté aucun octet depuis {} s ({} Mo en attente) — connexion déclarée morte, "
      "reconnexion",
      log_url(), seconds, pyfmt::fmt_float1(static_cast<double>(pending) / kMiB));
  // Marked down before the abort, so sends waiting for the lock give up when they get it.
  _connected = false;
  stats_.is_connected = false;
  _declared_dead = true;
  _arm_ghost_window();
  _last_connection_error = "Destination bloquée (aucun octet accepté depuis " + std::to_string(seconds) + " s)";
  _abort_transport();
  // This function can't await, so the notification runs in its own task, whose parameter keeps the
  // forwarder alive.
  auto report = [](std::shared_ptr<RelayForwarder> self) -> aio::Awaitable<void> {
    co_await self->_notify_disconnect("STALL");
  };
  aio::Task::spawn(_ex, "RTMPForwarder-stall-report", report(shared_from_this()));
  return true;
}

}  // namespace qh
