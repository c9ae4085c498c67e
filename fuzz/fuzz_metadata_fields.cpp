// The field reader and the in-place number patch on arbitrary metadata bytes:
// the reader yields only scalars with valid UTF-8 names and texts, the patch
// keeps the length and changes nothing but the doubles of the named top-level
// Numbers, and the codec name of any value read fails only for a non-finite one.
#include "aio/log.hpp"
#include "aio/utf8.hpp"
#include "media/metadata_codec.hpp"
#include "rtmp/amf0.hpp"

#include <cmath>
#include <cstdlib>

using namespace qh;
namespace amf0 = qh::rtmp::amf0;
using media::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::get("server")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> in(data, size);
  const auto meta = std::make_shared<const Bytes>(in.begin(), in.end());

  const Json fields = media::_parse_metadata_fields(meta);
  if (!fields.is_object()) abort();
  for (const auto& [name, value] : fields.items()) {
    if (!qh::utf8::is_valid(name)) abort();
    if (!value.is_number_float() && !value.is_boolean() && !value.is_string()) abort();
    if (value.is_string() && !qh::utf8::is_valid(value.get_ref<const std::string&>())) abort();
  }
  if (const auto it = fields.find("videocodecid"); it != fields.end()) {
    try {
      (void)media::_codec_name(*it);
    } catch (const std::domain_error&) {
      if (!it->is_number() || std::isfinite(it->get<double>())) abort();
    }
  }

  const Json values = {{"width", 1080.0}, {"height", 1920.0}, {"videocodecid", 12.0}, {"framerate", nullptr}};
  const Bytes patched = media::_set_metadata_numbers(in, values);
  if (patched.size() != size) abort();
  std::vector<bool> may_change(size, false);
  amf0::EntryReader reader(in);
  while (auto e = reader.next()) {
    if ((e->key == "width" || e->key == "height" || e->key == "videocodecid") && in[e->vpos] == amf0::kNumber &&
        e->vend - e->vpos == 9)
      for (size_t i = e->vpos + 1; i < e->vend; ++i) may_change[i] = true;
  }
  for (size_t i = 0; i < size; ++i)
    if (patched[i] != in[i] && !may_change[i]) abort();
  return 0;
}
