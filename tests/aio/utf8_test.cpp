// The one UTF-8 decoder: strict decoding, and its two ways with bytes that do
// not decode (replace each ill-formed part by U+FFFD, or drop it).
#include "aio/utf8.hpp"

#include "aio/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qh::utf8 {
namespace {

TEST(Utf8, ReplaceOrDropEachIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, replaced, dropped;
    size_t first_invalid;
  };
  const size_t none = std::string::npos;
  const Case cases[] = {
      {"plain", "plain", "plain", none},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", none},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", none},
      {"a\xFF"
       "b",
       "a" + r + "b", "ab", 1},
      {"\xC3", r, "", 0},  // cut at the end
      {"\xE2\x82"
       "A",
       r + "A", "A", 0},  // cut 3-byte sequence: one part
      {"\xC0\xAF"
       "x",
       r + r + "x", "x", 0},  // overlong form
      {"y\xED\xA0\x80"
       "y",
       "y" + r + r + r + "y", "yy", 1},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, "", 0},  // past U+10FFFF
      {"\x80z\xFF", r + "z" + r, "z", 0},          // stray continuation byte
      {"", "", "", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid(c.in), c.replaced) << c.in;
    EXPECT_EQ(drop_invalid(c.in), c.dropped) << c.in;
    EXPECT_EQ(first_invalid(c.in), c.first_invalid) << c.in;
    EXPECT_EQ(is_valid(c.in), c.first_invalid == none) << c.in;
  }
  // The same over bytes.
  const Bytes bytes{'k', 0xFF, 'e', 'y'};
  EXPECT_EQ(drop_invalid(std::span<const uint8_t>(bytes)), "key");
  EXPECT_EQ(replace_invalid(std::span<const uint8_t>(bytes)), "k" + r + "ey");
  EXPECT_FALSE(is_valid(std::span<const uint8_t>(bytes)));
}

TEST(Utf8, CodePoints) {
  struct Case {
    std::string in;
    int32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"A", 0x41, 1},      {"\xC3\xA9", 0xE9, 2}, {"\xE2\x80\xA8", 0x2028, 3}, {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xE2\x82", -1, 2}, {"\xF5", -1, 1},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.in, 0);
    EXPECT_EQ(d.code_point, c.code_point) << c.in;
    EXPECT_EQ(d.length, c.length) << c.in;
  }
}

}  // namespace
}  // namespace qh::utf8
