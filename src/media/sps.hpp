#pragma once
// The displayed picture size of a video track, read from its sequence header:
// the decoder configuration record in a legacy FLV or Enhanced RTMP tag (single
// track or multitrack), and the H.264 or HEVC sequence parameter set in it, as
// far as the cropping fields.
//
// Pure functions of their arguments that never fail: a tag or SPS they cannot
// read gives no size.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace qh {

// (width, height) in pixels.
using Resolution = std::pair<int64_t, int64_t>;

}  // namespace qh

namespace qh::media {

// One H.264 SPS NAL unit, its 1-byte header included.
std::optional<Resolution> _parse_h264_sps_resolution(std::span<const uint8_t> sps_nal);
// One HEVC SPS NAL unit, its 2-byte header included.
std::optional<Resolution> _parse_hevc_sps_resolution(std::span<const uint8_t> sps_nal);
// A video sequence header's tag body: AVC and HEVC give a size, AV1 and other
// codecs none.
std::optional<Resolution> _video_seq_resolution(std::span<const uint8_t> data);

}  // namespace qh::media
