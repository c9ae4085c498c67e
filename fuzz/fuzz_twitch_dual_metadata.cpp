// The merged Twitch metadata with a fuzzed base message. The first byte shapes
// the group: bit 0 adds a vertical stream, bit 1 puts it first, bit 2 gives it
// the fuzzed bytes too (else a fixed canvas), bit 3 leaves the horizontal stream
// without metadata. The operation fails only on a field it cannot convert, and
// its message always opens with a string and ends with the end marker.
#include "aio/log.hpp"
#include "media/metadata_codec.hpp"
#include "rtmp/amf0.hpp"

#include <cstdlib>
#include <stdexcept>

using namespace qh;
namespace amf0 = qh::rtmp::amf0;
using media::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::get("server")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  const auto base = std::make_shared<const Bytes>(data + 1, data + size);
  static const SharedBytes canvas = std::make_shared<const Bytes>(media::_encode_amf0_metadata(
      Json{{"width", 1080}, {"height", 1920}, {"framerate", 30}, {"videodatarate", 3000}, {"videocodecid", 7}}));

  const SharedBytes horizontal = (shape & 8) ? nullptr : base;
  const SharedBytes vertical = (shape & 4) ? base : canvas;
  std::vector<media::MergedTrack> streams;
  if ((shape & 3) == 3) streams.push_back({1, vertical});
  streams.push_back({0, horizontal});
  if ((shape & 3) == 1) streams.push_back({1, vertical});

  Bytes out;
  try {
    out = media::_twitch_dual_metadata(streams);
  } catch (const std::invalid_argument&) {
    return 0;  // a field that is not a number
  } catch (const std::domain_error&) {
    return 0;  // a videocodecid that is not finite
  }
  if (out.size() < 37 || out[0] != amf0::kString) abort();
  if (out[out.size() - 3] != 0 || out[out.size() - 2] != 0 || out[out.size() - 1] != 9) abort();
  return 0;
}
