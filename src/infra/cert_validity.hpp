#pragma once
// Certificate validity reader: has an X.509 certificate (DER bytes) expired?
//
// It walks the structure only as far as the notAfter time of the
// TBSCertificate's validity and parses that time; it checks no signature,
// issuer, extension or tag of the elements it skips. Every read is bounded by
// the data: malformed input fails with CertReadError, never reads past the end.
// A certificate that cannot be read counts as not expired.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace qh::infra {

// A failure of the reader: one of the messages below, or a read past the end,
// a time text that is not ASCII, a field that is not a number, a date that does
// not exist.
class CertReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDerLengthUnsupported = "longueur DER non prise en charge";
inline constexpr const char* kDerTruncated = "élément DER tronqué";
inline constexpr const char* kDerUnexpectedTimeType = "type de date inattendu";
inline constexpr const char* kDerValidityOutsideTbs = "validité hors du TBSCertificate";

inline constexpr uint8_t kTagExplicitVersion = 0xA0;
inline constexpr uint8_t kTagUtcTime = 0x17;
inline constexpr uint8_t kTagGeneralizedTime = 0x18;

using UtcTime = std::chrono::sys_seconds;

// One DER element: its one-byte tag and the offsets [start, end) of its content.
struct DerElement {
  uint8_t tag = 0;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const DerElement&) const = default;
};

// Reads the element that begins at `pos`. Lengths: short form, or long form
// with 1 to 4 length bytes (non-minimal encodings accepted); the indefinite
// form and longer counts fail. The content must end within the data.
DerElement _read_tlv(std::span<const uint8_t> data, size_t pos);

// Parses the content of a UTCTime (0x17, two-digit year: 50-99 -> 19xx,
// 00-49 -> 20xx) or GeneralizedTime (0x18). Seconds are optional; a fraction
// or zone offset behind them is ignored, and the time is taken as UTC.
UtcTime _parse_time(uint8_t tag, std::span<const uint8_t> raw);

// The notAfter time of a certificate.
UtcTime not_after(std::span<const uint8_t> der);

// True when notAfter is strictly earlier than `now` (default: the current UTC
// time). Never fails: an unreadable certificate is not expired.
bool is_expired(std::span<const uint8_t> der, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace qh::infra
