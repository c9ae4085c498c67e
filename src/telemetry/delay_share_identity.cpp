// The delay share's identity drawing (telemetry/delay_share.hpp).
#include "telemetry/delay_share.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <iterator>
#include <stdexcept>

namespace qh::telemetry {

namespace {
constexpr size_t kIdLength = 26;
constexpr size_t kSecretBytes = 32;
}  // namespace

void csprng_bytes(unsigned char* out, size_t n) {
  // RAND_bytes takes its length as an int, so `n` must fit in one; the draws below ask for 26 and
  // 32 bytes.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

std::string draw_public_id(const RandomBytes& random, std::string_view alphabet) {
  // The mask in the loop gives indexes 0 to 31, so exactly 32 characters keep each lookup in range
  // and each character reachable.
  if (alphabet.size() != 32) throw std::invalid_argument("an id alphabet has 32 characters");
  const std::string all_a(kIdLength, alphabet.front());
  // Ends only once the source gives a byte that is not a multiple of 32, so an injected source
  // must not repeat zeros forever.
  for (;;) {
    std::array<unsigned char, kIdLength> bytes{};
    random(bytes.data(), bytes.size());
    std::string id;
    id.reserve(kIdLength);
    // 32 divides 256: the low five bits of a uniform byte are uniform.
    for (const unsigned char b : bytes) id.push_back(alphabet[b & 31U]);
    if (id != all_a) return id;
  }
}

std::string draw_push_secret(const RandomBytes& random) {
  std::array<unsigned char, kSecretBytes> bytes{};
  random(bytes.data(), bytes.size());
  std::string out;
  out.reserve(2 * kSecretBytes);
  // The zero padding keeps two digits per byte: 10 gives "0a", not "a".
  for (const unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace qh::telemetry
