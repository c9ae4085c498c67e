// Connect sequence: opening, client handshake, connect / createStream / publish.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/socket_options.hpp"
#include "aio/timeout.hpp"
#include "infra/secrets.hpp"
#include "relay/relay_forwarder.hpp"
#include "relay/relay_log.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/handshake.hpp"

#include <openssl/rand.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// A destination that cannot be connected to (bad host, port out of range).
struct DestinationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True for a failure of the network below TLS: resolution, refusal, reset,
// unreachable, any other socket error, or a time limit of the opening.
bool is_network_failure(const std::exception& e) {
  // By the time TLS fails the host has been reached, so that must not count as an unreachable
  // network.
  const aio::ErrorKind kind = aio::classify(e);
  return aio::is_network(kind) && kind != aio::ErrorKind::tls;
}

uint32_t wall_seconds(const aio::Clock& clock) {
  // Negative times become 0 ahead of the cast, since converting a negative double to an unsigned
  // type is undefined. The mask wraps large values modulo 2^32, so 4294967297.5 gives 1.
  double now = std::floor(clock.wall());
  return static_cast<uint32_t>(static_cast<uint64_t>(std::max(now, 0.0)) & 0xFFFFFFFFu);
}

// Reads exactly n bytes within `timeout` seconds of the relay's clock.
aio::Awaitable<Bytes> read_exactly(aio::Clock& clock, std::shared_ptr<aio::Stream> stream, size_t n, double timeout) {
  co_return co_await aio::with_timeout(stream->read_exactly(n, 0), timeout, clock);
}

}  // namespace

aio::Awaitable<void> RelayForwarder::_bind_executor() {
  if (!_have_ex) {
    _ex = co_await asio::this_coro::executor;
    _have_ex = true;
  }
}

// Runs the steps in protocol order and returns true only once _publish() succeeds. Other outcomes
// return false with the reason in _last_connection_error, except cancellation, which is thrown on.
// _connected must be false on entry, or the cleanup below would leave a failed connection open.
aio::Awaitable<bool> RelayForwarder::connect() {
  co_await _bind_executor();
  const auto problem = relay::check_destination(_dest);
  if (!problem) relay::logger()->info("Connecting to {}:{}{}", _host, _port, use_tls_ ? " (TLS)" : "");
  network_unreachable_ = false;
  _reset_outq();
  _inbound.reset();

  // Whatever way this attempt ends, a connection it opened and did not publish
  // on is closed and dropped.
  struct Cleanup {
    RelayForwarder* self;
    ~Cleanup() {
      // A destructor cannot await, so nothing is drained here; the stream is closed and both
      // references to it are dropped.
      if (!self->_connected && self->writer) {
        self->writer->close();
        self->writer.reset();
        self->reader.reset();
      }
    }
  } cleanup{this};

  try {
    // Thrown inside the try so that a bad destination takes the same logging and error path as a
    // failed opening.
    if (problem) throw DestinationError(*problem);
    infra::SslContextPtr ctx;
    if (use_tls_) ctx = _tls_context ? _tls_context : infra::client_context();
    aio::ConnectOptions opts;
    // opts holds a bare pointer, so ctx has to stay in scope until the opening below ends.
    opts.tls = ctx.get();
    opts.server_hostname = _host;
    std::shared_ptr<aio::Stream> stream;
    stream = co_await aio::with_timeout(aio::open_connection(_host, static_cast<uint16_t>(_port), opts),
                                        CONNECT_TIMEOUT_S, clock());
    reader = stream;
    writer = stream;
    aio::_set_tcp_nodelay(writer.get());

    if (!co_await _do_handshake()) {
      relay::logger()->error("Handshake failed");
      _last_connection_error = "Handshake failed";
      co_return false;
    }
    if (!co_await _send_connect()) {
      relay::logger()->error("Connect command failed");
      _last_connection_error = "Connect command failed";
      co_return false;
    }
    if (!co_await _create_stream()) {
      relay::logger()->error("Create stream failed");
      _last_connection_error = "Create stream failed";
      co_return false;
    }
    if (!co_await _publish()) {
      // _publish() has already stored its own text for a deferred publish, so
      // _last_connection_error is left alone in this branch.
      if (_ghost_refusal) {
        relay::logger()->info("Publish deferred: previous session still open");
      } else {
        relay::logger()->error("Publish failed");
        _last_connection_error = "Publish failed";
      }
      co_return false;
    }

    // Published. Nothing below waits: other tasks see all of it at once.
    _connected = true;
    stats_.start_time = clock().wall();
    stats_.is_connected = true;
    _reconnect_attempts = 0;
    _last_connection_error.reset();
    _timestamp_base.reset();
    _ts_seen_kinds[0] = _ts_seen_kinds[1] = false;
    _last_written_ts[0].reset();
    _last_written_ts[1].reset();
    _reset_congestion();
    _resumed_tracks.emplace();
    _resume_started = clock().monotonic();
    _resume_after_connect = true;
    _closing = false;
    _dead_reported = false;
    _declared_dead = false;
    _ghost_until = 0.0;
    // Unlike the reset() at the start, this keeps the server's chunk size and the bytes already
    // buffered, so input that arrived behind the publish reply is not lost.
    _inbound.clear_streams();
    // Spawned last, when this coroutine has read its final reply and the session state is set.
    _reader_task = spawn("RTMPForwarder-reader", &RelayForwarder::_reader_main);
    relay::logger()->info("Connected to {}", log_url());
    co_return true;
  } catch (const aio::Cancelled&) {
    // Passed on ahead of the general handler, so a cancelled attempt does not look like a failed
    // one.
    throw;
  } catch (const std::exception& e) {
    std::string what = aio::describe(e);
    relay::logger()->error("Failed to connect: {}", what);
    _last_connection_error = what;
    // Only exceptions that get this far are judged. A timeout or reset during the handshake is
    // caught in _do_handshake() and leaves the flag false.
    network_unreachable_ = is_network_failure(e);
  }
  co_return false;
}

