// The client side (the relay's forms): outbound framing, handshake blocks,
// command bodies and reply peeks, byte by byte.
#include "rtmp/amf0.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"
#include "rtmp/handshake.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace qh;
using namespace qh::rtmp;
using namespace qh::support;

namespace {

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Unlike ascii(), this puts the AMF0 string marker 02 and a two-byte big-endian length ahead of
// the characters, so the result can stand as the first value of a command body.
Bytes amf_string(const std::string& s) {
  Bytes out;
  amf0::write_string(out, s);
  return out;
}

Bytes amf_number(double d) {
  Bytes out;
  amf0::write_number(out, d);
  return out;
}

}  // namespace

// Negative times are raised to 1; they don't wrap, as the low 32 bits of -5 would be 0xFFFFFFFB.
// From 2^32 on only the low 32 bits are kept, and a result of 0 becomes 1. So 2^32 and 2^32 + 1
// both give 1, and 2^32 + 2 is the first value that shows the wrap by itself.
TEST(RtmpWire, WireTimestampRules) {
  EXPECT_EQ(wire_timestamp(0), 1u);
  EXPECT_EQ(wire_timestamp(-5), 1u);
  EXPECT_EQ(wire_timestamp(4294967296LL), 1u);  // low 32 bits are 0
  EXPECT_EQ(wire_timestamp(4294967297LL), 1u);
  EXPECT_EQ(wire_timestamp(4294967298LL), 2u);
  EXPECT_EQ(wire_timestamp(1000), 1000u);
}

TEST(RtmpWire, VideoMessageAcrossTwoChunks) {
  // 5000-byte video body at 1000 ms, stream 1, chunk size 4096: 5013 bytes.
  Bytes body = pattern(5000);
  Bytes wire = frame_message(chunk_stream_for(MSG_VIDEO), 1000, MSG_VIDEO, 1, body, 4096);
  ASSERT_EQ(wire.size(), 5013u);
  // Basic header 04 is header type 0 on chunk stream 4. Then come the timestamp 0x3E8 = 1000, the
  // length 0x1388 = 5000 and type 9, all big-endian; the message stream id alone is little-endian.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), hex("04 0003E8 001388 09 01000000"));
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 12 + 4096), Bytes(body.begin(), body.begin() + 4096));
  // A continuation header is one byte: type 3 in the top two bits (0xC0) plus chunk stream 4. The
  // remaining 5000 - 4096 = 904 bytes follow it.
  EXPECT_EQ(wire[12 + 4096], 0xC4);
  EXPECT_EQ(Bytes(wire.begin() + 12 + 4097, wire.end()), Bytes(body.begin() + 4096, body.end()));
}

// A timestamp of 0xFFFFFF or more doesn't fit the three-byte field, which then holds FFFFFF while
// the real value follows the header in four bytes. Each type-3 chunk repeats those four bytes; a
// reader that expects them would otherwise take body bytes for a timestamp. Here 300 bytes split
// into 128 + 128 + 44, so there are two continuations.
TEST(RtmpWire, ExtendedTimestampRepeatsAfterEveryContinuation) {
  // Audio at 16777221 (01 00 00 05), 300 bytes, chunk size 128.
  Bytes body = pattern(300);
  Bytes wire = frame_message(chunk_stream_for(MSG_AUDIO), 16777221, MSG_AUDIO, 1, body, 128);
  Bytes ext = hex("01000005");
  Bytes expected =
      cat({hex("05 FFFFFF 00012C 08 01000000"), ext, Bytes(body.begin(), body.begin() + 128), hex("C5"), ext,
           Bytes(body.begin() + 128, body.begin() + 256), hex("C5"), ext, Bytes(body.begin() + 256, body.end())});
  EXPECT_EQ(wire, expected);
}

