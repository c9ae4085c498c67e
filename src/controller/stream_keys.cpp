// Twitch stream keys: the two public key forms, the renditions that an Enhanced
// Broadcasting key declares, the Enhanced key a Twitch passthrough destination
// publishes under, the bandwidth-test flag, and the loggable shape of a key.
//
// Keys come from whichever local program publishes to the ingest: everything
// here reads them defensively and never fails. The rendition configuration of a
// key is decoded only up to MAX_KEY_CONFIG_BYTES; nothing here logs.
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "infra/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qh {

namespace {

// The largest rendition configuration decoded from a key, in bytes (twice as
// many hexadecimal digits). Real configurations are a few hundred bytes; this
// bounds the work a local publisher can ask for with one key.
constexpr size_t MAX_KEY_CONFIG_BYTES = 16384;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Walks a text as UTF-8 characters; a byte that starts no valid character
// counts as one character of its own. fn(code point or negative, byte offset).
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!fn(c, static_cast<size_t>(at))) return;
  }
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for_each_char(text, [&](UChar32, size_t) { return ++n, true; });
  return n;
}

// The first `max_chars` characters of a text.
std::string_view first_chars(std::string_view text, size_t max_chars) {
  size_t n = 0;
  size_t cut = text.size();
  for_each_char(text, [&](UChar32, size_t at) {
    if (n == max_chars) {
      cut = at;
      return false;
    }
    ++n;
    return true;
  });
  return text.substr(0, cut);
}

// A digit in the Unicode sense (numeric type Decimal or Digit: "٣", "²").
bool is_unicode_digit(UChar32 c) {
  if (c < 0) return false;
  const int type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

// Pairs of hexadecimal digits (either case) decoded to bytes, as JSON text
// (which must be valid UTF-8); none when the text is not such JSON or would
// decode to more than MAX_KEY_CONFIG_BYTES.
std::optional<nlohmann::json> decode_hex_json(std::string_view hex) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > MAX_KEY_CONFIG_BYTES) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The parser refuses text that is not UTF-8.
  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A decimal integer as text: blanks around it, an optional sign, digits with
