/*
 * Builds the byte blocks an RTMP client sends and picks single fields out of AMF0 replies. The
 * functions keep no state, and the command builders return bare bodies that still need message
 * framing. The peeks build on each other: one helper finds the end of the leading command name,
 * another reads a number at a given offset, and the stream id lookup continues from the
 * transaction number. Malformed replies give an empty result, while handshake input of the wrong
 * length throws.
 */
#include "relay/rtmp_wire.hpp"

#include "ingest/amf0.hpp"
#include "ingest/byte_order.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qh::relay {

uint32_t wire_timestamp(int64_t timestamp) {
  if (timestamp < 0) timestamp = 0;
  auto ts = static_cast<uint32_t>(static_cast<uint64_t>(timestamp) & 0xFFFFFFFFu);
  // Tested after the masking, so 4294967296, whose low 32 bits are 0, also becomes 1.
  return ts == 0 ? 1 : ts;
}

uint8_t chunk_stream_for(uint8_t msg_type) { return msg_type == kMsgAudio ? 5 : 4; }

// The body is appended without continuation headers, so it must not be longer than the chunk size
// in force.
Bytes control_message(uint8_t msg_type, std::span<const uint8_t> body) {
  Bytes out = message_header(2, 0, msg_type, 0, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool audio_tag_is_config(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  if ((data[0] >> 4) == 9) {  // Enhanced RTMP audio: the low nibble is the packet type
    int packet_type = data[0] & 0x0F;
    // In a multitrack tag the real packet type is in the next byte: 0x95 0x00 gives 5, then 0, so
    // it is configuration. A lone 0x95 stays 5 and is not.
    if (packet_type == 5 && data.size() >= 2) packet_type = data[1] & 0x0F;  // multitrack
    return packet_type == 0 || packet_type == 4;
  }
  // Format 10 is AAC, where a second byte of 0 marks the sequence header: 0xAF 0x00 is
  // configuration, 0xAF 0x01 is audio data.
  return data.size() >= 2 && (data[0] >> 4) == 10 && data[1] == 0;
}

Bytes make_c0c1(uint32_t time, std::span<const uint8_t> random) {
  if (random.size() != kHandshakeSize - 8) throw std::invalid_argument("C1 needs 1528 random bytes");
  Bytes out;
  out.reserve(1 + kHandshakeSize);
  out.push_back(3);
  be::put_u32(out, time);
  be::put_u32(out, 0);
  out.insert(out.end(), random.begin(), random.end());
  return out;
}

Bytes make_c2(std::span<const uint8_t> s1, uint32_t time) {
  // The copies below use fixed offsets into S1, so a shorter block would be read past its end.
  if (s1.size() != kHandshakeSize) throw std::invalid_argument("S1 must be 1536 bytes");
  Bytes out;
  out.reserve(kHandshakeSize);
  out.insert(out.end(), s1.begin(), s1.begin() + 4);
  be::put_u32(out, time);
  out.insert(out.end(), s1.begin() + 8, s1.end());
  return out;
}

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
  amf0::write_number(out, stream_id);
  return out;
}

namespace {

// Offset just past the leading AMF0 string, or nothing.
std::optional<size_t> after_leading_string(std::span<const uint8_t> body) {
  if (body.size() < 3 || body[0] != amf0::kString) return std::nullopt;
  // One marker byte and two length bytes come before the text: for "connect", 3 + 7 = 10.
  size_t off = 3 + be::u16(&body[1]);
  // An offset equal to the size is allowed, so a name with nothing after it passes; number_at does
  // its own bounds check.
  if (off > body.size()) return std::nullopt;
  return off;
}

// The AMF0 number whose marker stands at `off`.
std::optional<double> number_at(std::span<const uint8_t> body, size_t off) {
  // An AMF0 number takes 9 bytes: the marker and an 8-byte double.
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

std::optional<std::string> peek_amf0_command(std::span<const uint8_t> body) {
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
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<uint32_t> peek_amf0_stream_id(std::span<const uint8_t> body) {
  auto off = after_leading_string(body);
  if (!off || !peek_amf0_txn(body)) return std::nullopt;
  // The successful peek_amf0_txn proves that 9 number bytes stand at this offset. For "_result"
  // the name ends at 10 and the number at 19; a null there moves the stream id's marker to 20.
  size_t pos = *off + 9;
  while (pos < body.size() && (body[pos] == amf0::kNull || body[pos] == amf0::kUndefined)) ++pos;
  auto value = number_at(body, pos);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // The range test also keeps the cast below defined, and fractions are refused rather than
  // rounded.
  if (*value < 0 || *value > 4294967295.0 || std::trunc(*value) != *value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

bool contains(std::span<const uint8_t> haystack, std::string_view needle) {
  // Needed for an empty haystack, where the search would return its end and read as not found.
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  return it != haystack.end();
}

bool is_error_status(std::span<const uint8_t> body) {
  // Matches the encoded property, key length, key, string marker and value, without parsing the
  // object. The zero bytes inside are why the length is passed explicitly below.
  static constexpr char kLevelError[] = {0x00, 0x05, 'l', 'e', 'v', 'e', 'l', 0x02, 0x00, 0x05, 'e', 'r', 'r', 'o', 'r'};
  return contains(body, std::string_view(kLevelError, sizeof kLevelError)) ||
         contains(body, "NetStream.Publish.BadName");
}

std::string escape_printable(std::span<const uint8_t> bytes, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The limit is on input bytes; the text can be up to four times longer, since one byte may
  // become \xNN.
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
      // High nibble first: 0x8F becomes \x8f.
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace qh::relay
