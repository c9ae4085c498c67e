/*
 * Builds the handshake blocks in memory, with no I/O: the peer's block, the time and the random
 * bytes all come in as arguments. The server side answers with zeros and an echo of C1, the client
 * side with its own time and random data. An input of the wrong size throws std::invalid_argument.
 */
#include "rtmp/handshake.hpp"

#include "rtmp/byte_order.hpp"
#include "rtmp/constants.hpp"

#include <algorithm>
#include <stdexcept>

namespace qh::rtmp {

Bytes make_s0_s1() {
  Bytes out(1 + RTMP_HANDSHAKE_SIZE, 0);
  out[0] = RTMP_VERSION;
  return out;
}

Bytes make_s2(std::span<const uint8_t> c1) {
  if (c1.size() < RTMP_HANDSHAKE_SIZE) throw std::invalid_argument("C1 shorter than 1536 bytes");
  // Bytes past the first 1536 are ignored, so c1 may be a longer buffer.
  Bytes s2(c1.begin(), c1.begin() + RTMP_HANDSHAKE_SIZE);
  std::fill(s2.begin() + 4, s2.begin() + 8, 0);
  return s2;
}

Bytes make_c0c1(uint32_t time, std::span<const uint8_t> random) {
  // The exact size keeps the block at 1 + 4 + 4 + 1528 = 1537 bytes.
  if (random.size() != RTMP_HANDSHAKE_RANDOM_SIZE) throw std::invalid_argument("C1 needs 1528 random bytes");
  Bytes out;
  out.reserve(1 + RTMP_HANDSHAKE_SIZE);
  out.push_back(RTMP_VERSION);
  be::put_u32(out, time);
  be::put_u32(out, 0);
  out.insert(out.end(), random.begin(), random.end());
  return out;
}

Bytes make_c2(std::span<const uint8_t> s1, uint32_t time) {
  if (s1.size() != RTMP_HANDSHAKE_SIZE) throw std::invalid_argument("S1 must be 1536 bytes");
  Bytes out;
  out.reserve(RTMP_HANDSHAKE_SIZE);
  out.insert(out.end(), s1.begin(), s1.begin() + 4);
  be::put_u32(out, time);
  out.insert(out.end(), s1.begin() + 8, s1.end());
  return out;
}

}  // namespace qh::rtmp
