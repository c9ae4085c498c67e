// How the intakes read a publisher's tags: the keyframe rule, the audio
// layouts and the standard AAC form of an Enhanced AAC tag.
#include "media/tag_reader.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace qh {
namespace {

using support::hex;

TEST(TagReader, KeyframeRule) {
  struct Case {
    Bytes tag;
    bool key;
  } cases[] = {
      {{}, false},
      {{0x17, 0x01}, true},                             // legacy keyframe
      {{0x17, 0x00}, true},                             // a legacy header is a keyframe by this rule
      {{0x27, 0x01}, false},                            // legacy inter frame
      {{0x91, 'a', 'v', 'c', '1'}, true},               // CodedFrames, FrameType 1
      {{0x93, 'a', 'v', 'c', '1'}, true},               // CodedFramesX
      {{0x94, 'a', 'v', 'c', '1'}, false},              // Metadata with FrameType 1
      {{0x90, 'a', 'v', 'c', '1'}, false},              // SequenceStart
      {{0xA1, 'a', 'v', 'c', '1'}, false},              // FrameType 2
      {{0x96}, false},                                  // one-byte multitrack
      {{0x96, 0x03, 'a', 'v', 'c', '1', 0x01}, true},   // multitrack CodedFramesX
      {{0x96, 0x04, 'a', 'v', 'c', '1', 0x01}, false},  // multitrack Metadata
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(media::_is_video_keyframe(cases[i].tag), cases[i].key) << "case " << i;
  }
}

TEST(TagReader, AudioLayoutsAndTheStandardAacForm) {
  using media::AudioLayout;
  EXPECT_EQ(media::classify_audio(Bytes{0xAF}).layout, AudioLayout::unclassified);
  EXPECT_EQ(media::classify_audio(Bytes{0xD0, 0x00}).layout, AudioLayout::opus);
  EXPECT_EQ(media::classify_audio(Bytes{0x20, 0x00}).layout, AudioLayout::other);
  EXPECT_EQ(media::classify_audio(Bytes{0x90, 0x00, 'm', 'p'}).layout, AudioLayout::enhanced_short);
  const auto six = media::classify_audio(Bytes{0x90, 0x00, 'm', 'p', '4', 'a'});
  EXPECT_EQ(six.layout, AudioLayout::enhanced);
  EXPECT_TRUE(six.sequence_header);
  EXPECT_EQ(six.fourcc, "");
  EXPECT_EQ(six.track_id, -1);
  const auto full = media::classify_audio(Bytes{0x90, 0x01, 'O', 0xC3, 'u', 's', 0x02});
  EXPECT_EQ(full.fourcc, "Ous");  // bytes above 127 left out
  EXPECT_EQ(full.track_id, 2);

  // Enhanced "mp4a" on track 0: type byte, packet type, FourCC, track, payload.
  EXPECT_EQ(media::enhanced_to_standard_aac(hex("9000 6D703461 00 1210"), true), hex("AF00 1210"));
  EXPECT_EQ(media::enhanced_to_standard_aac(hex("9001 6D703461 00 21"), false), hex("AF01 21"));
  EXPECT_FALSE(media::enhanced_to_standard_aac(hex("9001 6D703461 00"), false));  // 7 bytes
}

}  // namespace
}  // namespace qh
