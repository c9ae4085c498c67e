// IngestConnection: lifecycle, handshake, chunk read loop and message writer.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "ingest/rtmp_server.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/handshake.hpp"

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

namespace qh {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("rtmp_server");
  return l;
}

// Rethrows the exception to learn its type. The first handler that matches wins, so the specific
// types must stay ahead of the general standard ones.
std::string type_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const aio::StreamError&) {
    return "StreamError";
  } catch (const rtmp::amf0::Error&) {
    return "Amf0Error";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

}  // namespace

IngestConnection::IngestConnection(std::shared_ptr<aio::Stream> stream, Hooks hooks, StreamId id, aio::Clock& clock,
                                   rtmp::ChunkReader::Limits limits)
    : stream_(std::move(stream)),
      stream_id_(std::move(id)),
      bitrate_([&clock] { return clock.monotonic(); }),
      hooks_(std::move(hooks)),
      clock_(clock),
      reader_(limits) {
  // Without a peer endpoint client_ip stays unset, and run() then logs the address as "None".
  if (auto ep = stream_->peer_endpoint()) {
    stats_.client_ip = ep->address().to_string() + ":" + std::to_string(ep->port());
  }
}

// The new values serve the reads that start later; a payload deadline already set keeps its time.
void IngestConnection::set_time_limits(double handshake_s, double payload_s) {
  handshake_timeout_s = handshake_s;
  payload_timeout_s = payload_s;
}

const std::string& IngestConnection::label() const {
  // Static because the function returns a reference: a plain local would be gone before the caller
  // read it.
  static const std::string unknown = "?";
  return stream_id_.empty() ? unknown : stream_id_;
}

