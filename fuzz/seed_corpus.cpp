// Writes the seed corpus of a fuzz target into a folder: the shapes the unit
// tests use (publisher chunk streams, onMetaData, command bodies and replies).
//   seed_corpus TARGET DIR, TARGET one of chunk_reader, amf0, cert_validity,
//   video_seq_resolution, metadata_fields, audio_track_metadata, twitch_dual_metadata,
//   tag_converters, media_intake
#include "rtmp/amf0.hpp"
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace qh;
using namespace qh::rtmp;

namespace {

// The folder must exist already, since ofstream creates files but not directories. A file of the
// same name is replaced.
void write(const std::string& dir, const std::string& name, const Bytes& b) {
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}
// `more` must not be `out` itself: insert does not allow a range taken from the vector it grows.
void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A property name as AMF0 stores it inside an object: a 16-bit big-endian length and the bytes,
// with no type marker in front. name("o") gives 00 01 6F. A value has to follow it.
Bytes name(const std::string& s) {
  Bytes b;
  be::put_u16(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Differs from flat_metadata in giving the codec as a text and in nesting an array of objects, so
// readers also meet values that are not plain scalars.
Bytes metadata() {
  Bytes b;
  amf0::write_string(b, "@setDataFrame");
  amf0::write_string(b, "onMetaData");
  amf0::Json meta = amf0::Json::object();
  meta["width"] = 1280;
  meta["height"] = 720;
  meta["videocodecid"] = "avc1";
  meta["stereo"] = true;
  meta["trackinfo"] = amf0::Json::array({{{"width", 1920}, {"height", 1080}}, {{"width", 1080}, {"height", 1920}}});
  amf0::write_ecma_array(b, meta);
  return b;
}

// The fuzzers' largest input (their -max_len).
constexpr size_t kMaxInput = 65536;

// An onMetaData body of `size` bytes at most: an ECMA array of as many short
// properties as fit, where reading them one name lookup at a time costs the
// square of their number.
Bytes many_members(size_t size) {
  // The two strings take 16 and 13 bytes, the array marker and count 5, and the end marker 3. The
  // result is therefore never shorter than 37 bytes, even for a smaller `size`.
  Bytes b;
  amf0::write_string(b, "@setDataFrame");
  amf0::write_string(b, "onMetaData");
  b.push_back(amf0::kEcmaArray);
  // The count stays 0 although properties follow; the end marker written last is what closes the
  // list.
  be::put_u32(b, 0);
  for (int i = 0;; ++i) {
    const Bytes prop = name(std::to_string(i));
    // Counts the name, one byte of value and the 3 bytes of the end marker, so the marker still
    // fits after the last property. Property "0" costs 4 bytes, property "1000" costs 7.
    if (b.size() + prop.size() + 1 + 3 > size) break;
    add(b, prop);
    // Null and undefined consist of their marker alone, the smallest values there are, which lets
    // the most properties fit.
    b.push_back(i % 2 ? amf0::kNull : amf0::kUndefined);
  }
  add(b, {0x00, 0x00, amf0::kObjectEnd});
  return b;
}

// Objects, ECMA arrays and strict arrays nested `depth` deep around a number.
Bytes nested(int depth) {
  // The kinds take turns by level: depth 4 gives object, ECMA array, strict array, object, then
  // the number. Depth 0 gives the bare number.
  Bytes b;
  for (int i = 0; i < depth; ++i) {
    switch (i % 3) {
      case 0:
        b.push_back(amf0::kObject);
        // Objects and ECMA arrays need a name before the value of the next level; a strict array
        // holds its elements without names.
        add(b, name("o"));
        break;
      case 1:
        b.push_back(amf0::kEcmaArray);
        be::put_u32(b, 1);
        add(b, name("e"));
        break;
      default:
        b.push_back(amf0::kStrictArray);
        be::put_u32(b, 1);
        break;
    }
  }
  amf0::write_number(b, 1);
  // A strict array ends by its count, so only the other two kinds get an end marker. Depth 4 thus
  // closes with three markers, 9 bytes.
  for (int i = depth - 1; i >= 0; --i) {
    if (i % 3 != 2) add(b, {0x00, 0x00, amf0::kObjectEnd});
  }
  return b;
}

// The values follow one another without any framing, in the order command name, transaction
// number, object, argument. An empty `arg` leaves the last value out altogether instead of writing
// an empty string, and a null `obj` becomes an AMF0 null.
Bytes command(const std::string& cmd, double txn, const amf0::Json& obj, const std::string& arg) {
  Bytes b;
  amf0::write_string(b, cmd);
  amf0::write_number(b, txn);
  amf0::write_value(b, obj);
  if (!arg.empty()) amf0::write_string(b, arg);
  return b;
}

// Type 1, 2 and 3 headers written by hand (the server's framing only has type 0 and 3).
Bytes publisher_stream() {
  // The order matters, because a chunk reader carries state from one message to the next: the
  // chunk size in force and, for each chunk stream, the last header.
  Bytes s;
  const amf0::Json app = {{"app", "live"}, {"tcUrl", "rtmp://127.0.0.1/live"}};
  add(s, frame_message(CS_CONTROL, 0, MSG_COMMAND_AMF0, 0, command("connect", 1, app, ""), 128));
  add(s, frame_message(CS_CONTROL, 0, MSG_COMMAND_AMF0, 1, command("publish", 5, nullptr, "live_123_key"), 128));
  add(s, frame_message(CS_CONTROL, 0, MSG_DATA_AMF0, 1, metadata(), 128));
  // This message is still cut at 128 bytes; the new size holds from the next one on. The 300-byte
  // video then travels in a single chunk, where 128 would have split it into 128, 128 and 44.
  add(s, frame_message(CS_CONTROL, 0, MSG_SET_CHUNK_SIZE, 0, u32_body(4096), 128));
  Bytes video(300, 0x17);
  video[1] = 0x01;
  add(s, frame_message(CS_CONTROL, 0, MSG_VIDEO, 1, video, 4096));
  // 0x46 holds the header type 1 in its top two bits and chunk stream 6 in the rest. Time delta
  // 33, length 5 and type 9 follow, then five body bytes. The message stream id is not sent, as it
  // carries over on the chunk stream.
  add(s, {0x46, 0, 0, 33, 0, 0, 5, 9, 0x27, 1, 2, 3, 4});                         // type 1 on cs 6
  // Sends only a new time delta, 34. Length 5 and type 9 come from the header before it, so this
  // line must stay behind the type 1 message.
  add(s, {0x86, 0, 0, 34, 0x27, 1, 2, 3, 4});                                     // type 2
  // The message before it is complete, so this header does not continue one but starts another
  // with the same length and type.
  add(s, {0xC6, 0x27, 1, 2, 3, 4});                                               // type 3: a new message
  // A time field of FF FF FF says that the real time follows the header in four bytes, here
  // 0x01000000, one more than 24 bits can hold.
  add(s, {0x07, 0xFF, 0xFF, 0xFF, 0, 0, 2, 8, 1, 0, 0, 0, 1, 0, 0, 0, 0xAF, 1});  // extended timestamp
  // Messages on chunk stream 6 are complete by now, so the abort names a stream with nothing
  // pending.
  add(s, {0x02, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 6});                    // abort cs 6
  add(s, {0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 1});                    // window ack size 1
  // Low six bits of 0 mean a two-byte form of the id: 64 plus the next byte, so 64 + 0.
  add(s, {0x00, 0x00, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0});                          // cs 64, empty
  // Low six bits of 1 mean the three-byte form: 64 + 0 + 1 * 256 = 320.
  add(s, {0x01, 0x00, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0});                    // cs 320, empty
  return s;
}

// An OBS-like flat onMetaData, then one holding every kind of value.
Bytes flat_metadata() {
  Bytes b;
  amf0::write_string(b, "@setDataFrame");
  amf0::write_string(b, "onMetaData");
  // A braced list whose elements are all pairs headed by a text becomes a JSON object, not an
  // array. A codec id of 7 is a number here, where metadata() has a text.
  amf0::write_ecma_array(b, {{"width", 1920},
                             {"height", 1080},
                             {"videodatarate", 6000},
                             {"framerate", 60},
                             {"videocodecid", 7},
                             {"audiodatarate", 160},
                             {"audiosamplerate", 48000},
                             {"audiosamplesize", 16},
                             {"stereo", true},
                             {"audiocodecid", 10},
                             {"encoder", "obs-output module"},
                             {"fileSize", 0}});
  return b;
}

// Mostly written as raw markers to control the exact encoding. `width` comes first and `height`
// last, so a reader has to step correctly over every other kind to find both.
Bytes every_kind_metadata() {
  Bytes b;
  amf0::write_string(b, "@setDataFrame");
  amf0::write_string(b, "onMetaData");
  // The count of 9 matches the top-level properties below; adding one means changing it.
  add(b, {0x08, 0, 0, 0, 9});
  add(b, name("width"));
  amf0::write_number(b, 1280);
  add(b, name("o"));
  add(b, {0x03});
  add(b, name("inner"));
  add(b, {0x03});
  add(b, name("stereo"));
  // A false Boolean, then two end markers that close `inner` and `o`. This `stereo` lies two
  // levels down and is not the top-level field of that name.
  add(b, {0x01, 0x00, 0, 0, 9, 0, 0, 9});
  add(b, name("u"));
  add(b, {0x06});
  add(b, name("d"));
  // A date is an eight-byte double followed by two bytes of time zone, so 10 bytes follow the
  // marker.
  add(b, {0x0B, 0x42, 0x76, 0, 0, 0, 0, 0, 0, 0, 0});
  add(b, name("l"));
  add(b, {0x0C, 0, 0, 0, 3, 'a', 'b', 'c'});
  add(b, name("n"));
  add(b, {0x05});
  add(b, name("list"));
  // The count must equal the number of turns of the loop below, since nothing else marks the end
  // of a strict array. The numbers take 9 bytes each, 1080 together.
  add(b, {0x0A, 0, 0, 0, 120});
  for (int i = 0; i < 120; ++i) amf0::write_number(b, i);
  add(b, name("mixed"));
  add(b, {0x0A, 0, 0, 0, 3, 0x01, 0x01});
  amf0::write_string(b, "x");
  amf0::write_number(b, 2);
  add(b, name("height"));
  amf0::write_number(b, 720);
  add(b, {0, 0, 9});
  return b;
}

// Sequence headers written by libx264 (1920x1080) and libx265 (2560x1440).
const Bytes kAvcTag = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x1B, 0x67,
                       0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0xC0, 0x44, 0x00, 0x00,
                       0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xF0, 0x3C, 0x60, 0xC6, 0x58, 0x01, 0x00,
                       0x06, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0, 0xFD, 0xF8, 0xF8, 0x00};
const Bytes kHevcVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                        0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x96, 0x95, 0x98, 0x09};
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                        0x03, 0x00, 0x96, 0xA0, 0x01, 0x40, 0x20, 0x05, 0xA1, 0x65, 0x95, 0x9A, 0x49, 0x32, 0xBC,
                        0x05, 0xA0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x03, 0xC1};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

