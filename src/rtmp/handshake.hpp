#pragma once
// Both halves of the simple RTMP handshake, pure over bytes.
#include "aio/types.hpp"

#include <cstdint>
#include <span>

namespace qh::rtmp {

// ---- server (the ingest) ---------------------------------------------------------

// S0 and S1 in one block: the version byte 3 and 1536 zero bytes.
Bytes make_s0_s1();
// S2 from C1: C1's bytes with offsets 4 to 7 set to 0. Needs 1536 bytes of C1.
Bytes make_s2(std::span<const uint8_t> c1);

// ---- client (the relay) ----------------------------------------------------------

// C0 and C1 in one block of 1537 bytes: version 3, the time, four zero bytes and
// `random` (1528 bytes).
Bytes make_c0c1(uint32_t time, std::span<const uint8_t> random);
// C2 from S1: S1's time, our time, S1's bytes 8 to 1535.
Bytes make_c2(std::span<const uint8_t> s1, uint32_t time);

}  // namespace qh::rtmp
