/*
 * Handles AMF0 bytes along three separate paths. Skipping returns an offset or -1 and lets
 * EntryReader hand out property positions one by one; decoding builds JSON, moves the caller's
 * position forward and throws on malformed data; writing appends to a buffer. Skipping and
 * decoding both recurse with a depth that starts at 0 and grows by one per container level. Their
 * two switches accept the same markers, so a marker added to one has to be added to the other for
 * them to agree.
 */
#include "rtmp/amf0.hpp"

#include "aio/utf8.hpp"
#include "rtmp/byte_order.hpp"

#include <fmt/format.h>
#include <cmath>
#include <iterator>
#include <unordered_map>

namespace qh::rtmp::amf0 {
namespace {

// The end is an empty name followed by the end marker. All three bytes are tested because an empty
// name alone can belong to a property: 00 00 05 is an unnamed null.
bool at_object_end(std::span<const uint8_t> m, size_t p) {
  return p + 3 <= m.size() && m[p] == 0x00 && m[p + 1] == 0x00 && m[p + 2] == kObjectEnd;
}

int64_t skip_at(std::span<const uint8_t> m, size_t pos, int depth) {
  const size_t len = m.size();
  if (pos >= len) return -1;
  const uint8_t marker = m[pos];
  size_t p = pos + 1;
  // p is at most len here, so len - p cannot wrap, and comparing n with the room left avoids an
  // overflow in p + n.
  auto fixed = [&](size_t n) -> int64_t { return n <= len - p ? int64_t(p + n) : -1; };
  switch (marker) {
    case kNumber:
      return fixed(8);
    case kBoolean:
      return fixed(1);
    case kDate:
      return fixed(10);
    case kNull:
    case kUndefined:
      return int64_t(p);
    case kString:
    case kLongString: {
      const size_t width = marker == kString ? 2 : 4;
      if (width > len - p) return -1;
      // For 02 00 03 61 62 63 at offset 0, p is 1 and n is 3; p moves to 3 and the result is 6.
      const size_t n = width == 2 ? be::u16(&m[p]) : be::u32(&m[p]);
      p += width;
      return n <= len - p ? int64_t(p + n) : -1;
    }
    case kObject:
    case kEcmaArray: {
      // Bounds the recursion. Only containers test the depth, so a scalar inside the deepest
      // permitted container still passes.
      if (depth >= kMaxDepth) return -1;
      if (marker == kEcmaArray) {
        if (4 > len - p) return -1;
        p += 4;
      }
      while (p < len) {
        if (at_object_end(m, p)) return int64_t(p + 3);
        if (2 > len - p) return -1;
        const size_t n = be::u16(&m[p]);
        const size_t vpos = p + 2 + n;  // no overflow: n < 65536, p < len
        // vpos may lie past the end of the data; the range test at the top of the nested call
        // turns that into -1.
        const int64_t next = skip_at(m, vpos, depth + 1);
        if (next < 0) return -1;
        p = size_t(next);
      }
      // The data ran out before an end marker was found.
      return -1;
    }
    case kStrictArray: {
      if (depth >= kMaxDepth) return -1;
      if (4 > len - p) return -1;
      uint32_t count = be::u32(&m[p]);
      p += 4;
      // Every value takes at least one byte, so a count larger than the data
      // fails when the data runs out.
      for (uint32_t i = 0; i < count; ++i) {
        const int64_t next = skip_at(m, p, depth + 1);
        if (next < 0) return -1;
        p = size_t(next);
      }
      return int64_t(p);
    }
    default:
      return -1;
  }
}

[[noreturn]] void truncated(const char* what, size_t pos) {
  throw Error(fmt::format("AMF0 {} truncated at offset {}", what, pos));
}

// Two comparisons instead of pos + n > size, since that sum could wrap.
void need(std::span<const uint8_t> d, size_t pos, size_t n, const char* what) {
  if (pos > d.size() || n > d.size() - pos) truncated(what, pos);
}

// pos moves past the length prefix before the text is checked, so an error for missing text
// reports where the text should begin.
std::string read_utf8(std::span<const uint8_t> d, size_t& pos, size_t width, const char* what) {
  need(d, pos, width, what);
  const size_t n = width == 2 ? be::u16(&d[pos]) : be::u32(&d[pos]);
  pos += width;
  need(d, pos, n, what);
  std::string s = utf8::drop_invalid(d.subspan(pos, n));
  // Advances by the encoded length, which can exceed s.size() when invalid bytes were dropped.
  pos += n;
  return s;
}

// Moves pos as it reads and does not restore it when it throws.
Json read_at(std::span<const uint8_t> d, size_t& pos, int depth) {
  need(d, pos, 1, "value");
  const uint8_t marker = d[pos++];
  switch (marker) {
    case kNumber: {
      need(d, pos, 8, "number");
      const double v = be::f64(&d[pos]);
      pos += 8;
      return Json(v);
    }
    case kBoolean:
      need(d, pos, 1, "boolean");
      return Json(d[pos++] != 0);
    case kString:
      return Json(read_utf8(d, pos, 2, "string"));
    case kLongString:
      return Json(read_utf8(d, pos, 4, "long string"));
    case kNull:
    case kUndefined:
      return Json(nullptr);
    case kDate: {
      need(d, pos, 10, "date");
      const double ms = be::f64(&d[pos]);
      pos += 10;
      return Json(ms);
    }
    case kObject:
    case kEcmaArray: {
      if (depth >= kMaxDepth) throw Error("AMF0 nesting too deep");
      if (marker == kEcmaArray) {
        need(d, pos, 4, "ECMA array");
        pos += 4;  // the count is advisory; the end marker ends the list
      }
      // The properties in the order of their first appearance, and their places
      // by name: the object's own lookup is a linear search, which would make a
      // large object cost the square of its size. A repeated name keeps its
      // first place and takes the later value.
      std::vector<std::pair<std::string, Json>> props;
      std::unordered_map<std::string, size_t> index;
      for (;;) {
        // Tested before reading a name, because the first two bytes of the end marker would
        // otherwise parse as an empty one.
        if (at_object_end(d, pos)) {
          pos += 3;
          return Json::object_t(std::make_move_iterator(props.begin()), std::make_move_iterator(props.end()));
        }
        std::string key = read_utf8(d, pos, 2, "property name");
        Json value = read_at(d, pos, depth + 1);
        // props.size() is the place a new name will take; try_emplace leaves a known name's place
        // alone. For a, b, a the index holds a at 0 and b at 1, and the third value replaces the
        // one in props[0].
        if (const auto [at, fresh] = index.try_emplace(key, props.size()); fresh) {
          props.emplace_back(std::move(key), std::move(value));
        } else {
          props[at->second].second = std::move(value);
        }
      }
    }
    case kStrictArray: {
      if (depth >= kMaxDepth) throw Error("AMF0 nesting too deep");
      need(d, pos, 4, "strict array");
      const uint32_t count = be::u32(&d[pos]);
      pos += 4;
      Json arr = Json::array();
      // Nothing is reserved from count, so an inflated one costs no memory up front and ends in an
      // exception when the data runs out.
      for (uint32_t i = 0; i < count; ++i) arr.push_back(read_at(d, pos, depth + 1));
      return arr;
    }
    default:
      throw Error(fmt::format("AMF0 marker 0x{:02x} not supported at offset {}", marker, pos - 1));
  }
}

// Unlike a string value, a name has no type marker. The length is checked first because put_u16
// would silently cut it.
void write_name(Bytes& out, std::string_view name) {
  if (name.size() > 0xFFFF) throw Error("AMF0 property name longer than 65535 bytes");
  be::put_u16(out, uint32_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

void write_properties(Bytes& out, const Json& object) {
  if (!object.is_object()) throw Error("AMF0 object expected");
  for (const auto& [name, value] : object.items()) {
    write_name(out, name);
    write_value(out, value);
  }
  out.insert(out.end(), {0x00, 0x00, kObjectEnd});
}

}  // namespace

int64_t skip_value(std::span<const uint8_t> meta, size_t pos) { return skip_at(meta, pos, 0); }

// Leaves pos_ at the first property's name, or sets done_ when no container follows the leading
// strings.
EntryReader::EntryReader(std::span<const uint8_t> meta) : meta_(meta) {
  const size_t len = meta_.size();
  size_t pos = 0;
  while (pos < len && meta_[pos] == kString) {
    if (3 > len - pos) {
      done_ = true;
      return;
    }
    // The marker, two length bytes and the text: "onMetaData" moves pos by 13. A length beyond the
    // data puts pos past the end, which ends the loop and sets done_ below.
    pos += 3 + be::u16(&meta_[pos + 1]);
  }
  if (pos >= len) {
    done_ = true;
  } else if (meta_[pos] == kEcmaArray) {
    // Passes the marker and the four-byte count without reading the count. This may land past the
    // end, which next() checks.
    pos += 5;
  } else if (meta_[pos] == kObject) {
    pos += 1;
  } else {
    done_ = true;
  }
  pos_ = pos;
}

// Every stop sets done_, so later calls also return nothing. The tests run in this order so that
// len - pos_ is computed only when pos_ is inside the data.
std::optional<Entry> EntryReader::next() {
  const size_t len = meta_.size();
  if (done_ || pos_ >= len || at_object_end(meta_, pos_) || 2 > len - pos_) {
    done_ = true;
    return std::nullopt;
  }
  const size_t n = be::u16(&meta_[pos_]);
  if (n > len - pos_ - 2) {
    done_ = true;
    return std::nullopt;
  }
  Entry e;
  e.key = utf8::drop_invalid(meta_.subspan(pos_ + 2, n));
  e.vpos = pos_ + 2 + n;
  // The value is measured before the entry is returned, so a caller gets no property whose value
  // is cut short.
  const int64_t vend = skip_value(meta_, e.vpos);
  if (vend < 0) {
    done_ = true;
    return std::nullopt;
  }
  e.vend = size_t(vend);
  pos_ = e.vend;
  return e;
}

std::vector<Entry> entries(std::span<const uint8_t> meta) {
  std::vector<Entry> out;
  EntryReader r(meta);
  while (auto e = r.next()) out.push_back(std::move(*e));
  return out;
}

Json read_value(std::span<const uint8_t> data, size_t& pos) { return read_at(data, pos, 0); }

// Each read consumes at least its marker byte, so the loop ends. An error in a later value throws
// away the earlier ones.
std::vector<Json> read_values(std::span<const uint8_t> body) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < body.size()) out.push_back(read_at(body, pos, 0));
  return out;
}

void write_number(Bytes& out, double value) {
  out.push_back(kNumber);
  be::put_f64(out, value);
}

void write_boolean(Bytes& out, bool value) {
  out.push_back(kBoolean);
  out.push_back(value ? 1 : 0);
}

// Longer text is refused, not written as a long string, although both readers accept that form.
void write_string(Bytes& out, std::string_view value) {
  if (value.size() > 0xFFFF) throw Error("AMF0 string longer than 65535 bytes");
  out.push_back(kString);
  be::put_u16(out, uint32_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

void write_null(Bytes& out) { out.push_back(kNull); }

void write_object(Bytes& out, const Json& object) {
  out.push_back(kObject);
  write_properties(out, object);
}

void write_ecma_array(Bytes& out, const Json& object) {
  // Checked before the marker and count are appended, so a wrong type leaves out untouched.
  if (!object.is_object()) throw Error("AMF0 object expected");
  out.push_back(kEcmaArray);
  be::put_u32(out, uint32_t(object.size()));
  write_properties(out, object);
}

void write_value(Bytes& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      write_boolean(out, value.get<bool>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers are written as doubles too, which is exact up to 2^53 in magnitude.
      write_number(out, value.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      write_null(out);
      return;
    case Json::value_t::object:
      write_object(out, value);
      return;
    case Json::value_t::array:
      out.push_back(kStrictArray);
      be::put_u32(out, uint32_t(value.size()));
      for (const auto& v : value) write_value(out, v);
      return;
    case Json::value_t::binary:
      break;
  }
  throw Error("AMF0 cannot encode a binary value");
}

}  // namespace qh::rtmp::amf0
