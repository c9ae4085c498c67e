#pragma once
// Classification of FLV tag bodies (the payloads of RTMP audio and video
// messages): legacy FLV tags and Enhanced RTMP tags, simple and multitrack.
// Each function reads a few leading bytes, each only when the body is long
// enough; none keeps state or fails.
#include "aio/types.hpp"

#include <cstdint>
#include <span>

namespace qh::rtmp {

struct VideoTagInfo {
  bool is_config = false;    // codec configuration, end of sequence or in-stream metadata
  bool is_keyframe = false;  // a keyframe carrying picture data
  int track = 0;             // Enhanced RTMP multitrack: the first track's id; else 0
  bool operator==(const VideoTagInfo&) const = default;
};

// Reads bytes 0, 1 and 6 at most.
VideoTagInfo video_tag_info(std::span<const uint8_t> data);

// The track id of a video tag: byte 6 of an Enhanced RTMP multitrack tag, else 0.
int _video_track(std::span<const uint8_t> data);
inline int _video_track(const SharedBytes& data) { return data ? _video_track(*data) : 0; }

// The composition time offset of a coded video frame, in ms (its presentation
// time minus its decode time): bytes 2-4 of a legacy AVC, HEVC or AV1 NALU tag,
// bytes 5-7 of an Enhanced RTMP CodedFrames tag of avc1 or hvc1. 0 for any
// other tag, a multitrack one included, and for one too short to carry it.
int32_t video_composition_time(std::span<const uint8_t> data);
inline int32_t video_composition_time(const SharedBytes& data) { return data ? video_composition_time(*data) : 0; }

// An audio tag that is codec configuration: an AAC sequence header, or an
// Enhanced RTMP audio SequenceStart / MultichannelConfig (multitrack included).
bool audio_tag_is_config(std::span<const uint8_t> data);

}  // namespace qh::rtmp