// Sizes are 12 header bytes plus the body, 4 more for an extended timestamp, and 1 for each
// continuation, or 5 when it repeats the extended field. A body of exactly 4096 gets no empty
// second chunk, and an empty body still gets its header.
TEST(RtmpWire, ChunkBoundariesAndTimestampField) {
  struct Case {
    size_t body;
    uint32_t ts;
    size_t expected_size;
  };
  // Exactly one chunk, one byte more, an empty body, with and without the extended field.
  for (const Case& c : {Case{4096, 5, 12 + 4096}, Case{4097, 5, 12 + 4097 + 1}, Case{0, 5, 12}, Case{0, 0xFFFFFF, 16},
                        Case{4097, 0xFFFFFF, 16 + 4097 + 5}, Case{10, 0xFFFFFE, 22}}) {
    Bytes wire = frame_message(CS_STREAM, c.ts, MSG_VIDEO, 1, pattern(c.body), 4096);
    EXPECT_EQ(wire.size(), c.expected_size) << c.body << " bytes at " << c.ts;
  }
  Bytes fe = frame_message(CS_STREAM, 0xFFFFFE, MSG_VIDEO, 1, Bytes{}, 4096);
  EXPECT_EQ(Bytes(fe.begin() + 1, fe.begin() + 4), hex("FFFFFE"));
  // 0xFFFFFF is itself the marker for an extended field, so this value can't be sent in three
  // bytes alone: the field holds the marker and the value follows at offset 12. 0xFFFFFE is the
  // largest timestamp that fits directly.
  Bytes ff = frame_message(CS_STREAM, 0xFFFFFF, MSG_VIDEO, 1, Bytes{}, 4096);
  EXPECT_EQ(Bytes(ff.begin() + 1, ff.begin() + 4), hex("FFFFFF"));
  EXPECT_EQ(Bytes(ff.begin() + 12, ff.end()), hex("00FFFFFF"));
  // One byte over the chunk size: a second chunk of one byte behind 0xC5.
  Bytes audio = frame_message(CS_AUDIO, 5, MSG_AUDIO, 1, pattern(129), 128);
  EXPECT_EQ(audio[12 + 128], 0xC5);
  EXPECT_EQ(audio.size(), 12u + 129 + 1);
}

// The two halves can be produced apart, but both need the same chunk stream and timestamp: the
// continuation headers inside the body carry the stream number and, for large timestamps, the
// extended field.
TEST(RtmpWire, HeaderAndChunkedBodyJoinToTheMessage) {
  Bytes body = pattern(9000);
  Bytes joined = message_header(CS_STREAM, 77, MSG_VIDEO, 3, body.size());
  Bytes rest = chunked_body(CS_STREAM, 77, body, 4096);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, frame_message(CS_STREAM, 77, MSG_VIDEO, 3, body, 4096));
  EXPECT_THROW(message_header(CS_STREAM, 1, MSG_VIDEO, 1, kMaxMessageLength + 1), std::length_error);
}

TEST(RtmpWire, ControlMessageIsOneChunkOnStream2) {
  EXPECT_EQ(control_message(MSG_SET_CHUNK_SIZE, hex("00001000")), hex("02 000000 000004 01 00000000 00001000"));
}

TEST(RtmpWire, HandshakeBlocks) {
  Bytes random(1528);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i);
  Bytes c0c1 = make_c0c1(0x01020304, random);
  ASSERT_EQ(c0c1.size(), 1537u);
  EXPECT_EQ(Bytes(c0c1.begin(), c0c1.begin() + 9), hex("03 01020304 00000000"));
  EXPECT_EQ(Bytes(c0c1.begin() + 9, c0c1.end()), random);

  // Descending bytes make S1 hold FB FA F9 F8 at offsets 4 to 7, so a plain echo that left out the
  // given time would not pass.
  Bytes s1(1536);
  for (size_t i = 0; i < s1.size(); ++i) s1[i] = static_cast<uint8_t>(255 - i % 256);
  Bytes c2 = make_c2(s1, 0xAABBCCDD);
  ASSERT_EQ(c2.size(), 1536u);
  EXPECT_EQ(Bytes(c2.begin(), c2.begin() + 4), Bytes(s1.begin(), s1.begin() + 4));
  EXPECT_EQ(Bytes(c2.begin() + 4, c2.begin() + 8), hex("AABBCCDD"));
  EXPECT_EQ(Bytes(c2.begin() + 8, c2.end()), Bytes(s1.begin() + 8, s1.end()));
}

