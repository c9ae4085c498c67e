// The displayed picture size of video tracks: the SPS bit reader, the H.264 and
// HEVC SPS parsers on hand-built parameter sets, and the sequence-header reader
// on headers made by real encoders (libx264 and libx265 through ffmpeg), in
// legacy FLV, Enhanced RTMP single-track and multitrack tags.
#include "media/sps.hpp"

#include "aio/bytes.hpp"
#include "media/sps_bit_reader.hpp"
#include "support/ffmpeg.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qh {
namespace {

using media::SpsBitReader;
using Size = std::optional<Resolution>;

// Copies the parts in order into one buffer, so that a test can write literal header bytes around
// a record taken from an encoder.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The characters alone, with no terminating zero, because a FourCC takes exactly four bytes in a
// tag.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- bit writer for hand-built parameter sets -----------------------------------

class BitWriter {
 public:
  // Appends the low n bits of value, most significant first, the order in which parameter sets are
  // read. Higher bits are dropped and n = 0 appends nothing. Keep n within 64 for non-zero values,
  // since the shift works on a uint64_t.
  BitWriter& bits(uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits_.push_back((value >> i) & 1);
    return *this;
  }
  // Unsigned Exp-Golomb: v + 1 in binary behind as many zeros as it has bits after its leading
  // one. For v = 3 the code is 4, or 100, so len is 2 and 00100 is written.
  BitWriter& ue(uint64_t v) {
    const uint64_t code = v + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    bits(0, len);
    return bits(code, len + 1);
  }
  // Signed values are folded onto the unsigned codes: positive v goes to 2v - 1, the others to
  // -2v. So 2 is written as ue(3), -2 as ue(4) and 0 as ue(0).
  BitWriter& se(int64_t v) { return ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  BitWriter& zeros(unsigned n) { return bits(0, n); }

  // The RBSP (stop bit, then zeros to a byte) with emulation prevention bytes
  // inserted, behind the NAL header.
  Bytes nal(const Bytes& header) const {
    // Works on a copy, so the stop bit and padding do not stay in the writer. The last byte holds
    // the stop bit and is therefore never zero, which is why the escaping below needs no case for
    // trailing zeros.
    std::vector<bool> b = bits_;
    b.push_back(true);
    while (b.size() % 8) b.push_back(false);
    Bytes rbsp;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k) byte = uint8_t(byte << 1 | b[i + k]);
      rbsp.push_back(byte);
    }
    Bytes out = header;
    int zeros = 0;
    for (uint8_t byte : rbsp) {
      // After two zero bytes a value of 0 to 3 would look like a start code or an escape, so 03
      // goes in first. The count restarts there: four zero bytes come out as 00 00 03 00 00.
      // Header bytes are not counted.
      if (zeros >= 2 && byte <= 3) {
        out.push_back(0x03);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// ---- the bit reader ----------------------------------------------------------

TEST(SpsBitReader, DropsTheHeaderAndEmulationPreventionBytes) {
  const struct {
    Bytes nal;
    size_t header;
    Bytes payload;
  } cases[] = {
      {{0x67, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, 1, {0x00, 0x00, 0x00, 0x00}},
      {{0x67, 0x00, 0x00, 0x03, 0x03}, 1, {0x00, 0x00, 0x03}},
      {{0x42, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01}, 2, {0x00, 0x00, 0x00, 0x01}},
      {{0x67, 0x00, 0x03, 0x00, 0x00}, 1, {0x00, 0x03, 0x00, 0x00}},
      {{0x67}, 1, {}},
      {{0x42}, 2, {}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SpsBitReader(c.nal, c.header).payload(), c.payload);
}

TEST(SpsBitReader, ReadsBitsAndExpGolombCodesWithinTheirBounds) {
  // 1, 010, 011, 00100 give 0, 1, 2, 3; then 5 bits 10110.
  SpsBitReader r(Bytes{0x00, 0b10100110, 0b01001011, 0b00000000}, 1);
  // Reading no bits returns 0 and must not move the position, or the first code below would be
  // misread.
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 1u);
  EXPECT_EQ(r.ue(), 2u);
  EXPECT_EQ(r.ue(), 3u);
  EXPECT_EQ(r.read_bits(5), 0b10110u);
  // The three payload bytes hold 24 bits; the codes took 1 + 3 + 3 + 5 and the plain read 5, which
  // leaves 7.
  EXPECT_EQ(r.bits_left(), 7u);
  // Asking for one bit more than is left must throw, not return a short value padded with zeros.
  EXPECT_THROW(r.read_bits(8), SpsBitReader::Error);
  EXPECT_THROW(r.skip_bits(8), SpsBitReader::Error);
  EXPECT_THROW(r.ue(), SpsBitReader::Error);  // seven zero bits, then the end

  // se(v): codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
  SpsBitReader s(BitWriter().ue(1).ue(2).ue(3).ue(4).nal({0x67}), 1);
  EXPECT_EQ(s.se(), 1);
  EXPECT_EQ(s.se(), -1);
  EXPECT_EQ(s.se(), 2);
  EXPECT_EQ(s.se(), -2);

  // The largest code of 32 bits is read; one more leading zero is refused
  // before any value could overflow.
  SpsBitReader largest(BitWriter().ue(0xFFFFFFFEull).nal({0x67}), 1);
  EXPECT_EQ(largest.ue(), 0xFFFFFFFEull);
  // The 32 bits after the leading one are really present, so the throw comes from the length limit
  // and not from running out of data.
  SpsBitReader too_long(BitWriter().zeros(32).bits(1, 1).zeros(32).nal({0x67}), 1);
  EXPECT_THROW(too_long.ue(), SpsBitReader::Error);
}

// ---- H.264 -------------------------------------------------------------------

struct H264 {
  int profile = 100;
  uint64_t level = 40;
  uint64_t sps_id = 0;
  uint64_t chroma = 1;
  int separate = 0;
  // An empty outer vector clears the scaling matrix flag. Otherwise there is one entry per list,
  // and nullopt writes a present flag of 0 with no codes.
  std::vector<std::optional<std::vector<int>>> scaling;  // per list: the delta_scale codes written
  uint64_t poc_type = 0;
  std::vector<int> poc_cycle;
  uint64_t width_mbs_minus1 = 119;
  uint64_t height_map_units_minus1 = 67;
  int frame_mbs_only = 1;
  bool crop = true;
  // Crop offsets count crop units, not pixels; the unit depends on the chroma format and on
  // frame_mbs_only.
  uint64_t left = 0, right = 0, top = 0, bottom = 4;
  uint8_t header = 0x67;
};

// Writes the fields in the order of the H.264 syntax. Nothing marks where a field starts, so one
// missing or extra bit shifts whatever follows, the size included.
Bytes h264_sps(const H264& p) {
  BitWriter w;
  w.bits(uint64_t(p.profile), 8).bits(0, 8).bits(p.level, 8).ue(p.sps_id);
  // The chroma and scaling fields exist just for the high profiles. Of those, 100 and 244 are the
  // ones the cases use; another high profile has to be added here. For 66 and 77 nothing is
  // written, and the parser has to assume 4:2:0.
  if (p.profile == 100 || p.profile == 244) {
    w.ue(p.chroma);
    if (p.chroma == 3) w.bits(uint64_t(p.separate), 1);
    // Luma and chroma bit depth minus 8, then the lossless bypass flag.
    w.ue(0).ue(0).bits(0, 1);
    w.bits(p.scaling.empty() ? 0 : 1, 1);
    for (const auto& list : p.scaling) {
      w.bits(list ? 1 : 0, 1);
      if (list)
        for (int delta : *list) w.se(delta);
    }
  }
  // The frame number length comes first, then the picture order count type. That type decides
  // which fields follow: one code for type 0, offsets with a counted cycle for type 1, nothing for
  // type 2.
  w.ue(0).ue(p.poc_type);
  if (p.poc_type == 0) w.ue(2);
  if (p.poc_type == 1) {
    // Negative and positive offsets are both written, so the parser has to step over signed codes
    // of different lengths to reach the size.
    w.bits(0, 1).se(-3).se(5).ue(p.poc_cycle.size());
    for (int offset : p.poc_cycle) w.se(offset);
  }
  w.ue(4).bits(0, 1).ue(p.width_mbs_minus1).ue(p.height_map_units_minus1).bits(uint64_t(p.frame_mbs_only), 1);
  // The macroblock-adaptive flag is present just when frame_mbs_only is 0; a parser that forgets
  // it reads the crop flag one bit early.
  if (!p.frame_mbs_only) w.bits(1, 1);
  w.bits(1, 1).bits(p.crop ? 1 : 0, 1);
  if (p.crop) w.ue(p.left).ue(p.right).ue(p.top).ue(p.bottom);
  w.bits(0, 1);  // vui_parameters_present_flag
  return w.nal({p.header});
}

// Crop units are 2x2 pixels for 4:2:0, 2x1 for 4:2:2 and 1x1 for monochrome, 4:4:4 or separate
// planes. Interlaced coding doubles the height and the vertical unit: 34 * 16 * 2 = 1088, less 2 *
// 2 * 2 = 1080. Format 7 is expected to crop like 4:2:2, so right 1 gives 1918. A crop of 600 * 2
// lines exceeds 1088 and is ignored as a whole.
TEST(H264Sps, PictureSizeCases) {
  const std::vector<int> flat64(64, 0);
  // 4:4:4 carries 12 lists instead of 8, the first six of 16 entries and the rest of 64. Filling
  // the first and the last makes a parser that stops at 8 lists, or takes the wrong length, lose
  // its place before the size.
  std::vector<std::optional<std::vector<int>>> lists12(12);
  // The scale starts at 8 and grows by 1 per code, up to 24. It never reaches 0, so all 16 codes
  // have to be read.
  lists12[0] = std::vector<int>(16, 1);
  lists12[11] = flat64;
  const struct {
    const char* what;
    H264 sps;
    Size want;
  } cases[] = {
      {"high, 4:2:0, crop bottom 4", {}, Resolution{1920, 1080}},
      {"no cropping", {.crop = false}, Resolution{1920, 1088}},
      {"main profile", {.profile = 77}, Resolution{1920, 1080}},
      {"baseline, portrait, crop right 4",
       {.profile = 66, .width_mbs_minus1 = 67, .height_map_units_minus1 = 119, .right = 4, .bottom = 0},
       Resolution{1080, 1920}},
      {"interlaced", {.height_map_units_minus1 = 33, .frame_mbs_only = 0, .bottom = 2}, Resolution{1920, 1080}},
      {"monochrome", {.chroma = 0, .right = 3, .bottom = 8}, Resolution{1917, 1080}},
      {"4:2:2", {.profile = 244, .chroma = 2, .right = 2, .bottom = 8}, Resolution{1916, 1080}},
      {"4:4:4 with 12 scaling lists",
       {.profile = 244, .chroma = 3, .scaling = lists12, .right = 3, .bottom = 8},
       Resolution{1917, 1080}},
      {"4:4:4 separate planes",
       {.profile = 244, .chroma = 3, .separate = 1, .right = 3, .bottom = 8},
       Resolution{1917, 1080}},
      {"chroma_format_idc above 3", {.profile = 244, .chroma = 7, .right = 1, .bottom = 8}, Resolution{1918, 1080}},
      {"scaling list ending at nextScale 0 after 5 codes",
       {.scaling = {std::vector<int>{1, 1, 1, 1, -12}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, flat64, std::nullopt}},
       Resolution{1920, 1080}},
      {"pic_order_cnt_type 1 with a cycle of 3", {.poc_type = 1, .poc_cycle = {1, -2, 3}}, Resolution{1920, 1080}},
      {"pic_order_cnt_type 2", {.poc_type = 2}, Resolution{1920, 1080}},
      {"crop larger than the picture", {.bottom = 600}, Resolution{1920, 1088}},
      {"largest codes: exact sizes",
       {.width_mbs_minus1 = 0xFFFFFFFEull, .crop = false},
       Resolution{int64_t(0xFFFFFFFFll) * 16, 1088}},
  };
  // In the case with deltas 1, 1, 1, 1, -12 the scale runs 9, 10, 11, 12, 0. A scale of 0 ends the
  // codes of that list early, so the next bit is already the present flag of the second list.
  for (const auto& c : cases) {
    const Bytes nal = h264_sps(c.sps);
    EXPECT_EQ(media::_parse_h264_sps_resolution(nal), c.want) << c.what;
  }
  // Emulation prevention: level 0 and a long first code make 00 00 01 in the
  // raw bytes, written 00 00 03 01; the 03 is removed before reading.
  const Bytes escaped = h264_sps({.profile = 66, .level = 0, .sps_id = 127});
  const Bytes epb = {0x42, 0x00, 0x00, 0x03, 0x01};
  // The NAL header is skipped in the comparison. This proves that the writer produced the escape;
  // without it the size check below would not test the removal.
  EXPECT_EQ(Bytes(escaped.begin() + 1, escaped.begin() + 6), epb);
  EXPECT_EQ(media::_parse_h264_sps_resolution(escaped), (Resolution{1920, 1080}));
}

TEST(H264Sps, UnreadableParameterSetsGiveNoSize) {
  const Bytes whole = h264_sps({});
  EXPECT_EQ(media::_parse_h264_sps_resolution(Bytes{0x67}), std::nullopt);
  EXPECT_EQ(media::_parse_h264_sps_resolution(Bytes{}), std::nullopt);
  // Cut anywhere before the last crop offset: never a partial or uncropped size.
  for (size_t n = 0; n + 1 < whole.size(); ++n) {
    // No size is a good answer for a cut SPS. If one is returned it has to be the cropped size:
    // 1920x1088 would mean that missing crop fields had been taken as no cropping.
    const Size got = media::_parse_h264_sps_resolution(std::span(whole).first(n));
    if (got) {
      EXPECT_EQ(*got, (Resolution{1920, 1080})) << n;
    }
  }
  // Six bytes leave 40 bits after the header, which end inside the reference frame count, ahead of
  // the width.
  EXPECT_EQ(media::_parse_h264_sps_resolution(std::span(whole).first(6)), std::nullopt);
  // A code longer than 32 bits makes the SPS unreadable.
  BitWriter w;
  // A valid baseline SPS up to the width, which is then a code with 40 leading zeros. Its
  // remaining bits are there, so the length alone makes it unreadable.
  w.bits(66, 8).bits(0, 8).bits(40, 8).ue(0).ue(0).ue(0).ue(2).ue(4).bits(0, 1).zeros(40).bits(1, 1).zeros(40);
  EXPECT_EQ(media::_parse_h264_sps_resolution(w.nal({0x67})), std::nullopt);
}

// ---- HEVC --------------------------------------------------------------------

struct Hevc {
  unsigned max_sub_layers_minus1 = 0;
  // Needs max_sub_layers_minus1 entries, because the writer loops over this vector but takes the
  // padding from the number.
  std::vector<std::pair<bool, bool>> sub_layers;  // (profile present, level present)
  uint64_t chroma = 1;
  int separate = 0;
  uint64_t width = 1920, height = 1080;
  bool window = false;
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

Bytes hevc_sps(const Hevc& p) {
  BitWriter w;
  w.bits(0, 4).bits(p.max_sub_layers_minus1, 3).bits(1, 1);
  // The general profile, tier and level block starts here: 2 + 1 + 5 + 32 bits on this line and 4
  // + 44 + 8 on the next make 96 bits, the 12 bytes a parser has to pass.
  w.bits(0, 2).bits(0, 1).bits(1, 5).bits(0x60000000, 32);
  w.bits(0b1001, 4).zeros(44).bits(93, 8);  // progressive, frame only; 43 + 1 zero bits; level 3.1
  // The flag pairs of all sub-layers come before the data of the first one, hence two separate
  // loops.
  for (const auto& [profile, level] : p.sub_layers) w.bits(profile, 1).bits(level, 1);
  // Pads the flag pairs to 16 bits: for 2 sub-layers that is 4 bits of flags and 12 of padding.
  // With no sub-layers neither flags nor padding exist.
  if (p.max_sub_layers_minus1 > 0) w.zeros(2 * (8 - p.max_sub_layers_minus1));
  for (const auto& [profile, level] : p.sub_layers) {
    // A profile part takes 88 bits and a level part 8, each present only if its flag was set. A
    // parser that miscounts them reads the width from the wrong place.
    if (profile) w.bits(0x2A, 8).bits(0x60000000, 32).bits(0x90000000000ull, 48);  // 88 bits
    if (level) w.bits(0x5A, 8);
  }
  w.ue(0).ue(p.chroma);
  if (p.chroma == 3) w.bits(uint64_t(p.separate), 1);
  w.ue(p.width).ue(p.height).bits(p.window, 1);
  if (p.window) w.ue(p.left).ue(p.right).ue(p.top).ue(p.bottom);
  w.ue(0).ue(0);  // bit depths
  return w.nal({0x42, 0x01});
}

// The sub-layer cases keep the picture the same and vary what lies before it. In the window cases
// 4:2:2 removes 3 * 2 = 6 columns and 8 lines, and format 9 is expected to do the same. A right
// offset of 960 * 2 would leave no columns, so the window is ignored, while a coded width of 0 is
// returned as it stands.
TEST(HevcSps, PictureSizeCases) {
  const struct {
    const char* what;
    Hevc sps;
    Size want;
  } cases[] = {
      {"one sub-layer", {}, Resolution{1920, 1080}},
      {"M = 1, both sub-layer flags",
       {.max_sub_layers_minus1 = 1, .sub_layers = {{true, true}}},
       Resolution{1920, 1080}},
      {"M = 2, only the second level flag",
       {.max_sub_layers_minus1 = 2, .sub_layers = {{false, false}, {false, true}}},
       Resolution{1920, 1080}},
      {"M = 7",
       {.max_sub_layers_minus1 = 7, .sub_layers = std::vector<std::pair<bool, bool>>(7, {true, true})},
       Resolution{1920, 1080}},
      {"window (0, 0, 0, 4)", {.height = 1088, .window = true, .bottom = 4}, Resolution{1920, 1080}},
      {"2560x1440 without a window", {.width = 2560, .height = 1440}, Resolution{2560, 1440}},
      {"monochrome, right offset 3", {.chroma = 0, .window = true, .right = 3}, Resolution{1917, 1080}},
      {"4:2:2", {.chroma = 2, .window = true, .right = 3, .bottom = 8}, Resolution{1914, 1072}},
      {"4:4:4", {.chroma = 3, .window = true, .right = 3, .bottom = 8}, Resolution{1917, 1072}},
      {"4:4:4 separate planes", {.chroma = 3, .separate = 1, .window = true, .right = 3}, Resolution{1917, 1080}},
      {"chroma_format_idc above 3", {.chroma = 9, .window = true, .right = 3, .bottom = 8}, Resolution{1914, 1072}},
      {"width 0", {.width = 0}, Resolution{0, 1080}},
      {"window leaving nothing", {.window = true, .right = 960}, Resolution{1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(media::_parse_hevc_sps_resolution(hevc_sps(c.sps)), c.want) << c.what;

  const Bytes whole = hevc_sps({.height = 1088, .window = true, .bottom = 4});
  // Two header bytes, the ids and one byte of the profile block: the size is not reached.
  EXPECT_EQ(media::_parse_hevc_sps_resolution(std::span(whole).first(4)), std::nullopt);
  for (size_t n = 0; n + 1 < whole.size(); ++n) {
    // The coded height is 1088, so a prefix that lost part of the window must not report that
    // height.
    const Size got = media::_parse_hevc_sps_resolution(std::span(whole).first(n));
    if (got) {
      EXPECT_EQ(*got, (Resolution{1920, 1080})) << n;
    }
  }
}

// ---- sequence headers from real encoders ---------------------------------------

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty; the callers notice it by the missing header or
  // parameter sets.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool encode(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const bool ok = support::run_command(argv, &out, 120) == 0;
  // A failed run is recorded as a test failure with the ffmpeg output but does not stop the
  // function, so the caller has to look at the result before it reads the file.
  EXPECT_TRUE(ok) << out;
  return ok;
}

// The body of the first video tag of an FLV file that is an AVC sequence header.
Bytes flv_avc_sequence_header(const Bytes& flv) {
  // Skips the 9-byte FLV header and the 4-byte size field in front of the first tag.
  size_t pos = 9 + 4;
  while (pos + 11 <= flv.size()) {
    const uint8_t type = flv[pos];
    // The body size is a 24-bit big-endian number behind the type byte; it leaves out the 11-byte
    // tag header.
    const size_t size = size_t(flv[pos + 1]) << 16 | size_t(flv[pos + 2]) << 8 | flv[pos + 3];
    if (pos + 11 + size > flv.size()) break;
    const Bytes body(flv.begin() + long(pos + 11), flv.begin() + long(pos + 11 + size));
    // Type 9 is video, a low nibble of 7 is AVC and packet type 0 is the sequence header. More
    // than 5 bytes are required so that a record remains once the caller has cut off the tag
    // header.
    if (type == 9 && body.size() > 5 && (body[0] & 0x0F) == 7 && body[1] == 0) return body;
    // Tag header, body, and the 4-byte size repeated behind the tag.
    pos += 11 + size + 4;
  }
  return {};
}

// The NAL units of an Annex-B stream.
std::vector<Bytes> annex_b_units(const Bytes& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop increment this moves past the three bytes of the start code.
      i += 2;
    }
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, the last one at the end of the data. In 00 00
    // 00 01 the match is on the last three bytes, so a zero is left over to be trimmed; a NAL unit
    // itself never ends in a zero byte.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
    units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
  }
  return units;
}

// An HEVC decoder configuration record holding the given VPS, SPS and PPS.
Bytes hvcc_record(const std::vector<Bytes>& vps_sps_pps) {
  // The fixed part of the record is 23 bytes, with the version in byte 0 and the number of arrays
  // in byte 22. The rest stays zero, so a size can come from the SPS alone.
  Bytes rec(23, 0);
  rec[0] = 1;
  rec[22] = uint8_t(vps_sps_pps.size());
  for (const auto& nal : vps_sps_pps) {
    // Every unit gets an array of its own. The array type is taken from the NAL header: 0x42 gives
    // type 33, an SPS, and the byte becomes 0xA1.
    rec.push_back(uint8_t(0x80 | ((nal[0] >> 1) & 0x3F)));
    // A unit count of 1, then the unit length in 16 bits, big-endian.
    rec.insert(rec.end(), {0x00, 0x01, uint8_t(nal.size() >> 8), uint8_t(nal.size())});
    rec.insert(rec.end(), nal.begin(), nal.end());
  }
  return rec;
}

// The three tag forms around one decoder configuration record.
struct TagForms {
  Bytes legacy, single, multi;
};
// Legacy: key frame and codec id, packet type 0, three bytes of composition time. Single: 0x90 is
// the enhanced flag, key frame and sequence start, then the FourCC. Multi: 0x96 announces
// multitrack, 0x00 means one track with a sequence start, and the track id 0x01 stands between
// FourCC and record.
TagForms tag_forms(uint8_t legacy_codec_id, const std::string& fourcc, const Bytes& record) {
  return {cat({{uint8_t(0x10 | legacy_codec_id), 0x00, 0x00, 0x00, 0x00}, record}), cat({{0x90}, text(fourcc), record}),
          cat({{0x96, 0x00}, text(fourcc), {0x01}, record})};
}

// Each stream is encoded once for the whole suite.
class RealEncoders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new support::TempDir(); }
  // The directory has to last until the last test, as one test runs ffprobe on a file that was
  // encoded earlier.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Static because googletest builds a new fixture object for each test; members of the object
  // would lose the encoded streams in between.
  static inline support::TempDir* dir_ = nullptr;
  static inline std::map<std::string, Bytes> avc_;
  static inline std::map<std::string, std::vector<Bytes>> hevc_;

  // The AVC decoder configuration record of a short libx264 stream, taken from
  // the legacy sequence-header tag that ffmpeg writes into an FLV file.
  static Bytes avc_record(const std::string& size, bool interlaced = false) {
    // The scan mode is part of the name, and the name is also the cache key. Otherwise the two
    // 1920x1080 streams would be taken for one.
    const std::string path = dir_->file("avc-" + size + (interlaced ? "-interlaced" : "") + ".flv");
    if (auto it = avc_.find(path); it != avc_.end()) return it->second;
    std::vector<std::string> args = {"-f",        "lavfi",    "-i",       "testsrc2=size=" + size + ":rate=30",
                                     "-frames:v", "2",        "-c:v",     "libx264",
                                     "-preset",   "veryfast", "-pix_fmt", "yuv420p"};
    if (interlaced) args.insert(args.end(), {"-flags", "+ildct+ilme", "-top", "1"});
    args.insert(args.end(), {"-f", "flv", path});
    // A failed encode is not cached. The empty record makes the ASSERT in the calling test stop
    // it.
    if (!encode(args)) return {};
    const Bytes tag = flv_avc_sequence_header(read_file(path));
    EXPECT_FALSE(tag.empty()) << size;
    // Drops the 5 bytes of the legacy tag header, so that tag_forms can wrap the bare record
    // again.
    return avc_[path] = tag.size() > 5 ? Bytes(tag.begin() + 5, tag.end()) : Bytes{};
  }

  // VPS, SPS and PPS of a short libx265 stream (raw Annex-B output).
  static std::vector<Bytes> hevc_parameter_sets(const std::string& size) {
    const std::string path = dir_->file("hevc-" + size + ".hevc");
    if (auto it = hevc_.find(path); it != hevc_.end()) return it->second;
    if (!encode({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v", "1", "-c:v", "libx265",
                 "-preset", "ultrafast", "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-f", "hevc", path}))
      return {};
    std::vector<Bytes> sets;
    for (const auto& nal : annex_b_units(read_file(path))) {
      const int type = (nal[0] >> 1) & 0x3F;
      // Types 32, 33 and 34 are VPS, SPS and PPS. Stream order is kept, and the tests rely on it
      // when they take the SPS from index 1.
      if (type >= 32 && type <= 34) sets.push_back(nal);
    }
    EXPECT_EQ(sets.size(), 3u) << size;
    return hevc_[path] = sets;
  }
};

TEST_F(RealEncoders, H264SizesFromEveryTagForm) {
  const struct {
    std::string size;
    bool interlaced;
    Resolution want;
  } cases[] = {
      {"1920x1080", false, {1920, 1080}},
      {"1080x1920", false, {1080, 1920}},
      {"1920x1080", true, {1920, 1080}},
      {"854x480", false, {854, 480}},
  };
  for (const auto& c : cases) {
    const Bytes record = avc_record(c.size, c.interlaced);
    // The lines below read the length from bytes 6 and 7 and the SPS from byte 8 on.
    ASSERT_GT(record.size(), 8u) << c.size;
    const Bytes sps(record.begin() + 8, record.begin() + 8 + (record[6] << 8 | record[7]));
    // The bare SPS is checked first, so a failure in the loop below points at the handling of tag
    // or record and not at the SPS parser.
    EXPECT_EQ(media::_parse_h264_sps_resolution(sps), c.want) << c.size;
    const TagForms tags = tag_forms(7, "avc1", record);
    for (const Bytes& tag : {tags.legacy, tags.single, tags.multi})
      EXPECT_EQ(media::_video_seq_resolution(tag), c.want) << c.size << " tag byte 0x" << std::hex << int(tag[0]);
    // A legacy codec id other than 7, 12 and 13 is read as AVC.
    EXPECT_EQ(media::_video_seq_resolution(tag_forms(2, "avc1", record).legacy), c.want) << c.size;
  }
  // The interlaced stream really is coded as fields.
  std::string field_order;
  // Reads the file that the third case left in the directory, so it has to come after the loop.
  support::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=field_order", "-of", "csv=p=0",
                        dir_->file("avc-1920x1080-interlaced.flv")},
                       &field_order);
  // Without this check ffmpeg could ignore the interlacing options, and the case would pass as a
  // second progressive one. Only two characters are compared because a line end follows.
  EXPECT_EQ(field_order.substr(0, 2), "tt");
}

TEST_F(RealEncoders, HevcSizesFromEveryTagForm) {
  const struct {
    std::string size;
    Resolution want;
  } cases[] = {
      {"2560x1440", {2560, 1440}},
      {"1080x1920", {1080, 1920}},
      {"1000x562", {1000, 562}},  // coded on 568 lines with a conformance window
  };
  for (const auto& c : cases) {
    const auto sets = hevc_parameter_sets(c.size);
    ASSERT_EQ(sets.size(), 3u) << c.size;
    const Bytes& sps = sets[1];
    // 0x42 is NAL type 33, which confirms that index 1 holds the SPS.
    ASSERT_EQ(sps[0], 0x42);
    EXPECT_EQ(media::_parse_hevc_sps_resolution(sps), c.want) << c.size;
    const TagForms tags = tag_forms(12, "hvc1", hvcc_record(sets));
    for (const Bytes& tag : {tags.legacy, tags.single, tags.multi})
      EXPECT_EQ(media::_video_seq_resolution(tag), c.want) << c.size << " tag byte 0x" << std::hex << int(tag[0]);
  }
  // The 2560x1440 SPS holds emulation prevention bytes inside profile_tier_level
  // (its 12 bytes follow the 2-byte header and 1 byte of ids).
  const auto sets = hevc_parameter_sets("2560x1440");
  ASSERT_EQ(sets.size(), 3u);
  const Bytes epb = {0x00, 0x00, 0x03};
  const auto at = std::search(sets[1].begin(), sets[1].end(), epb.begin(), epb.end());
  ASSERT_NE(at, sets[1].end());
  // The escape has to start before byte 15, ahead of the size fields. Thus a parser that skips 12
  // raw bytes without removing escapes first would fail on this stream.
  EXPECT_LT(at - sets[1].begin(), 3 + 12);
}

TEST_F(RealEncoders, RecordsThatYieldNoSizeAndNeverThrow) {
  const Bytes avc = avc_record("1280x720");
  ASSERT_GT(avc.size(), 8u);
  const auto sets = hevc_parameter_sets("1280x720");
  ASSERT_EQ(sets.size(), 3u);
  const Bytes hvcc = hvcc_record(sets);

  // Other codecs: legacy codec 13, an Enhanced RTMP "av01" or "vp09" start.
  const Bytes av1c = {0x81, 0x08, 0x0C, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xC4, 0xFF};
  // Several of these tags carry a record that is readable under its proper codec, so the codec id
  // or FourCC has to cause the refusal. The match is exact: "AVC1" in capitals and "hev1" give no
  // size.
  for (const Bytes& tag :
       {tag_forms(13, "av01", avc).legacy, tag_forms(13, "av01", av1c).single, tag_forms(13, "av01", av1c).multi,
        tag_forms(7, "vp09", avc).single, tag_forms(7, "AVC1", avc).single, tag_forms(12, "hev1", hvcc).single})
    EXPECT_EQ(media::_video_seq_resolution(tag), std::nullopt) << std::hex << int(tag[0]);

  // Too short, and every prefix of every form: no exception, and a size only
  // once the SPS is complete up to its cropping fields.
  EXPECT_EQ(media::_video_seq_resolution(Bytes{}), std::nullopt);
  EXPECT_EQ(media::_video_seq_resolution(Bytes{0x17}), std::nullopt);
  for (const TagForms& forms : {tag_forms(7, "avc1", avc), tag_forms(12, "hvc1", hvcc)}) {
    for (const Bytes& tag : {forms.legacy, forms.single, forms.multi}) {
      // Runs from the empty prefix to the whole tag, so cuts fall inside the tag header, the
      // record header, the length fields and the parameter sets.
      for (size_t n = 0; n <= tag.size(); ++n) {
        Size got;
        EXPECT_NO_THROW(got = media::_video_seq_resolution(std::span(tag).first(n)));
        if (got) {
          EXPECT_EQ(*got, (Resolution{1280, 720})) << n;
        }
      }
    }
  }

  // AVC records: 8 bytes; a 1-byte SPS; an SPS length of 0; a version other than 1.
  const Bytes head8(avc.begin(), avc.begin() + 8);
  // Takes the bytes by value, so head8 and avc stay unchanged for the other records in the list.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // In order: an SPS length with no bytes behind it, a length of 1 that covers just the NAL
  // header, a length of 0 although a byte follows, and version 2 in front of an otherwise complete
  // record.
  for (const Bytes& record :
       {head8, cat({with(head8, 7, 1), {0x67}}), cat({with(head8, 7, 0), {0x67}}), with(avc, 0, 2)})
    EXPECT_EQ(media::_video_seq_resolution(tag_forms(7, "avc1", record).single), std::nullopt);

  // HEVC records: no arrays; a first SPS of 3 bytes is stepped over; cut inside
  // an array header or a NAL unit length.
  Bytes no_arrays(23, 0);
  no_arrays[0] = 1;
  EXPECT_EQ(media::_video_seq_resolution(tag_forms(12, "hvc1", no_arrays).single), std::nullopt);
  Bytes two_sps(23, 0);
  two_sps[0] = 1;
  two_sps[22] = 2;
  // The first array, type 0xA0, holds the VPS, which has to be stepped over. The high length byte
  // is fixed at 0 here and in the next line, so both sets must be shorter than 256 bytes.
  two_sps = cat({two_sps, {0xA0, 0x00, 0x01}, {0x00, uint8_t(sets[0].size())}, sets[0]});
  // An SPS array with two units: a stub of 3 bytes that is too short to give a size, then the real
  // SPS. Giving up at the stub would lose the size.
  two_sps = cat({two_sps, {0xA1, 0x00, 0x02, 0x00, 0x03, 0x42, 0x01, 0x01}, {0x00, uint8_t(sets[1].size())}, sets[1]});
  EXPECT_EQ(media::_video_seq_resolution(tag_forms(12, "hvc1", two_sps).single), (Resolution{1280, 720}));
  // The fixed part, the 3-byte array header, the 2-byte unit length and the VPS. Two bytes further
  // is inside the next array header; four bytes further is between the two bytes of a unit length.
  const size_t first_array_end = 23 + 3 + 2 + sets[0].size();
  for (size_t cut : {first_array_end + 2, first_array_end + 4})
    EXPECT_EQ(
        media::_video_seq_resolution(tag_forms(12, "hvc1", Bytes(two_sps.begin(), two_sps.begin() + long(cut))).single),
        std::nullopt)
        << cut;
}

// An SPS NAL unit is legal with any non-zero nal_ref_idc (0x27, 0x47, 0x67);
// nal_ref_idc 0 and the forbidden bit are not.
TEST_F(RealEncoders, H264SpsHeaderWithAnyReferenceIndication) {
  const Bytes avc = avc_record("1920x1080");
  ASSERT_GT(avc.size(), 8u);
  for (uint8_t header : {0x27, 0x47, 0x67}) {
    Bytes record = avc;
    // Byte 8 of the record is the NAL header of the SPS. Nothing else changes, so the outcome
    // depends on this byte alone.
    record[8] = header;
    EXPECT_EQ(media::_video_seq_resolution(tag_forms(7, "avc1", record).legacy), (Resolution{1920, 1080}))
        << std::hex << int(header);
  }
  // 0x07 has nal_ref_idc 0 and 0xE7 has the forbidden bit set. 0x68 and 0x28 are type 8, a PPS, so
  // the type is checked as well.
  for (uint8_t header : {0x07, 0xE7, 0x68, 0x28}) {
    Bytes record = avc;
    record[8] = header;
    EXPECT_EQ(media::_video_seq_resolution(tag_forms(7, "avc1", record).legacy), std::nullopt)
        << std::hex << int(header);
  }
}

}  // namespace
}  // namespace qh
