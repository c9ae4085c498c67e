// The server side (the ingest's forms): framing on chunk stream 2, the
// acknowledgement and control bodies, the handshake blocks, the command replies,
// and the reading of commands and metadata.
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"
#include "rtmp/handshake.hpp"
#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qh::rtmp {
namespace {

using support::Amf0Out;
using support::append;

// Pins the bytes that the server side writes and the values it reads back from a client. Expected
// output is mostly spelled out with hex, while Amf0Out encodes the command and metadata inputs, so
// the readers are not tested against the project's own reply builders. Bad input has two outcomes
// that the tests keep apart: a missing or cut value gives an empty result or a default, while a
// number or name that cannot be represented throws CommandError.
Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

TEST(MessageWriter, Framing) {
  // What the ingest sends: chunk stream 2, timestamp 0.
  auto frame = [](uint8_t type, uint32_t msid, std::span<const uint8_t> body, uint32_t chunk_size) {
    return frame_message(CS_CONTROL, 0, type, msid, body, chunk_size);
  };
  // An empty body: the 12-byte header alone.
  EXPECT_EQ(frame(20, 0, {}, 128), hex({0x02, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0}));
  // Message stream 1 is little-endian.
  EXPECT_EQ(frame(20, 1, hex({0xAA}), 128), hex({0x02, 0, 0, 0, 0, 0, 1, 20, 1, 0, 0, 0, 0xAA}));
  // Exactly one chunk, then one byte more.
  const Bytes body(128, 0x11);
  Bytes one = frame(9, 0, body, 128);
  EXPECT_EQ(one.size(), 12u + 128u);
  Bytes body2 = body;
  body2.push_back(0x22);
  Bytes two = frame(9, 0, body2, 128);
  // 12 header bytes, 128 of body, a one-byte continuation header, then the one byte left over. The
  // assertion stops the test before the indexing below could run past a shorter result.
  ASSERT_EQ(two.size(), 12u + 128u + 1u + 1u);
  // The top two bits, 3, mark a header that repeats nothing; the low six are chunk stream 2: 0xC0
  // | 2.
  EXPECT_EQ(two[12 + 128], 0xC2);
  EXPECT_EQ(two.back(), 0x22);
  // The length sits big-endian in bytes 4 to 6 and counts the body alone, without the continuation
  // header: 129 is 00 00 81.
  EXPECT_EQ(two[4], 0x00);
  EXPECT_EQ(two[6], 129);
  // The length field has 24 bits, so 0xFFFFFF is the largest body; this one is a single byte over.
  EXPECT_THROW(frame(9, 0, Bytes(0x1000000), 4096), std::length_error);
}

TEST(MessageWriter, AcknowledgementAndControlBodies) {
  EXPECT_EQ(make_ack(1250000), hex({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0x00, 0x13, 0x12, 0xD0}));
  // The byte counter is 64 bits wide but the field has 32, so the count wraps: 2^32 + 5 goes out
  // as 5.
  EXPECT_EQ(make_ack((uint64_t(1) << 32) + 5), hex({0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0, 0, 5}));
  // Two bytes of event type, then four of value, both big-endian.
  EXPECT_EQ(user_control_body(0, 1), hex({0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(u32_body(2500000), hex({0x00, 0x26, 0x25, 0xA0}));
}

TEST(Handshake, ServerBlocks) {
  const Bytes s0s1 = make_s0_s1();
  ASSERT_EQ(s0s1.size(), 1537u);
  EXPECT_EQ(s0s1[0], 3);
  EXPECT_TRUE(std::all_of(s0s1.begin() + 1, s0s1.end(), [](uint8_t b) { return b == 0; }));
  Bytes c1(1536);
  // Bytes 4 to 7 become 5, 6, 7 and 8, none of them zero, so zeros found there in S2 cannot have
  // come from C1.
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = uint8_t(i + 1);
  const Bytes s2 = make_s2(c1);
  ASSERT_EQ(s2.size(), 1536u);
  // S2 echoes C1 except for the four bytes at 4 to 7, which are zero.
  for (size_t i = 0; i < 1536; ++i) EXPECT_EQ(s2[i], (i >= 4 && i < 8) ? 0 : c1[i]) << i;
}

TEST(CommandReplies, GoldenBodies) {
  // createStream's answer: "_result", 4, null, 1 (29 bytes).
  EXPECT_EQ(amf0_result_body(4, nullptr, 1),
            hex({0x02, 0x00, 0x07, 0x5F, 0x72, 0x65, 0x73, 0x75, 0x6C, 0x74, 0x00, 0x40, 0x10, 0, 0,
                 0,    0,    0,    0,    0x05, 0x00, 0x3F, 0xF0, 0,    0,    0,    0,    0,    0}));
  // releaseStream: null, null; empty props are null too.
  const Bytes rel = amf0_result_body(2, amf0::Json::object(), nullptr);
  EXPECT_EQ(rel, Amf0Out().str("_result").num(2).null().null().bytes);
  // onStatus begins with "onStatus", 0, null.
  const Bytes status = amf0_status_body({{"level", "status"}});
  const Bytes prefix = hex({0x02, 0x00, 0x08, 'o', 'n', 'S', 't', 'a', 't', 'u', 's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05});
  // Must hold before std::equal, which reads as many bytes from status as the prefix has.
  ASSERT_GE(status.size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), status.begin()));
}

TEST(CommandParsing, NameAndTransactionId) {
  struct Case {
    const char* what;
    Bytes body;
    std::optional<std::string> name;
    double txn;
  };
  Bytes nan_txn = Amf0Out().str("connect").num(std::nan("")).bytes;
  // A fractional id is cut toward zero, so -1.5 gives -1 and not -2. A missing, mistyped or cut id
  // gives 0 and keeps the name; without a readable name there is no command at all.
  const std::vector<Case> cases = {
      {"usual", Amf0Out().str("connect").num(1).null().bytes, "connect", 1},
      {"2.5 gives 2", Amf0Out().str("createStream").num(2.5).bytes, "createStream", 2},
      {"-1.5 gives -1", Amf0Out().str("x").num(-1.5).bytes, "x", -1},
      {"no transaction id", Amf0Out().str("FCPublish").bytes, "FCPublish", 0},
      {"not a number", Amf0Out().str("FCPublish").str("3").bytes, "FCPublish", 0},
      {"number cut short",
       [] {
         Bytes b = Amf0Out().str("a").num(7).bytes;
         // Leaves seven of the number's eight bytes after its marker.
         b.pop_back();
         return b;
       }(),
       "a", 0},
      {"huge id stays whole", Amf0Out().str("a").num(1e300).bytes, "a", 1e300},
      {"too short", hex({0x02, 0x00}), std::nullopt, 0},
      {"not a string", Amf0Out().num(1).str("connect").bytes, std::nullopt, 0},
      {"name past the end", hex({0x02, 0x00, 0x09, 'a'}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto h = parse_command(c.body);
    // Fatal on purpose: past this check a parsed command implies an expected name, so *c.name
    // below is valid.
    ASSERT_EQ(h.has_value(), c.name.has_value()) << c.what;
    if (!h) continue;
    EXPECT_EQ(h->name, *c.name) << c.what;
    EXPECT_EQ(h->txn, c.txn) << c.what;
  }
  EXPECT_EQ(format_txn(2), "2");
  EXPECT_EQ(format_txn(-1), "-1");
  EXPECT_THROW(parse_command(nan_txn), CommandError);
  EXPECT_THROW(parse_command(Amf0Out().str("a").num(INFINITY).bytes), CommandError);
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. A command name like that
  // throws, whereas scan_publish_key drops the bad byte from a key.
  EXPECT_THROW(parse_command(hex({0x02, 0x00, 0x02, 0xC3, 0x28})), CommandError);
}

TEST(CommandParsing, PublishingName) {
  struct Case {
    const char* what;
    Bytes body;
    std::optional<std::string> key;
  };
  Bytes with_object = Amf0Out().str("publish").num(5).obj({{"a", "b"}}).str("key1").str("live").bytes;
  Bytes object_without_end = Amf0Out().str("publish").num(5).bytes;
  // Opens an object and gives it one property, a null named "a", but not the 00 00 09 that closes
  // it.
  append(object_without_end, hex({0x03, 0x00, 0x01, 'a', 0x05}));
  Bytes cut_key = Amf0Out().str("publish").num(5).null().str("abcdef").bytes;
  // The length prefix still says 6 while only "abcd" is left.
  cut_key.resize(cut_key.size() - 2);
  // The key is the fourth value and must be a string; a later string does not stand in for it. An
  // empty key is returned as "", distinct from no key. Marker 0x0D does not count as a value: p,
  // null, null, then k is fourth. A boolean does count, and its data byte goes with it.
  const std::vector<Case> cases = {
      {"usual", Amf0Out().str("publish").num(5).null().str("live_123_abc").str("live").bytes, "live_123_abc"},
      {"object as command object", with_object, "key1"},
      {"object without end marker", object_without_end, std::nullopt},
      {"empty name", Amf0Out().str("publish").num(5).null().str("").bytes, ""},
      {"invalid UTF-8 dropped", hex({0x02, 0, 1, 'p', 0x05, 0x05, 0x02, 0, 4, 'k', 0xFF, 'e', 'y'}), "key"},
      {"fourth is not a string", Amf0Out().str("publish").num(5).null().num(3).str("late").bytes, std::nullopt},
      {"only three values", Amf0Out().str("publish").num(5).null().bytes, std::nullopt},
      {"string cut short", cut_key, std::nullopt},
      {"unknown markers are skipped", hex({0x02, 0, 1, 'p', 0x0D, 0x05, 0x05, 0x02, 0, 1, 'k'}), "k"},
      {"boolean counted", hex({0x02, 0, 1, 'p', 0x01, 0x01, 0x05, 0x02, 0, 1, 'k'}), "k"},
      {"number near the end", hex({0x02, 0, 1, 'p', 0x00, 1}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_publish_key(c.body), c.key) << c.what;
}

TEST(MetadataInspection, PictureSize) {
  auto meta = [](const std::vector<std::pair<std::string, Bytes>>& props) {
    Bytes b = Amf0Out().str("@setDataFrame").str("onMetaData").bytes;
    // An ECMA array whose count says 0 although properties follow; the sizes are still expected,
    // so reading must go on to the end marker.
    append(b, hex({0x08, 0, 0, 0, 0}));
    for (const auto& [k, v] : props) {
      // The high byte of the key length is fixed at 0, so keys here must stay below 256 bytes.
      append(b, hex({0, int(k.size())}));
      b.insert(b.end(), k.begin(), k.end());
      append(b, v);
    }
    append(b, hex({0, 0, 9}));
    return b;
  };
  auto num = [](double d) { return Amf0Out().num(d).bytes; };
  // Fractions are cut, not rounded: 1280.7 gives 1280.
  PictureSize s = read_picture_size(meta({{"width", num(1280.7)}, {"height", num(720)}}));
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  // Of two equal keys the later wins, and a height sent as text counts as absent.
  s = read_picture_size(meta({{"width", num(1)}, {"width", num(2)}, {"height", Amf0Out().str("720").bytes}}));
  EXPECT_EQ(s.width, 2);
  EXPECT_EQ(s.height, std::nullopt);
  // Sizes nested in trackinfo are not read.
  Bytes track = hex({0x0A, 0, 0, 0, 1, 0x03, 0, 5, 'w', 'i', 'd', 't', 'h'});
  append(track, num(1920));
  append(track, hex({0, 0, 9}));
  s = read_picture_size(meta({{"trackinfo", track}}));
  EXPECT_EQ(s.width, std::nullopt);
  EXPECT_THROW(read_picture_size(meta({{"width", num(std::nan(""))}})), CommandError);
  EXPECT_THROW(read_picture_size(meta({{"height", num(-INFINITY)}})), CommandError);
  // Finite, but above the signed 64-bit limit of about 9.22e18, so it is refused like NaN and
  // infinity.
  EXPECT_THROW(read_picture_size(meta({{"width", num(1e19)}})), CommandError);
  // An empty body is no error; the size is just unknown.
  EXPECT_EQ(read_picture_size({}).width, std::nullopt);
}

}  // namespace
}  // namespace qh::rtmp
