// The five tag converters on arbitrary bytes. Byte 0 of the input chooses the
// track asked for and the frame type; the rest is the tag body. Nothing may
// throw (but a track that fits no byte, which must), read out of bounds or
// build a tag in a form other than the one asked for; wrapping a legacy tag for
// the merged relay and extracting its track again gives that tag back with a
// zero composition time.
#include "media/tag_codec.hpp"

#include <cstdlib>
#include <stdexcept>

using namespace qh;

namespace {

void require(bool condition) {
  if (!condition) abort();
}

bool is_legacy_codec(int id) { return id == 7 || id == 12 || id == 13; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int track = data[0] % 4;
  const int frame_type = (data[0] >> 2) & 7;
  const std::span<const uint8_t> tag(data + 1, size - 1);

  // One track out of an Enhanced tag, as a legacy tag.
  if (const auto legacy = media::_enhanced_to_legacy_video(tag, track)) {
    if (tag[0] & 0x80) {
      require(legacy->size() >= 2 && !((*legacy)[0] & 0x80));
      require(is_legacy_codec((*legacy)[0] & 0x0F));
      const int out_frame = (*legacy)[0] >> 4;
      require(out_frame == 1 || out_frame == 2);
      require((*legacy)[1] == 0 || (*legacy)[1] == 1);
    } else {
      require(track == 0 && std::equal(legacy->begin(), legacy->end(), tag.begin(), tag.end()));
    }
  }

  // The merged relay's forms of a legacy tag, and back.
  if (const auto parsed = media::_legacy_video_payload(tag)) {
    const auto& [packet_type, payload] = *parsed;
    require(packet_type == 0 || packet_type == 1);
    require(payload.size() == (tag.size() > 5 ? tag.size() - 5 : 0));
    const int codec_id = tag[0] & 0x0F;
    const int inner = packet_type == 0 ? 0 : 3;
    const Bytes wrapped = media::_enhanced_video_wrap(payload, inner, frame_type, track, codec_id);
    require(wrapped.size() == payload.size() + (track == 0 ? 5 : 7));
    const auto back = media::_enhanced_to_legacy_video(wrapped, track);
    require(back.has_value() && back->size() == payload.size() + 5);
    require((*back)[0] == uint8_t(((frame_type == 1 ? 1 : 2) << 4) | codec_id));
    require((*back)[1] == packet_type && (*back)[2] == 0 && (*back)[3] == 0 && (*back)[4] == 0);
    require(std::equal(payload.begin(), payload.end(), back->begin() + 5));
    // Asked for another track, the wrapped tag yields nothing.
    require(!media::_enhanced_to_legacy_video(wrapped, track + 1));
  }
  try {
    (void)media::_enhanced_video_wrap(tag, 3, frame_type, 256 + track);
    abort();
  } catch (const std::out_of_range&) {
  }

  // AAC audio as Enhanced audio.
  if (const auto parsed = media::_legacy_audio_payload(tag)) {
    const auto& [packet_type, payload] = *parsed;
    require(packet_type == tag[1] && payload.size() == tag.size() - 2);
    const Bytes wrapped = media::_enhanced_audio_wrap(payload, packet_type);
    require(wrapped.size() == payload.size() + 5 && (wrapped[0] >> 4) == 9);
    require(!media::_legacy_audio_payload(wrapped));
  }
  return 0;
}
