#pragma once
// The program's one RTMP chunk writer, pure over bytes: message framing (the
// type-0 header of a message's first chunk, then the body cut in pieces of the
// chunk size, each after the first preceded by a type-3 header), the bodies of
// protocol control and acknowledgement messages, wire timestamps and the chunk
// stream of an outbound message.
#include "aio/types.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qh::rtmp {

// ---- framing -------------------------------------------------------------------

// The type-0 header of a message's first chunk (12 bytes, 16 with the extended
// timestamp, which is used when the timestamp is 0xFFFFFF or more), held by
// value: the media path writes one per message and destination without an
// allocation. Throws std::length_error for a body longer than kMaxMessageLength.
struct MessageHeader {
  std::array<uint8_t, 16> bytes{};
  uint8_t length = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), length}; }
};
MessageHeader make_message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                                  size_t body_length);
// The same header as bytes of its own.
Bytes message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id, size_t body_length);
// The body as it follows the first header on the wire: cut in pieces of
// `chunk_size` bytes, each piece after the first preceded by the type-3 header
// 0xC0|csid and, when `timestamp` needs it, the extended timestamp.
Bytes chunked_body(uint8_t csid, uint32_t timestamp, std::span<const uint8_t> body, uint32_t chunk_size);
// True when chunked_body() would return the body unchanged.
inline bool fits_one_chunk(size_t body_length, uint32_t chunk_size) { return body_length <= chunk_size; }
// Header and chunked body joined: the whole wire form of one message.
Bytes frame_message(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                    std::span<const uint8_t> body, uint32_t chunk_size);

// The chunked form of a frame body (the body with its continuation headers)
// depends only on the body, the chunk stream and the chunk size as long as the
// timestamp needs no extended field. The media path hands the same frame to
// every destination, so that form is built once per frame and shared: each
// destination then writes its own 12-byte header and the shared bytes, without
// a copy of the frame per destination. A body that fits one chunk is returned
// as is. Used on the event loop thread; keeps a handful of recent frames (by
// weak reference to the body).
SharedBytes shared_chunked_body(const SharedBytes& body, uint8_t csid, uint32_t chunk_size);

// ---- protocol control ------------------------------------------------------------

// A protocol control message on chunk stream 2, message stream 0, timestamp 0,
// in one chunk.
Bytes control_message(uint8_t msg_type, std::span<const uint8_t> body);
// An Acknowledgement (16 bytes) carrying the low 32 bits of `bytes_received`.
Bytes make_ack(uint64_t bytes_received);
// A User Control body: event type (16 bits) and event data (32 bits).
Bytes user_control_body(uint16_t event_type, uint32_t event_data);
// A 32-bit big-endian body (Window Acknowledgement Size, Set Chunk Size).
Bytes u32_body(uint32_t value);

// ---- media -----------------------------------------------------------------------

// The wire timestamp of a media or data message: negative counts as 0, only the
// low 32 bits are kept, and 0 becomes 1.
uint32_t wire_timestamp(int64_t timestamp);
// Chunk stream of an outbound message: audio on CS_AUDIO, everything else
// (video, data) on CS_STREAM.
uint8_t chunk_stream_for(uint8_t msg_type);

}  // namespace qh::rtmp
