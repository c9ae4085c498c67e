#pragma once
// The delay share's identity: a public id, which stands in the page address,
// and a push secret, which only ever travels in the body of a push.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qh::telemetry {

// Fills `out` with `n` random bytes.
using RandomBytes = std::function<void(unsigned char* out, size_t n)>;

// The CSPRNG (OpenSSL's RAND_bytes); throws std::runtime_error when it has no bytes.
void csprng_bytes(unsigned char* out, size_t n);

// 26 characters of `alphabet` (32 characters), drawn again while they are 26
// times its first character.
std::string draw_public_id(const RandomBytes& random, std::string_view alphabet);

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string draw_push_secret(const RandomBytes& random);

}  // namespace qh::telemetry