aio::Awaitable<void> IngestConnection::run() {
  // Keeps the connection alive across every suspension of this coroutine; the object must already
  // be owned by a shared_ptr.
  auto self = shared_from_this();
  const std::string ip = stats_.client_ip.value_or("None");
  std::exception_ptr failure;
  try {
    if (!co_await _do_handshake()) {
      // Never a publisher (a port probe, a client that gave up): nothing to
      // report, and the controller was never told of it.
      logger()->info("Handshake failed");
    } else {
      logger()->info("Handshake complete with {}", ip);
      // Set before the hook and the loop, because _read_messages tests it before each chunk and
      // would end at once if it were still false.
      _running = true;
      stats_.is_connected = true;
      stats_.start_time = clock_.wall();
      stats_.start_mono = clock_.monotonic();
      if (hooks_.on_connect) co_await hooks_.on_connect(self);
      co_await _read_messages();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block, where co_await is not allowed. Each kind, cancellation
  // included, is logged and not rethrown, so control goes on to the closing steps.
  if (failure) {
    switch (aio::classify(failure)) {
      case aio::ErrorKind::cancelled:
        logger()->info("Connection cancelled");
        break;
      case aio::ErrorKind::reset:
        logger()->info("Connection reset by {}", ip);
        break;
      default:
        logger()->error("Connection error: {}", aio::describe(failure));
        break;
    }
  }
  // Closing steps. A failing disconnect callback ends run() here; the server's
  // accept handler then closes the socket.
  _running = false;
  // Cleared before the callback, so on_disconnect already finds the connection marked as ended.
  stats_.is_connected = false;
  if (hooks_.on_disconnect) co_await hooks_.on_disconnect(self);
  co_await aio::close_bounded(stream_, CLOSE_TIMEOUT_S, clock_);
  logger()->info("Connection closed: {}", ip);
}

aio::Awaitable<bool> IngestConnection::_do_handshake() {
  bool complete = false;
  std::exception_ptr failure;
  try {
    const Bytes c0 = co_await stream_->read_exactly(1, handshake_timeout_s);
    // Another version is only logged; the handshake goes on as usual.
    if (c0[0] != rtmp::RTMP_VERSION) logger()->warn("Unexpected RTMP version: {}", c0[0]);
    const Bytes c1 = co_await stream_->read_exactly(RTMP_HANDSHAKE_SIZE, handshake_timeout_s);
    stream_->write(rtmp::make_s0_s1());
    co_await stream_->drain();
    // S2 is built from the bytes of C1, so it cannot be made before C1 has been read in full.
    stream_->write(rtmp::make_s2(c1));
    co_await stream_->drain();
    // C2 is read and dropped unchecked. Its bytes must leave the stream here, or the chunk reader
    // would take them for the first chunk header.
    co_await stream_->read_exactly(RTMP_HANDSHAKE_SIZE, handshake_timeout_s);
    complete = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A peer that goes away, resets or stays silent during the handshake is
  // not a fault of ours (a port probe does exactly that): INFO, which arms no
  // report. Only a failure of our own side is an ERROR.
  const aio::ErrorKind kind = aio::classify(failure);
  // classify() also runs when nothing failed, so each branch tests failure before it relies on
  // kind.
  if (failure && kind == aio::ErrorKind::timeout) {
    logger()->info("Handshake timeout — client didn't complete handshake within 15s");
  } else if (failure && aio::is_network(kind)) {
    logger()->info("Handshake error: {}", aio::describe(failure));
  } else if (failure && kind != aio::ErrorKind::cancelled) {
    logger()->error("Handshake error: {}", aio::describe(failure));
  }
  if (!complete) co_await aio::close_bounded(stream_, CLOSE_TIMEOUT_S, clock_);
  // A cancellation goes up to run(), which logs it as such; other failures come back as false,
  // after the stream has been closed.
  if (failure && kind == aio::ErrorKind::cancelled) std::rethrow_exception(failure);
  co_return complete;
}

void IngestConnection::throughput_probe() {
  const double now = read_at_;
  _obs_throughput_window.push_back(now);
  if (_obs_throughput_window.size() > kMaxThroughputSamples) _obs_throughput_window.pop_front();
  // Each chunk adds a sample, but the trimming and the rate are worked out only when the chunk
  // count is a multiple of 500.
  if (reader_.chunk_count() % 500 != 0) return;
  const double cutoff = now - _obs_throughput_window_seconds;
  while (!_obs_throughput_window.empty() && _obs_throughput_window.front() < cutoff) _obs_throughput_window.pop_front();
  const double elapsed = _obs_throughput_window.empty() ? 0.0 : now - _obs_throughput_window.front();
  // Chunks that came in one read share one arrival time, so the span can be 0; leaving here avoids
  // dividing by it.
  if (elapsed <= 0) return;
  const double rate = double(_obs_throughput_window.size()) / elapsed;
  // The first span of at least 4 seconds fixes the baseline, and later rates do not move it: 6000
  // samples over 5 seconds give 1200 chunks/s.
  if (_obs_throughput_baseline == 0 && elapsed >= 4.0) _obs_throughput_baseline = rate;
  // With a baseline of 1200, the warning needs a rate below 840, and more than 2 seconds since the
  // last one.
  if (_obs_throughput_baseline > 0 && rate < 0.7 * _obs_throughput_baseline && now - _last_obs_throughput_log > 2.0) {
    _last_obs_throughput_log = now;
    logger()->warn("[obs-throughput {}] {:.0f} chunks/s (baseline {:.0f}, {:.0f}%) -> OBS encoder is slowing down",
                   label(), rate, _obs_throughput_baseline, rate / _obs_throughput_baseline * 100);
  }
}

// Returns true when the chunk stream cannot be followed any further, and false after one finished
// chunk or message. Bytes not yet used stay in inbuf_ between inpos_ and inlen_ for the next call,
// so one socket read may serve many calls.
aio::Awaitable<bool> IngestConnection::read_chunk() {
  using Event = rtmp::ChunkReader::Event;
  for (;;) {
    if (inpos_ == inlen_) {
      double timeout = 0;
      if (reader_.in_payload()) {
        const double now = clock_.monotonic();
        // Set once per chunk and cleared when the next one starts, so bytes that trickle in do not
        // extend it: with a limit of 10 seconds set at time 100, a read begun at 104 gets 6
        // seconds.
        if (!payload_deadline_) payload_deadline_ = now + payload_timeout_s;
        timeout = *payload_deadline_ - now;
        // Thrown here and not passed on, because a timeout of 0 is the value used outside a
        // payload.
        if (timeout <= 0) throw aio::TimeoutError();
      }
      // One buffer for the connection's reads, filled straight from the socket.
      if (inbuf_.empty()) inbuf_.resize(kReadSize);
      inpos_ = inlen_ = 0;
      inlen_ = co_await stream_->read_some_into(inbuf_, timeout);
      if (inlen_ == 0) throw aio::StreamError(aio::StreamError::Kind::eof, {}, "Connection closed by the peer");
      // The arrival time of every chunk and message in these bytes: one clock
      // reading per read, not one per chunk.
      read_at_ = clock_.monotonic();
    }
    size_t used = 0;
    const Event ev = reader_.put(std::span(inbuf_.data() + inpos_, inlen_ - inpos_), used);
    // put() may stop before the end of the buffer: after 1500 of 4096 bytes, the next pass starts
    // at 1500 without touching the socket.
    inpos_ += used;
    switch (ev) {
      case Event::need_more:
        continue;
      case Event::chunk_started:
        payload_deadline_.reset();
        throughput_probe();
        continue;
      case Event::error:
        if (reader_.error() == rtmp::ChunkReader::Error::type3_without_header) {
          logger()->debug("Received type-3 chunk without previous header for cs_id={}", reader_.cs_id());
          logger()->warn(
              "Chunk Type 3 sans en-tête précédent (cs_id={}) — flux illisible, fermeture de la connexion entrante",
              reader_.cs_id());
        } else {
          logger()->warn("[{}] {} — fermeture de la connexion entrante", label(), reader_.error_text());
        }
        // Ends the loop at once, without passing through its count of consecutive errors.
        co_return true;
      case Event::chunk_done:
        // The chunk is over but its message is not; going back to the loop lets it test _running
        // again.
        co_return false;
      case Event::message: {
        rtmp::RtmpMessage m = reader_.take_message();
        const size_t length = m.body->size();
        stats_.packets_received += 1;
        stats_.bytes_received += int64_t(length);
        stats_.last_packet_time = read_at_;
        _bytes_since_ack += length;
        // The count covers message bodies only. With a threshold of 1000, two bodies of 600 bytes
        // reach 1200: one ack goes out with the running total, and the count restarts at 0, not at
        // 200.
        if (_bytes_since_ack >= _ack_threshold) {
          co_await _send_ack(uint64_t(stats_.bytes_received));
          _bytes_since_ack = 0;
        }
        // The body is not moved here, because when this call declines the message the same body
        // goes on to _process_msg.
        if (!_take_media_in_place(m.type, m.body, m.timestamp)) {
          co_await _process_msg(m.type, m.msg_stream_id, std::move(m.body), m.timestamp);
        }
        co_return false;
      }
    }
  }
}

aio::Awaitable<void> IngestConnection::_read_messages() {
  logger()->info("Starting message processing. read_chunk_size={}", reader_.chunk_size());
  auto chunks = [this] { return reader_.chunk_count(); };
  while (_running) {
    std::exception_ptr error;
    bool end = false;
    try {
      end = co_await read_chunk();
    } catch (...) {
      error = std::current_exception();
    }
    if (end) break;
    if (!error) {
      if (chunks() % 500 == 0)
        logger()->debug("[Stats {}] chunks={}, messages={}, video={}, audio={}", label(), chunks(),
                        stats_.packets_received, stats_.video_frames, stats_.audio_frames);
      // One good chunk clears the count, so only an unbroken run of errors can reach the limit of
      // 100.
      _consecutive_errors = 0;
      continue;
    }
    const aio::ErrorKind kind = aio::classify(error);
    // Passed up so that run() logs a cancellation; counted as an error, it would let the loop go
    // on reading.
    if (kind == aio::ErrorKind::cancelled) std::rethrow_exception(error);
    if (kind == aio::ErrorKind::timeout) {
      logger()->warn("OBS a cesse d'emettre au milieu d'un message (chunk {}) — fermeture de la connexion entrante",
                     chunks());
      break;
    }
    if (kind == aio::ErrorKind::eof) {
      logger()->info("Connection closed after {} chunks, {} messages", chunks(), stats_.packets_received);
      break;
    }
    if (aio::is_network(kind)) {
      logger()->info("OBS connection reset: {}", aio::describe(error));
      break;
    }
    // Errors that are not about the connection land here and the loop tries the next chunk. The
    // log grows quieter as they repeat: ERROR for 1 to 3, WARNING for 4, DEBUG from 5 on, then a
    // last ERROR at 100 before the loop ends.
    const int n = ++_consecutive_errors;
    if (n <= 3) {
      logger()->error("Error at chunk {}: {} (consecutive_errors={})", chunks(), aio::describe(error), n);
    } else if (n == 4) {
      logger()->warn(
          "Repeated errors at chunk ~{}: {} — suppressing further tracebacks; check the previous log lines for the "
          "root cause",
          chunks(), aio::describe(error));
    } else {
      logger()->debug("Repeated error ({}x) at chunk ~{}: {}: {}", n, chunks(), type_name(error), aio::describe(error));
    }
    if (n >= 100) {
      logger()->error("Aborting connection after {} consecutive errors — last: {}", n, aio::describe(error));
      break;
    }
  }
  logger()->info("Message processing loop ended. Total chunks: {}, messages: {}", chunks(), stats_.packets_received);
}

aio::Awaitable<void> IngestConnection::_send_message(uint8_t msg_type, uint32_t msg_stream_id,
                                                     std::span<const uint8_t> body) {
  stream_->write(rtmp::frame_message(rtmp::CS_CONTROL, 0, msg_type, msg_stream_id, body, write_chunk_size_));
  co_await stream_->drain();
  // Counted only after drain() returns, so a failed send changes nothing; the bytes are those of
  // the body, without chunk headers.
  stats_.packets_sent += 1;
  stats_.bytes_sent += int64_t(body.size());
}

aio::Awaitable<void> IngestConnection::_send_ack(uint64_t bytes_received) {
  std::exception_ptr failure;
  try {
    stream_->write(rtmp::make_ack(bytes_received));
    co_await stream_->drain();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (aio::is_network(aio::classify(failure))) {
      // A network failure stops here, so read_chunk still processes the message that led to the
      // ack.
      logger()->warn("Failed to send RTMP ack: {}", aio::describe(failure));
      co_return;
    }
    // Leaves read_chunk before _bytes_since_ack is reset, so the next message tries the ack again.
    std::rethrow_exception(failure);
  }
  stats_.packets_sent += 1;
  // The body of an RTMP acknowledgement is one 4-byte number; headers are left out, as in
  // _send_message.
  stats_.bytes_sent += 4;
}

aio::Awaitable<void> IngestConnection::_send_user_control(uint16_t event_type, uint32_t event_data) {
  // Kept in a named local because _send_message takes a span: the bytes must outlive its
  // suspension in drain().
  const Bytes body = rtmp::user_control_body(event_type, event_data);
  co_await _send_message(rtmp::MSG_USER_CONTROL, 0, body);
}

}  // namespace qh
