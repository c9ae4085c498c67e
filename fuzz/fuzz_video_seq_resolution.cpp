// The picture size of a video sequence header on arbitrary bytes: the tag as a
// whole, and the bytes as an H.264 and as an HEVC SPS. Nothing may throw, read
// out of bounds or overflow; a size is never negative.
#include "media/sps.hpp"

#include <cstdlib>

using namespace qh;

namespace {
void check(const std::optional<Resolution>& size) {
  if (size && (size->first < 0 || size->second < 0)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check(media::_video_seq_resolution(in));
  check(media::_parse_h264_sps_resolution(in));
  check(media::_parse_hevc_sps_resolution(in));
  return 0;
}
