#pragma once
// Decoder of the chunk stream that a destination server sends to the relay.
// Pure over bytes: feed() what the connection delivered, next() returns the next
// complete message or nothing when more bytes are needed. The state (chunk size,
// per-chunk-stream headers, partial messages) lives for one connection.
//
// A message of any chunk stream completes in arrival order; partial messages of
// other chunk streams stay for later calls. What a server can make it hold is
// bounded: at most kMaxOpenMessages partial messages and kMaxBufferedBytes of
// their payload; past that next() throws ProtocolError.
#include "aio/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

namespace qh::relay {

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The header remembered for one inbound chunk stream.
struct ChunkStreamHeader {
  uint32_t msg_len = 0;
  uint8_t msg_type = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;
  bool ext_timestamp = false;
  uint32_t ts_delta = 0;
};

struct InboundMessage {
  uint8_t type = 0;
  Bytes body;
  uint32_t chunk_stream = 0;
  uint32_t timestamp = 0;
};

class ChunkDecoder {
 public:
  static constexpr uint32_t kDefaultChunkSize = 128;
  static constexpr size_t kMaxOpenMessages = 64;
  static constexpr size_t kMaxBufferedBytes = 32u << 20;

  void feed(std::span<const uint8_t> bytes);
  // The next complete message, or nothing until more bytes come.
  std::optional<InboundMessage> next();

  // True when no chunk has been begun and not finished (bytes of the next chunk
  // may be buffered but its basic header has not been read).
  bool at_chunk_boundary() const { return !in_chunk_ && buffered() == 0; }
  // Bytes still needed to finish the chunk in progress (0 at a boundary); an
  // estimate for error texts.
  size_t missing() const;
  size_t buffered() const { return in_.size() - pos_; }

  uint32_t chunk_size() const { return chunk_size_; }
  void set_chunk_size(uint32_t size) { chunk_size_ = size; }

  // A new connection: chunk size 128, everything forgotten.
  void reset();
  // Forgets the chunk stream headers and partial messages (keeps the chunk size
  // and the buffered input).
  void clear_streams();

  const std::unordered_map<uint32_t, ChunkStreamHeader>& headers() const { return prev_headers_; }
  size_t open_messages() const;

 private:
  // Parses the next chunk's headers from the buffer; false when incomplete.
  bool parse_header();
  void compact();

  Bytes in_;
  size_t pos_ = 0;
  uint32_t chunk_size_ = kDefaultChunkSize;

  std::unordered_map<uint32_t, ChunkStreamHeader> prev_headers_;
  std::unordered_map<uint32_t, Bytes> msg_buffers_;
  std::unordered_map<uint32_t, uint32_t> msg_remaining_;
  size_t buffered_payload_ = 0;

  // The chunk being read: its stream, its message type and the payload bytes left.
  bool in_chunk_ = false;
  uint32_t cur_csid_ = 0;
  uint8_t cur_type_ = 0;
  uint32_t cur_left_ = 0;
  size_t header_need_ = 1;
};

}  // namespace qh::relay
