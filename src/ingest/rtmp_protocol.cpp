#include "ingest/rtmp_protocol.hpp"

#include "ingest/byte_order.hpp"

#include <algorithm>
#include <stdexcept>

namespace qh::ingest {

Bytes make_s0_s1() {
  Bytes out(1 + RTMP_HANDSHAKE_SIZE, 0);
  out[0] = 0x03;
  return out;
}

Bytes make_s2(std::span<const uint8_t> c1) {
  if (c1.size() < RTMP_HANDSHAKE_SIZE) throw std::invalid_argument("C1 shorter than 1536 bytes");
  Bytes s2(c1.begin(), c1.begin() + RTMP_HANDSHAKE_SIZE);
  std::fill(s2.begin() + 4, s2.begin() + 8, 0);
  return s2;
}

Bytes frame_message(uint8_t msg_type, uint32_t msg_stream_id, std::span<const uint8_t> body,
                    uint32_t chunk_size) {
  if (body.size() > 0xFFFFFF) throw std::length_error("RTMP message body longer than 16777215 bytes");
  if (chunk_size == 0) throw std::invalid_argument("chunk size 0");
  Bytes out;
  const size_t pieces = body.empty() ? 0 : (body.size() - 1) / chunk_size;
  out.reserve(12 + body.size() + pieces);
  out.push_back(0x02);
  be::put_u24(out, 0);
  be::put_u24(out, uint32_t(body.size()));
  out.push_back(msg_type);
  be::put_u32_le(out, msg_stream_id);
  for (size_t off = 0; off < body.size();) {
    if (off > 0) out.push_back(0xC2);
    const size_t n = std::min<size_t>(chunk_size, body.size() - off);
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
  }
  return out;
}

Bytes make_ack(uint64_t bytes_received) {
  Bytes out{0x02, 0, 0, 0, 0, 0, 4, MSG_ACK, 0, 0, 0, 0};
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
