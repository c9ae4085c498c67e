#pragma once
// A raw-byte RTMP publisher for tests. It builds chunks of every header type by
// hand, sends them as they are, and decodes what a server answers (type-0 and
// type-3 chunks, which is all a server of ours sends) with its own small
// decoder, independent of the code under test.
//
//   auto c = co_await support::RtmpTestClient::connect(port);
//   co_await c->handshake();
//   co_await c->publish("live", "key");
//   co_await c->send_message(6, 9, 1, 40, video_tag);
#include "aio/stream.hpp"
#include "aio/types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qh::support {

// ---- chunk building ------------------------------------------------------------

// The basic header: 1, 2 or 3 bytes depending on the chunk stream id.
Bytes rtmp_basic_header(int fmt, uint32_t cs_id);
// Full chunk headers. A timestamp or delta of 0xFFFFFF or more is written as
// 0xFFFFFF followed by the extended field.
Bytes rtmp_chunk0(uint32_t cs_id, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t msg_stream_id);
Bytes rtmp_chunk1(uint32_t cs_id, uint32_t delta, uint32_t length, uint8_t type);
Bytes rtmp_chunk2(uint32_t cs_id, uint32_t delta);
// A type-3 header; `extended` appends a 4-byte extended timestamp field.
Bytes rtmp_chunk3(uint32_t cs_id, std::optional<uint32_t> extended = std::nullopt);
void append(Bytes& out, std::span<const uint8_t> more);

// ---- a little AMF0, written independently of the program's codec ----------------

struct Amf0Out {
  Bytes bytes;
  Amf0Out& str(std::string_view s);
  Amf0Out& num(double d);
  Amf0Out& boolean(bool b);
  Amf0Out& null();
  // An object of (name, string) pairs.
  Amf0Out& obj(const std::vector<std::pair<std::string, std::string>>& props);
};

class RtmpTestClient {
 public:
  struct Message {
    uint8_t type = 0;
    uint32_t msg_stream_id = 0;
    uint32_t timestamp = 0;
    uint32_t cs_id = 0;
    Bytes body;
  };

  static aio::Awaitable<std::unique_ptr<RtmpTestClient>> connect(uint16_t port, std::string host = "127.0.0.1");
  explicit RtmpTestClient(std::shared_ptr<aio::Stream> s) : stream(std::move(s)) {}

  // C0 (version) and C1 in one write, reads S0 S1 S2, sends C2. Keeps what was
  // exchanged in c1, s0s1 and s2.
  aio::Awaitable<void> handshake(uint8_t version = 3);

  // Sends raw bytes and waits for the transport to take them.
  aio::Awaitable<void> send(std::span<const uint8_t> bytes);
  // One message as a publisher frames it: a type-0 header, then type-3 chunks
  // at the client's chunk size (extended timestamps where needed).
  Bytes encode(uint32_t cs_id, uint8_t type, uint32_t msg_stream_id, uint32_t timestamp,
               std::span<const uint8_t> body) const;
  aio::Awaitable<void> send_message(uint32_t cs_id, uint8_t type, uint32_t msg_stream_id, uint32_t timestamp,
                                    std::span<const uint8_t> body);
  // Announces and then uses a new outbound chunk size.
  aio::Awaitable<void> set_chunk_size(uint32_t size);
  uint32_t chunk_size() const { return out_chunk_size_; }

  // The next complete message from the server (Set Chunk Size is applied and
  // still returned). Throws aio::TimeoutError after `timeout` seconds.
  aio::Awaitable<Message> read_message(double timeout = 10.0);
  // Reads messages until a command whose first value is `name` arrives; every
  // message read (that one included) is appended to `seen` when given.
  aio::Awaitable<Message> read_until_command(const std::string& name, std::vector<Message>* seen = nullptr,
                                             double timeout = 10.0);
  // True when the server closes the connection within `timeout` seconds
  // (whatever it still sends is read and dropped).
  aio::Awaitable<bool> closed_by_peer(double timeout = 10.0);

  // connect (transaction 1), releaseStream 2, FCPublish 3, createStream 4 and
  // publish 5, reading the replies up to "onStatus".
  aio::Awaitable<std::vector<Message>> publish(const std::string& app, const std::string& key);

  // The first AMF0 string of a command body, empty when there is none.
  static std::string command_name(const Message& m);

  std::shared_ptr<aio::Stream> stream;
  Bytes c1, s0s1, s2;

 private:
  uint32_t out_chunk_size_ = 128;
  uint32_t in_chunk_size_ = 128;
  struct Partial {
    Message header;  // without the body
    size_t length = 0;
    Bytes data;
  };
  std::map<uint32_t, Partial> in_;
};

}  // namespace qh::support
