/*
 * Reads and builds AMF0 command bodies by walking byte offsets. parse_command() and the
 * transaction and stream id peeks step over the leading string with after_leading_string() and
 * read on from the offset it returns. The peeks answer malformed input with nothing, whereas
 * parse_command() and read_picture_size() throw CommandError for values they refuse. The builders
 * append values to a new buffer in the order they go on the wire and leave the chunking to the
 * caller. Nothing is kept between calls.
 */
#include "rtmp/command.hpp"

#include "aio/utf8.hpp"
#include "rtmp/byte_order.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace qh::rtmp {
namespace {

// Truncates toward zero; refuses what no integer can hold.
double checked_trunc(double v, const char* what) {
  if (!std::isfinite(v)) throw CommandError(fmt::format("cannot convert {} {} to an integer", what, v));
  return std::trunc(v);
}

// True when a whole number converts to int64 (2^63 is the first double past the range).
bool fits_int64(double whole) { return whole < 9223372036854775808.0 && whole >= -9223372036854775808.0; }

// Offset just past the leading AMF0 string, or nothing.
std::optional<size_t> after_leading_string(std::span<const uint8_t> body) {
  if (body.size() < 3 || body[0] != amf0::kString) return std::nullopt;
  // One marker byte and two length bytes come before the text: "connect" has length 7 and ends at
  // offset 10. The result may equal body.size(), so callers check bounds before they read there.
  size_t off = 3 + be::u16(&body[1]);
  if (off > body.size()) return std::nullopt;
  return off;
}

// The AMF0 number whose marker stands at `off`.
std::optional<double> number_at(std::span<const uint8_t> body, size_t off) {
  // A number takes 9 bytes, the marker and an 8-byte double. The size test comes first so that
  // body[off] is in range.
  if (off + 9 > body.size() || body[off] != amf0::kNumber) return std::nullopt;
  try {
    size_t pos = off;
    auto value = amf0::read_value(body, pos);
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
  } catch (const amf0::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- a publisher's commands ------------------------------------------------------------

std::optional<CommandHeader> parse_command(std::span<const uint8_t> body) {
  const auto end = after_leading_string(body);
  if (!end) return std::nullopt;
  const auto name = body.subspan(3, *end - 3);
  if (!utf8::is_valid(name)) throw CommandError("command name is not valid UTF-8");
  CommandHeader h;
  h.name.assign(name.begin(), name.end());
  const size_t p = *end;
  // Another type or a cut-off number here is no error: the command is still returned, with txn 0.
  if (p + 9 <= body.size() && body[p] == amf0::kNumber) h.txn = checked_trunc(be::f64(&body[p + 1]), "transaction id");
  return h;
}

std::optional<std::string> scan_publish_key(std::span<const uint8_t> body) {
  const size_t len = body.size();
  size_t pos = 0;
  int counted = 0;
  // Counts values until the fourth. For "publish", 0, null, key the counter reaches 3 at the null
  // and the key is returned. A fourth value of another type ends the loop without a result.
  while (pos < len && counted < 4) {
    switch (body[pos]) {
      case amf0::kString: {
        ++pos;
        // pos was below len before the increment, so len - pos cannot wrap here or after the two
        // length bytes.
        if (len - pos < 2) return std::nullopt;
        const size_t n = be::u16(&body[pos]);
        pos += 2;
        if (len - pos < n) return std::nullopt;
        std::string value = utf8::drop_invalid(body.subspan(pos, n));
        pos += n;
        if (++counted == 4) return value;
        break;
      }
      case amf0::kNumber:
        // May step past the end of a cut-off body; the loop condition then stops the scan before
        // another read.
        pos += 9;
        ++counted;
        break;
      case amf0::kNull:
        pos += 1;
        ++counted;
        break;
      case amf0::kBoolean:
        pos += 2;
        ++counted;
        break;
      case amf0::kObject:
        // Passed over up to its end marker (or to the last two bytes).
        ++pos;
        while (pos + 2 < len && !(body[pos] == 0 && body[pos + 1] == 0 && body[pos + 2] == amf0::kObjectEnd)) ++pos;
        // Steps over the end marker only when the search found it; otherwise at most two bytes are
        // left to scan.
        if (pos + 2 < len) pos += 3;
        ++counted;
        break;
      default:
        ++pos;
        break;
    }
  }
  return std::nullopt;
}

// Rounds rather than truncates, which makes no difference for the whole numbers that
// parse_command() yields.
std::string format_txn(double txn) { return fmt::format("{:.0f}", txn); }

Bytes amf0_result_body(double txn, const amf0::Json& props, const amf0::Json& info) {
  Bytes body;
  amf0::write_string(body, "_result");
  amf0::write_number(body, txn);
  if (props.is_object() && !props.empty()) {
    amf0::write_object(body, props);
  } else {
    amf0::write_null(body);
  }
  // A number serves the createStream answer: empty props and info 1 give "_result", the
  // transaction id, null, 1, the layout that peek_amf0_stream_id() reads.
  if (info.is_object()) {
    amf0::write_object(body, info);
  } else if (info.is_number()) {
    amf0::write_number(body, info.get<double>());
  } else {
    amf0::write_null(body);
  }
  return body;
}

Bytes amf0_status_body(const amf0::Json& info) {
  Bytes body;
  amf0::write_string(body, "onStatus");
  amf0::write_number(body, 0);
  amf0::write_null(body);
  amf0::write_object(body, info);
  return body;
}

PictureSize read_picture_size(std::span<const uint8_t> body) {
  PictureSize size;
  amf0::EntryReader reader(body);
  while (auto e = reader.next()) {
    // vpos and vend are offsets into body. Requiring exactly 9 bytes keeps the read below inside
    // the value; a width sent as a string is passed over, not refused.
    if ((e->key != "width" && e->key != "height") || body[e->vpos] != amf0::kNumber || e->vend - e->vpos != 9) continue;
    const double v = checked_trunc(be::f64(&body[e->vpos + 1]), e->key.c_str());
    // Must precede the cast, since converting an out-of-range double to int64_t is undefined.
    if (!fits_int64(v)) throw CommandError(fmt::format("{} {} out of range", e->key, v));
    (e->key == "width" ? size.width : size.height) = int64_t(v);
  }
  return size;
}

// ---- command bodies ------------------------------------------------------------------

Bytes connect_command(const std::string& app, const std::string& host, const std::string& tc_url) {
  amf0::Json obj = amf0::Json::object();
  obj["app"] = app;
  obj["type"] = "nonprivate";
  obj["flashVer"] = "FMLE/3.0 (compatible; FMSc/1.0)";
  obj["swfUrl"] = "rtmp://" + host + "/" + app;
  obj["tcUrl"] = tc_url;
  obj["fpad"] = false;
  obj["capabilities"] = 239;
  obj["audioCodecs"] = 3575;
  obj["videoCodecs"] = 252;
  obj["videoFunction"] = 1;
  obj["objectEncoding"] = 0;
  Bytes out;
  amf0::write_string(out, "connect");
  // The server's reply repeats this number, so a later command that is to be told apart from
  // connect needs a different one.
  amf0::write_number(out, 1);
  amf0::write_object(out, obj);
  return out;
}

Bytes key_command(std::string_view name, double txn, std::string_view key) {
  Bytes out;
  amf0::write_string(out, name);
  amf0::write_number(out, txn);
  amf0::write_null(out);
  amf0::write_string(out, key);
  return out;
}

Bytes create_stream_command(double txn) {
  Bytes out;
  amf0::write_string(out, "createStream");
  amf0::write_number(out, txn);
  amf0::write_null(out);
  return out;
}

Bytes publish_command(std::string_view key) {
  Bytes out;
  amf0::write_string(out, "publish");
  amf0::write_number(out, 0);
  // Fills the place of the command object, which makes the key the fourth value, where
  // scan_publish_key() looks for it.
  amf0::write_null(out);
  amf0::write_string(out, key);
  amf0::write_string(out, "live");
  return out;
}

Bytes delete_stream_command(uint32_t stream_id) {
  Bytes out;
  amf0::write_string(out, "deleteStream");
  amf0::write_number(out, 0);
  amf0::write_null(out);
  // Exact, since a double holds every 32-bit integer.
  amf0::write_number(out, stream_id);
  return out;
}

// ---- peeks into a server's replies ---------------------------------------------------------

std::optional<std::string> peek_amf0_command(std::span<const uint8_t> body) {
  // Turns away a body that does not start with a complete string before any decoding is tried.
  if (!after_leading_string(body)) return std::nullopt;
  try {
    size_t pos = 0;
    auto value = amf0::read_value(body, pos);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  } catch (const amf0::Error&) {
    return std::nullopt;
  }
}

std::optional<int64_t> peek_amf0_txn(std::span<const uint8_t> body) {
  auto off = after_leading_string(body);
  if (!off) return std::nullopt;
  auto value = number_at(body, *off);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  double t = std::trunc(*value);
  // Outside the 64-bit range a conversion would be undefined.
  if (!fits_int64(t)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<uint32_t> peek_amf0_stream_id(std::span<const uint8_t> body) {
  auto off = after_leading_string(body);
  // A successful peek_amf0_txn() proves that a complete number stands at *off, which the step of 9
  // bytes below relies on.
  if (!off || !peek_amf0_txn(body)) return std::nullopt;
  // For "_result" the name ends at 10 and the transaction at 19; with one null there, the stream
  // id is read at 20 and the body needs 29 bytes.
  size_t pos = *off + 9;
  while (pos < body.size() && (body[pos] == amf0::kNull || body[pos] == amf0::kUndefined)) ++pos;
  auto value = number_at(body, pos);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // Stricter than the transaction id: 1.5 is refused, not truncated. The range test also keeps the
  // cast below defined.
  if (*value < 0 || *value > 4294967295.0 || std::trunc(*value) != *value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

bool contains(std::span<const uint8_t> haystack, std::string_view needle) {
  // Without this, an empty needle in an empty haystack would count as not found, because
  // std::search returns an iterator equal to end().
  if (needle.empty()) return true;
  // The cast in the comparison matters where char is signed: a needle byte of 0x80 or more would
  // otherwise be negative and never match.
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it != haystack.end();
}

bool is_error_status(std::span<const uint8_t> body) {
  // The AMF0 bytes of the property itself: key length 5, "level", string marker, value length 5,
  // "error". The word "error" elsewhere, as in a description, does not match.
  static constexpr char kLevelError[] = {0x00, 0x05, 'l', 'e', 'v', 'e', 'l', 0x02,
                                         0x00, 0x05, 'e', 'r', 'r', 'o', 'r'};
  // The size is passed explicitly because the pattern begins with a zero byte, where a C string
  // would end.
  return contains(body, std::string_view(kLevelError, sizeof kLevelError)) ||
         contains(body, "NetStream.Publish.BadName");
}

std::string escape_printable(std::span<const uint8_t> bytes, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Limits input bytes, not output: an escaped byte takes up to four characters, so the result can
  // be four times max_bytes long.
  size_t n = std::min(bytes.size(), max_bytes);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      // High half first, always two digits: 0x07 becomes \x07 and 0xAB becomes \xab.
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace qh::rtmp
