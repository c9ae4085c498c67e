/*
 * Reads the leading bytes of an FLV audio or video body to tell configuration from media, find the
 * track id and get the composition time. Video bodies split on the VIDEO_EX_HEADER bit of byte 0:
 * with it the low four bits are a packet type, without it a codec id. Length is tested before a
 * byte is read, so a short body gives a default answer.
 */
#include "rtmp/flv.hpp"

#include "rtmp/byte_order.hpp"
#include "rtmp/constants.hpp"

namespace qh::rtmp {

int _video_track(std::span<const uint8_t> data) {
  if (data.size() > MULTITRACK_TRACK_ID_AT && (data[0] & VIDEO_EX_HEADER) != 0 &&
      (data[0] & 0x0F) == VIDEO_PACKET_MULTITRACK)
    return data[MULTITRACK_TRACK_ID_AT];
  return 0;
}

VideoTagInfo video_tag_info(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const uint8_t b0 = data[0];
  // The mask drops the top bit, so 0x90 and 0x10 both give frame type 1.
  const int frame_type = (b0 >> 4) & 7;
  if (b0 & VIDEO_EX_HEADER) {
    int packet_type = b0 & 0x0F;
    const int track = _video_track(data);
    // A multitrack body has its real packet type in the low half of byte 1. One too short for a
    // track id keeps the multitrack type, so it is neither configuration nor keyframe.
    if (packet_type == VIDEO_PACKET_MULTITRACK && data.size() > MULTITRACK_TRACK_ID_AT) packet_type = data[1] & 0x0F;
    const bool config = packet_type == VIDEO_PACKET_SEQUENCE_START || packet_type == VIDEO_PACKET_SEQUENCE_END ||
                        packet_type == VIDEO_PACKET_METADATA || packet_type == VIDEO_PACKET_MPEG2TS_SEQUENCE_START;
    const bool key = frame_type == FLV_FRAME_KEY &&
                     (packet_type == VIDEO_PACKET_CODED_FRAMES || packet_type == VIDEO_PACKET_CODED_FRAMES_X);
    return {config, key, track};
  }
  const int codec = b0 & 0x0F;
  // A second byte other than AVC_NALU counts as configuration, end of sequence included; a
  // one-byte body does not.
  const bool config = (codec == FLV_VIDEO_AVC || codec == FLV_VIDEO_HEVC || codec == FLV_VIDEO_AV1) &&
                      data.size() >= 2 && data[1] != AVC_NALU;
  return {config, frame_type == FLV_FRAME_KEY && !config, 0};
}

namespace {

// A signed 24-bit big-endian value (the composition offset).
int32_t si24(std::span<const uint8_t> data, size_t at) {
  const auto v = static_cast<int32_t>(be::u24(data.data() + at));
  // Sign extension: 0xFFFFF6 reads as 16777206, and less 16777216 that is -10.
  return (v & 0x800000) ? v - 0x1000000 : v;
}

}  // namespace

int32_t video_composition_time(std::span<const uint8_t> data) {
  if (data.size() < 2) return 0;
  if (data[0] & VIDEO_EX_HEADER) {
    // Eight bytes are the header byte, four of FourCC and three of offset.
    if ((data[0] & 0x0F) != VIDEO_PACKET_CODED_FRAMES || data.size() < 8) return 0;
    const uint32_t fourcc = be::u32(data.data() + 1);
    return fourcc == FOURCC_AVC1 || fourcc == FOURCC_HVC1 ? si24(data, 5) : 0;
  }
  const int codec = data[0] & 0x0F;
  if (codec != FLV_VIDEO_AVC && codec != FLV_VIDEO_HEVC && codec != FLV_VIDEO_AV1) return 0;
  if (data[1] != AVC_NALU || data.size() < 5) return 0;
  return si24(data, 2);
}

bool audio_tag_is_config(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  if ((data[0] >> 4) == FLV_AUDIO_EX_HEADER) {  // the low four bits are the packet type
    int packet_type = data[0] & 0x0F;
    if (packet_type == AUDIO_PACKET_MULTITRACK && data.size() >= 2) packet_type = data[1] & 0x0F;
    return packet_type == AUDIO_PACKET_SEQUENCE_START || packet_type == AUDIO_PACKET_MULTICHANNEL_CONFIG;
  }
  return data.size() >= 2 && (data[0] >> 4) == FLV_AUDIO_AAC && data[1] == AAC_SEQUENCE_HEADER;
}

}  // namespace qh::rtmp