// C0 and C1 go out together, and C2 is built from S1, so S1 has to be read first. S2 is read only
// to take it off the stream, so that the next byte begins the first chunk. Each of the three reads
// has its own limit, so together they can take three times HANDSHAKE_READ_TIMEOUT_S.
aio::Awaitable<bool> RelayForwarder::_do_handshake() {
  // A local reference keeps the stream alive across the waits even if the member is reset
  // meanwhile.
  auto stream = writer;
  try {
    Bytes random(rtmp::RTMP_HANDSHAKE_RANDOM_SIZE);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw std::runtime_error("no random bytes for the handshake");
    }
    stream->write(rtmp::make_c0c1(wall_seconds(clock()), random));
    co_await stream->drain();
    co_await read_exactly(clock(), stream, 1, HANDSHAKE_READ_TIMEOUT_S);
    Bytes s1 = co_await read_exactly(clock(), stream, RTMP_HANDSHAKE_SIZE, HANDSHAKE_READ_TIMEOUT_S);
    stream->write(rtmp::make_c2(s1, wall_seconds(clock())));
    co_await stream->drain();
    co_await read_exactly(clock(), stream, RTMP_HANDSHAKE_SIZE, HANDSHAKE_READ_TIMEOUT_S);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (aio::classify(e) == aio::ErrorKind::timeout) {
      relay::logger()->error("Handshake timeout");
    } else {
      relay::logger()->error("Handshake error: {}", aio::describe(e));
    }
    co_return false;
  }
  relay::logger()->info("Forwarder handshake complete");
  co_return true;
}

aio::Awaitable<void> RelayForwarder::_write_command(Bytes body) {
  writer->write(rtmp::frame_message(rtmp::CS_COMMAND, 0, rtmp::MSG_COMMAND_AMF0, 0, body, _chunk_size));
  co_await _drain();
}

aio::Awaitable<std::vector<Bytes>> RelayForwarder::_send_stream_command(Bytes body, double response_timeout,
                                                                        std::vector<std::string> expect_commands) {
  writer->write(rtmp::frame_message(rtmp::CS_STREAM, 0, rtmp::MSG_COMMAND_AMF0, stream_id_, body, _chunk_size));
  co_await _drain();
  co_return co_await _read_messages_until(response_timeout, std::move(expect_commands), std::nullopt);
}

