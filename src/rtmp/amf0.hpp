#pragma once
// AMF0: the program's one codec of Action Message Format 0.
//
// Two readers:
//  - skip_value / entries: the onMetaData reader. It decodes no value; it says
//    where each top-level property's value begins and ends, so callers decode or
//    overwrite in place only what they need. It never throws.
//  - read_value / read_values: decode command and reply bodies into JSON values
//    (throws amf0::Error on malformed input).
// And a writer for commands and replies (write_*).
//
// Every read is bounds-checked and nesting is bounded by kMaxDepth.
#include "aio/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qh::rtmp::amf0 {

using Json = nlohmann::ordered_json;

enum Marker : uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kString = 0x02,
  kObject = 0x03,
  kMovieClip = 0x04,
  kNull = 0x05,
  kUndefined = 0x06,
  kReference = 0x07,
  kEcmaArray = 0x08,
  kObjectEnd = 0x09,
  kStrictArray = 0x0A,
  kDate = 0x0B,
  kLongString = 0x0C,
};

// Objects and arrays nested deeper than this are unreadable. No encoder nests
// metadata or commands more than a few levels.
inline constexpr int kMaxDepth = 64;

// Malformed input for read_value/read_values, or a value the writer cannot encode.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- onMetaData reader -------------------------------------------------------

// Offset just past the value whose type marker stands at `pos` (nested values
// included), or -1 when the value cannot be read.
int64_t skip_value(std::span<const uint8_t> meta, size_t pos);

// One top-level property: its name, the offset of its value's type marker and
// the offset just past the value.
struct Entry {
  std::string key;
  size_t vpos = 0;
  size_t vend = 0;
  bool operator==(const Entry&) const = default;
};

// The top-level properties of an onMetaData body, read one at a time on demand.
// Leading top-level strings ("@setDataFrame", "onMetaData") are passed over; then
// an ECMA array or an object is expected. The sequence ends quietly at the first
// thing that cannot be read; entries already produced stay valid.
class EntryReader {
 public:
  explicit EntryReader(std::span<const uint8_t> meta);
  std::optional<Entry> next();

 private:
  std::span<const uint8_t> meta_;
  size_t pos_ = 0;
  bool done_ = false;
};

// All entries at once.
std::vector<Entry> entries(std::span<const uint8_t> meta);

// ---- value decoder -------------------------------------------------------------

// Decodes the value at `pos` and moves `pos` past it. Numbers and dates become
// JSON numbers (a date: its milliseconds; the time zone is dropped), strings are
// decoded as UTF-8 with invalid bytes dropped, objects and ECMA arrays become
// objects (a repeated name keeps the later value), strict arrays become arrays,
// null and undefined become null. Throws Error on a truncated value, an unknown
// marker (references, typed objects, AMF3) or nesting deeper than kMaxDepth.
Json read_value(std::span<const uint8_t> data, size_t& pos);

// Decodes every value of a command or data message body, in order.
std::vector<Json> read_values(std::span<const uint8_t> body);

// ---- writer --------------------------------------------------------------------

void write_number(Bytes& out, double value);
void write_boolean(Bytes& out, bool value);
// Throws Error when the UTF-8 form is longer than 65535 bytes.
void write_string(Bytes& out, std::string_view value);
void write_null(Bytes& out);
// An object (0x03) of the JSON object's properties in their order, each value
// written by write_value, then the end marker 00 00 09.
void write_object(Bytes& out, const Json& object);
// An ECMA array (0x08): the property count, the properties, the end marker.
void write_ecma_array(Bytes& out, const Json& object);
// By kind: boolean, string, number, null, object (as an AMF0 object), array (as a
// strict array). Throws Error for a binary value or a name or text too long.
void write_value(Bytes& out, const Json& value);

}  // namespace qh::rtmp::amf0
