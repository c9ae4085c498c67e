#include "rtmp/chunk_reader.hpp"

#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh::rtmp {
namespace {

using support::append;
using support::rtmp_basic_header;
using support::rtmp_chunk0;
using support::rtmp_chunk1;
using support::rtmp_chunk2;
using support::rtmp_chunk3;

struct Got {
  uint8_t type;
  uint32_t msid;
  uint32_t ts;
  uint32_t cs;
  Bytes body;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{type " << int(g.type) << " msid " << g.msid << " ts " << g.ts << " cs " << g.cs << " len "
            << g.body.size() << "}";
}

Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

struct FeedResult {
  std::vector<Got> messages;
  uint64_t chunks = 0;
  ChunkReader::Error error = ChunkReader::Error::none;
};

// Feeds `stream` in pieces of `step` bytes (0: all at once). Set Chunk Size and
// Abort are applied the way the connection applies them, before the next chunk.
FeedResult feed(const Bytes& stream, size_t step, ChunkReader::Limits limits = {}) {
  ChunkReader r(limits);
  FeedResult out;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t n = step ? std::min(step, stream.size() - pos) : stream.size() - pos;
    std::span<const uint8_t> piece(stream.data() + pos, n);
    size_t off = 0;
    for (;;) {
      size_t used = 0;
      const auto ev = r.put(piece.subspan(off), used);
      off += used;
      if (ev == ChunkReader::Event::need_more) break;
      if (ev == ChunkReader::Event::error) {
        out.error = r.error();
        out.chunks = r.chunk_count();
        return out;
      }
      if (ev == ChunkReader::Event::message) {
        auto m = r.take_message();
        if (m.type == 1) r.set_chunk_size((*m.body)[0] << 24 | (*m.body)[1] << 16 | (*m.body)[2] << 8 | (*m.body)[3]);
        if (m.type == 2) r.abort_message((*m.body)[3]);
        out.messages.push_back({m.type, m.msg_stream_id, m.timestamp, m.cs_id, *m.body});
      }
    }
    pos += n;
  }
  out.chunks = r.chunk_count();
  return out;
}

// A publisher's stream using every header type, extended timestamps, a chunk
// size change and interleaved chunk streams, with the messages it must yield.
struct Scenario {
  Bytes stream;
  std::vector<Got> expected;
};

Scenario every_header_type() {
  Scenario s;
  const Bytes video1 = filled(300, 1);  // 3 chunks at 128
  const Bytes audio1 = filled(100, 2);
  // Video on cs 6: type 0 at ts 1000, length 300, msid 1.
  append(s.stream, rtmp_chunk0(6, 1000, 300, 9, 1));
  append(s.stream, std::span(video1).subspan(0, 128));
  // Interleaved audio on cs 4, type 0 ts 990.
  append(s.stream, rtmp_chunk0(4, 990, 100, 8, 1));
  append(s.stream, audio1);
  append(s.stream, rtmp_chunk3(6));
  append(s.stream, std::span(video1).subspan(128, 128));
  append(s.stream, rtmp_chunk3(6));
  append(s.stream, std::span(video1).subspan(256));
  s.expected.push_back({8, 1, 990, 4, audio1});
  s.expected.push_back({9, 1, 1000, 6, video1});
  // Type 1 on cs 6: delta 33, a new length.
  const Bytes video2 = filled(50, 3);
  append(s.stream, rtmp_chunk1(6, 33, 50, 9));
  append(s.stream, video2);
  s.expected.push_back({9, 1, 1033, 6, video2});
  // Type 2: delta 34, same length and type.
  const Bytes video3 = filled(50, 4);
  append(s.stream, rtmp_chunk2(6, 34));
  append(s.stream, video3);
  s.expected.push_back({9, 1, 1067, 6, video3});
  // Type 3 starting a message: previous delta again.
  const Bytes video4 = filled(50, 5);
  append(s.stream, rtmp_chunk3(6));
  append(s.stream, video4);
  s.expected.push_back({9, 1, 1101, 6, video4});
  // Set Chunk Size 200 on cs 2, then a 450-byte message in 3 chunks.
  const Bytes csz = {0, 0, 0, 200};
  append(s.stream, rtmp_chunk0(2, 0, 4, 1, 0));
  append(s.stream, csz);
  s.expected.push_back({1, 0, 0, 2, csz});
  const Bytes video5 = filled(450, 6);
  append(s.stream, rtmp_chunk1(6, 40, 450, 9));
  append(s.stream, std::span(video5).subspan(0, 200));
  append(s.stream, rtmp_chunk3(6));
  append(s.stream, std::span(video5).subspan(200, 200));
  append(s.stream, rtmp_chunk3(6));
  append(s.stream, std::span(video5).subspan(400));
  s.expected.push_back({9, 1, 1141, 6, video5});
  // Extended timestamp on a type-0 header of cs 7: every type-3 chunk carries
  // the 4 extra bytes, which change nothing.
  const Bytes video6 = filled(250, 7);
  append(s.stream, rtmp_chunk0(7, 0x01000000, 250, 9, 1));
  append(s.stream, std::span(video6).subspan(0, 200));
  append(s.stream, rtmp_chunk3(7, 0x01000000));
  append(s.stream, std::span(video6).subspan(200));
  s.expected.push_back({9, 1, 0x01000000, 7, video6});
  // Type 3 starting a new message after a type 0: the same timestamp.
  const Bytes video7 = filled(250, 8);
  append(s.stream, rtmp_chunk3(7, 0x01000000));
  append(s.stream, std::span(video7).subspan(0, 200));
  append(s.stream, rtmp_chunk3(7, 0x01000000));
  append(s.stream, std::span(video7).subspan(200));
  s.expected.push_back({9, 1, 0x01000000, 7, video7});
  // Extended delta on a type-1 header; wrap past 2^32.
  const Bytes video8 = filled(10, 9);
  append(s.stream, rtmp_chunk1(7, 0xFFFFFFFFu, 10, 9));
  append(s.stream, video8);
  s.expected.push_back({9, 1, 0x00FFFFFF, 7, video8});
  // A zero-length message right after its header.
  append(s.stream, rtmp_chunk0(5, 7, 0, 18, 1));
  s.expected.push_back({18, 1, 7, 5, {}});
  return s;
}

TEST(ChunkReader, EveryHeaderTypeAtEverySplit) {
  const Scenario s = every_header_type();
  for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(127), size_t(500)}) {
    const FeedResult r = feed(s.stream, step);
    ASSERT_EQ(r.error, ChunkReader::Error::none) << step;
    EXPECT_EQ(r.messages, s.expected) << "step " << step;
  }
}

