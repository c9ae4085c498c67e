/*
 * Runs a table of video tag bodies through video_tag_info and compares the config flag, keyframe
 * flag and track number. With the top bit of the first byte clear, its high half is the frame type
 * and its low half the codec; with it set, the low half is a packet type. A multitrack body holds
 * the inner packet type in its second byte and the track in its seventh.
 */
#include "relay/video_tag.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qh {
namespace {

TEST(VideoTagInfo, LegacyAndEnhancedTags) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    VideoTagInfo expected;
  };
  // Expected values go by position: is_config, is_keyframe, track. In 0x96, 0x21 the low half of
  // the second byte is 1, a coded picture, and the seventh byte gives track 5.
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

}  // namespace
}  // namespace qh
