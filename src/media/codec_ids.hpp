#pragma once
// The video codecs that a legacy FLV tag names by codec id and an Enhanced
// RTMP tag by FourCC, both ways.
#include "rtmp/constants.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qh::media {

inline constexpr std::array<std::pair<int, std::string_view>, 3> CODEC_NAMES = {
    {{rtmp::FLV_VIDEO_AVC, "avc1"}, {rtmp::FLV_VIDEO_HEVC, "hvc1"}, {rtmp::FLV_VIDEO_AV1, "av01"}}};

// "avc1" for an id not in CODEC_NAMES.
constexpr std::string_view _fourcc_of_codec_id(int codec_id) {
  for (const auto& [id, name] : CODEC_NAMES) {
    if (id == codec_id) return name;
  }
  return "avc1";
}

// 7 (AVC) for a FourCC not in CODEC_NAMES.
constexpr int _codec_id_of_fourcc(std::string_view fourcc) {
  for (const auto& [id, name] : CODEC_NAMES) {
    if (name == fourcc) return id;
  }
  return rtmp::FLV_VIDEO_AVC;
}

}  // namespace qh::media
