// The intakes' reading of a publisher's tags on arbitrary bytes: the video and
// audio classifiers, the keyframe rule and the standard AAC form. Byte 0 of the
// input says which reader gets the rest. Nothing may read out of bounds or
// throw, and each answer must agree with the bytes it was read from.
#include "media/tag_reader.hpp"

#include <cstdlib>

using namespace qh;

namespace {

void require(bool condition) {
  if (!condition) abort();
}

void video(std::span<const uint8_t> tag) {
  const media::VideoTag v = media::classify_video(tag);
  const bool key = media::_is_video_keyframe(tag);
  if (tag.size() < 2) {
    require(!v.sequence_header && !v.enhanced);
    return;
  }
  const bool multitrack = (tag[0] & 0x0F) == 6;
  require(v.enhanced == ((tag[0] & 0x80) != 0 && tag.size() >= 6));
  require(v.track_codec.size() == 4);
  require(v.fourcc_text.size() <= 4);
  require(v.track.has_value() == (!multitrack || tag.size() > 6));
  if (v.track && multitrack) require(*v.track == tag[6]);
  if (v.enhanced) {
    require(v.packet_type == (multitrack ? (tag[1] & 0x0F) : (tag[0] & 0x0F)));
    require(v.sequence_header == (v.packet_type == 0));
    // Configuration tags are never cut points.
    if (v.sequence_header) require(!key);
  } else {
    require(v.sequence_header == (v.frame_type == 1 && v.avc_packet_type == 0));
    if (!(tag[0] & 0x80)) require(key == (v.frame_type == 1));
    if (tag[0] & 0x80) require(!v.sequence_header);  // a short Enhanced tag: FrameType >= 8
  }
}

void audio(std::span<const uint8_t> tag) {
  using media::AudioLayout;
  const media::AudioTag a = media::classify_audio(tag);
  if (tag.size() < 2) {
    require(a.layout == AudioLayout::unclassified);
    return;
  }
  const int sound_format = tag[0] >> 4;
  if (a.layout == AudioLayout::enhanced) {
    require((tag[0] & 0x80) && sound_format != 10 && sound_format != 13 && tag.size() >= 5);
    require(a.sequence_header == (tag[1] == 0));
    require((a.track_id >= 0) == (tag.size() >= 7));
    require(a.fourcc.size() <= 4);
    if (tag.size() < 7) require(a.fourcc.empty());
  } else {
    require(a.track_id == -1 && a.fourcc.empty());
  }
  for (const bool header : {true, false}) {
    const auto standard = media::enhanced_to_standard_aac(tag, header);
    require(standard.has_value() == (tag.size() > 7));
    if (standard) {
      require(standard->size() == tag.size() - 5);
      require((*standard)[0] == 0xAF && (*standard)[1] == (header ? 0x00 : 0x01));
      require(std::equal(standard->begin() + 2, standard->end(), tag.begin() + 7));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The tag is copied to a buffer of its own size, so that a read past its
  // end is caught.
  const Bytes tag(data + 1, data + size);
  if (data[0] & 1) {
    audio(tag);
  } else {
    video(tag);
  }
  return 0;
}
