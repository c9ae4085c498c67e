// The relay's decoder of the server's chunk stream, fed byte strings.
#include "relay/chunk_decoder.hpp"
#include "relay/rtmp_wire.hpp"
#include "relay_test_util.hpp"

#include <gtest/gtest.h>

using namespace qh;
using namespace qh::relay;
using namespace qh::relay_test;

namespace {

std::vector<InboundMessage> drain(ChunkDecoder& d) {
  std::vector<InboundMessage> out;
  while (auto m = d.next()) out.push_back(std::move(*m));
  return out;
}

}  // namespace

TEST(ChunkDecoder, MessageSplitAtEveryOffsetComesBackWhole) {
  // A 300-byte command as a type-0 chunk and two type-3 continuations at 128,
  // followed by a Set Chunk Size; fed in two pieces split at every offset.
  Bytes body = pattern(300);
  Bytes stream = cat({frame_message(3, 0, kMsgCommandAmf0, 0, body, 128), control_message(kMsgSetChunkSize, hex("00001000"))});
  for (size_t split = 0; split <= stream.size(); ++split) {
    ChunkDecoder d;
    d.feed(std::span(stream).first(split));
    auto got = drain(d);
    d.feed(std::span(stream).subspan(split));
    auto rest = drain(d);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 2u) << "split at " << split;
    EXPECT_EQ(got[0].type, kMsgCommandAmf0);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[1].type, kMsgSetChunkSize);
    EXPECT_TRUE(d.at_chunk_boundary());
  }
}

TEST(ChunkDecoder, ChunkSizeChangeAppliesToTheNextChunk) {
  Bytes body = pattern(300);
  ChunkDecoder d;
  d.feed(control_message(kMsgSetChunkSize, hex("00001000")));
  d.feed(frame_message(3, 0, kMsgCommandAmf0, 0, body, 4096));
  auto first = d.next();
  ASSERT_TRUE(first);
  // The caller adopts the size; the single 300-byte chunk that follows then reads whole.
  d.set_chunk_size(4096);
  auto second = d.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, body);
}

TEST(ChunkDecoder, BasicHeaderForms) {
  struct Case {
    Bytes header;
    uint32_t csid;
  };
  for (const Case& c : {Case{hex("03"), 3}, Case{hex("00 05"), 69}, Case{hex("01 05 01"), 325}}) {
    ChunkDecoder d;
    // Type 0, zero-length message of type 20.
    d.feed(cat({c.header, hex("000000 000000 14 00000000")}));
    auto m = d.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->chunk_stream, c.csid);
    EXPECT_EQ(m->type, 20);
    EXPECT_TRUE(m->body.empty());
  }
  // A type-3 chunk on a chunk stream never seen: all-zero header, type 0, empty body.
  ChunkDecoder d;
  d.feed(hex("C4"));
  auto m = d.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chunk_stream, 4u);
  EXPECT_EQ(m->type, 0);
  EXPECT_TRUE(m->body.empty());
}

TEST(ChunkDecoder, ExtendedTimestampCarriesToType3ChunksUntilReplaced) {
  Bytes body = pattern(200);
  ChunkDecoder d;
  // Type 0 with the extended field, then a type-3 continuation with its 4 bytes.
  d.feed(cat({hex("04 FFFFFF 0000C8 09 01000000 01000005"), Bytes(body.begin(), body.begin() + 128), hex("C4 01000005"),
              Bytes(body.begin() + 128, body.end())}));
  auto m = d.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  EXPECT_EQ(m->timestamp, 0x01000005u);
  // A type-3 chunk beginning a new message still carries the 4 bytes.
  d.feed(cat({hex("C4 01000005"), Bytes(body.begin(), body.begin() + 128), hex("C4 01000005"),
              Bytes(body.begin() + 128, body.end())}));
  m = d.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  // A type-2 header without the extended field ends it: the next type-3 has none.
  d.feed(cat({hex("84 000010"), Bytes(body.begin(), body.begin() + 128), hex("C4"), Bytes(body.begin() + 128, body.end())}));
  m = d.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, body);
  EXPECT_EQ(m->timestamp, 0x01000005u + 0x10);
}

