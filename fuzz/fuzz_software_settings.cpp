// The readers of the broadcasting software's settings files on arbitrary
// bytes: the INI reader (its result holds only non-empty keys, and the output
// flags read from it are booleans or null) and the service file reader (null,
// or the five keys with a server cut to 120 characters), with the ingest
// address test on each text.
#include "aio/log.hpp"
#include "aio/utf8.hpp"
#include "software/streaming_software.hpp"

#include <cstdlib>
#include <string_view>

using namespace qh;
using namespace qh::software;

namespace {

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::get("streaming_software")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto ini = _parse_ini(bytes)) {
    for (const auto& [section, keys] : *ini) {
      if (!utf8::is_valid(section)) abort();
      for (const auto& [key, value] : keys) {
        if (key.empty() || !utf8::is_valid(key) || !utf8::is_valid(value)) abort();
        (void)is_our_server(value, 1935);
      }
    }
  }

  const Json summary = _parse_service(bytes, 1935);
  if (!summary.is_null()) {
    if (!summary.is_object() || summary.size() != 5) abort();
    if (!summary["server"].is_string() || !summary["service"].is_string()) abort();
    if (code_points(summary["server"].get<std::string>()) > MAX_SERVER_CHARS) abort();
    if (summary["points_here"] == true && summary["server"] != "") abort();
    for (const char* flag : {"points_here", "key_present", "bandwidth_test"}) {
      if (!summary[flag].is_boolean()) abort();
    }
  }
  (void)is_our_server(bytes, 1935);
  return 0;
}
