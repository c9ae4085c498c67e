// Classification of FLV tag bodies, legacy and Enhanced RTMP.
#include "rtmp/flv.hpp"
#include "rtmp/constants.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qh::rtmp {
namespace {

using support::hex;

// Feeds hand-written tag bodies to the FLV helpers and compares what they read from the leading
// bytes: whether a video tag is configuration or a keyframe, which track it is for, its
// composition time, and whether an audio tag is configuration. The tests share no state and can
// run in any order. Bodies too short for a field are rows like the others, and their expected
// answer is a plain false or 0, not an exception.
TEST(VideoTagInfo, LegacyAndEnhancedTags) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    VideoTagInfo expected;
  };
  // In a legacy first byte the high four bits are the frame type and the low four the codec: 0x17
  // is keyframe 1, codec 7. Codecs 7, 12 and 13 have a packet type next; codec 2 does not, so its
  // 0x00 must not read as a sequence header. With 0x80 set, the low four bits are the packet type
  // instead: 0x91 is keyframe, type 1. Type 6 moves the real type to the low half of byte 1 and
  // puts the track at index 6, after the FourCC, so 7 bytes are the least.
  const std::vector<Case> cases = {
      {"empty", {}, {false, false, 0}},
      {"AVC sequence header", {0x17, 0x00}, {true, false, 0}},
      {"AVC keyframe", {0x17, 0x01}, {false, true, 0}},
      {"AVC inter frame", {0x27, 0x01}, {false, false, 0}},
      {"AVC end of sequence", {0x17, 0x02}, {true, false, 0}},
      {"lone AVC keyframe byte", {0x17}, {false, true, 0}},
      {"HEVC (12) sequence header", {0x1C, 0x00}, {true, false, 0}},
      {"codec 13 picture", {0x1D, 0x01}, {false, true, 0}},
      {"codec 2 keyframe is never config", {0x12, 0x00}, {false, true, 0}},
      {"enhanced SequenceStart", {0x90}, {true, false, 0}},
      {"enhanced CodedFrames", {0x91}, {false, true, 0}},
      {"enhanced CodedFramesX", {0x93}, {false, true, 0}},
      {"enhanced Metadata", {0x94}, {true, false, 0}},
      {"enhanced SequenceEnd", {0x92}, {true, false, 0}},
      {"enhanced MPEG-2 TS sequence start", {0x95}, {true, false, 0}},
      {"enhanced inter frame", {0xA1}, {false, false, 0}},
      {"enhanced packet type 7", {0x97}, {false, false, 0}},
      {"multitrack keyframe track 2", {0x96, 0x01, 'h', 'v', 'c', '1', 0x02}, {false, true, 2}},
      {"multitrack sequence start track 2", {0x96, 0x00, 'h', 'v', 'c', '1', 0x02}, {true, false, 2}},
      {"multitrack form bits ignored", {0x96, 0x21, 'a', 'v', 'c', '1', 0x05, 0xFF}, {false, true, 5}},
      {"multitrack of 6 bytes", {0x96, 0x01, 'h', 'v', 'c', '1'}, {false, false, 0}},
  };
  for (const auto& c : cases) {
    const auto got = video_tag_info(c.body);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << got.is_config << got.is_keyframe << " " << got.track;
  }
}

