/*
 * Builds the byte blocks of the server's side of the connection, each call returning a new buffer.
 * The chunk size is a parameter and not remembered, so the caller must pass the one the peer
 * currently reads by. message_header and chunked_body apply the same timestamp threshold
 * separately; frame_message joins their results, which fit together only while both agree.
 */
#include "ingest/rtmp_protocol.hpp"

#include "ingest/byte_order.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qh::ingest {

Bytes make_s0_s1() {
  Bytes out(1 + RTMP_HANDSHAKE_SIZE, 0);
  out[0] = 0x03;
  return out;
}

Bytes make_s2(std::span<const uint8_t> c1) {
  // Checked before the copy, which would otherwise read past a shorter span. Bytes beyond the
  // first 1536 are ignored.
  if (c1.size() < RTMP_HANDSHAKE_SIZE) throw std::invalid_argument("C1 shorter than 1536 bytes");
  Bytes s2(c1.begin(), c1.begin() + RTMP_HANDSHAKE_SIZE);
  std::fill(s2.begin() + 4, s2.begin() + 8, 0);
  return s2;
}

Bytes message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                     size_t body_length) {
  if (body_length > kMaxMessageLength) {
    throw std::length_error("RTMP message body of " + std::to_string(body_length) +
                            " bytes exceeds the 24-bit length field");
  }
  // 0xFFFFFF in the 24-bit field is itself the sign that an extended timestamp follows, so a
  // timestamp of exactly that value must be extended too.
  const bool extended = timestamp >= EXTENDED_TIMESTAMP;
  Bytes out;
  out.reserve(16);
  // The top two bits stay 0 for a type-0 header. The one-byte form carries ids 2 to 63; a larger
  // csid would lose its high bits.
  out.push_back(csid & 0x3F);
  be::put_u24(out, extended ? EXTENDED_TIMESTAMP : timestamp);
  be::put_u24(out, static_cast<uint32_t>(body_length));
  out.push_back(msg_type);
  // The stream id is little-endian, unlike the other header fields.
  be::put_u32_le(out, stream_id);
  if (extended) be::put_u32(out, timestamp);
  return out;
}

Bytes chunked_body(uint8_t csid, uint32_t timestamp, std::span<const uint8_t> body, uint32_t chunk_size) {
  // A size of 0 would divide by zero below.
  if (chunk_size == 0) throw std::invalid_argument("chunk size 0");
  const bool extended = timestamp >= EXTENDED_TIMESTAMP;
  // Counts the continuation headers for the reservation: at 4096, a body of 4096 bytes needs none
  // and one of 10000 needs 2, giving 10002 bytes, or 10010 with extended timestamps.
  const size_t pieces = body.empty() ? 0 : (body.size() - 1) / chunk_size;
  Bytes out;
  out.reserve(body.size() + pieces * (extended ? 5 : 1));
  size_t off = 0;
  while (off < body.size()) {
    if (off > 0) {
      out.push_back(static_cast<uint8_t>(0xC0 | (csid & 0x3F)));
      if (extended) be::put_u32(out, timestamp);
    }
    size_t n = std::min<size_t>(chunk_size, body.size() - off);
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
  }
  return out;
}

Bytes frame_message(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                    std::span<const uint8_t> body, uint32_t chunk_size) {
  Bytes out = message_header(csid, timestamp, msg_type, stream_id, body.size());
  Bytes rest = chunked_body(csid, timestamp, body, chunk_size);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes frame_message(uint8_t msg_type, uint32_t msg_stream_id, std::span<const uint8_t> body,
                    uint32_t chunk_size) {
  return frame_message(2, 0, msg_type, msg_stream_id, body, chunk_size);
}

Bytes make_ack(uint64_t bytes_received) {
  Bytes out{0x02, 0, 0, 0, 0, 0, 4, MSG_ACK, 0, 0, 0, 0};
  // The count wraps at 2^32: 4294967301 bytes are sent as 5.
  be::put_u32(out, uint32_t(bytes_received & 0xFFFFFFFFu));
  return out;
}

Bytes user_control_body(uint16_t event_type, uint32_t event_data) {
  Bytes out;
  be::put_u16(out, event_type);
  be::put_u32(out, event_data);
  return out;
}

Bytes u32_body(uint32_t value) {
  Bytes out;
  be::put_u32(out, value);
  return out;
}

}  // namespace qh::ingest
