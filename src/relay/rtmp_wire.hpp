#pragma once
// The relay client's RTMP wire codecs, pure over bytes: outbound chunk framing,
// the client handshake blocks, the command bodies and the peeks into a server's
// AMF0 replies. Nothing here touches a socket.
#include "aio/types.hpp"
#include "ingest/rtmp_protocol.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qh::relay {

// RTMP message type ids the relay uses.
inline constexpr uint8_t kMsgSetChunkSize = 1;
inline constexpr uint8_t kMsgWindowAckSize = 5;
inline constexpr uint8_t kMsgSetPeerBw = 6;
inline constexpr uint8_t kMsgAudio = 8;
inline constexpr uint8_t kMsgVideo = 9;
inline constexpr uint8_t kMsgDataAmf0 = 18;
inline constexpr uint8_t kMsgCommandAmf0 = 20;

using ingest::kMaxMessageLength;
inline constexpr size_t kHandshakeSize = 1536;

// The wire timestamp of a media or data message: negative counts as 0, only the
// low 32 bits are kept, and 0 becomes 1.
uint32_t wire_timestamp(int64_t timestamp);

// Chunk stream of an outbound message: video and data on 4, audio on 5.
uint8_t chunk_stream_for(uint8_t msg_type);

// Message framing is shared with the ingest: one framer for the whole program.
using ingest::chunked_body;
using ingest::fits_one_chunk;
using ingest::frame_message;
using ingest::message_header;

// A protocol control message on chunk stream 2, message stream 0, in one chunk.
Bytes control_message(uint8_t msg_type, std::span<const uint8_t> body);

// An audio tag that is codec configuration: an AAC sequence header, or an
// Enhanced RTMP audio SequenceStart / MultichannelConfig (multitrack included).
bool audio_tag_is_config(std::span<const uint8_t> data);

// ---- handshake -------------------------------------------------------------------

// C0 and C1 in one block of 1537 bytes: version 3, the time, four zero bytes and
// `random` (1528 bytes).
Bytes make_c0c1(uint32_t time, std::span<const uint8_t> random);
// C2 from S1: S1's time, our time, S1's bytes 8 to 1535.
Bytes make_c2(std::span<const uint8_t> s1, uint32_t time);

// ---- AMF0 command bodies -----------------------------------------------------------

// The "connect" command (transaction 1) with the publisher's connect object.
Bytes connect_command(const std::string& app, const std::string& host, const std::string& tc_url);
// "releaseStream" / "FCPublish" / "FCUnpublish": name, transaction, null, key.
Bytes key_command(std::string_view name, double txn, std::string_view key);
// "createStream": name, transaction, null.
Bytes create_stream_command(double txn);
// "publish": transaction 0, null, the key, "live".
Bytes publish_command(std::string_view key);
// "deleteStream": transaction 0, null, the stream id.
Bytes delete_stream_command(uint32_t stream_id);

// ---- peeks into server replies -----------------------------------------------------

// The leading command name of an AMF0 command body.
std::optional<std::string> peek_amf0_command(std::span<const uint8_t> body);
// The transaction number after the name, truncated toward zero; absent when it
// is missing, not finite or outside the 64-bit range.
std::optional<int64_t> peek_amf0_txn(std::span<const uint8_t> body);
// The stream id of a createStream answer: name, transaction, nulls/undefineds,
// then a whole number from 0 to 4294967295.
std::optional<uint32_t> peek_amf0_stream_id(std::span<const uint8_t> body);

// An onStatus body with level "error", or naming NetStream.Publish.BadName.
bool is_error_status(std::span<const uint8_t> body);
bool contains(std::span<const uint8_t> haystack, std::string_view needle);

// Printable ASCII unchanged; \t \n \r escaped; every other byte as \xNN. At most
// `max_bytes` input bytes are rendered.
std::string escape_printable(std::span<const uint8_t> bytes, size_t max_bytes);

}  // namespace qh::relay
