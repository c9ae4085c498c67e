/*
 * Turns stream keys and URLs into text fit for log lines, keeping no state between calls. Masking
 * a known key goes through one shared tail helper, which counts UTF-8 characters, so a cut never
 * splits one. Free text is instead scanned byte by byte for the shape of a key, and URLs go
 * through Boost.URL, with a plain text cut when parsing fails.
 */
#include "infra/secrets.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace qh {

namespace {

constexpr std::string_view kRedacted = "live_***";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// End of the stream key that starts at `i`, or npos.
size_t key_end(std::string_view s, size_t i) {
  constexpr std::string_view prefix = "live_";
  // Needs `i` no greater than the size, since the unsigned subtraction would wrap.
  if (s.size() - i < prefix.size()) return std::string_view::npos;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (lower(s[i + k]) != prefix[k]) return std::string_view::npos;
  }
  size_t j = i + prefix.size();
  const size_t digits_start = j;
  while (j < s.size() && is_digit(s[j])) ++j;
  // "live_12345_ab" passes and ends at offset 13; "live_1234_ab" has one digit too few.
  if (j - digits_start < 5 || j >= s.size() || s[j] != '_') return std::string_view::npos;
  const size_t tail_start = ++j;
  while (j < s.size() && is_key_char(s[j])) ++j;
  return j == tail_start ? std::string_view::npos : j;
}

// True for the first byte of a UTF-8 character (a continuation byte starts none).
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The last four characters (not bytes) of a key of more than four, or nothing.
std::optional<std::string_view> last_four_chars(std::string_view key) {
  // More than four character starts also guarantee that the backward loop below stops before it
  // runs past the front.
  if (std::count_if(key.begin(), key.end(), starts_char) <= 4) return std::nullopt;
  size_t pos = key.size();
  for (int seen = 0; seen < 4;) {
    --pos;
    if (starts_char(key[pos])) ++seen;
  }
  return key.substr(pos);
}

}  // namespace

std::string mask_stream_key(std::string_view key) {
  if (key.empty()) return "<aucune>";
  const auto tail = last_four_chars(key);
  return tail ? "***" + std::string(*tail) : "****";
}

std::string key_tail(std::string_view key) {
  const auto tail = last_four_chars(key);
  return tail ? std::string(*tail) : "????";
}

std::string replace_key(std::string text, std::string_view key, std::string_view masked) {
  if (key.empty()) return text;
  // The search resumes after the inserted mask, so a mask that contains the key cannot loop
  // forever.
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + masked.size())) {
    text.replace(pos, key.size(), masked);
  }
  return text;
}

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) {
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
  }
  // Not a valid URL (blanks, stray characters): cut what could hold a secret.
  std::string_view s = url;
  // npos is the largest size_t, so the minimum is whichever mark comes first, or the whole text
  // when neither occurs.
  s = s.substr(0, std::min(s.find('?'), s.find('#')));
  std::string out(s);
  size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = out.find('/', start);
  size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

std::string redact_stream_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = (lower(text[i]) == 'l') ? key_end(text, i) : std::string_view::npos;
    if (end != std::string_view::npos) {
      out += kRedacted;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace qh