aio::Awaitable<bool> RelayForwarder::_send_connect() {
  _chunk_size = RTMP_CHUNK_SIZE;
  // The size must be announced before connect goes out: a server starts at 128 bytes per chunk and
  // would misread a longer body cut at another size.
  co_await _send_control_message(rtmp::MSG_SET_CHUNK_SIZE, rtmp::u32_body(_chunk_size));
  co_await _write_command(rtmp::connect_command(_app_name, _host, server_url_));
  std::vector<std::string> expect{"_result", "_error"};
  auto replies = co_await _read_messages_until(CONNECT_REPLY_TIMEOUT_S, std::move(expect), 1);
  relay::logger()->info("Forwarder: connect response received ({} messages)", replies.size());
  for (const auto& body : replies) {
    auto name = rtmp::peek_amf0_command(body);
    if (name == "_result") co_return true;
    if (name == "_error") {
      relay::logger()->error("Connect failed: server returned _error: {}", excerpt(body, 120));
      co_return false;
    }
  }
  // Replies that hold neither _result nor _error still count as success; only an empty list fails.
  co_return !replies.empty();
}

aio::Awaitable<bool> RelayForwarder::_create_stream() {
  co_await _write_command(rtmp::key_command("releaseStream", 2, broadcast_key_));
  co_await _write_command(rtmp::key_command("FCPublish", 3, broadcast_key_));
  co_await _write_command(rtmp::create_stream_command(4));
  std::vector<std::string> expect{"_result", "_error"};
  auto replies = co_await _read_messages_until(CREATE_STREAM_REPLY_TIMEOUT_S, std::move(expect), 4);
  relay::logger()->info("Forwarder: createStream response received ({} messages)", replies.size());
  for (const auto& body : replies) {
    // Answers to releaseStream (2) and FCPublish (3) may be in the same list, so only transaction
    // 4 can set the stream. With stream_id_ 1 and a reply naming 5, publish goes out on 5.
    if (rtmp::peek_amf0_command(body) != "_result" || rtmp::peek_amf0_txn(body) != 4) continue;
    auto allocated = rtmp::peek_amf0_stream_id(body);
    if (allocated && *allocated != stream_id_) {
      relay::logger()->info("Forwarder: le serveur a alloue le stream id {} (valeur de depart {}) — publication dessus",
                            *allocated, stream_id_);
      stream_id_ = *allocated;
    }
  }
  // A refused or missing reply does not stop the sequence; publish is then tried on the current
  // stream_id_.
  co_return true;
}

aio::Awaitable<bool> RelayForwarder::_publish() {
  // (Built apart: g++ 12 miscompiles a braced list of literals inside co_await.)
  std::vector<std::string> expect{"onStatus", "_error"};
  auto replies =
      co_await _send_stream_command(rtmp::publish_command(broadcast_key_), PUBLISH_REPLY_TIMEOUT_S, std::move(expect));
  relay::logger()->info("Forwarder: publish response received ({} messages)", replies.size());
  _ghost_refusal = false;
  // A close without a reply is read by its time. With _ghost_until at 130, a close at 125 is a
  // deferral, while at 131 it falls through to the refused-key case below.
  if (replies.empty() && _peer_closed && clock().monotonic() < _ghost_until) {
    _ghost_refusal = true;
    relay::logger()->info(
        "{} tient encore la session coupée il y a quelques secondes et refuse la nouvelle : nouvel essai sous peu "
        "(la clé n'est pas en cause)",
        log_url());
    _last_connection_error = "Previous session not yet closed by the ingest";
    co_return false;
  }
  if (replies.empty() && _peer_closed) {
    relay::logger()->error(
        "L'ingest a fermé la connexion sans répondre au publish ({}, clé …{}). Cause la plus probable : clé de "
        "stream refusée, ou clé valide envoyée au mauvais ingest.",
        log_url(), key_tail(broadcast_key_));
    co_return false;
  }
  for (const auto& body : replies) {
    auto name = rtmp::peek_amf0_command(body);
    if (name == "_error") {
      auto txn = rtmp::peek_amf0_txn(body);
      // A late _error for an earlier command, such as releaseStream with 2, must not fail the
      // publish. Number 0, or one that cannot be read, does.
      if (txn && *txn != 0) {
        relay::logger()->info("_error ignoré (transaction {}, pas celle du publish)", *txn);
        continue;
      }
      relay::logger()->error("Publish rejected by server: {}", excerpt(body, 160));
      co_return false;
    }
    if (name == "onStatus" && rtmp::is_error_status(body)) {
      relay::logger()->error("Publish rejected by server: {}", excerpt(body, 160));
      co_return false;
    }
  }
  // An empty list with the connection still open also ends here and counts as published.
  co_return true;
}

}  // namespace qh