TEST(ChunkReader, BasicHeaderForms) {
  struct Case {
    Bytes header;
    uint32_t cs;
  };
  const std::vector<Case> cases = {
      {{0x02}, 2},
      {{0x3F}, 63},
      {{0x00, 0x00}, 64},
      {{0x00, 0xFF}, 319},
      {{0x01, 0x00, 0x01}, 320},
      {{0x01, 0xFF, 0xFF}, 65599},
  };
  for (const auto& c : cases) {
    Bytes stream = c.header;
    append(stream, Bytes{0, 0, 5, 0, 0, 1, 9, 0, 0, 0, 0, 0xAB});  // ts 5, length 1, video
    const FeedResult r = feed(stream, 1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].cs, c.cs);
    EXPECT_EQ(r.messages[0].ts, 5u);
  }
  EXPECT_EQ(rtmp_basic_header(0, 320), (Bytes{0x01, 0x00, 0x01}));
}

TEST(ChunkReader, HeadersOnUnseenChunkStreams) {
  // Type 1 builds on the all-zero record: timestamp = delta, message stream 0.
  Bytes s1 = rtmp_chunk1(9, 25, 2, 8);
  append(s1, Bytes{1, 2});
  FeedResult r = feed(s1, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], (Got{8, 0, 25, 9, {1, 2}}));
  // Type 2: a message of length 0 and type 0, at once.
  r = feed(rtmp_chunk2(9, 25), 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], (Got{0, 0, 25, 9, {}}));
  // Type 3: the stream cannot be read.
  Bytes s3 = rtmp_chunk3(9);
  s3.push_back(0);
  r = feed(s3, 0);
  EXPECT_EQ(r.error, ChunkReader::Error::type3_without_header);
  EXPECT_EQ(r.chunks, 1u);
}

