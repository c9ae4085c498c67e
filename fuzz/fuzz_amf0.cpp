// The AMF0 readers on arbitrary bytes: the onMetaData reader's offsets must stay
// inside the blob and agree with each other, the value decoder must refuse
// cleanly or give values that the writer encodes back to the same values.
#include "aio/utf8.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/command.hpp"

#include <cstdlib>

using namespace qh;
using namespace qh::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  for (size_t pos = 0; pos < std::min<size_t>(size, 4); ++pos) {
    const int64_t end = amf0::skip_value(in, pos);
    if (end != -1 && (end <= int64_t(pos) || end > int64_t(size))) abort();
  }
  for (const auto& e : amf0::entries(in)) {
    if (e.vpos >= e.vend || e.vend > size) abort();
    if (amf0::skip_value(in, e.vpos) != int64_t(e.vend)) abort();
    if (!utf8::is_valid(e.key)) abort();
  }

  std::vector<amf0::Json> values;
  bool ok = true;
  try {
    values = amf0::read_values(in);
  } catch (const amf0::Error&) {
    ok = false;
  }
  if (ok) {
    Bytes out;
    try {
      for (const auto& v : values) amf0::write_value(out, v);
    } catch (const amf0::Error&) {
      return 0;  // a text too long for a 16-bit length
    }
    std::vector<amf0::Json> again;
    try {
      again = amf0::read_values(out);
    } catch (const amf0::Error&) {
      abort();  // what the writer wrote must read back
    }
    if (amf0::Json(again).dump() != amf0::Json(values).dump()) abort();
  }

  try {
    (void)parse_command(in);
  } catch (const CommandError&) {
  }
  (void)scan_publish_key(in);
  try {
    (void)read_picture_size(in);
  } catch (const CommandError&) {
  }
  return 0;
}