TEST(VideoTagInfo, TrackOfATag) {
  auto tag = [](std::initializer_list<uint8_t> b) { return std::make_shared<const Bytes>(b); };
  // Index 6 holds a 2 here and in the next row, yet only packet type 6 makes that byte a track
  // number.
  EXPECT_EQ(_video_track(tag({0x17, 0, 0, 0, 0, 0, 2})), 0);  // legacy FLV
  EXPECT_EQ(_video_track(tag({0x91, 0, 0, 0, 0, 0, 2})), 0);  // Enhanced, not multitrack
  EXPECT_EQ(_video_track(tag({0x96, 0, 0, 0, 0, 0, 2})), 2);
  // The track byte is unsigned, so 0xFF is 255 and not -1, and the 9 after it is not taken in.
  EXPECT_EQ(_video_track(tag({0x96, 0, 0, 0, 0, 0, 0xFF, 9})), 255);
  EXPECT_EQ(_video_track(tag({0x96, 0, 0, 0, 0, 2})), 0);  // too short for a track byte
  EXPECT_EQ(_video_track(SharedBytes{}), 0);
  // A multitrack tag as the named codes build it: keyframe, one track of HEVC.
  Bytes hevc{uint8_t(VIDEO_EX_HEADER | FLV_FRAME_KEY << 4 | VIDEO_PACKET_MULTITRACK), VIDEO_PACKET_CODED_FRAMES};
  // The FourCC goes out high byte first. The counter has to be signed: it ends the loop by going
  // from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8) hevc.push_back(uint8_t(FOURCC_HVC1 >> shift));
  hevc.push_back(3);
  // Ties the named constants to the wire: 0x80 | 1 << 4 | 6 is 0x96.
  EXPECT_EQ(Bytes(hevc.begin(), hevc.begin() + 6), hex("96 01 68766331"));
  EXPECT_EQ(video_tag_info(hevc), (VideoTagInfo{false, true, 3}));
}

TEST(VideoTagInfo, CompositionTimeOfACodedFrame) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    int32_t expected;
  };
  // The time is a signed 24-bit big-endian number, at bytes 2 to 4 in a legacy tag and at 5 to 7,
  // behind the FourCC, in an enhanced one. So 00 00 43 is 67, and FF FF FE is -2 once the sign is
  // extended. Forms from which no time is read answer 0, even where the bytes there would give 33.
  const std::vector<Case> cases = {
      {"AVC keyframe, 67 ms", {0x17, 0x01, 0x00, 0x00, 0x43, 0xAA}, 67},
      {"HEVC inter frame, 166 ms", {0x2C, 0x01, 0x00, 0x00, 0xA6}, 166},
      {"negative offset", {0x27, 0x01, 0xFF, 0xFF, 0xFE}, -2},
      {"AVC sequence header", {0x17, 0x00, 0x00, 0x00, 0x43}, 0},
      {"cut short", {0x27, 0x01, 0x00, 0x43}, 0},
      {"codec 2", {0x22, 0x01, 0x00, 0x00, 0x43}, 0},
      {"enhanced CodedFrames avc1", {0x91, 'a', 'v', 'c', '1', 0x00, 0x00, 0x21, 0xAA}, 33},
      {"enhanced CodedFrames hvc1", {0xA1, 'h', 'v', 'c', '1', 0x00, 0x01, 0x00}, 256},
      {"enhanced CodedFrames av01", {0x91, 'a', 'v', '0', '1', 0x00, 0x00, 0x21}, 0},
      {"enhanced CodedFramesX", {0x93, 'a', 'v', 'c', '1', 0x00, 0x00, 0x21}, 0},
      {"enhanced cut short", {0x91, 'a', 'v', 'c', '1', 0x00, 0x00}, 0},
      {"multitrack", {0x96, 0x01, 'a', 'v', 'c', '1', 0x00, 0x00, 0x00, 0x21}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(video_composition_time(c.body), c.expected) << c.what;
  EXPECT_EQ(video_composition_time(SharedBytes{}), 0);
}

TEST(AudioTag, ConfigTags) {
  struct Case {
    Bytes tag;
    bool config;
  };
  // High half 10 (0xAF) needs a second byte of 0 to be configuration; 0x2F has another format, so
  // its 0 means nothing. High half 9 is the enhanced form, where packet types 0 and 4 are
  // configuration. Type 5 takes the type from the low half of the next byte: F4 gives 4, hence
  // true.
  for (const Case& c :
       {Case{hex("AF 00"), true}, Case{hex("AF 01"), false}, Case{hex("AF"), false}, Case{Bytes{}, false},
        Case{hex("90"), true}, Case{hex("94"), true}, Case{hex("91"), false}, Case{hex("95 00"), true},
        Case{hex("95 F4"), true}, Case{hex("95 01"), false}, Case{hex("95"), false}, Case{hex("2F 00"), false}}) {
    EXPECT_EQ(audio_tag_is_config(c.tag), c.config) << testing::PrintToString(c.tag);
  }
}

}  // namespace
}  // namespace qh::rtmp
