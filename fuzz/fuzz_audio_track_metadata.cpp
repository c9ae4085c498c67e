// The audio-track rewrite on arbitrary metadata bytes: it never throws; it
// answers either the input itself or a well-formed message (the standard head,
// an ECMA array holding the four audio properties, the end marker).
#include "aio/log.hpp"
#include "media/metadata_codec.hpp"
#include "rtmp/amf0.hpp"

#include <cstdlib>

using namespace qh;
namespace amf0 = qh::rtmp::amf0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::get("server")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const auto meta = std::make_shared<const Bytes>(data, data + size);
  const SharedBytes out = media::_modify_audio_track_metadata(meta);
  if (!out) abort();
  if (out == meta) return 0;
  std::vector<amf0::Json> values;
  try {
    values = amf0::read_values(*out);
  } catch (const amf0::Error&) {
    abort();
  }
  if (values.size() != 3 || values[0] != "@setDataFrame" || values[1] != "onMetaData" || !values[2].is_object())
    abort();
  for (const char* name : {"audiodatarate", "audiosamplerate", "audiosamplesize", "stereo"})
    if (!values[2].contains(name)) abort();
  return 0;
}
