#pragma once
// The program's one UTF-8 decoder, header-only so that the byte-level layers
// (the RTMP protocol, the settings file, the freeze recorder) share it.
//
// Decoding is strict: overlong forms, surrogates and values past U+10FFFF are
// not valid. Bytes that do not decode are taken a "maximal ill-formed subpart"
// at a time (a lead byte and the continuation bytes that fit it, or one stray
// byte), and either replaced by one U+FFFD each or dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qh::utf8 {

// One step of decoding: a code point and its length in bytes, or, where the
// bytes do not decode, code_point -1 and the length of the ill-formed part.
struct Decoded {
  int32_t code_point = -1;
  size_t length = 1;
};

// Decodes at `pos` (< s.size()).
inline Decoded decode(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  int32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // the range allowed for the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  size_t k = 1;
  for (; k <= need && pos + k < s.size(); ++k) {
    const uint8_t b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k == need + 1) return {cp, k};
  return {-1, k};
}

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Offset of the first byte that is not valid UTF-8, or npos.
inline size_t first_invalid(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.code_point < 0) return pos;
    pos += d.length;
  }
  return std::string_view::npos;
}

inline bool is_valid(std::string_view s) { return first_invalid(s) == std::string_view::npos; }
inline bool is_valid(std::span<const uint8_t> bytes) { return is_valid(as_text(bytes)); }

namespace detail {
inline std::string decode_all(std::string_view s, std::string_view for_invalid) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.code_point >= 0) {
      out.append(s.substr(pos, d.length));
    } else {
      out.append(for_invalid);
    }
    pos += d.length;
  }
  return out;
}
}  // namespace detail

// The text with each ill-formed part replaced by U+FFFD.
inline std::string replace_invalid(std::string_view s) { return detail::decode_all(s, "\xEF\xBF\xBD"); }
inline std::string replace_invalid(std::span<const uint8_t> bytes) { return replace_invalid(as_text(bytes)); }

// The text with each ill-formed part left out.
inline std::string drop_invalid(std::string_view s) { return detail::decode_all(s, {}); }
inline std::string drop_invalid(std::span<const uint8_t> bytes) { return drop_invalid(as_text(bytes)); }

}  // namespace qh::utf8
