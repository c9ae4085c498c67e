/*
 * Converts by shifting single bytes, so results depend neither on the host's byte order nor on
 * pointer alignment. The put functions append to the buffer and leave its earlier content alone.
 */
#pragma once
// Big-endian (network order) integers and doubles, as RTMP and AMF0 write them.
// The readers take a pointer to bytes the caller has already bounds-checked.
#include "aio/types.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qh::rtmp::be {

inline uint32_t u16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t u24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Lowest byte first, the order in which the chunk reader takes the message stream id: 01 00 00 00
// gives 1, where u32 would give 16777216.
inline uint32_t u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Reassembles the bit pattern, then reinterprets it: 40 59 followed by six zero bytes gives 100.0.
inline double f64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return std::bit_cast<double>(v);
}

// Higher bits are dropped: 0x12345 is written as 23 45.
inline void put_u16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put_u24(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put_u32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void put_u32_le(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 24));
}
inline void put_f64(Bytes& out, double d) {
  uint64_t v = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace qh::rtmp::be
