// The chunk reader driven by feed() and next_message(), as the relay reads a
// destination server: a type-3 chunk on a chunk stream never seen reads against
// an all-zero header.
#include "rtmp/chunk_reader.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/constants.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

using namespace qh;
using namespace qh::rtmp;
using namespace qh::support;

namespace {

// The reader as the relay makes it.
struct Reader : ChunkReader {
  Reader() : ChunkReader(Limits{}, UnseenType3::zero_header) {}
};

// What a test compares of a message.
struct Got {
  uint8_t type = 0;
  Bytes body;
  uint32_t chunk_stream = 0;
  uint32_t timestamp = 0;
};

std::optional<Got> next(ChunkReader& d) {
  auto m = d.next_message();
  if (!m) return std::nullopt;
  return Got{m->type, *m->body, m->cs_id, m->timestamp};
}

std::vector<Got> drain(ChunkReader& d) {
  std::vector<Got> out;
  while (auto m = next(d)) out.push_back(std::move(*m));
  return out;
}

}  // namespace

TEST(ChunkReaderFeed, MessageSplitAtEveryOffsetComesBackWhole) {
  // A 300-byte command as a type-0 chunk and two type-3 continuations at 128,
  // followed by a Set Chunk Size; fed in two pieces split at every offset.
  Bytes body = pattern(300);
  Bytes stream = cat({frame_message(CS_COMMAND, 0, MSG_COMMAND_AMF0, 0, body, 128),
                      control_message(MSG_SET_CHUNK_SIZE, hex("00001000"))});
  for (size_t split = 0; split <= stream.size(); ++split) {
    Reader d;
    d.feed(std::span(stream).first(split));
    auto got = drain(d);
    d.feed(std::span(stream).subspan(split));
    auto rest = drain(d);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 2u) << "split at " << split;
    EXPECT_EQ(got[0].type, MSG_COMMAND_AMF0);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[1].type, MSG_SET_CHUNK_SIZE);
    EXPECT_TRUE(d.at_chunk_boundary());
  }
}

TEST(ChunkReaderFeed, ChunkSizeChangeAppliesToTheNextChunk) {
  Bytes body = pattern(300);
  Reader d;
  d.feed(control_message(MSG_SET_CHUNK_SIZE, hex("00001000")));
  d.feed(frame_message(CS_COMMAND, 0, MSG_COMMAND_AMF0, 0, body, 4096));
  auto first = next(d);
  ASSERT_TRUE(first);
  // The caller adopts the size; the single 300-byte chunk that follows then reads whole.
  d.set_chunk_size(4096);
  auto second = next(d);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, body);
}

TEST(ChunkReaderFeed, BasicHeaderForms) {
  struct Case {
    Bytes header;
    uint32_t csid;
  };
  for (const Case& c : {Case{hex("03"), 3}, Case{hex("00 05"), 69}, Case{hex("01 05 01"), 325}}) {
    Reader d;
    // Type 0, zero-length message of type 20.
    d.feed(cat({c.header, hex("000000 000000 14 00000000")}));
    auto m = next(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->chunk_stream, c.csid);
    EXPECT_EQ(m->type, 20);
    EXPECT_TRUE(m->body.empty());
  }
  // A type-3 chunk on a chunk stream never seen: all-zero header, type 0, empty body.
  Reader d;
  d.feed(hex("C4"));
  auto m = next(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chunk_stream, 4u);
  EXPECT_EQ(m->type, 0);
  EXPECT_TRUE(m->body.empty());
}

TEST(ChunkReaderFeed, ExtendedTimestampCarriesToType3ChunksUntilReplaced) {
  Bytes body = pattern(200);
  Reader d;
  // Type 0 with the extended field, then a type-3 continuation with its 4 bytes.
  d.feed(cat({hex("04 FFFFFF 0000C8 09 01000000 01000005"), Bytes(body.begin(), body.begin() + 128), hex("C4 01000005"),
              Bytes(body.begin() + 128, body.end())}));
  auto m = next(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  EXPECT_EQ(m->timestamp, 0x01000005u);
  // A type-3 chunk beginning a new message still carries the 4 bytes.
  d.feed(cat({hex("C4 01000005"), Bytes(body.begin(), body.begin() + 128), hex("C4 01000005"),
              Bytes(body.begin() + 128, body.end())}));
  m = next(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  // A type-2 header without the extended field ends it: the next type-3 has none.
  d.feed(cat(
      {hex("84 000010"), Bytes(body.begin(), body.begin() + 128), hex("C4"), Bytes(body.begin() + 128, body.end())}));
  m = next(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  EXPECT_EQ(m->timestamp, 0x01000005u + 0x10);
}

TEST(ChunkReaderFeed, Type1And2HeadersAndType3Deltas) {
  Reader d;
  d.feed(hex("03 000064 000002 14 00000000 AAAA"));  // type 0 at 100
  d.feed(hex("43 00000A 000001 08 BB"));             // type 1: +10, new length and type
  d.feed(hex("83 000005 CC"));                       // type 2: +5
  d.feed(hex("C3 DD"));                              // type 3: +5 again
  auto all = drain(d);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].timestamp, 100u);
  EXPECT_EQ(all[1].timestamp, 110u);
  EXPECT_EQ(all[1].type, 8);
  EXPECT_EQ(all[1].body, hex("BB"));
  EXPECT_EQ(all[2].timestamp, 115u);
  EXPECT_EQ(all[3].timestamp, 120u);
  EXPECT_EQ(all[3].body, hex("DD"));
}

TEST(ChunkReaderFeed, InterleavedChunkStreamsCompleteInArrivalOrder) {
  Bytes a = pattern(200, 3), b = pattern(150, 9);
  Reader d;
  d.feed(cat({hex("03 000000 0000C8 14 00000000"), Bytes(a.begin(), a.begin() + 128)}));
  d.feed(cat({hex("04 000000 000096 14 01000000"), Bytes(b.begin(), b.begin() + 128)}));
  EXPECT_FALSE(next(d));
  EXPECT_TRUE(d.at_chunk_boundary());  // between chunks of unfinished messages
  EXPECT_EQ(d.partial_messages(), 2u);
  d.feed(cat({hex("C4"), Bytes(b.begin() + 128, b.end()), hex("C3"), Bytes(a.begin() + 128, a.end())}));
  auto first = next(d);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunk_stream, 4u);
  EXPECT_EQ(first->body, b);
  auto second = next(d);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, a);
}

