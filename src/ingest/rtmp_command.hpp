#pragma once
// The ingest's reading of AMF0 command messages (the publish exchange) and the
// bodies of its replies, pure over bytes.
#include "aio/types.hpp"
#include "ingest/amf0.hpp"

#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace qh::ingest {

struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CommandHeader {
  std::string name;  // compared exactly
  double txn = 0;    // the transaction id truncated toward zero; 0 when absent
};

// The leading string and transaction id of a command body. Absent (ignore the
// message silently) when the body is shorter than 3 bytes, does not begin with
// an AMF0 string or its name runs past the end. Throws CommandError when the
// name is not valid UTF-8 or the transaction id is not a finite number.
std::optional<CommandHeader> parse_command(std::span<const uint8_t> body);

// The publishing name of a "publish" body: the fourth AMF0 value counted from
// the start (name, transaction id, command object, publishing name) when it is a
// string; invalid UTF-8 bytes are left out. Absent when there is none.
std::optional<std::string> scan_publish_key(std::span<const uint8_t> body);

// The transaction id as logged: an integer without a fraction.
std::string format_txn(double txn);

// "_result", the transaction id, `props` as an object (null when it is not an
// object or is empty), `info` as an object, a number or null.
Bytes amf0_result_body(double txn, const amf0::Json& props, const amf0::Json& info);
// "onStatus", 0, null, `info` as an object.
Bytes amf0_status_body(const amf0::Json& info);

// The picture size given at the top level of an onMetaData body ("width" and
// "height" as AMF0 numbers, truncated toward zero; a later key wins). Throws
// CommandError for a size that is not finite or does not fit 64 bits.
struct PictureSize {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
};
PictureSize read_picture_size(std::span<const uint8_t> body);

}  // namespace qh::ingest