// Builds the HEVC configuration record: a fixed head of 23 bytes, zero but for the version and the
// number of arrays, then one array for each parameter set.
Bytes hvcc_record() {
  Bytes rec(23, 0);
  rec[0] = 1;
  rec[22] = 3;
  for (const Bytes* nal : {&kHevcVps, &kHevcSps, &kHevcPps}) {
    // The type sits above the lowest bit of the unit's first byte: 0x42 >> 1 is 0x21, and with the
    // top bit set 0xA1. Then come a 16-bit unit count of 1 and a 16-bit length whose high byte is
    // fixed at 0, so a unit must stay under 256 bytes; the longest has 43.
    add(rec, {uint8_t(0x80 | ((*nal)[0] >> 1)), 0x00, 0x01, 0x00, uint8_t(nal->size())});
    add(rec, *nal);
  }
  return rec;
}

// Legacy, Enhanced RTMP single-track and multitrack tags around a record.
void write_tag_forms(const std::string& dir, const std::string& stem, uint8_t codec_id, const std::string& fourcc,
                     const Bytes& record) {
  // Frame type 1 in the high half and the codec in the low half: codec 7 gives 0x17. The four
  // zeros are packet type 0 and the composition time.
  Bytes legacy{uint8_t(0x10 | codec_id), 0, 0, 0, 0};
  add(legacy, record);
  // 0x90 is the Enhanced flag 0x80 with frame type 1 and packet type 0, a sequence start.
  Bytes single{0x90};
  single.insert(single.end(), fourcc.begin(), fourcc.end());
  add(single, record);
  // Packet type 6 announces multitrack, which moves the real packet type to the low half of the
  // second byte. The track id, 1, comes after the FourCC, at index 6.
  Bytes multi{0x96, 0x00};
  multi.insert(multi.end(), fourcc.begin(), fourcc.end());
  multi.push_back(1);
  add(multi, record);
  write(dir, stem + "-legacy", legacy);
  write(dir, stem + "-single", single);
  write(dir, stem + "-multi", multi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_corpus TARGET DIR\n");
    return 2;
  }
  const std::string target = argv[1], dir = argv[2];
  if (target == "chunk_reader") {
    const Bytes stream = publisher_stream();
    // The chunk reader's fuzz target takes byte 0 as the size of the pieces it feeds: 0 passes the
    // stream whole, while 1 and 7 cut through headers.
    for (uint8_t step : {0, 1, 7, 128}) {
      Bytes b{step};
      add(b, stream);
      write(dir, "publisher-" + std::to_string(step), b);
    }
    Bytes huge{0};
    // Announces 0xFFFFFF bytes, about 16 MiB, with only 200 behind it. That is far above the 65536
    // unfinished bytes the fuzz target allows its reader.
    add(huge, {0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0});
    add(huge, Bytes(200, 0x55));
    write(dir, "huge-length", huge);
    // Behind the piece-size byte stands a type 3 header on chunk stream 5, which has no earlier
    // header to take its length and type from.
    write(dir, "type3-unseen", {0, 0xC5, 1, 2});
    // The longest onMetaData that fits the input whole, in 128-byte chunks.
    size_t body = kMaxInput - 1 - 12;
    while (1 + 12 + body + (body - 1) / 128 > kMaxInput) --body;
    // The search ends at a body of 65016: with the piece-size byte, a 12-byte header and 507
    // one-byte continuation headers that makes exactly 65536. many_members may stop a few bytes
    // short of it.
    Bytes longest{0};
    add(longest, frame_message(CS_CONTROL, 0, MSG_DATA_AMF0, 1, many_members(body), 128));
    write(dir, "longest-message", longest);
  } else if (target == "amf0") {
    write(dir, "metadata", metadata());
    write(dir, "connect", command("connect", 1, {{"app", "live"}, {"fpad", false}, {"capabilities", 239}}, ""));
    write(dir, "publish", command("publish", 5, nullptr, "live_123_key"));
    write(dir, "result-connect",
          amf0_result_body(1, {{"fmsVer", "FMS/3,5,7,7009"}, {"capabilities", 31}},
                           {{"level", "status"}, {"code", "NetConnection.Connect.Success"}}));
    write(dir, "result-create", amf0_result_body(4, nullptr, 1));
    write(dir, "status", amf0_status_body({{"level", "status"}, {"code", "NetStream.Publish.Start"}}));
    Bytes odd;
    add(odd, {0x0B, 0x42, 0x76, 0, 0, 0, 0, 0, 0, 0, 0});  // date
    add(odd, {0x0C, 0, 0, 0, 3, 'a', 'b', 'c'});           // long string
    add(odd, {0x06, 0x05});                                // undefined, null
    add(odd, {0x03});
    add(odd, name("o"));
    add(odd, {0x03});
    add(odd, name("p"));
    // A strict array of one true Boolean, then the end markers of the inner and the outer object.
    add(odd, {0x0A, 0, 0, 0, 1, 0x01, 1, 0, 0, 9, 0, 0, 9});
    write(dir, "kinds", odd);
    write(dir, "many-members", many_members(kMaxInput));
    std::string text;
    while (1 + 4 + text.size() + 7 <= kMaxInput) text += "\xC3\xA9t\xC3\xA9 ";
    // Each turn of the loop added 6 bytes, two-byte characters among them, up to 65526. With the
    // marker and the 32-bit length the seed has 65531 bytes, just under the limit.
    Bytes long_text{amf0::kLongString};
    be::put_u32(long_text, uint32_t(text.size()));
    long_text.insert(long_text.end(), text.begin(), text.end());
    write(dir, "long-string", long_text);
    // These two seeds stand on either side of the depth limit, kMaxDepth levels and one more.
    write(dir, "deepest", nested(amf0::kMaxDepth));
    write(dir, "too-deep", nested(amf0::kMaxDepth + 1));
  } else if (target == "cert_validity") {
    // Certificate skeletons (version 3 and version 1) around a UTCTime and a
    // GeneralizedTime notAfter.
    auto tlv = [](uint8_t tag, const Bytes& content) {
      // One length byte is enough only up to 127, as DER gives larger values another meaning. The
      // largest content built here is 69 bytes.
      Bytes b{tag, uint8_t(content.size())};
      add(b, content);
      return b;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    for (bool v3 : {true, false}) {
      // The first time is the last second of 2049, where the two-digit years of UTCTime end in
      // certificates; the second needs the four-digit form.
      for (const auto& [tag, when] : {std::pair<uint8_t, std::string>{0x17, "491231235959Z"},
                                      std::pair<uint8_t, std::string>{0x18, "20600101000000Z"}}) {
        // Version 1 is the default and is not encoded, so those certificates begin with the serial
        // number. The value 2 stands for version 3.
        Bytes tbs = v3 ? tlv(0xA0, tlv(0x02, {2})) : Bytes{};
        add(tbs, tlv(0x02, {0x01, 0x23}));
        add(tbs, tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48})));
        add(tbs, tlv(0x30, tlv(0x31, tlv(0x30, text("issuer")))));
        // notBefore comes first and is the same in every seed; a reader has to step over it to
        // reach notAfter.
        Bytes validity = tlv(0x17, text("200101000000Z"));
        add(validity, tlv(tag, text(when)));
        add(tbs, tlv(0x30, validity));
        Bytes cert = tlv(0x30, tbs);
        add(cert, tlv(0x30, tlv(0x06, {0x2A})));
        write(dir, std::string(v3 ? "v3-" : "v1-") + (tag == 0x17 ? "utc" : "generalized"), tlv(0x30, cert));
      }
    }
  } else if (target == "video_seq_resolution") {
    // Drops the five bytes of the legacy tag header and leaves the bare AVC configuration record.
    const Bytes avc_record(kAvcTag.begin() + 5, kAvcTag.end());
    write_tag_forms(dir, "avc", 7, "avc1", avc_record);
    write_tag_forms(dir, "hevc", 12, "hvc1", hvcc_record());
    // The SPS starts at offset 8 of the record, right after its 16-bit length, which is 0x1B.
    write(dir, "h264-sps", Bytes(avc_record.begin() + 8, avc_record.begin() + 8 + 0x1B));
    write(dir, "hevc-sps", kHevcSps);
  } else if (target == "metadata_fields" || target == "audio_track_metadata") {
    write(dir, "metadata", metadata());
    write(dir, "flat", flat_metadata());
    write(dir, "every-kind", every_kind_metadata());
    // Two empty strings and an ECMA array with count 0 that stops there, without an end marker.
    write(dir, "minimal", {0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00});
  } else if (target == "twitch_dual_metadata") {
    // By the fuzz target's bits: 0 is the horizontal stream alone, 1 adds the vertical one after
    // it, 3 puts it first, 5 gives it the fuzzed bytes too, and 8 leaves the horizontal stream
    // without metadata.
    for (uint8_t shape : {0x00, 0x01, 0x03, 0x05, 0x08}) {
      for (const auto& [stem, meta] : {std::pair{"metadata", metadata()}, std::pair{"flat", flat_metadata()},
                                       std::pair{"every-kind", every_kind_metadata()}}) {
        Bytes b{shape};
        add(b, meta);
        write(dir, std::string(stem) + "-" + std::to_string(shape), b);
      }
    }
  } else if (target == "media_intake") {
    // Byte 0: even for the video reader, odd for the audio reader; then a tag.
    const Bytes avc_record(kAvcTag.begin() + 5, kAvcTag.end());
    // Lengths matter here: `enhanced-short` has 5 bytes, one fewer than the 6 from which the fuzz
    // target expects a tag to count as Enhanced, and `single-metadata` has exactly 6.
    const std::pair<const char*, Bytes> video_tags[] = {
        {"legacy-avc-seq", kAvcTag},
        {"legacy-key", {0x17, 0x01, 0x00, 0x00, 0x00, 0x65}},
        {"av1-seq", {0x1D, 0x00, 0x00, 0x00, 0x00}},
        {"enhanced-short", {0x90, 'h', 'v', 'c', '1'}},
        {"single-metadata", {0x94, 'h', 'v', 'c', '1', 0x01}},
        {"multi-seq", [&] {
           Bytes b{0x96, 0x00, 'a', 'v', 'c', '1', 0x01};
           add(b, avc_record);
           return b;
         }()},
    };
    for (const auto& [stem, tag] : video_tags) {
      Bytes b{0x00};
      add(b, tag);
      write(dir, std::string("video-") + stem, b);
    }
    // `enhanced-six` is long enough to be Enhanced but one byte short of carrying a track id.
    // `opus-frame` has the top bit set, yet its sound format 13 keeps it out of the Enhanced
    // layout.
    const std::pair<const char*, Bytes> audio_tags[] = {
        {"aac-seq", {0xAF, 0x00, 0x12, 0x10}},
        {"opus-frame", {0xD0, 0x01, 0x55}},
        {"enhanced-six", {0x90, 0x00, 'm', 'p', '4', 'a'}},
        {"enhanced-aac-t0", {0x90, 0x00, 'm', 'p', '4', 'a', 0x00, 0x12, 0x10}},
        {"enhanced-opus-t1", {0x90, 0x01, 'O', 'p', 'u', 's', 0x01, 0x01, 0x02}},
    };
    for (const auto& [stem, tag] : audio_tags) {
      Bytes b{0x01};
      add(b, tag);
      write(dir, std::string("audio-") + stem, b);
    }
  } else if (target == "tag_converters") {
    // Byte 0 picks the track (low two bits) and the frame type; then a tag:
    // every header form of the converters' tests, around a real record.
    const Bytes avc_record(kAvcTag.begin() + 5, kAvcTag.end());
    // The first three bytes fall where an Enhanced HEVC tag of packet type 1 has its composition
    // time, 33; behind a type 3 header they are plain payload.
    const Bytes frame = {0x00, 0x00, 0x21, 0x65, 0x88, 0x84};
    const std::pair<const char*, Bytes> tags[] = {
        {"legacy-avc-seq", kAvcTag},
        {"legacy-hevc-frame",
         [&] {
           Bytes b{0x2C, 0x01, 0x00, 0x00, 0x21};
           add(b, frame);
           return b;
         }()},
        {"legacy-eos", {0x17, 0x02, 0x00, 0x00, 0x00}},
        {"aac-seq", {0xAF, 0x00, 0x12, 0x10}},
        {"aac-frame", {0xAF, 0x01, 0x21, 0x10, 0x04}},
        {"enhanced-audio", {0x90, 'm', 'p', '4', 'a', 0x12, 0x10}},
        {"single-seq",
         [&] {
           Bytes b{0x90, 'a', 'v', 'c', '1'};
           add(b, avc_record);
           return b;
         }()},
        {"single-framesx",
         [&] {
           Bytes b{0xA3, 'h', 'v', 'c', '1'};
           add(b, frame);
           return b;
         }()},
        {"multi-frames",
         [&] {
           Bytes b{0x96, 0x01, 'h', 'v', 'c', '1', 0x01};
           add(b, frame);
           return b;
         }()},
        {"multi-seq-t2",
         [&] {
           Bytes b{0x96, 0x00, 'a', 'v', 'c', '1', 0x02};
           add(b, avc_record);
           return b;
         }()},
        {"multi-6-bytes", {0x96, 0x01, 'a', 'v', 'c', '1'}},
        {"vp9",
         [&] {
           Bytes b{0x93, 'v', 'p', '0', '9'};
           add(b, frame);
           return b;
         }()},
    };
    for (const auto& [stem, tag] : tags) {
      // 0x04 asks for track 0 with frame type 1, 0x09 for track 1 with type 2, and 0x0E for track
      // 2 with type 3. Only the last matches the track in `multi-seq-t2`.
      for (uint8_t pick : {0x04, 0x09, 0x0E}) {
        Bytes b{pick};
        add(b, tag);
        write(dir, std::string(stem) + "-" + std::to_string(pick), b);
      }
    }
  } else if (target == "software_settings") {
    // The settings files of the readers' tests: INI files and service files.
    const std::pair<const char*, std::string> files[] = {
        {"user-ini", "[Basic]\nProfile=Stream\nProfileDir=Main\n"},
        {"ini-bom-crlf", "\xEF\xBB\xBF[Basic]\r\nProfileDir = Main \r\n"},
        {"ini-duplicates", "[Basic]\nProfileDir=A\n[Other]\nx=1\n[Basic]\nProfileDir=B\n"},
        {"ini-continuation", "; c\n\n[Basic]\n# c\nProfileDir : first\n  second\n\n  third\n\n"},
        {"basic-ini", "[Stream1]\nEnableMultitrackVideo= TRUE \nMultitrackExtraCanvas=vertical\n"},
        {"service-local", R"({"type":"rtmp_custom","settings":{"server":"rtmp://127.0.0.1:1935/live","key":"k"}})"},
        {"service-other",
         R"({"settings":{"server":"rtmps://[::1]:1935/app","service":"Twitch","key":" ","bwtest":true,"x":"rtmp://LOCALHOST"}})"},
        {"service-bom", "\xEF\xBB\xBF{\"settings\":{\"server\":\"rtmp://host:99999/a\",\"service\":0}}"},
    };
    // No selector byte goes in front: the fuzz target hands the whole text to the INI reader and
    // the service reader alike, so one set of seeds serves both.
    for (const auto& [stem, text] : files) write(dir, stem, Bytes(text.begin(), text.end()));
  } else {
    // Reached before anything is written; the exit status is the same 2 as for a wrong number of
    // arguments.
    std::fprintf(stderr, "unknown target %s\n", target.c_str());
    return 2;
  }
  return 0;
}
