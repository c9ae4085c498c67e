/*
 * Walks UTF-8 text by code point through the shared decoder, or by byte pattern when only a count
 * is needed.
 */
#include "infra/unicode_text.hpp"

#include "aio/utf8.hpp"

namespace qh::text {

bool is_unicode_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // Continuation bytes look like 10xxxxxx and are left out: "é" is C3 A9 and adds 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string strip(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const utf8::Decoded d = utf8::decode(s, begin);
    if (!is_unicode_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    const utf8::Decoded d = utf8::decode(s, pos);
    pos += d.length;
    // Moves only past a non-space, so inner blanks stay: for "a b " end goes to 1, then 3, and
    // stays there.
    if (!is_unicode_space(d.code_point)) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string cut_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += utf8::decode(s, pos).length;
  return std::string(s.substr(0, pos));
}

}  // namespace qh::text
