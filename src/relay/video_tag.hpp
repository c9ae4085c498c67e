#pragma once
// Classification of one video tag body (the payload of an RTMP video message):
// legacy FLV tags and Enhanced RTMP tags, simple and multitrack.
#include <cstdint>
#include <span>

namespace qh {

struct VideoTagInfo {
  bool is_config = false;    // codec configuration, end of sequence or in-stream metadata
  bool is_keyframe = false;  // a keyframe carrying picture data
  int track = 0;             // Enhanced RTMP multitrack: the first track's id; else 0
  bool operator==(const VideoTagInfo&) const = default;
};

// Reads bytes 0, 1 and 6 at most, each only when the body is long enough; keeps
// no state and never fails. (The relay client's static `_video_tag_info`.)
VideoTagInfo video_tag_info(std::span<const uint8_t> data);

}  // namespace qh
