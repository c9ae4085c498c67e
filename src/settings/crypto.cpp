/*
 * Turns secrets into prefixed Base64 text and back through a replaceable data-protection layer.
 * Both directions first ask is_available(), which probes the layer once and remembers the answer,
 * then fetch the layer and call it. The layer, the probe's result and the warning flag share one
 * mutex, which is not held while data is being protected or unprotected. Exceptions from decoding
 * or from the layer end in a log line and an absent result.
 */
#include "settings/crypto.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/utf8.hpp"

#include <openssl/evp.h>

#include <exception>
#include <mutex>
#include <span>
#include <vector>

namespace qh::crypto {

namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("crypto");
  return instance;
}

enum class Availability { unknown, available, unavailable };

struct State {
  std::mutex mu;
  std::shared_ptr<platform::DataProtection> layer;  // null: the default layer
  Availability availability = Availability::unknown;
  bool warned = false;
};

State& state() {
  static State s;
  return s;
}

// Takes the state's mutex, which is not recursive, so it must not be called with that lock held.
// The returned shared_ptr keeps the layer alive through a call even if set_layer() replaces it
// meanwhile.
std::shared_ptr<platform::DataProtection> current_layer() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.layer ? s.layer : platform::default_data_protection();
}

// Raised by the decoding steps and caught in unprotect(), which logs its text; the messages are
// fixed and never quote the value.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with every character outside the alphabet (and "=") passed
// over; what is left must be whole groups of four, "=" padding only at the end.
std::vector<uint8_t> base64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (in_alphabet(c) || c == '=') kept += c;
  }
  size_t pads = 0;
  while (pads < kept.size() && kept[kept.size() - 1 - pads] == '=') ++pads;
  // The first "=" must open the trailing run: "QQ==" has it at 2 = 4 - 2, while "QQ=A" has no
  // trailing run and is refused.
  const size_t first_pad = kept.find('=');
  if (kept.size() % 4 != 0 || pads > 2 || (first_pad != std::string::npos && first_pad != kept.size() - pads)) {
    throw Failure("the value is not valid Base64 (incorrect padding)");
  }
  std::vector<uint8_t> out(kept.size() / 4 * 3);
  if (!kept.empty()) {
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
    if (n < 0) throw Failure("the value is not valid Base64");
  }
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: "QQ==" decodes to 3 bytes,
  // of which 1 is kept.
  out.resize(out.size() - pads);
  return out;
}

}  // namespace

bool is_available() {
  State& s = state();
  // Held during the probe too, so that threads arriving together wait for one result instead of
  // each probing. This is also why the layer is picked inline below and not through
  // current_layer().
  std::lock_guard lock(s.mu);
  if (s.availability != Availability::unknown) return s.availability == Availability::available;
  auto layer = s.layer ? s.layer : platform::default_data_protection();
  try {
    layer->probe();
    s.availability = Availability::available;
    return true;
  } catch (const std::exception& e) {
    s.availability = Availability::unavailable;
    if (!s.warned) {
      // Secrets are then kept in memory only, never written in clear text.
      logger()->warn(
          "DPAPI unavailable: {} could not be loaded ({}). Stream keys will not be stored — they are kept in "
          "memory only and must be entered again after a restart.",
          layer->component(), aio::describe(e));
      s.warned = true;
    }
    return false;
  }
}

std::optional<std::string> protect(const std::optional<std::string>& plaintext) {
  if (!plaintext || plaintext->empty()) return std::nullopt;
  if (!is_available()) return std::nullopt;
  try {
    const auto* bytes = reinterpret_cast<const uint8_t*>(plaintext->data());
    platform::Blob blob = current_layer()->protect({bytes, plaintext->size()});
    return std::string(DPAPI_PREFIX) + base64_encode(blob);
  } catch (const std::exception& e) {
    logger()->error("DPAPI protect() failed: {}", aio::describe(e));
    return std::nullopt;
  }
}

std::optional<std::string> unprotect(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // Text without the prefix is handed back unchanged, before the layer is consulted, so clear
  // values stay readable when it is unavailable.
  if (!value->starts_with(DPAPI_PREFIX)) return value;
  if (!is_available()) {
    logger()->error(
        "DPAPI blob present in config but DPAPI is unavailable — stream key cannot be decrypted. User must "
        "re-enter it.");
    return std::nullopt;
  }
  try {
    const std::string_view body = std::string_view(*value).substr(DPAPI_PREFIX.size());
    // base64_decode() would silently skip these bytes, so they have to be refused before it runs.
    for (const char c : body) {
      if (static_cast<unsigned char>(c) >= 0x80) throw Failure("the value holds a character outside ASCII");
    }
    const std::vector<uint8_t> blob = base64_decode(body);
    platform::Blob plain = current_layer()->unprotect(blob);
    if (!utf8::is_valid(plain)) throw Failure("the decrypted data is not valid UTF-8");
    return std::string(plain.begin(), plain.end());
  } catch (const std::exception& e) {
    logger()->error("DPAPI unprotect() failed: {}", aio::describe(e));
    return std::nullopt;
  }
}

void set_layer(std::shared_ptr<platform::DataProtection> layer) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.layer = std::move(layer);
  s.availability = Availability::unknown;
  s.warned = false;
}

}  // namespace qh::crypto
