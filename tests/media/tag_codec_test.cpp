// Destination tag rewriting, byte for byte: legacy payloads out of FLV tags,
// Enhanced RTMP wraps for the merged Twitch relay, and one track of an
// Enhanced feed re-encoded as a legacy FLV tag.
#include "media/tag_codec.hpp"

#include "support/bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qh {
namespace {

using support::hex;

// Takes its left side by value, so the temporary from hex() can be extended and returned. That
// lets a table row read as header bytes plus payload.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Turns bytes into hex text so that a failed comparison can be read: {0x17, 0x01} becomes "17 01
// ". A missing value gives "none" while an empty payload gives "", so a refusal cannot pass for an
// empty result.
std::string show(const std::optional<Bytes>& b) {
  if (!b) return "none";
  std::string out;
  for (uint8_t v : *b) out += fmt::format("{:02X} ", v);
  return out;
}

// The payload that follows every header below.
const Bytes D = {0xDE, 0xAD, 0xBE, 0xEF, 0x42};

// Track 0 takes the short layout: one byte made of 0x80, the frame type shifted left by four and
// the packet type, then the FourCC. Another track puts 6 in the low four bits, moves the packet
// type to a second byte and adds the track after the FourCC. Packet type 3, frame type 2, track 1
// therefore gives 0x80 + 0x20 + 6 = A6, then 03, "avc1" and 01.
TEST(EnhancedVideoWrap, WorkedExamplesAndFrameTypes) {
  const struct {
    int inner_pt, frame_type, track;
    Bytes want;
  } cases[] = {
      {0, 1, 0, hex("90 61 76 63 31") + D},
      {0, 1, 1, hex("96 00 61 76 63 31 01") + D},
      {3, 2, 1, hex("A6 03 61 76 63 31 01") + D},
      {3, 1, 0, hex("93 61 76 63 31") + D},
      // A generated keyframe (4) or any type but 1 goes out as an inter frame.
      {3, 4, 0, hex("A3 61 76 63 31") + D},
      {3, 0, 1, hex("A6 03 61 76 63 31 01") + D},
      {0, 1, 255, hex("96 00 61 76 63 31 FF") + D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::_enhanced_video_wrap(D, c.inner_pt, c.frame_type, c.track), c.want)
        << c.inner_pt << "/" << c.frame_type << "/" << c.track;
  }
  // An empty payload is accepted and leaves the bare five-byte header.
  EXPECT_EQ(media::_enhanced_video_wrap({}, 0, 1, 0), hex("90 61 76 63 31"));
}

TEST(EnhancedVideoWrap, FourCCFollowsTheLegacyCodecId) {
  // A legacy HEVC or AV1 feed is announced under its own FourCC, not as H.264.
  EXPECT_EQ(media::_enhanced_video_wrap(D, 0, 1, 0, 12), hex("90 68 76 63 31") + D);
  // Codec id 13 selects "av01" (61 76 30 31), here in the multitrack layout, while the HEVC case
  // above uses the short one.
  EXPECT_EQ(media::_enhanced_video_wrap(D, 3, 2, 1, 13), hex("A6 03 61 76 30 31 01") + D);
  EXPECT_EQ(media::_enhanced_video_wrap(D, 3, 2, 1, 7), hex("A6 03 61 76 63 31 01") + D);
  // Codec id 2 falls back to "avc1", the same FourCC as id 7 and as a call without a codec id.
  EXPECT_EQ(media::_enhanced_video_wrap(D, 3, 2, 0, 2), hex("A3 61 76 63 31") + D);
}

TEST(EnhancedVideoWrap, ValuesThatDoNotFitTheirFieldAreRefusedNotCut) {
  EXPECT_THROW(media::_enhanced_video_wrap(D, 3, 1, 256), std::out_of_range);  // would be track 0
  // Cut to one byte, -1 would become FF, which the first table accepts as track 255.
  EXPECT_THROW(media::_enhanced_video_wrap(D, 3, 1, -1), std::out_of_range);
  EXPECT_THROW(media::_enhanced_video_wrap(D, 16, 1, 0), std::out_of_range);  // would set the frame bits
  // On track 1 the packet type has a whole byte to itself, and a negative value is still refused.
  EXPECT_THROW(media::_enhanced_video_wrap(D, -1, 1, 1), std::out_of_range);
}

TEST(EnhancedAudioWrap, WorkedExampleAndPacketTypeInFourBits) {
  EXPECT_EQ(media::_enhanced_audio_wrap(D, 0), hex("90 6D 70 34 61") + D);
  EXPECT_EQ(media::_enhanced_audio_wrap(D, 1), hex("91 6D 70 34 61") + D);
  EXPECT_EQ(media::_enhanced_audio_wrap(D, 5), hex("95 6D 70 34 61") + D);
  // Audio masks the packet type where video throws: 0x15 & 0x0F is 5, so the first byte is 95, as
  // in the line above.
  EXPECT_EQ(media::_enhanced_audio_wrap(D, 0x15), hex("95 6D 70 34 61") + D);
  EXPECT_EQ(media::_enhanced_audio_wrap({}, 0), hex("90 6D 70 34 61"));
}

// A result pairs the packet type with what follows the header: five bytes for video (flags, packet
// type, three of composition time) and two for audio. Codec ids 7, 12 and 13 pass with packet type
// 0 or 1. A video tag of two bytes already has its packet type, so it yields an empty payload and
// not a refusal.
TEST(LegacyPayloads, Table) {
  using Result = std::optional<std::pair<int, Bytes>>;
  // Both readers must keep the same signature, because the table stores either one in a column
  // typed after the video reader.
  const auto video = &media::_legacy_video_payload;
  const auto audio = &media::_legacy_audio_payload;
  const struct {
    const char* what;
    decltype(video) reader;
    Bytes tag;
    Result want;
  } cases[] = {
      {"worked example: AVC coded frames", video, hex("17 01 00 00 21") + D, std::pair{1, D}},
      {"AVC sequence header", video, hex("17 00 00 00 00") + D, std::pair{0, D}},
      {"HEVC inter frame", video, hex("2C 01 00 00 00") + D, std::pair{1, D}},
      {"AV1 sequence header", video, hex("1D 00 00 00 00") + D, std::pair{0, D}},
      {"five bytes: empty payload", video, hex("17 01 00 00 21"), std::pair{1, Bytes{}}},
      {"two bytes: empty payload", video, hex("27 01"), std::pair{1, Bytes{}}},
      {"end of sequence", video, hex("17 02 00 00 00"), std::nullopt},
      {"Sorenson H.263", video, hex("12 01 00 00 00") + D, std::nullopt},
      {"VP6", video, hex("14 01 00 00 00") + D, std::nullopt},
      {"Enhanced RTMP video", video, hex("90 61 76 63 31") + D, std::nullopt},
      {"one video byte", video, hex("17"), std::nullopt},
      {"no video byte", video, {}, std::nullopt},
      {"AAC sequence header", audio, hex("AF 00 12 10"), std::pair{0, hex("12 10")}},
      {"AAC raw frame", audio, hex("AF 01") + D, std::pair{1, D}},
      {"AAC packet type 5, not validated", audio, hex("AE 05") + D, std::pair{5, D}},
      {"two AAC bytes", audio, hex("AF 01"), std::pair{1, Bytes{}}},
      {"Enhanced RTMP audio", audio, hex("90 6D 70 34 61") + D, std::nullopt},
      {"Enhanced RTMP Opus", audio, hex("91 4F 70 75 73") + D, std::nullopt},
      {"MP3", audio, hex("2F 01") + D, std::nullopt},
      {"one audio byte", audio, hex("AF"), std::nullopt},
      {"no audio byte", audio, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.tag), c.want) << c.what;
}

// CodedFrames (1) carries its own three composition-time bytes, which are copied, while
// CodedFramesX (3) and SequenceStart (0) have none and get zeros. For 96 01 "hvc1" 01 00 00 21,
// frame type 1 and codec id 12 give 1C, the packet type gives 01, and 00 00 21 follows unchanged.
// In the unknown-FourCC row no zeros are added either, so the first three bytes of D land where
// the time belongs.
TEST(EnhancedToLegacyVideo, Table) {
  const struct {
    const char* what;
    Bytes tag;
    int track;
    std::optional<Bytes> want;
  } cases[] = {
      // The worked examples.
      {"multitrack HEVC CodedFrames, track 1", hex("96 01 68 76 63 31 01 00 00 21") + D, 1, hex("1C 01 00 00 21") + D},
      {"the same asked for track 0", hex("96 01 68 76 63 31 01 00 00 21") + D, 0, std::nullopt},
      {"single-track HEVC CodedFramesX inter", hex("A3 68 76 63 31") + D, 0, hex("2C 01 00 00 00") + D},
      // Packet types and codecs.
      {"single-track AVC SequenceStart", hex("90 61 76 63 31") + D, 0, hex("17 00 00 00 00") + D},
      {"single-track AV1 CodedFrames", hex("91 61 76 30 31 00 00 10") + D, 0, hex("1D 01 00 00 10") + D},
      {"multitrack AVC SequenceStart, track 2", hex("96 00 61 76 63 31 02") + D, 2, hex("17 00 00 00 00") + D},
      {"multitrack with track 0, asked for 0", hex("A6 03 61 76 63 31 00") + D, 0, hex("27 01 00 00 00") + D},
      {"multitrack type bits are not examined", hex("96 13 61 76 63 31 01") + D, 1, hex("17 01 00 00 00") + D},
      {"VP9 FourCC gets codec id 7", hex("93 76 70 30 39") + D, 0, hex("17 01 00 00 00") + D},
      {"unknown FourCC in a multitrack tag", hex("A6 01 78 78 78 78 01") + D, 1, hex("27 01") + D},
      {"generated keyframe (4) becomes inter", hex("C3 61 76 63 31") + D, 0, hex("27 01 00 00 00") + D},
      {"frame type 0 becomes inter", hex("83 61 76 63 31") + D, 0, hex("27 01 00 00 00") + D},
      {"FourCC cut short: codec id 7, no payload", hex("90 68 76"), 0, hex("17 00 00 00 00")},
      {"multitrack of exactly 7 bytes", hex("96 00 68 76 63 31 01"), 1, hex("1C 00 00 00 00")},
      // Refusals.
      {"single track asked for track 1", hex("93 61 76 63 31") + D, 1, std::nullopt},
      {"multitrack of 6 bytes", hex("96 01 61 76 63 31"), 0, std::nullopt},
      {"multitrack of another track", hex("96 01 61 76 63 31 02") + D, 1, std::nullopt},
      {"SequenceEnd", hex("92 61 76 63 31"), 0, std::nullopt},
      {"multitrack SequenceEnd", hex("96 02 61 76 63 31 01"), 1, std::nullopt},
      {"Metadata packet", hex("94 61 76 63 31") + D, 0, std::nullopt},
      {"nested multitrack", hex("96 06 61 76 63 31 01") + D, 1, std::nullopt},
      {"track that fits no byte", hex("96 01 61 76 63 31 00") + D, 256, std::nullopt},
      {"one byte", hex("90"), 0, std::nullopt},
      {"empty", {}, 0, std::nullopt},
      // A legacy tag is already legacy: itself for track 0, nothing else.
      {"legacy keyframe, track 0", hex("17 01 00 00 21") + D, 0, hex("17 01 00 00 21") + D},
      {"legacy keyframe, track 1", hex("17 01 00 00 21") + D, 1, std::nullopt},
      {"legacy Sorenson, track 0", hex("12 01"), 0, hex("12 01")},
  };
  for (const auto& c : cases) {
    // Both sides go through show() below, so a mismatch prints as hex or "none".
    const auto got = media::_enhanced_to_legacy_video(c.tag, c.track);
    EXPECT_EQ(show(got), show(c.want)) << c.what;
  }
}

TEST(TagRewriting, MergedWrapThenExtractGivesTheLegacyTagBack) {
  // What the merged relay receives for a legacy feed, read back as one track,
  // is that feed's tag with a zero composition time.
  const Bytes header = hex("17 00 00 00 00") + D;
  const Bytes inter = hex("2C 01 00 00 00") + D;
  // Track 0 exercises the short layout, 1 and 7 the multitrack one.
  for (int track : {0, 1, 7}) {
    for (const auto& tag : {header, inter}) {
      const auto legacy = media::_legacy_video_payload(tag);
      // Stops the test here if the payload is missing, since the next line dereferences it.
      ASSERT_TRUE(legacy);
      const auto& [pt, payload] = *legacy;
      const int frame_type = tag[0] >> 4;
      // Legacy packet type 1 is wrapped as 3, not 1, because the payload has already lost its
      // composition time; as CodedFrames its first three bytes would be read as that time. On
      // track 7 the inter tag becomes A6 03 "hvc1" 07 + D and comes back as 2C 01 00 00 00 + D.
      const Bytes wrapped =
          media::_enhanced_video_wrap(payload, pt == 0 ? 0 : 3, pt == 0 ? 1 : frame_type, track, tag[0] & 0x0F);
      EXPECT_EQ(show(media::_enhanced_to_legacy_video(wrapped, track)), show(tag)) << track;
    }
  }
}

}  // namespace
}  // namespace qh
