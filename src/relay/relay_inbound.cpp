// What the destination server sends: message reading, the replies awaited by the
// command exchange, and the reader task of a publishing relay.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/timeout.hpp"
#include "infra/secrets.hpp"
#include "relay/relay_forwarder.hpp"
#include "relay/relay_log.hpp"
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <typeinfo>

namespace qh {

namespace {

// The stream is taken by value so that this frame keeps it alive while the read is suspended, even
// if the relay resets its own pointer.
aio::Awaitable<Bytes> read_some(aio::Clock& clock, std::shared_ptr<aio::Stream> stream, double timeout) {
  co_return co_await aio::with_timeout(stream->read_some(64 * 1024, 0), timeout, clock);
}

enum class ReadFailure { eof, timeout, neterr, other };

// Sorts a failed read the way the reader reports it: end of stream, time-out
// (an operating-system time-out included), connection error, anything else.
ReadFailure classify_read_failure(const std::exception& e) {
  // A caller that gets the time-out case from _read_one_message() knows the peer stopped inside a
  // chunk, since a quiet spell between chunks is returned as no message.
  const aio::ErrorKind kind = aio::classify(e);
  if (kind == aio::ErrorKind::eof) return ReadFailure::eof;
  if (kind == aio::ErrorKind::timeout) return ReadFailure::timeout;
  if (aio::is_network(kind)) return ReadFailure::neterr;
  return ReadFailure::other;
}

// An error's type name and details, for the diagnostic lines.
std::string representation(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for other types instead of throwing. Their typeid
  // name depends on the compiler and may be mangled, so it suits diagnostics only.
  if (auto* se = dynamic_cast<const aio::StreamError*>(&e)) {
    return fmt::format("StreamError(kind={}, code={}, '{}')", aio::to_string(se->kind()), se->code().value(),
                       se->what());
  }
  return fmt::format("{}('{}')", typeid(e).name(), aio::describe(e));
}

}  // namespace

// Gives the next complete message, or nothing when there is no connection or the line stayed quiet
// between chunks. It throws TimeoutError when the silence falls inside a chunk, and an eof
// StreamError when the peer closes. The timeout applies to each read, so a message that arrives in
// several pieces may take longer in total.
aio::Awaitable<std::optional<rtmp::RtmpMessage>> RelayForwarder::_read_one_message(double timeout) {
  auto stream = reader;
  if (!stream) co_return std::nullopt;
  for (;;) {
    // Messages already buffered go out before any new read: if one read brought three messages,
    // the next two calls return without touching the network.
    if (auto msg = _inbound.next_message()) co_return msg;
    const bool boundary = _inbound.at_chunk_boundary();
    Bytes data;
    try {
      data = co_await read_some(clock(), stream, timeout);
    } catch (const aio::TimeoutError&) {
      // Nothing is half read here, so the caller may simply call again. In the middle of a chunk
      // the exception goes on, because the rest of that chunk is overdue.
      if (boundary) co_return std::nullopt;
      throw;
    }
    if (data.empty()) {
      throw aio::StreamError(
          aio::StreamError::Kind::eof, boost::asio::error::eof,
          fmt::format("connection closed by the server ({} more bytes of a chunk expected)", _inbound.missing()));
    }
    _inbound.feed(data);
  }
}

// Changes how inbound chunks are cut; outbound framing has its own _chunk_size. An invalid size
// leaves the previous one in force. Callers check that the body has at least 4 bytes.
void RelayForwarder::_apply_server_chunk_size(std::span<const uint8_t> body) {
  uint32_t size = rtmp::announced_chunk_size(body);
  if (rtmp::is_valid_chunk_size(size)) {
    _inbound.set_chunk_size(size);
    relay::logger()->info("Forwarder: server chunk size set to {}", size);
  } else {
    relay::logger()->info("Forwarder: taille de chunk invalide ignorée ({})", size);
  }
}

// Uses writer without a null check, so it needs an open connection.
aio::Awaitable<void> RelayForwarder::_send_control_message(uint8_t msg_type, Bytes body) {
  writer->write(rtmp::control_message(msg_type, body));
  co_await _drain();
}

// Collects command replies until an expected one arrives, the time runs out or reading fails. The
// result looks the same in each case, so the caller must search the replies and look at
// _peer_closed to tell them apart. With no expected commands it collects until the deadline or a
// failure.
aio::Awaitable<std::vector<Bytes>> RelayForwarder::_read_messages_until(double timeout,
                                                                        std::vector<std::string> expect_commands,
                                                                        std::optional<int64_t> expect_txn) {
  std::vector<Bytes> replies;
  _peer_closed = false;
  // One deadline covers the whole wait, so unrelated messages cannot prolong it. With a timeout of
  // 5 s and 4.6 s gone, the next read gets 0.4 s.
  const double deadline = clock().monotonic() + timeout;
  for (;;) {
    const double remaining = deadline - clock().monotonic();
    if (remaining <= 0) co_return replies;
    // Without a connection there is nothing to wait for.
    if (!reader) co_return replies;
    std::optional<rtmp::RtmpMessage> msg;
    try {
      // Reads are sliced to at most 1 s. A slice that ends between chunks yields no message and
      // the loop goes round; one that ends inside a chunk throws and ends the wait.
      msg = co_await _read_one_message(std::min(remaining, 1.0));
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // Replies gathered before the failure are still returned. End of stream, time-out and
      // network errors mark the peer as closed; any other error leaves the flag false.
      switch (classify_read_failure(e)) {
        case ReadFailure::eof:
          relay::logger()->info("Connection closed while reading: {}", aio::describe(e));
          _peer_closed = true;
          break;
        case ReadFailure::timeout:
          relay::logger()->debug("Read error: ");
          _peer_closed = true;
          break;
        case ReadFailure::neterr:
          relay::logger()->debug("Read error: {}", aio::describe(e));
          _peer_closed = true;
          break;
        case ReadFailure::other:
          relay::logger()->debug("Message read error: {}", aio::describe(e));
          break;
      }
      co_return replies;
    }
    if (!msg) continue;

    const Bytes& body = *msg->body;
    if ((msg->type == rtmp::MSG_SET_CHUNK_SIZE) && body.size() >= 4) {
      _apply_server_chunk_size(body);
    } else if ((msg->type == rtmp::MSG_WINDOW_ACK_SIZE || msg->type == rtmp::MSG_SET_PEER_BW) && body.size() >= 4) {
      uint32_t value = rtmp::be::u32(body.data());
      if (msg->type == rtmp::MSG_WINDOW_ACK_SIZE) {
        relay::logger()->info("Forwarder: window ack size {}", value);
      } else {
        relay::logger()->info("Forwarder: peer bandwidth {}", value);
      }
      // Both messages are answered with a window acknowledgement size equal to the value received.
      // Once the relay is publishing, _reader_loop() just logs them.
      co_await _send_control_message(rtmp::MSG_WINDOW_ACK_SIZE, rtmp::u32_body(value));
    } else if (msg->type == rtmp::MSG_COMMAND_AMF0) {
      replies.push_back(body);
      auto name = rtmp::peek_amf0_command(body);
      // A command without a readable name stays in the replies but cannot end the wait.
      if (!name || name->empty()) continue;
      auto txn = rtmp::peek_amf0_txn(body);
      relay::logger()->info("Forwarder received command: {} (txn={})", *name, txn ? std::to_string(*txn) : "None");
      bool expected = std::find(expect_commands.begin(), expect_commands.end(), *name) != expect_commands.end();
      // When a transaction number is expected it must match too: waiting for number 4, a reply
      // with the right name but number 2 is kept and the wait goes on. A reply whose number cannot
      // be read does not match either.
      if (expected && (!expect_txn || txn == expect_txn)) co_return replies;
    }
  }
}

// Reports nothing itself: it clears _connected and records the error, and _reader_loop() then
// leaves its loop and notifies the owner. An onStatus with none of the listed codes changes
// nothing.
void RelayForwarder::_handle_server_command(std::span<const uint8_t> body) {
  auto name = rtmp::peek_amf0_command(body);
  if (!name || (*name != "_error" && *name != "onStatus")) return;
  // The codes are looked for in the raw body without decoding it. They are tested before the bare
  // _error case so that an _error carrying one of them gets the more precise message.
  if (rtmp::contains(body, "NetStream.Publish.BadName") || rtmp::contains(body, "NetConnection.Connect.Rejected")) {
    relay::logger()->error("{} rejected publish/connect: {}", log_url(), *name);
    _connected = false;
    _last_connection_error = "Twitch " + *name + ": rejected";
  } else if (rtmp::contains(body, "NetStream.Publish.Idle")) {
    relay::logger()->warn("{} reported NetStream.Publish.Idle", log_url());
    _connected = false;
    _last_connection_error = "Twitch reported NetStream.Publish.Idle";
  } else if (*name == "_error") {
    relay::logger()->error("{} returned _error (first 80 bytes): {}", log_url(), excerpt(body, 80));
    _connected = false;
    _last_connection_error = "Twitch returned _error";
  }
}

aio::Awaitable<void> RelayForwarder::_call_disconnect_cb(const RelayDisconnectReason& reason) {
  if (auto* plain = std::get_if<PlainCallback>(&_on_disconnect_cb)) {
    // A variant can hold an empty std::function, and calling one would throw bad_function_call.
    if (*plain) (*plain)(reason);
  } else if (auto* async = std::get_if<AsyncCallback>(&_on_disconnect_cb)) {
    if (*async) co_await (*async)(reason);
  }
}

aio::Awaitable<void> RelayForwarder::_notify_disconnect(RelayDisconnectReason reason) {
  // Without a callback the flag below is left unset, so one installed later can still receive the
  // report.
  if (std::holds_alternative<std::monostate>(_on_disconnect_cb)) co_return;
  if (_dead_reported) co_return;
  // Set before the callback is awaited: a second report arriving while it is suspended must find
  // the flag already up.
  _dead_reported = true;
  try {
    co_await _call_disconnect_cb(reason);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    relay::logger()->debug("Disconnect callback raised {}", representation(e));
  }
}

// Takes the failure as an exception_ptr because C++ forbids co_await inside a catch handler. The
// handlers here just extract the text and the kind; the notification follows outside them. In each
// case _connected and the error text are set first, so the callback sees the relay as lost.
aio::Awaitable<void> RelayForwarder::_report_read_failure(std::exception_ptr failure) {
  ReadFailure kind = ReadFailure::other;
  std::string what;
  std::string repr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    kind = classify_read_failure(e);
    what = aio::describe(e);
    repr = representation(e);
  } catch (...) {
    what = "unknown error";
    repr = what;
  }
  // A connection already declared dead keeps the error recorded for it and is not reported again
  // from here.
  if (_declared_dead) co_return;
  switch (kind) {
    case ReadFailure::eof:
      relay::logger()->info("{} closed the connection (EOF)", log_url());
      _connected = false;
      _last_connection_error = "Connection closed by server (EOF)";
      try {
        relay::logger()->error(
            "[relay-reader EOF] target_url={} broadcast_key_tail=...{} packets_sent={} "
            "video_frames={} audio_frames={}",
            log_url(), key_tail(broadcast_key_), stats_.packets_sent, stats_.video_frames, stats_.audio_frames);
      } catch (const std::exception& le) {
        relay::logger()->debug("[relay-reader EOF] diagnostic logging failed: {}", aio::describe(le));
      }
      co_await _notify_disconnect("EOF");
      break;
    case ReadFailure::timeout:
      relay::logger()->warn(
          "Reader {}: le pair s'est arrete au milieu d'un message (flux de chunks desynchronise) — reconnexion",
          log_url());
      _connected = false;
      _last_connection_error = "Peer stalled mid-message";
      // Starts the spell of short retry delays, as a network error does below. An orderly end of
      // stream or an unexpected error does not, so those keep the growing delays unless the
      // network is unreachable.
      _arm_ghost_window();
      co_await _notify_disconnect("MIDMSG_TIMEOUT");
      break;
    case ReadFailure::neterr:
      relay::logger()->warn("Reader {}: connection error: {}", log_url(), what);
      _connected = false;
      _last_connection_error = "Connection error: " + what;
      try {
        relay::logger()->error("[relay-reader NETERR] target_url={} err={} broadcast_key_tail=...{} packets_sent={}",
                               log_url(), repr, key_tail(broadcast_key_), stats_.packets_sent);
      } catch (const std::exception& le) {
        relay::logger()->debug("[relay-reader NETERR] diagnostic logging failed: {}", aio::describe(le));
      }
      _arm_ghost_window();
      co_await _notify_disconnect("NETERR");
      break;
    case ReadFailure::other:
      relay::logger()->warn("Reader {}: unexpected error: {}", log_url(), what);
      _connected = false;
      _last_connection_error = "Unexpected reader error: " + what;
      co_await _notify_disconnect("UNEXPECTED");
      break;
  }
}