TEST(ChunkReaderFeed, PartialChunkIsNotABoundary) {
  Reader d;
  d.feed(hex("03 000000"));
  EXPECT_FALSE(next(d));
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.missing(), 8u);
  d.feed(hex("000004 14 00000000 0102"));
  EXPECT_FALSE(next(d));
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.missing(), 2u);
}

TEST(ChunkReaderFeed, WhatAServerCanMakeItHoldIsBounded) {
  {
    // Endless partial messages on many chunk streams: each a full first chunk
    // of a 256-byte message.
    Reader d;
    Bytes chunk(128, 0xAA);
    for (uint32_t i = 0; i < ChunkReader::Limits{}.max_partial_messages; ++i) {
      d.feed(cat({hex("00"), Bytes{static_cast<uint8_t>(i)}, hex("000000 000100 14 00000000"), chunk}));
    }
    EXPECT_FALSE(next(d));
    EXPECT_EQ(d.partial_messages(), ChunkReader::Limits{}.max_partial_messages);
    d.feed(cat({hex("00 FF 000000 000100 14 00000000"), chunk}));
    EXPECT_THROW(next(d), ProtocolError);
  }
  {
    // Huge messages announced and filled chunk by chunk, on several streams.
    Reader d;
    const uint32_t chunk_size = 8u << 20;
    d.set_chunk_size(chunk_size);
    Bytes chunk(chunk_size, 0);
    const size_t fit = ChunkReader::Limits{}.max_partial_bytes / chunk_size;
    for (size_t i = 0; i < fit; ++i) {
      d.feed(cat({Bytes{static_cast<uint8_t>(3 + i)}, hex("000000 FFFFFF 14 00000000"), chunk}));
      EXPECT_FALSE(next(d));
    }
    d.feed(cat({Bytes{static_cast<uint8_t>(3 + fit)}, hex("000000 FFFFFF 14 00000000 00")}));
    EXPECT_THROW(next(d), ProtocolError);
  }
}

TEST(ChunkReaderFeed, ResetStartsAFreshConnection) {
  Reader d;
  d.set_chunk_size(4096);
  d.feed(hex("03 000000 000100 14 00000000 AA"));
  EXPECT_FALSE(next(d));
  d.reset();
  EXPECT_EQ(d.chunk_size(), 128u);
  EXPECT_TRUE(d.at_chunk_boundary());
  EXPECT_EQ(d.partial_messages(), 0u);
  EXPECT_TRUE(d.headers().empty());
}

TEST(ChunkReaderFeed, ClearStreamsDropsPartialMessagesButKeepsChunkSizeAndInput) {
  Reader d;
  d.set_chunk_size(4);
  // A message in progress on chunk stream 3, and a chunk on 4 cut inside its payload.
  d.feed(hex("03 000064 000008 14 00000000 01020304"));
  d.feed(hex("04 000000 000004 08 00000000 AA"));
  EXPECT_FALSE(next(d));
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.partial_messages(), 2u);
  d.clear_streams();
  EXPECT_EQ(d.partial_messages(), 0u);
  EXPECT_TRUE(d.headers().empty());
  EXPECT_EQ(d.chunk_size(), 4u);
  EXPECT_TRUE(d.at_chunk_boundary());
  // A header begun before the clear goes on; a type-3 chunk on stream 3 now
  // starts from nothing.
  d.feed(hex("05 000000"));
  EXPECT_FALSE(next(d));
  d.clear_streams();
  d.feed(hex("000002 09 01000000 BBCC C3"));
  auto all = drain(d);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].chunk_stream, 5u);
  EXPECT_EQ(all[0].type, 9);
  EXPECT_EQ(all[0].body, hex("BBCC"));
  EXPECT_EQ(all[1].chunk_stream, 3u);
  EXPECT_TRUE(all[1].body.empty());
}
