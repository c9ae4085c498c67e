#include "rtmp/flv.hpp"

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
  const int frame_type = (b0 >> 4) & 7;
  if (b0 & VIDEO_EX_HEADER) {
    int packet_type = b0 & 0x0F;
    const int track = _video_track(data);
    if (packet_type == VIDEO_PACKET_MULTITRACK && data.size() > MULTITRACK_TRACK_ID_AT) packet_type = data[1] & 0x0F;
    const bool config = packet_type == VIDEO_PACKET_SEQUENCE_START || packet_type == VIDEO_PACKET_SEQUENCE_END ||
                        packet_type == VIDEO_PACKET_METADATA || packet_type == VIDEO_PACKET_MPEG2TS_SEQUENCE_START;
    const bool key = frame_type == FLV_FRAME_KEY &&
                     (packet_type == VIDEO_PACKET_CODED_FRAMES || packet_type == VIDEO_PACKET_CODED_FRAMES_X);
    return {config, key, track};
  }
  const int codec = b0 & 0x0F;
  const bool config = (codec == FLV_VIDEO_AVC || codec == FLV_VIDEO_HEVC || codec == FLV_VIDEO_AV1) &&
                      data.size() >= 2 && data[1] != AVC_NALU;
  return {config, frame_type == FLV_FRAME_KEY && !config, 0};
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
