#pragma once
// AMF0 command messages, pure over bytes: the ingest's reading of a publisher's
// commands and the bodies of its replies; the relay's command bodies and its
// peeks into a server's replies.
#include "aio/types.hpp"
#include "rtmp/amf0.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qh::rtmp {

// ---- a publisher's commands (the ingest) --------------------------------------------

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

// ---- command bodies (the relay) -------------------------------------------------------

// The "connect" command (transaction 1) with the publisher's connect object.
Bytes connect_command(const std::string& app, const std::string& host, const std::string& tc_url);
// "releaseStream" / "FCPublish" / "FCUnpublish": name, transaction, null, key.
Bytes key_command(std::string_view name, double txn, std::string_view key);
// "createStream": name, transaction, null.
Bytes create_stream_command(double txn);
// "publish": transaction 0, null, the key, "live".
Bytes publish_command(std::string_view key);
// "deleteStream": transaction 0, null, the stream id.
Bytes delete_stream_command(uint32_t stream_id);

// ---- peeks into a server's replies (the relay) ------------------------------------------

// The leading command name of an AMF0 command body.
std::optional<std::string> peek_amf0_command(std::span<const uint8_t> body);
// The transaction number after the name, truncated toward zero; absent when it
// is missing, not finite or outside the 64-bit range.
std::optional<int64_t> peek_amf0_txn(std::span<const uint8_t> body);
// The stream id of a createStream answer: name, transaction, nulls/undefineds,
// then a whole number from 0 to 4294967295.
std::optional<uint32_t> peek_amf0_stream_id(std::span<const uint8_t> body);

// An onStatus body with level "error", or naming NetStream.Publish.BadName.
bool is_error_status(std::span<const uint8_t> body);
bool contains(std::span<const uint8_t> haystack, std::string_view needle);

// Printable ASCII unchanged; \t \n \r escaped; every other byte as \xNN. At most
// `max_bytes` input bytes are rendered.
std::string escape_printable(std::span<const uint8_t> bytes, size_t max_bytes);

}  // namespace qh::rtmp
