#pragma once
// The program's one reader of an RTMP chunk stream, pure over bytes: the ingest
// reads a publisher with it and the relay reads a destination server. It handles
// all four chunk header types, chunk stream ids 2 to 65599, extended timestamps
// and any chunk size, and reassembles the messages of interleaved chunk streams.
//
// Two ways to drive it:
//  - put() takes whatever the socket delivered and stops at each event the
//    caller acts on (a chunk begun, a chunk finished, a message complete, an
//    error), saying how many bytes it used (the ingest connection);
//  - feed() keeps bytes and next_message() returns the next complete message,
//    or nothing until more bytes come, and throws ProtocolError where the stream
//    cannot go on (the relay).
//
// What a peer can make it hold is bounded: at most `max_partial_messages` chunk
// streams with a message in progress and `max_partial_bytes` of their payload;
// beyond that put() reports Error::limit and the connection is to be closed.
#include "aio/types.hpp"
#include "rtmp/constants.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace qh::rtmp {

// The last header state of one chunk stream; a chunk stream never seen reads as
// all zeros.
struct ChunkStreamHeader {
  uint32_t timestamp = 0;  // absolute, ms; wraps modulo 2^32
  uint32_t msg_length = 0;
  uint8_t msg_type = 0;
  uint32_t msg_stream_id = 0;
  bool ext_timestamp = false;  // the last type 0/1/2 header carried an extended field
  uint32_t ts_delta = 0;       // delta of the last type 1/2 header; 0 after type 0
  bool operator==(const ChunkStreamHeader&) const = default;
};

// The chunk size a Set Chunk Size body announces: its first four bytes with the
// top bit cleared (the body holds at least four bytes).
uint32_t announced_chunk_size(std::span<const uint8_t> body);
// A chunk size the reader accepts: 1 to kMaxChunkSize.
inline bool is_valid_chunk_size(uint32_t size) { return size >= 1 && size <= kMaxChunkSize; }

// The chunk stream cannot be read on (next_message()).
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RtmpMessage {
  uint8_t type = 0;
  uint32_t msg_stream_id = 0;
  uint32_t timestamp = 0;
  uint32_t cs_id = 0;
  SharedBytes body;  // never null
};

class ChunkReader {
 public:
  struct Limits {
    // Chunk streams that may have a message in progress at once. Encoders use a
    // handful (control, commands, audio, video, data).
    size_t max_partial_messages = 64;
    // Payload bytes held by unfinished messages, over all chunk streams. One
    // message can be 16 MiB - 1 (the 24-bit length); no encoder comes near twice that.
    size_t max_partial_bytes = 32u << 20;
  };

  enum class Event {
    need_more,      // every byte given was used; give more
    chunk_started,  // a basic header was read (chunk_count() counts it)
    chunk_done,     // a chunk ended without completing its message
    message,        // a chunk completed a message: take_message()
    error,          // the stream cannot go on: error(), error_text()
  };
  enum class Error {
    none,
    type3_without_header,  // a type-3 chunk on a chunk stream never seen
    limit,                 // a memory bound was exceeded
  };

  // What a type-3 chunk on a chunk stream never seen does: fail with
  // Error::type3_without_header, or read against an all-zero header.
  enum class UnseenType3 { error, zero_header };

  ChunkReader() = default;
  explicit ChunkReader(Limits limits, UnseenType3 unseen_type3 = UnseenType3::error)
      : limits_(limits), unseen_type3_(unseen_type3) {}

  // Uses bytes of `data` until the next event; `used` tells how many. After an
  // error, every call returns the error again and uses nothing.
  Event put(std::span<const uint8_t> data, size_t& used);

  // The message completed by the last Event::message.
  RtmpMessage take_message();

  // Keeps bytes for next_message().
  void feed(std::span<const uint8_t> bytes);
  // The next complete message of the bytes fed, in the order messages complete
  // (partial messages of other chunk streams stay for later calls), or nothing
  // when more bytes are needed. Throws ProtocolError with error_text() on an error.
  std::optional<RtmpMessage> next_message();
  // A new connection: chunk size 128, every header, partial message and byte
  // fed forgotten; the limits stay.
  void reset();

  Error error() const { return error_; }
  const std::string& error_text() const { return error_text_; }

  // The maximum payload of one incoming chunk (Set Chunk Size); read afresh for
  // every chunk, also for the rest of a message in progress.
  uint32_t chunk_size() const { return chunk_size_; }
  void set_chunk_size(uint32_t size) { chunk_size_ = size; }

  // Drops the partial message of a chunk stream (Abort Message); its next chunk
  // begins a new message. Returns whether there was one.
  bool abort_message(uint32_t cs_id);

  // Forgets every chunk stream's header and partial message; the chunk size
  // stays. A chunk whose payload was being read is dropped; one whose header is
  // being read goes on and resolves against the emptied state.
  void clear_streams();

  // Basic headers read so far.
  uint64_t chunk_count() const { return chunk_count_; }
  // The chunk stream of the chunk begun last.
  uint32_t cs_id() const { return cs_id_; }
  // True while the current chunk's header is complete and its payload is not.
  bool in_payload() const { return state_ == State::payload; }
  // True between chunks, with no byte of the next one fed and not yet read.
  bool at_chunk_boundary() const { return state_ == State::basic && have_ == 0 && fed_.size() == fed_pos_; }
  // Bytes known to be still missing of the chunk in progress: the rest of the
  // header part being read, or the rest of the payload (0 between chunks).
  size_t missing() const;
  // Header state of a chunk stream (all zeros when never seen).
  ChunkStreamHeader header(uint32_t cs_id) const;
  // Header state of every chunk stream seen.
  const std::unordered_map<uint32_t, ChunkStreamHeader>& headers() const { return previous_; }
  // Bytes still missing of the message in progress on a chunk stream (0: none).
  uint32_t remaining(uint32_t cs_id) const;
  size_t partial_bytes() const { return partial_bytes_; }
  // Chunk streams with a message in progress.
  size_t partial_messages() const { return partial_messages_; }

 private:
  enum class State { basic, message_header, extended, payload, failed };
  struct Partial {
    Bytes data;
    uint32_t remaining = 0;
    bool open = false;  // counted in partial_messages_
  };
  Event fail(Error e, std::string text);
  // Copies up to `want` - have_ bytes into hdr_; true when hdr_ holds `want`.
  bool gather(std::span<const uint8_t> data, size_t& pos, size_t want);

  Limits limits_;
  UnseenType3 unseen_type3_ = UnseenType3::error;
  uint32_t chunk_size_ = kDefaultChunkSize;
  State state_ = State::basic;
  std::array<uint8_t, 16> hdr_{};
  size_t have_ = 0;
  size_t basic_len_ = 1;
  uint8_t fmt_ = 0;
  uint32_t cs_id_ = 0;
  ChunkStreamHeader cur_;
  bool continuing_ = false;  // the chunk continues a message in progress
  uint32_t payload_left_ = 0;
  uint64_t chunk_count_ = 0;

  std::unordered_map<uint32_t, ChunkStreamHeader> previous_;
  std::unordered_map<uint32_t, Partial> partial_;
  size_t partial_bytes_ = 0;
  size_t partial_messages_ = 0;  // entries of partial_ with remaining > 0

  std::optional<RtmpMessage> message_;
  Error error_ = Error::none;
  std::string error_text_;

  // Bytes fed and not yet read.
  Bytes fed_;
  size_t fed_pos_ = 0;
};

}  // namespace qh::rtmp
