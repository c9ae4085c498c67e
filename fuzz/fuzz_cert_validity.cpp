// The certificate validity reader on arbitrary bytes: every element it reads
// lies inside the data, and malformed input only ever fails with its own error
// (the expiry test never fails at all).
#include "infra/cert_validity.hpp"

#include <cstdlib>

using namespace qh::infra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  for (size_t pos = 0; pos < std::min<size_t>(size, 8); ++pos) {
    try {
      DerElement el = _read_tlv(in, pos);
      if (el.start < pos + 2 || el.start > el.end || el.end > size) abort();
    } catch (const CertReadError&) {
    }
  }
  if (size > 0) {
    try {
      (void)_parse_time(data[0], in.subspan(1));
    } catch (const CertReadError&) {
    }
  }
  try {
    (void)not_after(in);
  } catch (const CertReadError&) {
  }
  (void)is_expired(in);
  return 0;
}