TEST(ChunkReader, NewHeaderInTheMiddleOfAMessageKeepsItsMissingCount) {
  const Bytes body = filled(200, 1);
  Bytes s = rtmp_chunk0(6, 100, 200, 9, 1);
  append(s, std::span(body).subspan(0, 128));
  // A type-1 header announcing another length and type; the message in progress
  // still needs 72 bytes and is dispatched with the new header's fields.
  append(s, rtmp_chunk1(6, 10, 999, 8));
  append(s, std::span(body).subspan(128));
  const FeedResult r = feed(s, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], (Got{8, 1, 110, 6, body}));
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  const Bytes body = filled(200, 1);
  Bytes s = rtmp_chunk0(6, 100, 200, 9, 1);
  append(s, std::span(body).subspan(0, 128));
  append(s, rtmp_chunk0(2, 0, 4, 2, 0));
  append(s, Bytes{0, 0, 0, 6});
  // The next chunk on cs 6 starts a new message: a type 3 of length 200 again.
  append(s, rtmp_chunk3(6));
  append(s, std::span(body).subspan(0, 128));
  append(s, rtmp_chunk3(6));
  append(s, std::span(body).subspan(128));
  const FeedResult r = feed(s, 0);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].type, 2);
  EXPECT_EQ(r.messages[1], (Got{9, 1, 100, 6, body}));
}

TEST(ChunkReader, PartialMessagesAreBounded) {
  // Many chunk streams each opening a message of the largest length.
  Bytes many;
  for (uint32_t cs = 3; cs < 3 + 70; ++cs) {
    append(many, rtmp_chunk0(cs, 0, 0xFFFFFF, 9, 1));
    append(many, Bytes(128, 0));
  }
  FeedResult r = feed(many, 0);
  EXPECT_EQ(r.error, ChunkReader::Error::limit);
  EXPECT_EQ(r.chunks, 65u);

  // One huge message at the largest chunk size, filled beyond the byte bound.
  ChunkReader::Limits small{.max_partial_messages = 64, .max_partial_bytes = 1 << 20};
  Bytes huge = rtmp_chunk0(2, 0, 4, 1, 0);
  append(huge, Bytes{0x00, 0xFF, 0xFF, 0xFF});
  append(huge, rtmp_chunk0(6, 0, 0xFFFFFF, 9, 1));
  append(huge, Bytes(3 << 19, 0x55));
  for (size_t step : {size_t(0), size_t(4096)}) {
    r = feed(huge, step, small);
    EXPECT_EQ(r.error, ChunkReader::Error::limit);
  }

  ChunkReader reader(small);
  size_t used = 0;
  Bytes bad = rtmp_chunk3(5);
  while (reader.put(bad, used) == ChunkReader::Event::chunk_started) bad.erase(bad.begin(), bad.begin() + long(used));
  // Once failed it stays failed and uses nothing.
  EXPECT_EQ(reader.put(huge, used), ChunkReader::Event::error);
  EXPECT_EQ(used, 0u);
}

TEST(ChunkReader, CompletedMessagesReleaseTheirBytes) {
  ChunkReader::Limits small{.max_partial_messages = 2, .max_partial_bytes = 1000};
  Bytes s;
  for (int i = 0; i < 50; ++i) {  // 50 x 600 bytes through a 1000-byte bound
    const Bytes body = filled(600, uint8_t(i));
    append(s, rtmp_chunk0(6, uint32_t(i), 600, 9, 1));
    for (size_t off = 0; off < body.size(); off += 128) {
      if (off) append(s, rtmp_chunk3(6));
      append(s, std::span(body).subspan(off, std::min<size_t>(128, body.size() - off)));
    }
  }
  const FeedResult r = feed(s, 0, small);
  EXPECT_EQ(r.error, ChunkReader::Error::none);
  EXPECT_EQ(r.messages.size(), 50u);
}

}  // namespace
}  // namespace qh::rtmp
