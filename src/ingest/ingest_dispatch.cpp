// IngestConnection: message dispatch, the publish command exchange, the AMF0
// replies and the metadata inspection.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/secrets.hpp"
#include "ingest/rtmp_server.hpp"
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/flv.hpp"

#include <fmt/format.h>

namespace qh {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("rtmp_server");
  return l;
}

namespace amf0 = rtmp::amf0;

std::string opt_text(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

// Handles one message according to its type. Control messages shorter than the 4 bytes they need
// are dropped without an exception, so a malformed one does not end the exchange. Media and
// metadata bodies are handed to the hooks by move, and commands go on to _process_amf0_command.
aio::Awaitable<void> IngestConnection::_process_msg(uint8_t msg_type, uint32_t /*msg_stream_id*/, MediaTagBody body,
                                                    uint32_t timestamp) {
  using namespace rtmp;
  // Refers to the bytes that body holds and does not own them. Once body has been moved into a
  // hook or another coroutine, b must not be read, so every use of it comes before the move.
  const Bytes& b = *body;
  switch (msg_type) {
    case MSG_SET_CHUNK_SIZE: {
      if (b.size() < 4) {
        logger()->warn("Ignoring short Set Chunk Size ({} bytes)", b.size());
        co_return;
      }
      const uint32_t size = announced_chunk_size(b);
      // An accepted size goes to the reader at once, because the peer cuts the chunks that follow
      // this message by it. A refused size leaves the reader's current one in force.
      if (is_valid_chunk_size(size)) {
        reader_.set_chunk_size(size);
        logger()->debug("Client chunk size set to {}", size);
      } else {
        logger()->warn("Rejected invalid chunk size {} from client", size);
      }
      co_return;
    }
    case MSG_ABORT: {
      if (b.size() < 4) co_return;
      // The body of an abort names the chunk stream whose partly received message is to be
      // dropped.
      const uint32_t cs_id = be::u32(b.data());
      reader_.abort_message(cs_id);
      logger()->debug("MSG_ABORT for cs_id={}, cleared partial message", cs_id);
      co_return;
    }
    case MSG_WINDOW_ACK_SIZE: {
      if (b.size() < 4) {
        logger()->warn("Ignoring short Window Ack Size ({} bytes)", b.size());
        co_return;
      }
      window_ack_size = be::u32(b.data());
      // Half the window, but at least 1: a window of 2500000 gives 1250000, while a window of 0 or
      // 1 would halve to 0 and is raised to 1.
      _ack_threshold = std::max<uint64_t>(1, window_ack_size / 2);
      co_return;
    }
    case MSG_VIDEO:
    case MSG_AUDIO:
      // A true result means the message has been counted and delivered. On false nothing has been
      // counted and body is untouched, so _note_media below does not count the message twice.
      if (_take_media_in_place(msg_type, body, timestamp)) co_return;
      _note_media(msg_type, b, timestamp);
      if (const auto& hook = msg_type == MSG_VIDEO ? hooks_.on_video : hooks_.on_audio; hook) {
        co_await hook(stream_id_, std::move(body), int64_t(timestamp));
      }
      co_return;
    case MSG_DATA_AMF0: {
      logger()->info("Received metadata from OBS ({} bytes)", b.size());
      // A failure to read the picture size stays inside this block: the hook below still receives
      // the raw body.
      try {
        _parse_metadata(b);
      } catch (const std::exception& e) {
        logger()->debug("Error parsing metadata: {}", aio::describe(e));
      }
      if (hooks_.on_metadata) co_await hooks_.on_metadata(stream_id_, std::move(body), int64_t(timestamp));
      co_return;
    }
    case MSG_COMMAND_AMF0:
      co_await _process_amf0_command(std::move(body), timestamp);
      co_return;
    default:
      // Acknowledgements, user control, peer bandwidth, AMF3, shared objects,
      // aggregates: counted as received, not acted on.
      co_return;
  }
}

// Counts a media message and feeds the bitrate measurement. It reads the body, so it has to run
// before the body is moved into a hook.
void IngestConnection::_note_media(uint8_t msg_type, const Bytes& body, uint32_t timestamp) {
  if (msg_type == rtmp::MSG_AUDIO) {
    stats_.audio_frames += 1;
    bitrate_.add(int64_t(body.size()), timestamp);
    return;
  }
  stats_.video_frames += 1;
  // The gap is measured on read_at_, not on the message's own timestamp, so a stall in delivery
  // shows even when the timestamps run on evenly. Audio has returned above and does not affect it.
  const double now = read_at_;
  // 0.0 stands for "no video yet", so the first picture reports no gap.
  if (_last_video_at != 0.0) {
    const double gap = now - _last_video_at;
    if (gap >= OBS_GAP_THRESHOLD_S)
      logger()->info("[obs-gap {}] aucune image reçue d'OBS pendant {:.0f} ms", label(), gap * 1000);
  }
  _last_video_at = now;
  const rtmp::VideoTagInfo info = rtmp::video_tag_info(body);
  bitrate_.add(int64_t(body.size()), timestamp, info.is_keyframe, info.track);
}

// Delivers media without suspending when the hook is not async, which spares the caller a
// co_await. Every false return comes before the count and the move; after a true return the caller
// must not use body again.
bool IngestConnection::_take_media_in_place(uint8_t msg_type, MediaTagBody& body, uint32_t timestamp) {
  if (msg_type != rtmp::MSG_VIDEO && msg_type != rtmp::MSG_AUDIO) return false;
  const auto& hook = msg_type == rtmp::MSG_VIDEO ? hooks_.on_video : hooks_.on_audio;
  if (hook.is_async()) return false;
  _note_media(msg_type, *body, timestamp);
  hook.call_sync(stream_id_, std::move(body), int64_t(timestamp));
  return true;
}

// Runs one client command and its reply. Failures other than a cancellation end here with a log
// line, so one bad command does not stop the messages after it.
aio::Awaitable<void> IngestConnection::_process_amf0_command(MediaTagBody body, uint32_t /*timestamp*/) {
  // Holds whatever the command raised, including an exception from a hook awaited in
  // _handle_publish, so that it can be sorted by type in one place below.
  std::exception_ptr failure;
  try {
    const auto cmd = rtmp::parse_command(*body);
    // A body with no readable command gets neither a reply nor a log line.
    if (!cmd) co_return;
    const std::string txn = rtmp::format_txn(cmd->txn);
    logger()->info("Received command: {} (txn_id={})", cmd->name, txn);
    if (cmd->name == "connect") {
      co_await _handle_connect(cmd->txn);
      logger()->info("Connect command handled");
    } else if (cmd->name == "releaseStream" || cmd->name == "FCPublish") {
      co_await _send_amf0_result("_result", cmd->txn, nullptr, nullptr);
      logger()->info("{} acknowledged", cmd->name);
    } else if (cmd->name == "createStream") {
      co_await _handle_create_stream(cmd->txn);
      logger()->info("Stream created (txn_id={})", txn);
    } else if (cmd->name == "publish") {
      co_await _handle_publish(body, cmd->txn);
    } else if (cmd->name == "deleteStream" || cmd->name == "FCUnpublish") {
      // Records that the client announced the end of its publishing itself. No reply is sent.
      publish_ended_cleanly_ = true;
      logger()->info("{} received — arrêt volontaire d'OBS", cmd->name);
    } else {
      logger()->debug("Unhandled command: {}", cmd->name);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const aio::Cancelled&) {
    // A cancellation has to reach the task that runs this connection; swallowed here, it would let
    // the connection carry on after being told to stop.
    throw;
  } catch (const std::exception& e) {
    logger()->error("Error handling AMF0 command: {}", aio::describe(e));
  } catch (...) {
    logger()->error("Error handling AMF0 command: unknown error");
  }
}

// Sends the session settings first and the "_result" last, so the client has the window, bandwidth
// and chunk size before it learns that the connect succeeded.
aio::Awaitable<void> IngestConnection::_handle_connect(double txn_id) {
  using namespace rtmp;
  co_await _send_message(MSG_WINDOW_ACK_SIZE, 0, u32_body(window_ack_size));
  Bytes bw = u32_body(peer_bandwidth);
  // The limit type follows the 32-bit bandwidth, which makes this body 5 bytes long.
  bw.push_back(PEER_BW_DYNAMIC);
  co_await _send_message(MSG_SET_PEER_BW, 0, bw);
  co_await _send_user_control(UC_STREAM_BEGIN, 0);
  co_await _send_message(MSG_SET_CHUNK_SIZE, 0, u32_body(RTMP_CHUNK_SIZE));
  // Changed after the announcement has gone out: the client reads by the old size until it has
  // that message. The "_result" below is the first message sent under the new one.
  write_chunk_size_ = RTMP_CHUNK_SIZE;
  amf0::Json props = amf0::Json::object();
  props["fmsVer"] = "FMS/3,5,7,7009";
  props["capabilities"] = 31;
  props["mode"] = 1;
  amf0::Json info = amf0::Json::object();
  info["level"] = "status";
  info["code"] = "NetConnection.Connect.Success";
  info["description"] = "Connection succeeded.";
  info["objectEncoding"] = 0;
  co_await _send_amf0_result("_result", txn_id, props, info);
}

aio::Awaitable<void> IngestConnection::_handle_create_stream(double txn_id) {
  // The 1 is the stream id given to the client. _handle_publish uses the same number for its
  // stream begin event and its status message, so the two must change together.
  co_await _send_amf0_result("_result", txn_id, nullptr, 1);
}

aio::Awaitable<void> IngestConnection::_handle_publish(MediaTagBody body, double /*txn_id*/) {
  // Cleared first, so a publish without a readable key does not keep the key of an earlier one.
  _stream_key.reset();
  // The parameter walk is bounds-checked and cannot fail.
  if (auto key = rtmp::scan_publish_key(*body)) {
    _stream_key = std::move(*key);
    logger()->info("Stream key received: {}", mask_stream_key(_stream_key));
  }
  // The hook is awaited before the client is told that publishing started. If it throws, the start
  // messages below are not sent. A missing or empty key skips the hook, and the publish is still
  // answered.
  if (_stream_key && !_stream_key->empty() && hooks_.on_stream_key) {
    // This copy lives in the coroutine's frame until the hook has finished, whatever happens to
    // _stream_key meanwhile.
    const std::string key = *_stream_key;
    co_await hooks_.on_stream_key(stream_id_, key);
  }
  co_await _send_user_control(rtmp::UC_STREAM_BEGIN, 1);
  amf0::Json info = amf0::Json::object();
  info["level"] = "status";
  info["code"] = "NetStream.Publish.Start";
  info["description"] = "Publishing started.";
  co_await _send_amf0_status("onStatus", info, 1);
  logger()->info("Publishing started: {}", mask_stream_key(_stream_key));
}

aio::Awaitable<void> IngestConnection::_send_amf0_result(const std::string& /*command*/, double txn_id,
                                                         const amf0::Json& props, const amf0::Json& info) {
  const Bytes body = rtmp::amf0_result_body(txn_id, props, info);
  co_await _send_message(rtmp::MSG_COMMAND_AMF0, 0, body);
}

aio::Awaitable<void> IngestConnection::_send_amf0_status(const std::string& /*command*/, const amf0::Json& info,
                                                         uint32_t msg_stream_id) {
  const Bytes body = rtmp::amf0_status_body(info);
  co_await _send_message(rtmp::MSG_COMMAND_AMF0, msg_stream_id, body);
}

// Updates the known picture size from a metadata body. If the reading throws, both members keep
// their former values.
void IngestConnection::_parse_metadata(std::span<const uint8_t> body) {
  const rtmp::PictureSize size = rtmp::read_picture_size(body);
  // An absent or zero side leaves the earlier value in place, so the size logged below can combine
  // a new width with a height from an earlier message.
  if (size.width && *size.width != 0) _video_width = size.width;
  if (size.height && *size.height != 0) _video_height = size.height;
  if (_video_width && *_video_width != 0 && _video_height && *_video_height != 0) {
    // 1920x1080 is logged as horizontal and 1080x1920 as vertical; equal sides count as vertical.
    const char* orientation = *_video_width > *_video_height ? "horizontal" : "vertical";
    logger()->info("[OK] Stream identified as {} ({}x{})", orientation, *_video_width, *_video_height);
  } else {
    logger()->warn("Résolution absente du metadata reçu ({} octets) : width={}, height={}", body.size(),
                   opt_text(_video_width), opt_text(_video_height));
  }
}

}  // namespace qh
