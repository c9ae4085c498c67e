/*
 * Classifies a video tag from its leading bytes: the top bit of byte 0 selects the enhanced
 * layout, and without it the low four bits give the legacy codec.
 */
#include "relay/video_tag.hpp"

namespace qh {

VideoTagInfo video_tag_info(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const uint8_t b0 = data[0];
  const int frame_type = (b0 >> 4) & 7;
  if (b0 & 0x80) {  // Enhanced RTMP
    int packet_type = b0 & 0x0F;
    int track = 0;
    // Shorter data keeps packet type 6, which counts as neither configuration nor keyframe.
    if (packet_type == 6 && data.size() >= 7) {  // multitrack
      packet_type = data[1] & 0x0F;
      track = data[6];
    }
    const bool config = packet_type == 0 || packet_type == 2 || packet_type == 4 || packet_type == 5;
    const bool key = frame_type == 1 && (packet_type == 1 || packet_type == 3);
    return {config, key, track};
  }
  const int codec = b0 & 0x0F;
  // For example, 17 00 is configuration and 17 01 a keyframe.
  const bool config = (codec == 7 || codec == 12 || codec == 13) && data.size() >= 2 && data[1] != 1;
  return {config, frame_type == 1 && !config, 0};
}

}  // namespace qh
