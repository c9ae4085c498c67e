// The intakes' reading of video and audio tag bodies, and the keyframe rule.
#include "media/tag_reader.hpp"

#include "media/codec_ids.hpp"

#include <algorithm>

namespace qh::media {

namespace {

constexpr int LEGACY_KEYFRAME = 1;
constexpr int SOUND_FORMAT_AAC = 10;
constexpr int SOUND_FORMAT_OPUS = 13;

}  // namespace

// Bytes of 0x80 and above are dropped, not replaced, so a four-byte FourCC can give a shorter
// text.
std::string ascii_only(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    if (b < 0x80) text += static_cast<char>(b);
  }
  return text;
}

std::string video_codec_label(int codec_id) {
  switch (codec_id) {
    case 7:
      return "AVC";
    case 12:
      return "HEVC";
    case 13:
      return "AV1";
    default:
      return std::to_string(codec_id);
  }
}

VideoTag classify_video(std::span<const uint8_t> data) {
  VideoTag tag;
  if (data.size() < 2) return tag;
  const uint8_t b0 = data[0];
  const bool multitrack = (b0 & 0x0F) == ENHANCED_VIDEO_MULTITRACK;
  if ((b0 & 0x80) && data.size() >= ENHANCED_VIDEO_MIN_SIZE) {
    tag.enhanced = true;
    // The FourCC is bytes 2-5 of a multitrack tag, 1-4 otherwise: both inside
    // the 6 bytes this branch has.
    const size_t fourcc_at = multitrack ? 2 : 1;
    tag.packet_type = multitrack ? (data[1] & 0x0F) : (b0 & 0x0F);
    const auto fourcc = data.subspan(fourcc_at, 4);
    tag.fourcc_text = ascii_only(fourcc);
    // Keeps the raw four bytes, unlike fourcc_text, so codes that differ only in non-ASCII bytes
    // stay distinct.
    tag.track_codec.assign(fourcc.begin(), fourcc.end());
    tag.sequence_header = tag.packet_type == ENHANCED_RTMP_SEQUENCE_HEADER;
  } else {
    tag.frame_type = b0 >> 4;
    tag.codec_id = b0 & 0x0F;
    tag.avc_packet_type = data[1];
    tag.track_codec = _fourcc_of_codec_id(tag.codec_id);
    // A tag with the top bit set but too short for the enhanced branch also lands here; its
    // frame_type is then at least 8, so it cannot pass for a sequence header.
    tag.sequence_header = tag.frame_type == LEGACY_KEYFRAME && tag.avc_packet_type == 0;
  }
  if (!multitrack) {
    tag.track = 0;
  } else if (data.size() > 6) {
    // A multitrack tag that ends before byte 6 leaves track at its default.
    tag.track = data[6];
  }
  return tag;
}

AudioTag classify_audio(std::span<const uint8_t> data) {
  AudioTag tag;
  if (data.size() < 2) return tag;
  const uint8_t b0 = data[0];
  const int sound_format = b0 >> 4;
  // Must come before the top-bit test: formats 10 and 13 both have that bit set, so an AAC tag
  // starting 0xAF would otherwise be read as enhanced.
  if (sound_format == SOUND_FORMAT_AAC || sound_format == SOUND_FORMAT_OPUS) {
    tag.layout = sound_format == SOUND_FORMAT_AAC ? AudioLayout::aac : AudioLayout::opus;
    tag.sequence_header = data[1] == 0;
    return tag;
  }
  if (!(b0 & 0x80)) {
    tag.layout = AudioLayout::other;
    return tag;
  }
  if (data.size() < static_cast<size_t>(ENHANCED_RTMP_MIN_HEADER_SIZE)) {
    tag.layout = AudioLayout::enhanced_short;
    return tag;
  }
  tag.layout = AudioLayout::enhanced;
  tag.packet_type = data[1];
  tag.sequence_header = data[1] == 0;
  // A shorter tag still reports its packet type, but fourcc and track_id keep their defaults.
  if (data.size() >= 7) {
    tag.fourcc = ascii_only(data.subspan(2, 4));
    tag.track_id = data[6];
  }
  return tag;
}

std::optional<Bytes> enhanced_to_standard_aac(std::span<const uint8_t> data, bool sequence_header) {
  if (data.size() <= 7) return std::nullopt;
  Bytes out;
  // Two header bytes replace seven, hence size minus 5: a 10-byte tag carries 3 payload bytes and
  // gives 5. A tag with no payload was refused above.
  out.reserve(data.size() - 5);
  out.push_back(0xAF);
  out.push_back(sequence_header ? 0x00 : 0x01);
  out.insert(out.end(), data.begin() + 7, data.end());
  return out;
}

bool _is_video_keyframe(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  const uint8_t b0 = data[0];
  // Only the frame type counts here, so a legacy sequence header starting 0x17 is a keyframe too.
  if (!(b0 & 0x80)) return (b0 >> 4) == 1;
  // The mask removes the enhanced flag: 0x91 shifts to 9, which masks to 1.
  if (((b0 >> 4) & 0x07) != 1) return false;
  int packet_type = b0 & 0x0F;
  if (packet_type == ENHANCED_VIDEO_MULTITRACK) {
    if (data.size() < 2) return false;
    // Byte 0 only marks the tag as multitrack; the type of the wrapped packet is in the low half
    // of byte 1.
    packet_type = data[1] & 0x0F;
  }
  return std::ranges::find(ENHANCED_CODED_FRAME_TYPES, packet_type) != ENHANCED_CODED_FRAME_TYPES.end();
}

}  // namespace qh::media
