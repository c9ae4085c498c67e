#pragma once
// Text by Unicode characters (code points) over the one UTF-8 decoder
// (aio/utf8.hpp): white space, strip and cut. The ASCII helpers are in
// infra/text.hpp.
//
//   qh::text::strip("\u3000 name \n")        -> "name"
//   qh::text::cut_chars("日本語", 2)          -> "日本"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qh::text {

// White space in the full Unicode sense (what a text strip removes).
bool is_unicode_space(int32_t cp);

// Characters (code points) in valid UTF-8 text.
size_t count_chars(std::string_view s);

// `s` without Unicode white space at either end.
std::string strip(std::string_view s);

// The first `n` characters of `s` (an ill-formed part counts as one).
std::string cut_chars(std::string_view s, size_t n);

}  // namespace qh::text