// Both the decoded values and the raw bytes are checked, since decoding hides how a value was
// encoded. The property names are compared in order, so reordering them in the command breaks this
// test.
TEST(RtmpWire, ConnectCommandBytes) {
  Bytes body = connect_command("app", "example.com", "rtmps://example.com:443/app");
  auto values = amf0::read_values(body);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "connect");
  EXPECT_EQ(values[1], 1.0);
  const auto& obj = values[2];
  std::vector<std::string> names;
  for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"app", "type", "flashVer", "swfUrl", "tcUrl", "fpad", "capabilities",
                                             "audioCodecs", "videoCodecs", "videoFunction", "objectEncoding"}));
  // swfUrl is built from the host and app with the rtmp scheme and no port, while tcUrl is passed
  // through as given.
  EXPECT_EQ(obj["swfUrl"], "rtmp://example.com/app");
  EXPECT_EQ(obj["tcUrl"], "rtmps://example.com:443/app");
  auto has = [&](const Bytes& needle) {
    return std::search(body.begin(), body.end(), needle.begin(), needle.end()) != body.end();
  };
  EXPECT_TRUE(has(hex("0004 66706164 0100")));                                              // "fpad": false
  EXPECT_TRUE(has(cat({hex("000C"), ascii("capabilities"), hex("00 406DE00000000000")})));  // 239
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 19),
            cat({hex("02 0007"), ascii("connect"), hex("00 3FF0000000000000")}));
  EXPECT_EQ(Bytes(body.end() - 3, body.end()), hex("000009"));
}

TEST(RtmpWire, CreateStreamMessageMatchesTheExample) {
  Bytes body = create_stream_command(4);
  // 3 + 12 for the name, 9 for the transaction number and 1 for the null make 25 = 0x19, the
  // length in the header below.
  ASSERT_EQ(body.size(), 25u);
  Bytes wire = frame_message(CS_COMMAND, 0, MSG_COMMAND_AMF0, 0, body, 128);
  EXPECT_EQ(wire,
            cat({hex("03 000000 000019 14 00000000 02 000C"), ascii("createStream"), hex("00 4010000000000000 05")}));
}

TEST(RtmpWire, CloseCommands) {
  Bytes del = frame_message(CS_COMMAND, 0, MSG_COMMAND_AMF0, 0, delete_stream_command(1), 4096);
  EXPECT_EQ(del, cat({hex("03 000000 000022 14 00000000 02 000C"), ascii("deleteStream"),
                      hex("00 0000000000000000 05 00 3FF0000000000000")}));
  EXPECT_EQ(del.size(), 46u);
  // 14 bytes of name, 9 of number, 1 null and 3 for the key's marker and length make 27; the key
  // adds its own 4.
  EXPECT_EQ(key_command("FCUnpublish", 0, "abcd").size(), 27u + 4);
  // A key too long for an AMF0 string is an error, not a corrupt command.
  EXPECT_THROW(key_command("releaseStream", 2, std::string(70000, 'k')), amf0::Error);
}

// The body is 16 + 9 + 1 + 3 + 5000 = 5029 bytes, so at 4096 it needs exactly one continuation
// byte.
TEST(RtmpWire, LongKeyCommandIsCutIntoChunks) {
  Bytes body = key_command("releaseStream", 2, std::string(5000, 'k'));
  Bytes wire = frame_message(CS_COMMAND, 0, MSG_COMMAND_AMF0, 0, body, 4096);
  ASSERT_EQ(wire.size(), 12 + body.size() + 1);
  EXPECT_EQ(wire[12 + 4096], 0xC3);
  Bytes publish = frame_message(CS_STREAM, 0, MSG_COMMAND_AMF0, 5, publish_command("key"), 4096);
  EXPECT_EQ(Bytes(publish.begin() + 8, publish.begin() + 12), hex("05000000"));
}

