#pragma once
// The ingest's RTMP wire forms, pure over bytes: message type numbers, the
// server side of the simple handshake, and the framing of what the server sends
// (every message on chunk stream 2 with timestamp 0).
#include "aio/types.hpp"

#include <cstdint>
#include <span>

namespace qh::ingest {

inline constexpr uint8_t MSG_SET_CHUNK_SIZE = 1;
inline constexpr uint8_t MSG_ABORT = 2;
inline constexpr uint8_t MSG_ACK = 3;
inline constexpr uint8_t MSG_USER_CONTROL = 4;
inline constexpr uint8_t MSG_WINDOW_ACK_SIZE = 5;
inline constexpr uint8_t MSG_SET_PEER_BW = 6;
inline constexpr uint8_t MSG_AUDIO = 8;
inline constexpr uint8_t MSG_VIDEO = 9;
inline constexpr uint8_t MSG_DATA_AMF3 = 15;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF3 = 16;
inline constexpr uint8_t MSG_COMMAND_AMF3 = 17;
inline constexpr uint8_t MSG_DATA_AMF0 = 18;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF0 = 19;
inline constexpr uint8_t MSG_COMMAND_AMF0 = 20;
inline constexpr uint8_t MSG_AGGREGATE = 22;

inline constexpr uint32_t RTMP_CHUNK_SIZE = 4096;
inline constexpr size_t RTMP_HANDSHAKE_SIZE = 1536;
inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kMaxChunkSize = 0xFFFFFF;
// Largest body the 24-bit length field can describe.
inline constexpr size_t kMaxMessageLength = 0xFFFFFF;
// Timestamps from this value up travel in the extended timestamp field.
inline constexpr uint32_t EXTENDED_TIMESTAMP = 0xFFFFFF;

// ---- handshake ----------------------------------------------------------------

// S0 and S1 in one block: the version byte 3 and 1536 zero bytes.
Bytes make_s0_s1();
// S2 from C1: C1's bytes with offsets 4 to 7 set to 0. Needs 1536 bytes of C1.
Bytes make_s2(std::span<const uint8_t> c1);

// ---- outbound messages ----------------------------------------------------------

// The type-0 header of a message's first chunk (12 bytes, 16 with the extended
// timestamp, which is used when the timestamp is 0xFFFFFF or more). Throws
// std::length_error for a body longer than kMaxMessageLength.
Bytes message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                     size_t body_length);
// The body as it follows the first header on the wire: cut in pieces of
// `chunk_size` bytes, each piece after the first preceded by the type-3 header
// 0xC0|csid and, when `timestamp` needs it, the extended timestamp.
Bytes chunked_body(uint8_t csid, uint32_t timestamp, std::span<const uint8_t> body, uint32_t chunk_size);
// True when chunked_body() would return the body unchanged.
inline bool fits_one_chunk(size_t body_length, uint32_t chunk_size) { return body_length <= chunk_size; }
// Header and chunked body joined: the whole wire form of one message.
Bytes frame_message(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                    std::span<const uint8_t> body, uint32_t chunk_size);

// One message on chunk stream 2, timestamp 0: a type-0 header of 12 bytes, then
// the body in pieces of at most `chunk_size` bytes, each after the first preceded
// by 0xC2. The body must be shorter than 2^24 bytes.
Bytes frame_message(uint8_t msg_type, uint32_t msg_stream_id, std::span<const uint8_t> body,
                    uint32_t chunk_size);
// An Acknowledgement (16 bytes) carrying the low 32 bits of `bytes_received`.
Bytes make_ack(uint64_t bytes_received);
// A User Control body: event type (16 bits) and event data (32 bits).
Bytes user_control_body(uint16_t event_type, uint32_t event_data);
// A 32-bit big-endian body (Window Acknowledgement Size, Set Chunk Size).
Bytes u32_body(uint32_t value);

}  // namespace qh::ingest
