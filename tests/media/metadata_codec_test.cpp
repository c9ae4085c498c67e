// Metadata messages: the encoder, the field reader and the in-place number
// patch, the merged Twitch metadata and the audio-track rewrite.
#include "media/metadata_codec.hpp"

#include "rtmp/amf0.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qh {
namespace amf0 = qh::rtmp::amf0;
namespace {

using media::Json;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

// Bytes written as a mix of byte values and texts: cat({{0x02, 0x00, 0x04}, "avc1"}).
struct Piece {
  Bytes bytes;
  // Each value is cut to its low byte. The constructors are implicit so that brace lists and texts
  // can be mixed in one call to cat.
  Piece(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(uint8_t(v));
  }
  // The text goes in raw, without marker or length. Use name or str where a length prefix is
  // wanted.
  Piece(std::string_view text) : bytes(text.begin(), text.end()) {}
  // Needed because a literal would otherwise take two user-defined conversions, to string_view and
  // then to Piece, which an initializer list does not allow. The length is found by the
  // terminating zero, so texts holding zero bytes must come as a std::string or a byte list.
  Piece(const char* text) : Piece(std::string_view(text)) {}
  Piece(const std::string& text) : Piece(std::string_view(text)) {}
  Piece(const Bytes& b) : bytes(b) {}
};
// Joins the pieces end to end and adds nothing of its own: counts, lengths and end markers have to
// be among the pieces.
Bytes cat(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}
// A property name as it stands in an object: a big-endian 16-bit length and the text, with no type
// marker. "width" gives 00 05 and five letters. A string value, as made by str, has the marker
// 0x02 in front of that.
Bytes name(std::string_view n) { return cat({{int(n.size() >> 8), int(n.size() & 0xFF)}, n}); }
// A number value takes nine bytes, the marker 0x00 and a big-endian double. The cut positions and
// offsets in the tests below count on that size.
Bytes num(double d) {
  Bytes b;
  amf0::write_number(b, d);
  return b;
}
Bytes str(std::string_view s) {
  Bytes b;
  amf0::write_string(b, s);
  return b;
}
// Moves the bytes into a shared, read-only buffer, the form in which the field reader and the
// audio rewrite take a message.
SharedBytes shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// Two strings and the ECMA array marker 0x08: 3 + 13, 3 + 10 and 1 make 30 bytes. The count is not
// part of it, so in a message with this head the count is at bytes 30 to 33 and the first property
// starts at byte 34.
const Bytes kHead = cat({{0x02, 0x00, 0x0D}, "@setDataFrame", {0x02, 0x00, 0x0A}, "onMetaData", {0x08}});
// An empty name followed by the object end marker 0x09. It closes objects and ECMA arrays; a
// strict array (0x0A) has only its count and no end marker.
const Bytes kEnd = {0x00, 0x00, 0x09};
const Bytes kEmptyMessage = cat({kHead, {0, 0, 0, 0}, kEnd});

// A message with the standard head, the given ECMA count and property bytes.
Bytes message(uint32_t count, const Bytes& properties, bool end_marker = true) {
  // The count is written as given and not worked out from the properties, so a test can declare 0
  // for ten properties or 12 for two.
  return cat({kHead,
              {int(count >> 24), int((count >> 16) & 0xFF), int((count >> 8) & 0xFF), int(count & 0xFF)},
              properties,
              end_marker ? kEnd : Bytes{}});
}

// The values of a message as the ingest's decoder reads them.
std::vector<Json> decoded(const Bytes& b) { return amf0::read_values(b); }
// Takes the third value, after the two leading strings. The check on the size cannot be an ASSERT,
// which needs a function returning void; on a wrong count the null result makes the caller's
// comparison fail without reading past the vector.
Json body_of(const Bytes& b) {
  const auto values = decoded(b);
  EXPECT_EQ(values.size(), 3u);
  return values.size() == 3 ? values[2] : Json();
}

// ---- encoder -----------------------------------------------------------------

TEST(MetadataEncoder, WorkedExamplesByteForByte) {
  // 65535 is the largest length that fits the 16-bit field of an AMF0 string; the next test uses
  // one byte more to get the failure.
  const std::string max_text(65535, 'a');
  // Integers are written as doubles too: 7 is 1.75 times 2 to the power 2, which gives the leading
  // bytes 40 1C. Maps and lists repeat the same value encoding inside, a map with names and an end
  // marker, a list with a 32-bit count.
  const struct {
    const char* what;
    Json value;
    Bytes want;
  } values[] = {
      {"true", true, {0x01, 0x01}},
      {"false", false, {0x01, 0x00}},
      {"integer 7", 7, {0x00, 0x40, 0x1C, 0, 0, 0, 0, 0, 0}},
      {"null", nullptr, {0x05}},
      {"text avc1", "avc1", {0x02, 0x00, 0x04, 0x61, 0x76, 0x63, 0x31}},
      {"empty text", "", {0x02, 0x00, 0x00}},
      {"text of 65535 bytes", max_text, cat({{0x02, 0xFF, 0xFF}, max_text})},
      {"nested map a=1",
       Json{{"a", 1}},
       {0x03, 0x00, 0x01, 0x61, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09}},
      {"empty nested map", Json::object(), {0x03, 0x00, 0x00, 0x09}},
      {"list [1.0, x]",
       Json::array({1.0, "x"}),
       {0x0A, 0, 0, 0, 0x02, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0x78}},
      {"empty list", Json::array(), {0x0A, 0, 0, 0, 0}},
  };
  for (const auto& c : values) EXPECT_EQ(media::_encode_amf0_value(c.value), c.want) << c.what;

  support::LogCapture logs;
  EXPECT_EQ(media::_encode_amf0_metadata(Json::object()), kEmptyMessage);
  // 30 bytes of head, 4 of count and 3 of end marker.
  EXPECT_EQ(kEmptyMessage.size(), 37u);
  EXPECT_TRUE(logs.contains(debug, "Successfully encoded AMF0 metadata: 37 bytes, 0 fields"));

  // One property adds 16 bytes to the empty message's 37: 2 for the name's length, 5 for "width"
  // and 9 for the number. 1920 is 1.875 times 1024, hence 40 9E.
  const Bytes width = media::_encode_amf0_metadata(Json{{"width", 1920}});
  EXPECT_EQ(width, cat({kHead, {0, 0, 0, 1}, {0x00, 0x05}, "width", {0x00, 0x40, 0x9E, 0, 0, 0, 0, 0, 0}, kEnd}));
  EXPECT_EQ(width.size(), 53u);

  // The name's length counts the bytes of its UTF-8 form.
  EXPECT_EQ(media::_encode_amf0_metadata(Json{{"\xC3\xA9", true}}),
            cat({kHead, {0, 0, 0, 1}, {0x00, 0x02, 0xC3, 0xA9}, {0x01, 0x01}, kEnd}));
}

TEST(MetadataEncoder, WhatCannotBeEncodedIsLeftOutWholeWithAWarning) {
  const std::string too_long(65536, 'b');
  // The value encoder itself throws, also when the overlong text is a name or a list element deep
  // inside. The metadata encoder called further down turns such a failure into a warning for the
  // one top-level property concerned.
  EXPECT_THROW(media::_encode_amf0_value(too_long), amf0::Error);
  EXPECT_THROW(media::_encode_amf0_value(Json{{too_long, 1}}), amf0::Error);
  EXPECT_THROW(media::_encode_amf0_value(Json::array({1, too_long})), amf0::Error);

  Json map = Json::object();
  map["a"] = 1;
  map["big"] = too_long;
  // The good entry "ok" comes before the bad one, so this shows that bytes already produced for a
  // property do not stay in the message when a later part of it fails.
  map["nested"] = Json{{"ok", 1}, {"bad", too_long}};
  // Here the name is what does not fit, while the value is fine; the property is left out all the
  // same.
  map[too_long] = 2;
  map["z"] = true;
  support::LogCapture logs;
  const Bytes out = media::_encode_amf0_metadata(map);
  // The count still holds all five; the written entries follow each other.
  EXPECT_EQ(out, cat({kHead, {0, 0, 0, 5}, name("a"), num(1), name("z"), {0x01, 0x01}, kEnd}));
  EXPECT_TRUE(logs.contains(warn, "Error encoding metadata key 'big': AMF0 string longer than 65535 bytes, skipping"));
  EXPECT_TRUE(logs.contains(warn, "Error encoding metadata key 'nested': AMF0 string longer than 65535 bytes"));
  EXPECT_TRUE(logs.contains(warn, "Error encoding metadata key 'bbbb"));
  // One warning for each property left out: "big", "nested" and the overlong name. The failure
  // inside "nested" is reported under the top-level name, not under "bad".
  EXPECT_EQ(logs.count(warn, "Error encoding metadata key"), 3u);

  // Something else than a map of properties: the empty message and an ERROR.
  EXPECT_EQ(media::_encode_amf0_metadata(Json::array({1})), kEmptyMessage);
  EXPECT_TRUE(logs.contains(err, "Error encoding AMF0 metadata: "));
}

// Walks the encoded message and the source map in step. Each value's bytes must equal what the
// value encoder gives for that value alone, so the reader's offsets and the encoder are checked
// against each other.
TEST(MetadataEncoder, ReadBackWithTheIngestReaderGivesNamesInOrderAndValueOffsets) {
  Json map = Json::object();
  map["width"] = 1920;
  map["videocodecid"] = "avc1";
  map["stereo"] = true;
  map["nothing"] = nullptr;
  // The width and height in here have the same names as top-level properties. The reader must pass
  // over the whole list and not report them as entries.
  map["trackinfo"] = Json::array({Json{{"width", 1080}, {"height", 1920}}});
  map["encoder"] = Json{{"name", "obs"}, {"inner", Json{{"x", 1.5}}}};
  map["height"] = 1080.0;
  const Bytes out = media::_encode_amf0_metadata(map);
  std::vector<std::string> names;
  amf0::EntryReader reader(out);
  auto expected = map.items().begin();
  while (auto e = reader.next()) {
    names.push_back(e->key);
    ASSERT_EQ(e->key, expected.key());
    // The range runs from the type marker at vpos up to, but not including, vend. The casts to
    // long are there because iterator offsets are signed.
    EXPECT_EQ(Bytes(out.begin() + long(e->vpos), out.begin() + long(e->vend)),
              media::_encode_amf0_value(expected.value()))
        << e->key;
    ++expected;
  }
  // The loop only compares entries it was given, so a reader that stopped early would pass it. The
  // full list of names closes that gap and also fixes the insertion order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"width", "videocodecid", "stereo", "nothing", "trackinfo", "encoder", "height"}));
}

// ---- field reader and number patch -------------------------------------------

TEST(MetadataFieldsReader, ReadsTopLevelScalarsOnly) {
  // A null pointer, a buffer without bytes and a message without properties give the same result,
  // an empty object rather than null or an exception.
  EXPECT_EQ(media::_parse_metadata_fields(nullptr), Json::object());
  EXPECT_EQ(media::_parse_metadata_fields(shared({})), Json::object());
  EXPECT_EQ(media::_parse_metadata_fields(shared(kEmptyMessage)), Json::object());

  // Its width and height are swapped against the top-level ones, so a reader that went into the
  // list would give visibly wrong values.
  const Bytes trackinfo = cat({{0x0A, 0, 0, 0, 1, 0x03}, name("width"), num(1080), name("height"), num(1920), kEnd});
  // The boolean byte 0x02 is there to show that a byte other than 1 still reads as true. Placing
  // "height" after the list makes the test fail if the list's length is measured wrongly.
  const Bytes m = message(5, cat({name("width"),
                                  num(1920),
                                  name("stereo"),
                                  {0x01, 0x02},
                                  name("encoder"),
                                  str("obs-x264"),
                                  name("trackinfo"),
                                  trackinfo,
                                  name("height"),
                                  num(1080)}));
  const Json fields = media::_parse_metadata_fields(shared(m));
  EXPECT_EQ(fields, (Json{{"width", 1920.0}, {"stereo", true}, {"encoder", "obs-x264"}, {"height", 1080.0}}));
  // Checked on its own because the JSON comparison above treats an integer 1920 and a double
  // 1920.0 as equal.
  EXPECT_TRUE(fields["width"].is_number_float());
}

TEST(MetadataFieldsReader, RepeatedNamesInvalidTextAndTruncation) {
  // A repeated name keeps its first place and takes its last value.
  const Bytes repeated =
      message(3, cat({name("videocodecid"), num(7), name("framerate"), num(30), name("videocodecid"), num(12)}));
  // "videocodecid" comes first with 7 and last with 12. The result has two fields for three
  // properties, and the later value has replaced the earlier one.
  const Json r = media::_parse_metadata_fields(shared(repeated));
  EXPECT_EQ(r, (Json{{"videocodecid", 12.0}, {"framerate", 30.0}}));

  // Undecodable bytes are left out of texts and names.
  const Bytes invalid = message(1, cat({{0x00, 0x03, 'e', 0xFF, 'n'}, {0x02, 0x00, 0x03, 'a', 0xFF, 'b'}}));
  EXPECT_EQ(media::_parse_metadata_fields(shared(invalid)), (Json{{"en", "ab"}}));

  // Cut in the middle of the third property: the first two remain.
  const Bytes whole = message(3, cat({name("width"), num(1280), name("height"), num(720), name("framerate"), num(30)}));
  // The 3 drops the end marker. Of the last property, the cuts then take half of the double, the
  // whole value of nine bytes, or the value and the letters "erate" of its name.
  for (size_t cut : {whole.size() - 3 - 4, whole.size() - 3 - 9, whole.size() - 3 - 9 - 5}) {
    const Bytes part(whole.begin(), whole.begin() + long(cut));
    EXPECT_EQ(media::_parse_metadata_fields(shared(part)), (Json{{"width", 1280.0}, {"height", 720.0}})) << cut;
  }
}

// The patch replaces doubles inside an existing message, so neither its length nor the position of
// any property may change. The test compares input and output byte by byte and then reads the
// fields back.
TEST(MetadataNumberPatch, OverwritesOnlyTheDoublesOfNamedTopLevelNumbers) {
  const Bytes trackinfo = cat({{0x0A, 0, 0, 0, 1, 0x03}, name("width"), num(1080), name("height"), num(1920), kEnd});
  // "width" stands here twice, at the start and at the end, since each occurrence has to be
  // patched. "videocodecid" holds text, which a number must not overwrite.
  const Bytes m =
      message(6, cat({name("width"), num(1920), name("height"), num(1080), name("videocodecid"), str("hvc1"),
                      name("framerate"), num(60), name("trackinfo"), trackinfo, name("width"), num(1920)}));
  // Just width and height lead to a change. A text property is left alone although a number is
  // given for it, a name the message lacks is not added, and a null value leaves framerate at 60.
  const Json values = {
      {"width", 1080.0}, {"height", 1920.0}, {"videocodecid", 12.0}, {"missing", 5.0}, {"framerate", nullptr}};
  const Bytes out = media::_set_metadata_numbers(m, values);
  // Fatal on purpose: the loop below indexes both buffers with the same position.
  ASSERT_EQ(out.size(), m.size());

  // The only bytes that differ are inside the doubles of the two top-level
  // "width" properties and of "height".
  std::vector<size_t> allowed;
  // The offsets are taken from the input, which is valid for the output only because nothing
  // moves. The marker at vpos stays the same, and the eight bytes after it are the double.
  amf0::EntryReader reader(m);
  while (auto e = reader.next()) {
    if (e->key == "width" || e->key == "height")
      for (size_t i = 1; i <= 8; ++i) allowed.push_back(e->vpos + i);
  }
  // Three numbers of eight bytes: width twice and height once. If the reader stopped early or went
  // into trackinfo, this count would be off.
  ASSERT_EQ(allowed.size(), 24u);
  for (size_t i = 0; i < m.size(); ++i) {
    if (out[i] != m[i]) EXPECT_NE(std::find(allowed.begin(), allowed.end(), i), allowed.end()) << "byte " << i;
  }
  const Json after = media::_parse_metadata_fields(shared(out));
  EXPECT_EQ(after, (Json{{"width", 1080.0}, {"height", 1920.0}, {"videocodecid", "hvc1"}, {"framerate", 60.0}}));
  // The trackinfo list is byte for byte the same.
  EXPECT_NE(std::search(out.begin(), out.end(), trackinfo.begin(), trackinfo.end()), out.end());

  // A value that is no number fails; a damaged message is patched up to the damage.
  EXPECT_ANY_THROW(media::_set_metadata_numbers(m, Json{{"width", "wide"}}));
  // "height" has its marker and one byte of its double, then the message stops without an end
  // marker.
  const Bytes damaged = cat({message(2, cat({name("width"), num(1), name("height"), {0x00, 0x40}}), false)});
  // Width becomes 2.0, while the two bytes left of height stay as they were, although 3.0 is given
  // for it. Damage at the end therefore does not undo or prevent the patches before it.
  const Bytes patched = media::_set_metadata_numbers(damaged, Json{{"width", 2.0}, {"height", 3.0}});
  EXPECT_EQ(patched, cat({message(2, cat({name("width"), num(2), name("height"), {0x00, 0x40}}), false)}));
}

// Numbers lose their fraction before the lookup: 12.7 counts as 12 and gives "hvc1", 13.99 as 13
// and gives "av01". Other numbers, booleans, null, lists and empty text give "avc1", even 1e300,
// which fits no integer type. Text that is not empty passes through unchanged and is not checked
// against known codecs.
TEST(MetadataCodecName, Table) {
  const struct {
    Json value;
    const char* want;
  } cases[] = {
      {7, "avc1"},      {12.0, "hvc1"},   {12.7, "hvc1"},  {13, "av01"},      {13.99, "av01"},         {9, "avc1"},
      {1, "avc1"},      {true, "avc1"},   {-12.5, "avc1"}, {1e300, "avc1"},   {-1e300, "avc1"},        {"hvc1", "hvc1"},
      {"AVC1", "AVC1"}, {"vp09", "vp09"}, {"", "avc1"},    {nullptr, "avc1"}, {Json::array(), "avc1"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::_codec_name(c.value), c.want) << c.value.dump();
  // No integer exists for these: the failure goes to the caller.
  EXPECT_THROW(media::_codec_name(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
  EXPECT_THROW(media::_codec_name(std::numeric_limits<double>::infinity()), std::domain_error);
}

// ---- merged Twitch metadata --------------------------------------------------

// The streams of a merged group, in the group's order.
struct Feeds {
  std::vector<media::MergedTrack> streams;
  // Without metadata the stream is still listed, with a null pointer. That is a different case
  // from a stream whose metadata message is empty.
  void add(int index, std::optional<Bytes> meta) {
    streams.push_back({index, meta ? shared(std::move(*meta)) : nullptr});
  }
  Bytes build() const { return media::_twitch_dual_metadata(streams); }
};

// A complete metadata message for one stream, made with the encoder under test. The codec is a
// Json so that a test can pass the numeric or the text form.
Bytes canvas(double w, double h, double fps, double kbps, Json codec) {
  return media::_encode_amf0_metadata(
      Json{{"width", w}, {"height", h}, {"framerate", fps}, {"videodatarate", kbps}, {"videocodecid", codec}});
}

// The trackinfo entry expected for a stream. Its "bitrate" is the stream's "videodatarate", the
// codec is text, and the id is a double like the other numbers, as that is what decoding gives.
Json track(int id, double w, double h, double fps, double kbps, const char* codec) {
  return Json{{"trackid", double(id)}, {"width", w},      {"height", h},
              {"framerate", fps},      {"bitrate", kbps}, {"codec", codec}};
}

// The body expected when no base message can be used: nine fixed properties, then trackinfo.
// Overrides stand for the values that were still read from the horizontal stream.
Json fallback_body(Json trackinfo, Json overrides = Json::object()) {
  Json body = {
      {"width", 1920.0},        {"height", 1080.0},       {"framerate", 60.0},          {"videodatarate", 6000.0},
      {"videocodecid", "avc1"}, {"audiodatarate", 128.0}, {"audiosamplerate", 48000.0}, {"audiosamplesize", 16.0},
      {"stereo", true}};
  // Assigning to a name that is already there changes its value but not its place.
  for (const auto& [k, v] : overrides.items()) body[k] = v;
  // Added after the overrides so that trackinfo is the last property, as in the message.
  body["trackinfo"] = std::move(trackinfo);
  return body;
}

// The primary form copies the properties of stream 0, sets the top-level codec to text, appends
// trackinfo and raises the count by one. All bytes are written out here, so the other tests can
// compare decoded values.
TEST(TwitchDualMetadata, WorkedExampleOfThePrimaryForm) {
  const Bytes base = message(1, cat({name("videocodecid"), num(7)}));
  // 34 bytes up to the first property, 14 for the name, 9 for the number and 3 for the end marker.
  ASSERT_EQ(base.size(), 60u);
  Feeds feeds;
  feeds.add(0, base);
  // The base holds a codec and nothing else, so the track gets the defaults 1920, 1080, 60 and
  // 6000. Of the two end markers, the first closes the track's object and the second the body; the
  // list between them has none. The 21 bytes of the codec property and the 126 of trackinfo bring
  // the 34 before them to 181 with the last marker's 3... counted by size() below.
  const Bytes want = cat({kHead,
                          {0, 0, 0, 2},
                          {0x00, 0x0C},
                          "videocodecid",
                          {0x02, 0x00, 0x04, 0x61, 0x76, 0x63, 0x31},
                          {0x00, 0x09},
                          "trackinfo",
                          {0x0A, 0, 0, 0, 1, 0x03},
                          {0x00, 0x07},
                          "trackid",
                          {0x00, 0, 0, 0, 0, 0, 0, 0, 0},
                          {0x00, 0x05},
                          "width",
                          {0x00, 0x40, 0x9E, 0, 0, 0, 0, 0, 0},
                          {0x00, 0x06},
                          "height",
                          {0x00, 0x40, 0x90, 0xE0, 0, 0, 0, 0, 0},
                          {0x00, 0x09},
                          "framerate",
                          {0x00, 0x40, 0x4E, 0, 0, 0, 0, 0, 0},
                          {0x00, 0x07},
                          "bitrate",
                          {0x00, 0x40, 0xB7, 0x70, 0, 0, 0, 0, 0},
                          {0x00, 0x05},
                          "codec",
                          {0x02, 0x00, 0x04, 0x61, 0x76, 0x63, 0x31},
                          {0x00, 0x00, 0x09},
                          {0x00, 0x00, 0x09}});
  support::LogCapture logs;
  const Bytes out = feeds.build();
  EXPECT_EQ(out.size(), 181u);
  EXPECT_EQ(out, want);
  // The fallback form also yields a valid message, so the missing error line confirms that the
  // primary form produced this one.
  EXPECT_FALSE(logs.contains(err, "Metadata injection failed"));
}

TEST(TwitchDualMetadata, TracksAreOrderedByIndexAndKeepEveryBaseProperty) {
  const Bytes horizontal = canvas(1920, 1080, 60, 6000, 7);
  const Bytes vertical = canvas(1080, 1920, 30, 3000, 7);
  const Json tracks = Json::array({track(0, 1920, 1080, 60, 6000, "avc1"), track(1, 1080, 1920, 30, 3000, "avc1")});
  // The group's order must not matter: index 0 supplies the base properties and the first track
  // whether it was added first or second.
  for (bool vertical_first : {false, true}) {
    Feeds feeds;
    if (vertical_first) feeds.add(1, vertical);
    feeds.add(0, horizontal);
    if (!vertical_first) feeds.add(1, vertical);
    const Json body = body_of(feeds.build());
    EXPECT_EQ(body, (Json{{"width", 1920.0},
                          {"height", 1080.0},
                          {"framerate", 60.0},
                          {"videodatarate", 6000.0},
                          {"videocodecid", "avc1"},
                          {"trackinfo", tracks}}))
        << vertical_first;
  }

  // The declared count plus one, whatever was read; an HEVC horizontal stream
  // keeps "avc1" at the top level and "hvc1" in its track.
  Feeds hevc;
  // Declares 12 properties but holds two, to tell a count taken from the base apart from one made
  // by counting: the result is 13 and not 3.
  hevc.add(0, message(12, cat({name("videocodecid"), num(12), name("encoder"), str("obs")})));
  const Bytes out = hevc.build();
  EXPECT_EQ(Bytes(out.begin() + 30, out.begin() + 34), (Bytes{0, 0, 0, 13}));
  EXPECT_EQ(body_of(out), (Json{{"videocodecid", "avc1"},
                                {"encoder", "obs"},
                                {"trackinfo", Json::array({track(0, 1920, 1080, 60, 6000, "hvc1")})}}));
}

TEST(TwitchDualMetadata, FallbackWithoutLogForMissingOrShortBase) {
  support::LogCapture logs;
  // Only the vertical stream.
  Feeds vertical_only;
  // The vertical size appears only in the track. The top level keeps the fixed horizontal
  // defaults, because just stream 0 feeds it.
  vertical_only.add(1, canvas(1080, 1920, 30, 3000, 7));
  EXPECT_EQ(body_of(vertical_only.build()), fallback_body(Json::array({track(1, 1080, 1920, 30, 3000, "avc1")})));
  // A horizontal stream that has sent no metadata.
  Feeds silent;
  // The stream is known but has a null message; it still gets a track, filled with the defaults.
  silent.add(0, std::nullopt);
  EXPECT_EQ(body_of(silent.build()), fallback_body(Json::array({track(0, 1920, 1080, 60, 6000, "avc1")})));
  // No stream at all: an empty trackinfo.
  const Bytes empty = Feeds{}.build();
  EXPECT_EQ(body_of(empty), fallback_body(Json::array()));
  // The last 19 bytes are the name with its length (11), the empty list (5) and the end marker
  // (3).
  EXPECT_EQ(Bytes(empty.end() - 19, empty.end()), cat({{0x00, 0x09}, "trackinfo", {0x0A, 0, 0, 0, 0}, kEnd}));
  // Nine fixed properties and trackinfo, which is counted even when its list is empty.
  EXPECT_EQ(Bytes(empty.begin() + 30, empty.begin() + 34), (Bytes{0, 0, 0, 10}));
  // A base of exactly 30 bytes, and one that does not open with a string.
  Feeds thirty;
  // Exactly the head, ending before the count. Together with the 31-byte message further down this
  // pins the limit: 30 bytes still take the fallback form, 31 can take the primary one.
  thirty.add(0, Bytes(kEmptyMessage.begin(), kEmptyMessage.begin() + 30));
  EXPECT_EQ(body_of(thirty.build()), fallback_body(Json::array({track(0, 1920, 1080, 60, 6000, "avc1")})));
  Feeds no_string;
  // Long enough at 41 bytes, but it starts with the array marker. Its width and height are still
  // found and show up both at the top level and in the track.
  no_string.add(0, cat({{0x08, 0, 0, 0, 0}, name("width"), num(1280), name("height"), num(720), kEnd}));
  EXPECT_EQ(body_of(no_string.build()), fallback_body(Json::array({track(0, 1280, 720, 60, 6000, "avc1")}),
                                                      {{"width", 1280.0}, {"height", 720.0}}));
  EXPECT_EQ(logs.count(err, ""), 0u) << logs.dump();

  // 31 bytes, well formed: the primary form.
  const Bytes short_head =
      cat({{0x02, 0x00, 0x07}, "@setDat", {0x02, 0x00, 0x0A}, "onMetaData", {0x08, 0, 0, 0, 0}, kEnd});
  // Shortening the first string to seven letters is what brings a complete message down to this
  // size: 10 + 13 + 5 + 3.
  ASSERT_EQ(short_head.size(), 31u);
  Feeds primary;
  primary.add(0, short_head);
  const auto values = decoded(primary.build());
  ASSERT_EQ(values.size(), 3u);
  // The primary form copies the leading string from the base and does not write the standard one.
  EXPECT_EQ(values[0], "@setDat");
  EXPECT_EQ(values[2], (Json{{"trackinfo", Json::array({track(0, 1920, 1080, 60, 6000, "avc1")})}}));
}

// These bases pass the first checks but cannot be rebuilt property by property. Unlike the quiet
// cases above, each one logs the cause before the fallback form is written.
TEST(TwitchDualMetadata, UnexpectedBaseShapesLogTheFailureAndFallBack) {
  const Bytes props = cat({name("width"), num(1280), name("videocodecid"), num(12)});
  // The fields are still read from the refused base: 1280 and codec 12 appear, while height falls
  // back to 1080. In this form the top-level codec is "hvc1" as in the track, whereas the primary
  // form puts "avc1" there.
  const Json hevc_fallback = fallback_body(Json::array({track(0, 1280, 1080, 60, 6000, "hvc1")}),
                                           {{"width", 1280.0}, {"videocodecid", "hvc1"}});
  // The failure texts are matched as parts of the logged line. The type numbers in them are AMF0
  // markers in decimal: 10 is a strict array, 5 is null.
  const struct {
    const char* what;
    Bytes base;
    const char* failure;
  } cases[] = {
      {"onMetaData alone", cat({str("onMetaData"), {0x08, 0, 0, 0, 2}, props, kEnd}), "pas de @setDataFrame"},
      {"object body", cat({str("@setDataFrame"), str("onMetaData"), {0x03}, props, kEnd}), "pas d'ECMA array"},
      {"trackinfo already there", message(3, cat({props, name("trackinfo"), {0x0A, 0, 0, 0, 0}})),
       "champ trackinfo de type 10"},
      {"a null property", message(3, cat({props, name("x"), {0x05}})), "champ x de type 5"},
      {"head cut short", cat({str("@setDataFrame"), str("onMetaData"), {0x08, 0, 0}}), "ends before offset"},
  };
  for (const auto& c : cases) {
    support::LogCapture logs;
    Feeds feeds;
    feeds.add(0, c.base);
    const Json body = body_of(feeds.build());
    EXPECT_TRUE(logs.contains(err, "Metadata injection failed, fallback: ")) << c.what;
    EXPECT_TRUE(logs.contains(err, c.failure)) << c.what << "\n" << logs.dump();
    // That base ends within its count and holds no properties, so there is no 1280 or codec 12 to
    // find and this expected body does not apply to it.
    if (std::string_view(c.what) != "head cut short") EXPECT_EQ(body, hevc_fallback) << c.what;
  }
}

TEST(TwitchDualMetadata, DamagedBasePropertiesAreCopiedAsFarAsTheyGo) {
  // Undecodable name bytes are dropped and the length counts what remains.
  Feeds invalid_name;
  // The name declares three bytes, one of which is not valid UTF-8. The output must declare two,
  // or a reader would take the number's marker as part of the name.
  invalid_name.add(0, message(1, cat({{0x00, 0x03, 'a', 0xFF, 'b'}, num(1)})));
  const Bytes out = invalid_name.build();
  // Byte 34 is the first property: 4 bytes of name with its length, then 9 of number.
  EXPECT_EQ(Bytes(out.begin() + 34, out.begin() + 34 + 4 + 9), cat({{0x00, 0x02}, "ab", num(1)}));

  // What the primary form appends to a base without video fields: the trackinfo property with one
  // default track, and the end marker.
  const Bytes trackinfo_tail =
      cat({name("trackinfo"), media::_encode_amf0_value(Json::array({track(0, 1920, 1080, 60, 6000, "avc1")})), kEnd});
  // No end marker: the properties run to the end of the message.
  Feeds no_end;
  // The copied property ends at the last byte of the input; the output gets its end marker from
  // the appended part.
  no_end.add(0, message(1, cat({name("stereo"), {0x01, 0x01}}), false));
  EXPECT_EQ(no_end.build(), cat({kHead, {0, 0, 0, 2}, name("stereo"), {0x01, 0x01}, trackinfo_tail}));
  // A last value cut short is copied as far as it goes.
  Feeds cut;
  cut.add(0, message(1, cat({name("encoder"), {0x02, 0x00, 0x0A}, "obs"}), false));
  EXPECT_EQ(cut.build(), cat({kHead, {0, 0, 0, 2}, name("encoder"), {0x02, 0x00, 0x0A}, "obs", trackinfo_tail}));
}

TEST(TwitchDualMetadata, FieldsThatCannotBeConvertedFailBothForms) {
  // Text that reads as a number is converted.
  Feeds text;
  // Spaces around the digits are accepted, and the track holds real numbers, not the texts.
  text.add(0, media::_encode_amf0_metadata(Json{{"width", " 1280 "}, {"height", "720"}}));
  EXPECT_EQ(body_of(text.build())["trackinfo"], Json::array({track(0, 1280, 720, 60, 6000, "avc1")}));

  // Both forms need the size and codec for the track, so a text that is no number or a NaN codec
  // fails in each of them.
  for (const Json& fields : {Json{{"width", "wide"}}, Json{{"videocodecid", std::nan("")}}}) {
    support::LogCapture logs;
    Feeds feeds;
    feeds.add(0, media::_encode_amf0_metadata(fields));
    // The exception reaches the caller because nothing is left to fall back to. The error line
    // checked next comes from the first failure, before the second form was tried.
    EXPECT_ANY_THROW(feeds.build()) << fields.dump();
    EXPECT_TRUE(logs.contains(err, "Metadata injection failed, fallback: ")) << fields.dump();
  }
  // An audio field of the base fails the fallback form alone.
  Feeds audio;
  // The null property "x" is there to push the build into the fallback form, which needs the audio
  // rate as a number.
  audio.add(0, media::_encode_amf0_metadata(Json{{"audiodatarate", "lots"}, {"x", nullptr}}));
  EXPECT_ANY_THROW(audio.build());
  Feeds audio_primary;
  // Without "x" the primary form succeeds: it copies audio properties as they are, so the text
  // "lots" is not converted.
  audio_primary.add(0, media::_encode_amf0_metadata(Json{{"audiodatarate", "lots"}}));
  EXPECT_EQ(body_of(audio_primary.build())["audiodatarate"], "lots");
}

// ---- audio-track rewrite -----------------------------------------------------

SharedBytes rewrite(const Bytes& in) { return media::_modify_audio_track_metadata(shared(in)); }

// The order counts, since missing values are appended in it and results are compared as bytes. The
// sample rate here is 44100, unlike the 48000 of the merged fallback body.
const Json kAudioDefaults = {
    {"audiodatarate", 128.0}, {"audiosamplerate", 44100.0}, {"audiosamplesize", 16.0}, {"stereo", true}};

// The body written for `fields` followed by the audio defaults it lacks.
Json with_defaults(Json fields) {
  // Only missing names are added, after the existing ones. A value that is present counts whatever
  // its type, so "160" as text or a false stereo stays.
  for (const auto& [k, v] : kAudioDefaults.items())
    if (!fields.contains(k)) fields[k] = v;
  return fields;
}

TEST(AudioTrackRewrite, MinimalInputGetsExactlyTheFourDefaults) {
  support::LogCapture logs;
  // Two empty strings of three bytes, the array marker and a count of 0: 11 bytes, without an end
  // marker.
  const Bytes minimal = {0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
  const SharedBytes out = rewrite(minimal);
  EXPECT_EQ(*out, media::_encode_amf0_metadata(kAudioDefaults));
  // The empty leading strings are accepted but not carried over, since the message is encoded anew
  // with the standard head.
  EXPECT_EQ(decoded(*out)[0], "@setDataFrame");
  EXPECT_TRUE(logs.contains(debug, "Modified metadata for Twitch VOD: 4 fields"));
}

TEST(AudioTrackRewrite, AnUnreadableHeadReturnsTheInputWithItsWarning) {
  const Bytes props = cat({name("width"), num(1280), kEnd});
  // The rows follow the order in which the head is read. Nine bytes fail the length check; ten
  // pass it and then fail on the count, which lacks its last byte. A lone "onMetaData" is taken as
  // the first string whatever its text, so the warning is about the second. A length of 0x40
  // declares 64 bytes where 13 or 10 remain.
  const struct {
    const char* what;
    std::optional<Bytes> in;
    std::string warning;
  } cases[] = {
      {"absent", std::nullopt, "Invalid metadata for audio track modification: 0 bytes, returning original"},
      {"empty", Bytes{}, "Invalid metadata for audio track modification: 0 bytes, returning original"},
      {"9 bytes", Bytes(9, 0x02), "Invalid metadata for audio track modification: 9 bytes, returning original"},
      {"no count",
       {{0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
       "Invalid ECMA array length, returning original"},
      {"onMetaData alone", cat({str("onMetaData"), {0x08, 0, 0, 0, 1}, props}),
       "Missing onMetaData marker, returning original"},
      {"no leading string", cat({{0x08, 0, 0, 0, 1}, props}), "Missing @setDataFrame marker, returning original"},
      {"first string too long", cat({{0x02, 0x00, 0x40}, "@setDataFrame"}),
       "Invalid @setDataFrame string length, returning original"},
      {"second string too long", cat({str("@setDataFrame"), {0x02, 0x00, 0x40}, "onMetaData"}),
       "Invalid onMetaData string length, returning original"},
      {"second length cut off", cat({str("@setDataFrame"), {0x02, 0x00}}),
       "Invalid onMetaData string length, returning original"},
      {"object body", cat({str("@setDataFrame"), str("onMetaData"), {0x03}, props}),
       "Expected ECMA array marker, returning original"},
      {"nothing after the strings", cat({str("@setDataFrame"), str("onMetaData")}),
       "Expected ECMA array marker, returning original"},
  };
  for (const auto& c : cases) {
    support::LogCapture logs;
    const SharedBytes in = c.in ? shared(*c.in) : nullptr;
    const SharedBytes out = media::_modify_audio_track_metadata(in);
    // Compares the pointers, so a copy with equal content would fail. For an absent message both
    // are null.
    EXPECT_EQ(out, in) << c.what;  // the very same bytes
    EXPECT_TRUE(logs.contains(warn, c.warning)) << c.what << "\n" << logs.dump();
    // The message must be handed back before the encoder is reached, not encoded again to the same
    // bytes.
    EXPECT_FALSE(logs.contains_text("Successfully encoded")) << c.what;
  }
}

TEST(AudioTrackRewrite, PropertiesKeepTheirPlacesTypesAndValues) {
  support::LogCapture logs;
  // Other leading texts are accepted; the result has the standard head.
  const Bytes other_head = cat({str("x"), str("y"), {0x08, 0, 0, 0, 0}, name("width"), num(1280), kEnd});
  EXPECT_EQ(*rewrite(other_head), media::_encode_amf0_metadata(with_defaults({{"width", 1280.0}})));

  // Audio values present stay where they are, whatever their type.
  const Bytes audio = message(5, cat({name("audiodatarate"),
                                      str("160"),
                                      name("width"),
                                      num(1920),
                                      name("audiosamplerate"),
                                      num(48000),
                                      name("audiosamplesize"),
                                      num(16),
                                      name("stereo"),
                                      {0x01, 0x00}}));
  const Json audio_fields = {{"audiodatarate", "160"},
                             {"width", 1920.0},
                             {"audiosamplerate", 48000.0},
                             {"audiosamplesize", 16.0},
                             {"stereo", false}};
  // All four audio names are present, so nothing is appended and the log counts five fields.
  // Comparing encoded bytes also checks order and types.
  EXPECT_EQ(*rewrite(audio), media::_encode_amf0_metadata(audio_fields));
  EXPECT_TRUE(logs.contains(debug, "Modified metadata for Twitch VOD: 5 fields"));

  // A count of 0 does not bound the walk; the defaults follow the properties.
  Bytes ten;
  Json ten_fields = Json::object();
  for (int i = 0; i < 10; ++i) {
    // Properties "p0" to "p9" with the values 0 to 9; ten_fields is filled in the same order to
    // give the expected bytes.
    ten = cat({ten, name("p" + std::to_string(i)), num(i)});
    ten_fields["p" + std::to_string(i)] = double(i);
  }
  // Although the count says 0, all ten properties are read and the four defaults follow them.
  EXPECT_EQ(*rewrite(message(0, ten)), media::_encode_amf0_metadata(with_defaults(ten_fields)));
  // No end marker: the walk goes to the last byte.
  EXPECT_EQ(*rewrite(message(0, ten, false)), media::_encode_amf0_metadata(with_defaults(ten_fields)));

  // A name seen twice stands at its first place with its second value; Null
  // stays Null; undecodable name bytes are dropped.
  const Bytes mixed = message(4, cat({name("encoder"),
                                      str("a"),
                                      {0x00, 0x03, 0x61, 0xFF, 0x62},
                                      {0x05},
                                      name("framerate"),
                                      num(30),
                                      name("encoder"),
                                      str("b")}));
  EXPECT_EQ(*rewrite(mixed),
            media::_encode_amf0_metadata(with_defaults({{"encoder", "b"}, {"ab", nullptr}, {"framerate", 30.0}})));

  // A String running past the end ends the walk; what came before is kept.
  const Bytes cut = message(2, cat({name("width"), num(1280), name("encoder"), {0x02, 0x00, 0x20}, "obs"}), false);
  // The text declares 32 bytes and has three. The unfinished property is dropped here, unlike in
  // the merged metadata, which copies the bytes that are there.
  EXPECT_EQ(*rewrite(cut), media::_encode_amf0_metadata(with_defaults({{"width", 1280.0}})));
}

// Objects and strict arrays become placeholders; every well-formed value of
// another type is passed over whole, so the property after it is read right.
TEST(AudioTrackRewrite, NonScalarValuesNeverShiftTheWalk) {
  // The property behind the value under test. Reading it correctly shows that the walk found the
  // exact end of that value.
  const Bytes after = cat({name("height"), num(720)});
  // At nine bytes each, the elements come to 1350 bytes, so the list has to be passed over by its
  // real length and not by a small fixed bound.
  Bytes numbers150 = {0x0A, 0, 0, 0, 150};
  for (int i = 0; i < 150; ++i) numbers150 = cat({numbers150, num(i)});
  // The objects hold a false "stereo" to show that inner names do not count as top-level ones: the
  // default true is still added. The text row contains 00 00 09, which must not be taken for the
  // object's end, and the nested row has an inner end marker before the outer one.
  const struct {
    const char* what;
    Bytes value;
    Json stored;  // null: nothing stored
  } cases[] = {
      {"object", cat({{0x03}, name("stereo"), {0x01, 0x00}, kEnd}), "[object]"},
      {"object in an object",
       cat({{0x03}, name("inner"), {0x03}, name("a"), num(1), kEnd, name("stereo"), {0x01, 0x00}, kEnd}), "[object]"},
      {"end-marker bytes inside a text", cat({{0x03}, name("t"), str(std::string("\0\0\x09", 3)), kEnd}), "[object]"},
      {"three numbers", cat({{0x0A, 0, 0, 0, 3}, num(1), num(2), num(3)}), "[array]"},
      {"two texts and a number", cat({{0x0A, 0, 0, 0, 3}, str("a"), str("bc"), num(3)}), "[array]"},
      {"150 numbers", numbers150, "[array]"},
      {"a boolean first", cat({{0x0A, 0, 0, 0, 2, 0x01, 0x01}, num(1)}), "[array]"},
      {"objects", cat({{0x0A, 0, 0, 0, 1, 0x03}, name("width"), num(1080), kEnd}), "[array]"},
      {"undefined", {0x06}, nullptr},
      {"date", {0x0B, 0x42, 0x76, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
      {"long string", {0x0C, 0, 0, 0, 3, 'a', 'b', 'c'}, nullptr},
      {"ECMA array", cat({{0x08, 0, 0, 0, 1}, name("a"), num(1), kEnd}), nullptr},
  };
  for (const auto& c : cases) {
    const Bytes in = message(3, cat({name("width"), num(1280), name("v"), c.value, after}));
    Json want = {{"width", 1280.0}};
    // Undefined, date, long string and ECMA array values leave no property at all, whereas an AMF0
    // null is kept as null.
    if (!c.stored.is_null()) want["v"] = c.stored;
    // Set after "v" so that the expected fields have the order of the message.
    want["height"] = 720.0;
    EXPECT_EQ(body_of(*rewrite(in)), with_defaults(want)) << c.what;
  }
}

// Values the shared skipper cannot measure (damaged, or of a type metadata does
// not use) are passed over by the walk's own rules.
TEST(AudioTrackRewrite, UnmeasurableValuesFollowTheWalksOwnRules) {
  // Appended only in the rows where the walk is expected to find its way back to the next
  // property.
  const Bytes after = cat({name("height"), num(720)});
  // What remains depends on the damage. An object or list keeps its placeholder even when it is
  // cut short, while a list broken at the length of a text element leaves nothing. The unknown
  // marker 0x0D is skipped together with 0xEE, so the name of "height" starts where the walk goes
  // on.
  const struct {
    const char* what;
    Bytes tail;
    Json want;
  } cases[] = {
      // An object holding a reference (0x07): scanned to its end marker.
      {"object with a reference",
       cat({name("o"), {0x03}, name("r"), {0x07, 0x00, 0x01}, kEnd, after, kEnd}),
       {{"o", "[object]"}, {"height", 720.0}}},
      // An object never closed: scanned to two bytes short of the end.
      {"object never closed", cat({name("o"), {0x03}, name("a"), num(1)}), {{"o", "[object]"}}},
      // An array cut inside an element: passed over, still "[array]".
      {"array cut short", cat({name("l"), {0x0A, 0, 0, 0, 3}, num(1), {0x00, 0x40}}), {{"l", "[array]"}}},
      // An array whose count is cut off: "[array]", and the walk goes on there.
      {"array count cut off", cat({name("l"), {0x0A, 0, 0}}), {{"l", "[array]"}}},
      // A text element whose length is cut off: the property is dropped.
      {"text element cut off", cat({name("l"), {0x0A, 0, 0, 0, 2}, str("a"), {0x02, 0x00}}), Json::object()},
      // An unknown marker: the byte after it is passed over.
      {"unknown marker", cat({name("u"), {0x0D, 0xEE}, after}), {{"height", 720.0}}},
  };
  for (const auto& c : cases) {
    // Built without an end marker because most rows end in the middle of a value; the first row
    // brings its own.
    const Bytes in = message(2, cat({name("width"), num(1280), c.tail}), false);
    Json want = {{"width", 1280.0}};
    for (const auto& [k, v] : c.want.items()) want[k] = v;
    // Whatever the damage, width before it survives and the result is a complete message with the
    // audio defaults added.
    EXPECT_EQ(body_of(*rewrite(in)), with_defaults(want)) << c.what;
  }
}

}  // namespace
}  // namespace qh
