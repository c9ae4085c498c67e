/*
 * Turns received AMF0 bodies into C++ values and reply values into AMF0 bytes, keeping nothing
 * between calls. The readers decline in two ways: a body without the expected shape gives an
 * absent result, while an unusable number or a command name with invalid UTF-8 throws
 * CommandError. scan_publish_key walks the body from its start by itself and does not depend on
 * parse_command. The reply builders append values in a fixed order, because the receiver tells
 * them apart by position.
 */
#include "ingest/rtmp_command.hpp"

#include "ingest/byte_order.hpp"

#include <cmath>
#include <fmt/format.h>

namespace qh::ingest {
namespace {

// Truncates toward zero; refuses what no integer can hold.
double checked_trunc(double v, const char* what) {
  // Refuses NaN and the infinities. A finite value of any magnitude passes, so a caller that casts
  // the result must check the range first, as read_picture_size does.
  if (!std::isfinite(v)) throw CommandError(fmt::format("cannot convert {} {} to an integer", what, v));
  return std::trunc(v);
}

}  // namespace

std::optional<CommandHeader> parse_command(std::span<const uint8_t> body) {
  if (body.size() < 3 || body[0] != amf0::kString) return std::nullopt;
  const size_t n = be::u16(&body[1]);
  if (body.size() < 3 + n) return std::nullopt;
  const auto name = body.subspan(3, n);
  if (!amf0::is_valid_utf8(name)) throw CommandError("command name is not valid UTF-8");
  CommandHeader h;
  h.name.assign(name.begin(), name.end());
  const size_t p = 3 + n;
  // For "connect" n is 7 and p is 10, so the marker and its 8-byte number need a body of at least
  // 19 bytes. A shorter body or another type here leaves the id at 0.
  if (p + 9 <= body.size() && body[p] == amf0::kNumber) h.txn = checked_trunc(be::f64(&body[p + 1]), "transaction id");
  return h;
}

std::optional<std::string> scan_publish_key(std::span<const uint8_t> body) {
  const size_t len = body.size();
  size_t pos = 0;
  int counted = 0;
  while (pos < len && counted < 4) {
    switch (body[pos]) {
      case amf0::kString: {
        ++pos;
        // pos was below len before the step, so it is at most len here and the unsigned
        // subtraction cannot wrap.
        if (len - pos < 2) return std::nullopt;
        const size_t n = be::u16(&body[pos]);
        pos += 2;
        if (len - pos < n) return std::nullopt;
        std::string value = amf0::decode_utf8_lossy(body.subspan(pos, n));
        pos += n;
        // In a usual publish body the name, number and null count 1 to 3 and this string is the
        // fourth. A fourth value of another type ends the loop with no key.
        if (++counted == 4) return value;
        break;
      }
      case amf0::kNumber:
        // May step past the end of a truncated body; the loop condition then stops the walk before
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
        if (pos + 2 < len) pos += 3;
        ++counted;
        break;
      default:
        // An unknown marker is passed over by one byte and does not count as a value.
        ++pos;
        break;
    }
  }
  return std::nullopt;
}

std::string format_txn(double txn) { return fmt::format("{:.0f}", txn); }

Bytes amf0_result_body(double txn, const amf0::Json& props, const amf0::Json& info) {
  Bytes body;
  amf0::write_string(body, "_result");
  amf0::write_number(body, txn);
  // Empty props become null, whereas an empty info object is still written as an object.
  if (props.is_object() && !props.empty()) {
    amf0::write_object(body, props);
  } else {
    amf0::write_null(body);
  }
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
    // Nine bytes are the marker and the 8-byte double, which the read below relies on. Other
    // entries are skipped and leave the size as it was.
    if ((e->key != "width" && e->key != "height") || body[e->vpos] != amf0::kNumber || e->vend - e->vpos != 9)
      continue;
    const double v = checked_trunc(be::f64(&body[e->vpos + 1]), e->key.c_str());
    // 2^63 is the first double past the int64 range.
    if (v >= 9223372036854775808.0 || v < -9223372036854775808.0)
      throw CommandError(fmt::format("{} {} out of range", e->key, v));
    (e->key == "width" ? size.width : size.height) = int64_t(v);
  }
  return size;
}

}  // namespace qh::ingest