TEST(ChunkDecoder, Type1And2HeadersAndType3Deltas) {
  ChunkDecoder d;
  d.feed(hex("03 000064 000002 14 00000000 AAAA"));       // type 0 at 100
  d.feed(hex("43 00000A 000001 08 BB"));                  // type 1: +10, new length and type
  d.feed(hex("83 000005 CC"));                            // type 2: +5
  d.feed(hex("C3 DD"));                                   // type 3: +5 again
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

TEST(ChunkDecoder, InterleavedChunkStreamsCompleteInArrivalOrder) {
  Bytes a = pattern(200, 3), b = pattern(150, 9);
  ChunkDecoder d;
  d.feed(cat({hex("03 000000 0000C8 14 00000000"), Bytes(a.begin(), a.begin() + 128)}));
  d.feed(cat({hex("04 000000 000096 14 01000000"), Bytes(b.begin(), b.begin() + 128)}));
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.at_chunk_boundary());  // between chunks of unfinished messages
  EXPECT_EQ(d.open_messages(), 2u);
  d.feed(cat({hex("C4"), Bytes(b.begin() + 128, b.end()), hex("C3"), Bytes(a.begin() + 128, a.end())}));
  auto first = d.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunk_stream, 4u);
  EXPECT_EQ(first->body, b);
  auto second = d.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, a);
}

TEST(ChunkDecoder, PartialChunkIsNotABoundary) {
  ChunkDecoder d;
  d.feed(hex("03 000000"));
  EXPECT_FALSE(d.next());
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.missing(), 8u);
  d.feed(hex("000004 14 00000000 0102"));
  EXPECT_FALSE(d.next());
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.missing(), 2u);
}

TEST(ChunkDecoder, WhatAServerCanMakeItHoldIsBounded) {
  {
    // Endless partial messages on many chunk streams: each a full first chunk
    // of a 256-byte message.
    ChunkDecoder d;
    Bytes chunk(128, 0xAA);
    for (uint32_t i = 0; i < ChunkDecoder::kMaxOpenMessages; ++i) {
      d.feed(cat({hex("00"), Bytes{static_cast<uint8_t>(i)}, hex("000000 000100 14 00000000"), chunk}));
    }
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.open_messages(), ChunkDecoder::kMaxOpenMessages);
    d.feed(cat({hex("00 FF 000000 000100 14 00000000"), chunk}));
    EXPECT_THROW(d.next(), ProtocolError);
  }
  {
    // Huge messages announced and filled chunk by chunk, on several streams.
    ChunkDecoder d;
    const uint32_t chunk_size = 8u << 20;
    d.set_chunk_size(chunk_size);
    Bytes chunk(chunk_size, 0);
    const size_t fit = ChunkDecoder::kMaxBufferedBytes / chunk_size;
    for (size_t i = 0; i < fit; ++i) {
      d.feed(cat({Bytes{static_cast<uint8_t>(3 + i)}, hex("000000 FFFFFF 14 00000000"), chunk}));
      EXPECT_FALSE(d.next());
    }
    d.feed(cat({Bytes{static_cast<uint8_t>(3 + fit)}, hex("000000 FFFFFF 14 00000000 00")}));
    EXPECT_THROW(d.next(), ProtocolError);
  }
}

TEST(ChunkDecoder, ResetStartsAFreshConnection) {
  ChunkDecoder d;
  d.set_chunk_size(4096);
  d.feed(hex("03 000000 000100 14 00000000 AA"));
  EXPECT_FALSE(d.next());
  d.reset();
  EXPECT_EQ(d.chunk_size(), 128u);
  EXPECT_TRUE(d.at_chunk_boundary());
  EXPECT_EQ(d.open_messages(), 0u);
  EXPECT_TRUE(d.headers().empty());
}

TEST(ChunkDecoder, ClearStreamsDropsPartialMessagesButKeepsChunkSizeAndInput) {
  ChunkDecoder d;
  d.set_chunk_size(4);
  // A message in progress on chunk stream 3, and a chunk on 4 cut inside its payload.
  d.feed(hex("03 000064 000008 14 00000000 01020304"));
  d.feed(hex("04 000000 000004 08 00000000 AA"));
  EXPECT_FALSE(d.next());
  EXPECT_FALSE(d.at_chunk_boundary());
  EXPECT_EQ(d.open_messages(), 2u);
  d.clear_streams();
  EXPECT_EQ(d.open_messages(), 0u);
  EXPECT_TRUE(d.headers().empty());
  EXPECT_EQ(d.chunk_size(), 4u);
  EXPECT_TRUE(d.at_chunk_boundary());
  // A header begun before the clear goes on; a type-3 chunk on stream 3 now
  // starts from nothing.
  d.feed(hex("05 000000"));
  EXPECT_FALSE(d.next());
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
