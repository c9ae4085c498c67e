#pragma once
// Bit reader over a sequence parameter set (H.264 or HEVC), shared by both
// picture-size parsers (media/sps.hpp).
//
// Built from a whole NAL unit: the NAL header (1 byte for H.264, 2 for HEVC) is
// dropped and the emulation-prevention bytes are taken out (every 00 00 03
// becomes 00 00, scanning left to right without overlap), so that bit positions
// are positions in the unescaped payload.
//
// Reading past the end of the payload throws SpsBitReader::Error, and so does an
// Exp-Golomb code whose value does not fit in 32 bits (more than 31 leading zero
// bits): a parser catches it and reports the SPS as unreadable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace qh::media {

class SpsBitReader {
 public:
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Never fails: a unit no longer than its header gives an empty payload.
  SpsBitReader(std::span<const uint8_t> nal_unit, size_t header_bytes);

  // The next n bits (0 to 64), most significant first; n = 0 reads nothing.
  uint64_t read_bits(unsigned n);
  // Moves past n bits without forming a value (for the 48- and 88-bit fields).
  void skip_bits(size_t n);
  // Unsigned Exp-Golomb code ue(v): 0 to 2^32 - 2.
  uint64_t ue();
  // Signed Exp-Golomb code se(v), as ue() maps it: k odd gives (k + 1) / 2, k
  // even gives -k / 2.
  int64_t se();

  const std::vector<uint8_t>& payload() const { return payload_; }
  size_t position() const { return pos_; }
  size_t bits_left() const { return payload_.size() * 8 - pos_; }

 private:
  std::vector<uint8_t> payload_;
  size_t pos_ = 0;
};

}  // namespace qh::media