// Runs while the relay publishes and ends on a read failure, a stall or a cleared _connected.
// Cancellation passes straight through without a report, which lets teardown() and disconnect()
// stop it quietly.
aio::Awaitable<void> RelayForwarder::_reader_loop() {
  while (_connected && reader) {
    std::optional<rtmp::RtmpMessage> msg;
    // Carried out of the handler so that the report, which suspends, can be awaited.
    std::exception_ptr failure;
    try {
      msg = co_await _read_one_message();
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await _report_read_failure(failure);
      co_return;
    }
    if (!msg) {
      // The stall check runs when the server has been silent for READER_IDLE_TIMEOUT_S. A positive
      // verdict returns at once and skips the report after the loop.
      if (_check_stall()) co_return;
      continue;
    }
    // A failure while handling one message is logged and the loop goes on with the next, so a
    // single bad body does not end the connection.
    try {
      const Bytes& body = *msg->body;
      switch (msg->type) {
        case rtmp::MSG_SET_CHUNK_SIZE:
          if (body.size() >= 4) _apply_server_chunk_size(body);
          break;
        case rtmp::MSG_WINDOW_ACK_SIZE:
          if (body.size() >= 4)
            relay::logger()->debug("Forwarder: server window ack size {}", rtmp::be::u32(body.data()));
          break;
        case rtmp::MSG_SET_PEER_BW:
          if (body.size() >= 4)
            relay::logger()->debug("Forwarder: server peer bandwidth {}", rtmp::be::u32(body.data()));
          break;
        case rtmp::MSG_COMMAND_AMF0:
          _handle_server_command(body);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      relay::logger()->warn("Reader {}: error handling msg_type={}: {}", log_url(), static_cast<int>(msg->type),
                            aio::describe(e));
    }
  }
  // Reached when the loop condition fails, for instance after _handle_server_command() cleared the
  // flag. If just the reader pointer is gone while _connected still holds, nothing is reported.
  if (!_connected) co_await _notify_disconnect("TWITCH_COMMAND");
}

// Outermost frame of the reader task. Read failures are dealt with inside the loop, so what
// arrives here is an exception from elsewhere, such as the stall check; it is turned into a lost
// connection instead of ending the task unnoticed.
aio::Awaitable<void> RelayForwarder::_reader_main() {
  std::string what;
  try {
    co_await _reader_loop();
    co_return;
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    what = aio::describe(e);
    relay::logger()->error("Reader loop fatal: {} ({})", what, representation(e));
  } catch (...) {
    what = "unknown error";
    relay::logger()->error("Reader loop fatal: {}", what);
  }
  _connected = false;
  _last_connection_error = "Reader loop fatal: " + what;
  if (std::holds_alternative<std::monostate>(_on_disconnect_cb)) co_return;
  // The message is kept and logged after the handler; a callback that throws has no further effect
  // on the relay.
  std::string failed;
  try {
    co_await _call_disconnect_cb("reader_crash: " + what);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failed = aio::describe(e);
  }
  if (!failed.empty()) relay::logger()->error("Disconnect callback failed: {}", failed);
}

}  // namespace qh
