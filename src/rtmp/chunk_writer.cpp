/*
 * Turns message bodies into RTMP chunks. A message on the wire is the type-0 header from
 * make_message_header() followed by the output of chunked_body(); frame_message() joins the two,
 * while shared_chunked_body() keeps the second part for reuse by callers that write their own
 * header. Both parts need the same csid and timestamp, because each decides separately whether the
 * extended timestamp field is present. The one piece of state is a cache per thread.
 */
#include "rtmp/chunk_writer.hpp"

#include "rtmp/byte_order.hpp"
#include "rtmp/constants.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace qh::rtmp {

MessageHeader make_message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id,
                                  size_t body_length) {
  // Has to come before the narrowing to 32 bits and then to three bytes, which would silently drop
  // the higher bits of the length.
  if (body_length > kMaxMessageLength) {
    throw std::length_error("RTMP message body of " + std::to_string(body_length) +
                            " bytes exceeds the 24-bit length field");
  }
  const bool extended = timestamp >= EXTENDED_TIMESTAMP;
  // The short field holds 0xFFFFFF as a marker, so that exact timestamp needs the extended field
  // too. Timestamp 0x01000000 gives FF FF FF in bytes 1 to 3 and 01 00 00 00 in bytes 12 to 15.
  const uint32_t short_ts = extended ? EXTENDED_TIMESTAMP : timestamp;
  const auto length = static_cast<uint32_t>(body_length);
  MessageHeader h;
  // The top two bits of byte 0 stay zero, which is header type 0. Numbers are big-endian except
  // the stream id, which RTMP sends little-endian: length 300 becomes 00 01 2C, stream id 1
  // becomes 01 00 00 00.
  h.bytes = {static_cast<uint8_t>(csid & 0x3F),     static_cast<uint8_t>(short_ts >> 16),
             static_cast<uint8_t>(short_ts >> 8),   static_cast<uint8_t>(short_ts),
             static_cast<uint8_t>(length >> 16),    static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length),          msg_type,
             static_cast<uint8_t>(stream_id),       static_cast<uint8_t>(stream_id >> 8),
             static_cast<uint8_t>(stream_id >> 16), static_cast<uint8_t>(stream_id >> 24),
             static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
             static_cast<uint8_t>(timestamp >> 8),  static_cast<uint8_t>(timestamp)};
  // The last four bytes are filled in either way; this length is what keeps them out of view().
  h.length = extended ? 16 : 12;
  return h;
}

Bytes message_header(uint8_t csid, uint32_t timestamp, uint8_t msg_type, uint32_t stream_id, size_t body_length) {
  const MessageHeader h = make_message_header(csid, timestamp, msg_type, stream_id, body_length);
  return Bytes(h.view().begin(), h.view().end());
}

Bytes chunked_body(uint8_t csid, uint32_t timestamp, std::span<const uint8_t> body, uint32_t chunk_size) {
  // With size 0 the division below would be undefined and the loop would never advance.
  if (chunk_size == 0) throw std::invalid_argument("chunk size 0");
  const bool extended = timestamp >= EXTENDED_TIMESTAMP;
  // Counts the type-3 headers, not the pieces. 300 bytes at chunk size 128 give 299 / 128 = 2
  // headers for pieces of 128, 128 and 44. The empty case is separate because size() - 1 would
  // wrap.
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

namespace {

struct SharedEntry {
  // Weak, so the cache does not keep a frame alive; its expiry also marks the entry as stale.
  std::weak_ptr<const Bytes> source;
  uint8_t csid = 0;
  uint32_t chunk_size = 0;
  SharedBytes chunked;
};

constexpr size_t kSharedEntries = 16;

struct SharedCache {
  std::array<SharedEntry, kSharedEntries> entries;
  size_t next = 0;
};

}  // namespace

SharedBytes shared_chunked_body(const SharedBytes& body, uint8_t csid, uint32_t chunk_size) {
  // Returning the body itself costs no cache slot.
  if (!body || fits_one_chunk(body->size(), chunk_size)) return body;
  thread_local SharedCache cache;
  for (auto& e : cache.entries) {
    if (!e.chunked) continue;
    if (e.source.expired()) {
      e = SharedEntry{};  // the frame is gone: so is its chunked form
      continue;
    }
    // Compares ownership rather than addresses, so a new frame that reuses a freed frame's memory
    // is not mistaken for it.
    const bool same_frame = !e.source.owner_before(body) && !body.owner_before(e.source);
    if (same_frame && e.csid == csid && e.chunk_size == chunk_size) return e.chunked;
  }
  // Timestamp 0 leaves out the extended field, so the result suits only messages with timestamps
  // below 0xFFFFFF. It is built before a slot is taken: if it throws, the cache keeps its entries.
  auto chunked = std::make_shared<const Bytes>(chunked_body(csid, 0, *body, chunk_size));
  SharedEntry& slot = cache.entries[cache.next];
  // Slots are replaced in turn, whether or not they are in use: the 17th insertion overwrites the
  // first.
  cache.next = (cache.next + 1) % kSharedEntries;
  slot = SharedEntry{body, csid, chunk_size, chunked};
  return chunked;
}

Bytes control_message(uint8_t msg_type, std::span<const uint8_t> body) {
  Bytes out = message_header(CS_CONTROL, 0, msg_type, 0, body.size());
  // Appended uncut, so the body must fit the chunk size in force on the connection.
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes make_ack(uint64_t bytes_received) {
  return control_message(MSG_ACK, u32_body(uint32_t(bytes_received & 0xFFFFFFFFu)));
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

uint32_t wire_timestamp(int64_t timestamp) {
  if (timestamp < 0) timestamp = 0;
  auto ts = static_cast<uint32_t>(static_cast<uint64_t>(timestamp) & 0xFFFFFFFFu);
  // Tested after the masking, so 4294967296, whose low 32 bits are zero, also becomes 1.
  return ts == 0 ? 1 : ts;
}

uint8_t chunk_stream_for(uint8_t msg_type) { return msg_type == MSG_AUDIO ? CS_AUDIO : CS_STREAM; }

}  // namespace qh::rtmp