// single underscores between them ("1_080").
std::optional<int64_t> int_from_text(std::string_view raw) {
  std::string_view digits = text::trim(raw);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !is_ascii_digit(digits.front()) || !is_ascii_digit(digits.back())) return std::nullopt;
  int64_t value = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c == '_') {
      if (!is_ascii_digit(digits[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A picture dimension as the key's configuration gives it: a number cut toward
// zero, a text holding a decimal integer, true and false as 1 and 0; none for
// anything else.
std::optional<int64_t> dimension(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_string()) return int_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

// "v" and one or two ASCII digits, or "live": a first segment the shape may show.
bool is_public_prefix(std::string_view segment) {
  if (segment == "live") return true;
  return segment.size() >= 2 && segment.size() <= 3 && segment[0] == 'v' &&
         std::all_of(segment.begin() + 1, segment.end(), is_ascii_digit);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

bool StreamController::_looks_like_twitch_key(const std::string& key) {
  return key.starts_with("live_") || _is_enhanced_stream_key(key);
}

bool StreamController::_is_enhanced_stream_key(const std::string& key) {
  if (key.size() < 3 || key[0] != 'v') return false;
  size_t i = 1;
  while (i < key.size() && is_ascii_digit(key[i])) ++i;
  return i > 1 && i < key.size() && key[i] == '_';
}

std::optional<OrderedMap<int, Resolution>> StreamController::_parse_enhanced_stream_key(const std::string& key) {
  if (!_is_enhanced_stream_key(key)) return std::nullopt;
  const auto segments = split(key, '_');
  if (segments.size() < 4 || !segments[3].starts_with("7b")) return std::nullopt;
  const auto config = decode_hex_json(segments[3]);
  if (!config || !config->is_object()) return std::nullopt;
  const auto t = config->find("t");
  if (t == config->end()) return std::nullopt;  // no renditions
  if (!t->is_array()) return std::nullopt;
  OrderedMap<int, Resolution> tracks;
  int index = 0;
  for (const auto& rendition : *t) {
    if (!rendition.is_object()) return std::nullopt;
    std::optional<int64_t> width = 0;
    std::optional<int64_t> height = 0;
    if (auto w = rendition.find("w"); w != rendition.end()) width = dimension(*w);
    if (auto h = rendition.find("h"); h != rendition.end()) height = dimension(*h);
    // One rendition that cannot be read discards the whole declaration.
    if (!width || !height) return std::nullopt;
    if (*width != 0 && *height != 0) tracks.insert_or_assign(index, Resolution{*width, *height});
    ++index;
  }
  if (tracks.empty()) return std::nullopt;
  return tracks;
}

std::string StreamController::_enhanced_obs_key(const StreamId& stream_id) {
  if (const auto* own = _session_view(stream_id).obs_key.get(); own && _is_enhanced_stream_key(*own)) return *own;
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::obs_key)) {
    const std::string& key = session->obs_key.value();
    const StreamId& feed = session->id;
    if (!_is_enhanced_stream_key(key)) continue;
    // A feed is connected when its entry says so, not because it has one.
    const bool* connected = _session_view(feed).connected.get();
    if (connected && *connected) return key;
  }
  return "";
}

bool StreamController::_key_bandwidth_test(const std::string& key) {
  const auto question = key.find('?');
  if (question == std::string::npos) return false;
  for (std::string_view param : split(std::string_view(key).substr(question + 1), '&')) {
    const auto equals = param.find('=');
    if (param.substr(0, equals) != "bandwidthtest") continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : param.substr(equals + 1);
    const std::string flag = text::ascii_lower(text::trim(value));
    return flag == "true" || flag == "1";
  }
  return false;
}

bool StreamController::_relay_in_twitch_test(const StreamId& stream_id, const RelayPtr& relay) {
  const auto* own = _session_view(stream_id).obs_key.get();
  if (!own || own->empty() || !relay) return false;
  return relay->broadcast_key() == *own && _key_bandwidth_test(*own);
}

std::string StreamController::_describe_stream_key_shape(const std::string& key) {
  if (key.empty()) return "vide";
  const std::string_view text(key);
  const auto question = text.find('?');
  const std::string_view base = text.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
  const auto segments = split(base, '_');

  const std::string first =
      segments.size() >= 2 && is_public_prefix(segments[0]) ? std::string(segments[0]) : std::string("?");

  std::vector<std::string> kinds;
  std::optional<std::vector<std::string>> json_names;
  for (std::string_view segment : segments) {
    std::string kind = "autre";
    if (all_of(segment, is_hex_digit)) {
      kind = "hex";
      const bool opens_object = segment.size() >= 2 && segment[0] == '7' && (segment[1] == 'b' || segment[1] == 'B');
      if (opens_object && segment.size() % 2 == 0) {
        if (auto value = decode_hex_json(segment)) {
          kind = "json";
          if (value->is_object()) {
            std::vector<std::string> names;
            for (const auto& [name, member] : value->items()) names.emplace_back(first_chars(name, 16));
            std::sort(names.begin(), names.end());
            json_names = std::move(names);
          }
        }
      }
    } else if (!segment.empty()) {
      bool digits = true;
      bool beyond_ascii = false;
      for_each_char(segment, [&](UChar32 c, size_t) {
        digits = is_unicode_digit(c);
        beyond_ascii = beyond_ascii || c > 0x7F;
        return digits;
      });
      if (digits && beyond_ascii) {
        kind = "num";
      } else if (all_of(segment, is_ascii_alnum)) {
        kind = "alnum";
      }
    }
    kinds.push_back(kind + std::to_string(char_count(segment)));
  }

  std::vector<std::string> names;
  if (!query.empty()) {
    for (std::string_view param : split(query, '&')) {
      if (!param.empty()) names.emplace_back(first_chars(param.substr(0, param.find('=')), 24));
    }
  }

  const auto tracks = _parse_enhanced_stream_key(key);
  return fmt::format("len={} prefixe={} segments={} [{}] requete=[{}] json=[{}] enhanced={} pistes={}",
                     char_count(text), first, segments.size(), join(kinds, " "), join(names, ","),
                     json_names ? join(*json_names, ",") : std::string(), pyfmt::py_bool(_is_enhanced_stream_key(key)),
                     tracks ? tracks->size() : 0);
}

}  // namespace qh