TEST(RtmpWire, PeekCommandAndTransaction) {
  EXPECT_EQ(peek_amf0_command(amf_string("_result")), "_result");
  EXPECT_EQ(peek_amf0_command(hex("03 0000 09")), std::nullopt);
  EXPECT_EQ(peek_amf0_command(hex("02 0009 41")), std::nullopt);  // length past the end
  EXPECT_EQ(peek_amf0_command(hex("02 00")), std::nullopt);
  // Invalid UTF-8 bytes are dropped from the name.
  EXPECT_EQ(peek_amf0_command(hex("02 0003 41FF42")), "AB");

  struct Case {
    Bytes tail;
    std::optional<int64_t> txn;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut toward zero, so -1.5 gives -1 and not -2. NaN, infinity and values beyond
  // int64_t give no transaction, as do a truncated number, another value type and a missing value.
  for (const Case& c :
       {Case{amf_number(4.0), 4}, Case{amf_number(3.7), 3}, Case{amf_number(-1.5), -1},
        Case{amf_number(nan), std::nullopt}, Case{amf_number(inf), std::nullopt}, Case{amf_number(1e300), std::nullopt},
        Case{hex("00 4010"), std::nullopt}, Case{hex("05"), std::nullopt}, Case{Bytes{}, std::nullopt}}) {
    EXPECT_EQ(peek_amf0_txn(cat({amf_string("_result"), c.tail})), c.txn);
  }
}

// Null (05) and undefined (06) values between the transaction and the id are skipped, however few;
// an object there ends the search with no id. The id must be a whole number that fits 32 bits, so
// 4294967295 is accepted and 4294967296 is not.
TEST(RtmpWire, PeekAllocatedStreamId) {
  auto reply = [](Bytes middle, Bytes id) { return cat({amf_string("_result"), amf_number(4), middle, id}); };
  EXPECT_EQ(peek_amf0_stream_id(reply(hex("05"), amf_number(1))), 1u);
  EXPECT_EQ(peek_amf0_stream_id(reply(hex("05 06"), amf_number(1))), 1u);
  EXPECT_EQ(peek_amf0_stream_id(reply(Bytes{}, amf_number(1))), 1u);
  EXPECT_EQ(peek_amf0_stream_id(reply(hex("05"), amf_number(4294967295.0))), 4294967295u);
  EXPECT_EQ(peek_amf0_stream_id(reply(hex("03 000009"), amf_number(1))), std::nullopt);
  for (double bad : {1.5, -1.0, 4294967296.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(peek_amf0_stream_id(reply(hex("05"), amf_number(bad))), std::nullopt) << bad;
  }
  // Without a transaction number after the name there is no id, even though a usable number comes
  // later.
  EXPECT_EQ(peek_amf0_stream_id(cat({amf_string("_result"), hex("05"), amf_number(1)})), std::nullopt);
}

TEST(RtmpWire, ErrorStatus) {
  auto on_status = [](const std::string& level, const std::string& code, const std::string& description) {
    Bytes out = amf_string("onStatus");
    amf0::write_number(out, 0);
    amf0::write_null(out);
    amf0::Json info = amf0::Json::object();
    info["level"] = level;
    info["code"] = code;
    info["description"] = description;
    amf0::write_object(out, info);
    return out;
  };
  EXPECT_FALSE(is_error_status(on_status("status", "NetStream.Publish.Start", "ok")));
  EXPECT_TRUE(is_error_status(on_status("error", "NetStream.Publish.Failed", "no")));
  // The word "error" in the description doesn't count when the level is "status", yet the BadName
  // text in the next case does, whatever the level and code say.
  EXPECT_FALSE(is_error_status(on_status("status", "NetStream.Publish.Start", "an error key")));
  EXPECT_TRUE(is_error_status(on_status("status", "x", "NetStream.Publish.BadName")));
}

TEST(RtmpWire, EscapedExcerpt) {
  // Tab, newline and carriage return get short escapes, and other unprintable bytes become \x with
  // two lowercase hex digits. A backslash is copied as it is, not doubled.
  EXPECT_EQ(escape_printable(hex("41 09 0A 0D 00 FF 5C"), 100), "A\\t\\n\\r\\x00\\xff\\");
  EXPECT_EQ(escape_printable(ascii("abcdef"), 3), "abc");
}
