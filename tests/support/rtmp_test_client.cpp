/*
 * Plays the publisher's side of RTMP over one stream, building the bytes by hand and parsing the
 * replies with a small decoder. Outgoing messages pass from encode through send_message to send.
 * Incoming bytes go through read_message, which keeps a partly received message per chunk stream
 * in in_, so interleaved streams can be put together. The two directions have separate chunk
 * sizes: set_chunk_size changes the outgoing one, a received type 1 message the incoming one. The
 * handshake has to be complete before messages are sent or read, because chunk parsing starts
 * right after its last byte.
 */
#include "support/rtmp_test_client.hpp"

#include "aio/errors.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <stdexcept>

namespace qh::support {
namespace {

// Writes the low `bytes` bytes of v, highest first, and drops the bits above them: 0x0102 in 3
// bytes gives 00 01 02.
void put_be(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// 0xFFFFFF in the 3-byte field means that a 4-byte value follows, so even a value of exactly
// 0xFFFFFF needs the extended field. put_ext has to keep the same threshold.
void put_ts_field(Bytes& out, uint32_t value) { put_be(out, std::min<uint32_t>(value, 0xFFFFFF), 3); }
void put_ext(Bytes& out, uint32_t value) {
  if (value >= 0xFFFFFF) put_be(out, value, 4);
}

// The steady clock keeps deadlines in place when the system time is changed.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

void append(Bytes& out, std::span<const uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

// Ids 0 and 1 are refused because these values in the low six bits select the 2-byte and 3-byte
// forms.
Bytes rtmp_basic_header(int fmt, uint32_t cs_id) {
  const uint8_t f = uint8_t(fmt << 6);
  if (cs_id >= 2 && cs_id <= 63) return {uint8_t(f | cs_id)};
  if (cs_id >= 64 && cs_id <= 319) return {f, uint8_t(cs_id - 64)};
  // The offset from 64 goes out low byte first: id 320 leaves 256, written as 00 01.
  if (cs_id >= 64 && cs_id <= 65599) return {uint8_t(f | 1), uint8_t((cs_id - 64) & 0xFF), uint8_t((cs_id - 64) >> 8)};
  throw std::invalid_argument("chunk stream id out of range");
}

Bytes rtmp_chunk0(uint32_t cs_id, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t msg_stream_id) {
  Bytes b = rtmp_basic_header(0, cs_id);
  put_ts_field(b, timestamp);
  put_be(b, length, 3);
  b.push_back(type);
  // The message stream id is little-endian, unlike the other header fields.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(msg_stream_id >> (8 * i)));
  put_ext(b, timestamp);
  return b;
}

// Leaves out the message stream id, which the receiver carries over from the chunk before on the
// same chunk stream.
Bytes rtmp_chunk1(uint32_t cs_id, uint32_t delta, uint32_t length, uint8_t type) {
  Bytes b = rtmp_basic_header(1, cs_id);
  put_ts_field(b, delta);
  put_be(b, length, 3);
  b.push_back(type);
  put_ext(b, delta);
  return b;
}

Bytes rtmp_chunk2(uint32_t cs_id, uint32_t delta) {
  Bytes b = rtmp_basic_header(2, cs_id);
  put_ts_field(b, delta);
  put_ext(b, delta);
  return b;
}

Bytes rtmp_chunk3(uint32_t cs_id, std::optional<uint32_t> extended) {
  Bytes b = rtmp_basic_header(3, cs_id);
  if (extended) put_be(b, *extended, 4);
  return b;
}

// The length field has 16 bits, so s must be no longer than 65535 bytes.
Amf0Out& Amf0Out::str(std::string_view s) {
  bytes.push_back(0x02);
  put_be(bytes, s.size(), 2);
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}
Amf0Out& Amf0Out::num(double d) {
  bytes.push_back(0x00);
  // The IEEE 754 bits go out highest byte first: 1.0 becomes 3F F0 and six zero bytes.
  put_be(bytes, std::bit_cast<uint64_t>(d), 8);
  return *this;
}
Amf0Out& Amf0Out::boolean(bool b) {
  bytes.push_back(0x01);
  bytes.push_back(b ? 1 : 0);
  return *this;
}
Amf0Out& Amf0Out::null() {
  bytes.push_back(0x05);
  return *this;
}
// Property names carry a length but no type marker, while the values get theirs from str. An empty
// name (0, 0) followed by 9 ends the object.
Amf0Out& Amf0Out::obj(const std::vector<std::pair<std::string, std::string>>& props) {
  bytes.push_back(0x03);
  for (const auto& [k, v] : props) {
    put_be(bytes, k.size(), 2);
    bytes.insert(bytes.end(), k.begin(), k.end());
    str(v);
  }
  bytes.insert(bytes.end(), {0, 0, 9});
  return *this;
}

aio::Awaitable<std::unique_ptr<RtmpTestClient>> RtmpTestClient::connect(uint16_t port, std::string host) {
  aio::ConnectOptions options;
  options.timeout = 10;
  auto s = co_await aio::open_connection(host, port, options);
  co_return std::make_unique<RtmpTestClient>(std::move(s));
}

aio::Awaitable<void> RtmpTestClient::handshake(uint8_t version) {
  c1.assign(1536, 0);
  // A fixed pattern (3, 10, 17, ...) instead of zeros, so that a test can recognize C1 when it
  // comes back in s2.
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = uint8_t(i * 7 + 3);
  Bytes c0c1{version};
  append(c0c1, c1);
  co_await send(c0c1);
  s0s1 = co_await stream->read_exactly(1537, 10);
  s2 = co_await stream->read_exactly(1536, 10);
  // C2 echoes S1, so the version byte S0 at the front of s0s1 is skipped.
  co_await send(Bytes(s0s1.begin() + 1, s0s1.end()));
}

aio::Awaitable<void> RtmpTestClient::send(std::span<const uint8_t> bytes) {
  stream->write(bytes);
  co_await stream->drain();
}

Bytes RtmpTestClient::encode(uint32_t cs_id, uint8_t type, uint32_t msg_stream_id, uint32_t timestamp,
                             std::span<const uint8_t> body) const {
  Bytes out = rtmp_chunk0(cs_id, timestamp, uint32_t(body.size()), type, msg_stream_id);
  const bool ext = timestamp >= 0xFFFFFF;
  // With a chunk size of 128, a body of 300 bytes goes out as 128, 128 and 44, with a type-3
  // header before the second and third part. An empty body leaves just the type-0 header.
  for (size_t off = 0; off < body.size();) {
    if (off > 0) append(out, rtmp_chunk3(cs_id, ext ? std::optional(timestamp) : std::nullopt));
    const size_t n = std::min<size_t>(out_chunk_size_, body.size() - off);
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
  }
  return out;
}

aio::Awaitable<void> RtmpTestClient::send_message(uint32_t cs_id, uint8_t type, uint32_t msg_stream_id,
                                                  uint32_t timestamp, std::span<const uint8_t> body) {
  co_await send(encode(cs_id, type, msg_stream_id, timestamp, body));
}

aio::Awaitable<void> RtmpTestClient::set_chunk_size(uint32_t size) {
  Bytes body;
  put_be(body, size, 4);
  co_await send_message(2, 1, 0, 0, body);
  // Changed after the send, since the announcement itself is still framed at the old size. The
  // size must be above 0, or encode would make no progress.
  out_chunk_size_ = size;
}

aio::Awaitable<RtmpTestClient::Message> RtmpTestClient::read_message(double timeout) {
  const double deadline = now_s() + timeout;
  // Each read gets what is left until the deadline, so the timeout covers the whole message and
  // not each piece of it.
  auto read = [&](size_t n) -> aio::Awaitable<Bytes> {
    const double left = deadline - now_s();
    if (left <= 0) throw aio::TimeoutError();
    co_return co_await stream->read_exactly(n, left);
  };
  for (;;) {
    const Bytes b0 = co_await read(1);
    const int fmt = b0[0] >> 6;
    uint32_t cs = b0[0] & 0x3F;
    // The reverse of rtmp_basic_header: 0 announces one more id byte, 1 announces two with the low
    // one first, so 00 01 gives 64 + 0 + 256 = 320.
    if (cs == 0) {
      cs = 64 + (co_await read(1))[0];
    } else if (cs == 1) {
      const Bytes b = co_await read(2);
      cs = 64 + b[0] + 256u * b[1];
    }
    // A map reference stays valid when other entries are added, so p can be held across the awaits
    // below.
    Partial& p = in_[cs];
    if (fmt == 0) {
      const Bytes h = co_await read(11);
      p.header.timestamp = get_be(&h[0], 3);
      p.length = get_be(&h[3], 3);
      p.header.type = h[6];
      p.header.msg_stream_id = h[7] | (h[8] << 8) | (h[9] << 16) | (uint32_t(h[10]) << 24);
      p.header.cs_id = cs;
      if (p.header.timestamp == 0xFFFFFF) p.header.timestamp = get_be((co_await read(4)).data(), 4);
      p.data.clear();
    } else if (fmt != 3) {
      throw std::runtime_error("test client: the server sent a type-1/2 chunk");
    }
    const size_t want = p.length;
    // A chunk carries at most in_chunk_size_ bytes and ends early with its message. A message of
    // length 0 needs no read.
    const size_t n = std::min<size_t>(in_chunk_size_, want - p.data.size());
    if (n) append(p.data, co_await read(n));
    // The next chunk may belong to another chunk stream, so parsing starts again at a basic
    // header.
    if (p.data.size() < want) continue;
    Message m = p.header;
    m.body = std::move(p.data);
    // Header and length stay in place, because a type-3 chunk may open the next message by reusing
    // them.
    p.data.clear();
    // The top bit is not part of the size. The new value counts from the next chunk on.
    if (m.type == 1 && m.body.size() >= 4) in_chunk_size_ = get_be(m.body.data(), 4) & 0x7FFFFFFF;
    co_return m;
  }
}

// Expects the string marker 0x02, a 2-byte length and the text, and checks the body size before
// each step, so a short body gives an empty name.
std::string RtmpTestClient::command_name(const Message& m) {
  if ((m.type != 20 && m.type != 18) || m.body.size() < 3 || m.body[0] != 0x02) return {};
  const size_t n = get_be(&m.body[1], 2);
  if (m.body.size() < 3 + n) return {};
  return std::string(m.body.begin() + 3, m.body.begin() + 3 + long(n));
}

aio::Awaitable<RtmpTestClient::Message> RtmpTestClient::read_until_command(const std::string& name,
                                                                           std::vector<Message>* seen, double timeout) {
  const double deadline = now_s() + timeout;
  for (;;) {
    // The deadline is set once, so unrelated messages do not renew it. The floor of 1 ms keeps the
    // timeout passed on above zero.
    Message m = co_await read_message(std::max(0.001, deadline - now_s()));
    if (seen) seen->push_back(m);
    if (command_name(m) == name) co_return m;
  }
}

// Reads past the chunk decoder, so read_message cannot be relied on afterwards. An empty read and
// a StreamError both count as closed.
aio::Awaitable<bool> RtmpTestClient::closed_by_peer(double timeout) {
  const double deadline = now_s() + timeout;
  for (;;) {
    const double left = deadline - now_s();
    if (left <= 0) co_return false;
    try {
      const Bytes b = co_await stream->read_some(64 * 1024, left);
      if (b.empty()) co_return true;
    } catch (const aio::TimeoutError&) {
      co_return false;
    } catch (const aio::StreamError&) {
      co_return true;
    }
  }
}

aio::Awaitable<std::vector<RtmpTestClient::Message>> RtmpTestClient::publish(const std::string& app,
                                                                             const std::string& key) {
  std::vector<Message> seen;
  const std::string tc_url = "rtmp://127.0.0.1/" + app;
  std::vector<std::pair<std::string, std::string>> props;
  props.emplace_back("app", app);
  props.emplace_back("type", "nonprivate");
  props.emplace_back("tcUrl", tc_url);
  const Bytes connect_body = Amf0Out().str("connect").num(1).obj(props).bytes;
  co_await send_message(3, 20, 0, 0, connect_body);
  co_await read_until_command("_result", &seen);
  const Bytes release = Amf0Out().str("releaseStream").num(2).null().str(key).bytes;
  const Bytes fc_publish = Amf0Out().str("FCPublish").num(3).null().str(key).bytes;
  const Bytes create = Amf0Out().str("createStream").num(4).null().bytes;
  co_await send_message(3, 20, 0, 0, release);
  co_await send_message(3, 20, 0, 0, fc_publish);
  co_await send_message(3, 20, 0, 0, create);
  // Servers differ in what they answer to releaseStream and FCPublish: wait
  // for the answer to createStream (transaction 4).
  for (;;) {
    const Message m = co_await read_until_command("_result", &seen);
    // The transaction number follows the name: "_result" has 7 bytes, so its marker is at 10 and
    // the double at 11 to 18. command_name has already checked that the name fits in the body.
    const size_t at = 3 + get_be(&m.body[1], 2);
    if (m.body.size() >= at + 9 && m.body[at] == 0x00 &&
        std::bit_cast<double>(uint64_t{get_be(&m.body[at + 1], 4)} << 32 | get_be(&m.body[at + 5], 4)) == 4.0) {
      break;
    }
  }
  const Bytes publish_body = Amf0Out().str("publish").num(5).null().str(key).str("live").bytes;
  // Uses message stream 1 without reading the id in the createStream reply, so the server is
  // expected to assign 1.
  co_await send_message(4, 20, 1, 0, publish_body);
  // Stops at the first onStatus whatever its code; callers judge the outcome from the returned
  // messages.
  co_await read_until_command("onStatus", &seen);
  co_return seen;
}

}  // namespace qh::support
