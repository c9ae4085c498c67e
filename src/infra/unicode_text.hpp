#pragma once
// UTF-8 text by code points: decoding, Unicode white space, strip and cut.
//
//   qh::text::strip("\u3000 name \n")        -> "name"
//   qh::text::cut_chars("日本語", 2)          -> "日本"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh::text {

// Decodes one code point at `pos` (< s.size()) and moves past it; -1, leaving
// `pos` where it was, for a byte sequence that is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF included).
int32_t next_code_point(std::string_view s, size_t& pos);

// Offset of the first byte that is not valid UTF-8, or npos.
size_t invalid_utf8_offset(std::string_view s);

// White space in the full Unicode sense (what a text strip removes).
bool is_unicode_space(int32_t cp);

// Characters (code points) in valid UTF-8 text.
size_t count_chars(std::string_view s);

// `s` without Unicode white space at either end.
std::string strip(std::string_view s);

// The first `n` characters of `s` (a byte that is not valid UTF-8 counts as one).
std::string cut_chars(std::string_view s, size_t n);

}  // namespace qh::text
