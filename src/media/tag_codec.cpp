// Destination tag rewriting (media/tag_codec.hpp), byte for byte.
#include "media/tag_codec.hpp"

#include "media/codec_ids.hpp"
#include "rtmp/constants.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qh::media {

namespace {

using Span = std::span<const uint8_t>;

// Bits 6-4 of a rewritten byte 0: a keyframe stays one, every other frame type
// (a generated keyframe, a command frame...) becomes an inter frame.
uint8_t frame_bits(int frame_type) {
  return uint8_t((frame_type == rtmp::FLV_FRAME_KEY ? rtmp::FLV_FRAME_KEY : rtmp::FLV_FRAME_INTER) << 4);
}

// The bytes of `data` from `offset` on (none when it is shorter).
Span tail(Span data, size_t offset) { return offset < data.size() ? data.subspan(offset) : Span{}; }

Bytes with_payload(std::initializer_list<uint8_t> head, std::string_view fourcc, Span payload,
                   std::initializer_list<uint8_t> after_fourcc = {}) {
  Bytes out;
  out.reserve(head.size() + fourcc.size() + after_fourcc.size() + payload.size());
  out.insert(out.end(), head);
  out.insert(out.end(), fourcc.begin(), fourcc.end());
  out.insert(out.end(), after_fourcc);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::optional<std::pair<int, Bytes>> _legacy_video_payload(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  if (data[0] & rtmp::VIDEO_EX_HEADER) return std::nullopt;
  const int codec_id = data[0] & 0x0F;
  if (codec_id != rtmp::FLV_VIDEO_AVC && codec_id != rtmp::FLV_VIDEO_HEVC && codec_id != rtmp::FLV_VIDEO_AV1) {
    return std::nullopt;
  }
  const int packet_type = data[1];
  // An end-of-sequence tag (2) is not carried over.
  if (packet_type != rtmp::AVC_SEQUENCE_HEADER && packet_type != rtmp::AVC_NALU) return std::nullopt;
  // Bytes 2-4, the composition time offset, belong to neither result.
  const Span payload = tail(data, 5);
  return std::pair<int, Bytes>{packet_type, Bytes(payload.begin(), payload.end())};
}

std::optional<std::pair<int, Bytes>> _legacy_audio_payload(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  if ((data[0] >> 4) != rtmp::FLV_AUDIO_AAC) return std::nullopt;
  const Span payload = tail(data, 2);
  // The AAC packet type is returned as found.
  return std::pair<int, Bytes>{data[1], Bytes(payload.begin(), payload.end())};
}

Bytes _enhanced_video_wrap(std::span<const uint8_t> payload, int inner_pt, int frame_type, int track, int codec_id) {
  // Refused rather than cut: a track id written modulo 256 would put the frame
  // on another track, and a packet type above 15 would overwrite the frame bits.
  if (track < 0 || track > 255) throw std::out_of_range(fmt::format("track id {} does not fit one byte", track));
  if (inner_pt < 0 || inner_pt > 15) {
    throw std::out_of_range(fmt::format("packet type {} does not fit four bits", inner_pt));
  }
  const std::string_view fourcc = _fourcc_of_codec_id(codec_id);
  const uint8_t bits = frame_bits(frame_type);
  if (track == 0) {
    return with_payload({uint8_t(rtmp::VIDEO_EX_HEADER | inner_pt | bits)}, fourcc, payload);
  }
  // A one-track multitrack packet: multitrack type 0 in the high half of byte 1.
  return with_payload({uint8_t(rtmp::VIDEO_EX_HEADER | rtmp::VIDEO_PACKET_MULTITRACK | bits), uint8_t(inner_pt)},
                      fourcc, payload, {uint8_t(track)});
}

Bytes _enhanced_audio_wrap(std::span<const uint8_t> payload, int packet_type) {
  const uint32_t code = rtmp::FOURCC_MP4A;
  const char mp4a[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  return with_payload({uint8_t((rtmp::FLV_AUDIO_EX_HEADER << 4) | (packet_type & 0x0F))}, std::string_view(mp4a, 4),
                      payload);
}

std::optional<Bytes> _enhanced_to_legacy_video(std::span<const uint8_t> data, int track) {
  if (data.size() < 2) return std::nullopt;
  if (!(data[0] & rtmp::VIDEO_EX_HEADER)) {
    // A legacy tag is already the form wanted, and it carries track 0 only.
    if (track != 0) return std::nullopt;
    return Bytes(data.begin(), data.end());
  }
  const int frame_type = (data[0] >> 4) & 0x07;
  int inner_pt;
  Span fourcc;
  Span payload;
  if ((data[0] & 0x0F) == rtmp::VIDEO_PACKET_MULTITRACK) {
    // Every multitrack packet is read as a one-track packet.
    if (data.size() <= rtmp::MULTITRACK_TRACK_ID_AT || data[rtmp::MULTITRACK_TRACK_ID_AT] != track) {
      return std::nullopt;
    }
    inner_pt = data[1] & 0x0F;
    fourcc = data.subspan(2, 4);
    payload = tail(data, rtmp::MULTITRACK_TRACK_ID_AT + 1);
  } else {
    if (track != 0) return std::nullopt;
    inner_pt = data[0] & 0x0F;
    fourcc = data.subspan(1, std::min<size_t>(4, data.size() - 1));
    payload = tail(data, 5);
  }
  // A FourCC cut short by the end of the tag is no known one.
  const int codec_id =
      _codec_id_of_fourcc(std::string_view(reinterpret_cast<const char*>(fourcc.data()), fourcc.size()));
  const uint8_t first = uint8_t(frame_bits(frame_type) | codec_id);
  switch (inner_pt) {
    case rtmp::VIDEO_PACKET_SEQUENCE_START:
      return with_payload({first, rtmp::AVC_SEQUENCE_HEADER, 0, 0, 0}, {}, payload);
    case rtmp::VIDEO_PACKET_CODED_FRAMES:
      // The payload's first three bytes, the composition time offset, become
      // bytes 2-4 of the legacy tag.
      return with_payload({first, rtmp::AVC_NALU}, {}, payload);
    case rtmp::VIDEO_PACKET_CODED_FRAMES_X:
      return with_payload({first, rtmp::AVC_NALU, 0, 0, 0}, {}, payload);
    default:
      // SequenceEnd, metadata, a nested multitrack packet and the rest.
      return std::nullopt;
  }
}

}  // namespace qh::media
