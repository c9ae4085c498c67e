/*
 * Copies a NAL unit's payload once, unescaped, then serves it from one shared bit position. ue()
 * is built on read_bits() and se() on ue(), so the length check in read_bits() covers all three.
 */
#include "media/sps_bit_reader.hpp"

namespace qh::media {

SpsBitReader::SpsBitReader(std::span<const uint8_t> nal_unit, size_t header_bytes) {
  if (nal_unit.size() <= header_bytes) return;
  const auto rbsp = nal_unit.subspan(header_bytes);
  payload_.reserve(rbsp.size());
  size_t i = 0;
  while (i < rbsp.size()) {
    // Jumping past the 3 keeps these zeros from pairing with later ones: 00 00 03 00 00 03 gives
    // four zeros.
    if (i + 2 < rbsp.size() && rbsp[i] == 0 && rbsp[i + 1] == 0 && rbsp[i + 2] == 3) {
      payload_.push_back(0);
      payload_.push_back(0);
      i += 3;
    } else {
      payload_.push_back(rbsp[i]);
      ++i;
    }
  }
}

uint64_t SpsBitReader::read_bits(unsigned n) {
  if (n > 64) throw Error("SPS field wider than 64 bits");
  if (n > bits_left()) throw Error("SPS ends inside a field");
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    const unsigned bit = (payload_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    value = (value << 1) | bit;
  }
  return value;
}

void SpsBitReader::skip_bits(size_t n) {
  if (n > bits_left()) throw Error("SPS ends inside a field");
  pos_ += n;
}

uint64_t SpsBitReader::ue() {
  unsigned zeros = 0;
  while (read_bits(1) == 0) {
    // 2^32 - 1 + read_bits(32) would not fit the 32-bit range the parsers use.
    if (++zeros > 31) throw Error("SPS Exp-Golomb code longer than 32 bits");
  }
  // The loop has already consumed the marker 1 bit: 00101 counts two zeros, then gives 3 + 1 = 4.
  return ((uint64_t(1) << zeros) - 1) + read_bits(zeros);
}

int64_t SpsBitReader::se() {
  const uint64_t k = ue();
  return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
}

}  // namespace qh::media
