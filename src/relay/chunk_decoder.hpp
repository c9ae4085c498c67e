#pragma once
// Decoder of the chunk stream that a destination server sends to the relay.
// Pure over bytes: feed() what the connection delivered, next() returns the next
// complete message or nothing when more bytes are needed. The state (chunk size,
// per-chunk-stream headers, partial messages) lives for one connection.
//
// The parsing is the ingest's ChunkReader; this keeps the bytes not yet parsed
// and turns its events into whole messages. A message of any chunk stream
// completes in arrival order; partial messages of other chunk streams stay for
// later calls. What a server can make it hold is bounded: at most
// kMaxOpenMessages partial messages and kMaxBufferedBytes of their payload; past
// that next() throws ProtocolError. A type-3 chunk on a chunk stream never seen
// reads against an all-zero header.
#include "aio/types.hpp"
#include "ingest/chunk_reader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

namespace qh::relay {

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InboundMessage {
  uint8_t type = 0;
  Bytes body;
  uint32_t chunk_stream = 0;
  uint32_t timestamp = 0;
};

class ChunkDecoder {
 public:
  static constexpr size_t kMaxOpenMessages = 64;
  static constexpr size_t kMaxBufferedBytes = 32u << 20;

  void feed(std::span<const uint8_t> bytes);
  // The next complete message, or nothing until more bytes come.
  std::optional<InboundMessage> next();

  // True when no chunk has been begun and not finished, and no bytes of the
  // next one wait to be read.
  bool at_chunk_boundary() const { return reader_.at_chunk_boundary() && buffered() == 0; }
  // Bytes still needed to finish the chunk in progress (0 at a boundary); an
  // estimate for error texts.
  size_t missing() const { return reader_.missing(); }

  uint32_t chunk_size() const { return reader_.chunk_size(); }
  void set_chunk_size(uint32_t size) { reader_.set_chunk_size(size); }

  // A new connection: chunk size 128, everything forgotten.
  void reset();
  // Forgets the chunk stream headers and partial messages (keeps the chunk size
  // and the buffered input).
  void clear_streams() { reader_.clear_streams(); }

  const std::unordered_map<uint32_t, ingest::ChunkStreamHeader>& headers() const { return reader_.headers(); }
  size_t open_messages() const { return reader_.partial_messages(); }

 private:
  static ingest::ChunkReader make_reader();
  size_t buffered() const { return in_.size() - pos_; }
  void compact();

  Bytes in_;
  size_t pos_ = 0;
  ingest::ChunkReader reader_ = make_reader();
};

}  // namespace qh::relay
