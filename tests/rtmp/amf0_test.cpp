/*
 * Checks the AMF0 reader and writer on byte blobs built in memory. Small helpers assemble the
 * blobs, partly through write_string and write_number themselves, so the reading tests lean on
 * those two writers, which GoldenBytes pins to literal bytes. Three answers to bad input are kept
 * apart: entries stops at the first thing it cannot read and keeps what came before, skip_value
 * returns -1, and read_value and read_values throw Error. The tests share no mutable state, so
 * their order does not matter.
 */
#include "rtmp/amf0.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace qh::rtmp::amf0 {
namespace {

// Takes int so that markers, character literals and plain numbers mix in one list without
// narrowing errors. Each value is cut to its low 8 bits, so keep them within 0 to 255.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(uint8_t(x));
  return b;
}

// The two buffers must be different objects: vector::insert may not take its range from the vector
// it is growing.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A complete string value: marker, two length bytes, then the text, so "avc1" takes 7 bytes.
Bytes str(std::string_view s) {
  Bytes b;
  write_string(b, s);
  return b;
}
// A complete number value is 9 bytes: the marker and a big-endian double. The offsets expected
// below count on this size.
Bytes num(double d) {
  Bytes b;
  write_number(b, d);
  return b;
}
// A property name has no type marker, just a big-endian 16-bit length and the bytes. That is why
// it cannot be built with str(), which would put a marker in front.
Bytes name(std::string_view s) {
  Bytes b{uint8_t(s.size() >> 8), uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// An empty name (two zero bytes) followed by the object end marker. Objects and ECMA arrays close
// with it; strict arrays do not.
const Bytes kEnd = {0x00, 0x00, 0x09};

// "@setDataFrame", "onMetaData", ECMA array {width 1280, height 720, videocodecid "avc1", stereo true}.
Bytes metadata_blob(int leading_strings, uint8_t container = kEcmaArray) {
  Bytes b;
  // The strings nest by count: 2 writes both, 1 writes "onMetaData" alone, 0 starts directly at
  // the container.
  if (leading_strings >= 2) append(b, str("@setDataFrame"));
  if (leading_strings >= 1) append(b, str("onMetaData"));
  b.push_back(container);
  // Only the ECMA array carries a 32-bit count after its marker, so the kObject variant of the
  // blob is 4 bytes shorter.
  if (container == kEcmaArray) append(b, hex({0, 0, 0, 4}));
  append(b, name("width"));
  append(b, num(1280));
  append(b, name("height"));
  append(b, num(720));
  append(b, name("videocodecid"));
  append(b, str("avc1"));
  append(b, name("stereo"));
  append(b, hex({kBoolean, 1}));
  append(b, kEnd);
  return b;
}

// Keeps order and repeats, so comparing the result also checks the sequence in which the entries
// came.
std::vector<std::string> keys(const std::vector<Entry>& es) {
  std::vector<std::string> k;
  for (const auto& e : es) k.push_back(e.key);
  return k;
}

TEST(Amf0Entries, LeadingStringsAndContainerKindDoNotChangeTheEntries) {
  const auto reference = entries(metadata_blob(2));
  ASSERT_EQ(keys(reference), (std::vector<std::string>{"width", "height", "videocodecid", "stereo"}));
  // The range from vpos to vend includes the type marker: 1 + 8 bytes for a number, 1 + 1 for a
  // boolean.
  EXPECT_EQ(reference[0].vend - reference[0].vpos, 9u);
  EXPECT_EQ(reference[1].vend - reference[1].vpos, 9u);
  EXPECT_EQ(reference[3].vend - reference[3].vpos, 2u);
  const Bytes blob = metadata_blob(2);
  EXPECT_EQ(blob[reference[0].vpos], kNumber);

  for (int leading : {0, 1}) {
    const auto es = entries(metadata_blob(leading));
    // Must be an ASSERT: the loop below indexes reference by the positions of es, and lists of
    // different length could run past its end.
    ASSERT_EQ(keys(es), keys(reference)) << leading;
    // Offsets count from the start of the blob, so they move by the size of the strings left out:
    // 16 bytes for "@setDataFrame" with one string kept, 16 + 13 = 29 with none.
    const size_t shift = metadata_blob(2).size() - metadata_blob(leading).size();
    for (size_t i = 0; i < es.size(); ++i) EXPECT_EQ(es[i].vpos + shift, reference[i].vpos);
  }
  // An object in place of the ECMA array: 4 bytes shorter (no count), same keys.
  const auto obj = entries(metadata_blob(2, kObject));
  ASSERT_EQ(keys(obj), keys(reference));
  EXPECT_EQ(obj[0].vpos + 4, reference[0].vpos);
}

TEST(Amf0Entries, UnreadableOrUnexpectedInputEndsTheSequenceQuietly) {
  struct Case {
    const char* what;
    Bytes blob;
    std::vector<std::string> expected;
  };
  Bytes with_ref = str("onMetaData");
  append(with_ref, hex({kEcmaArray, 0, 0, 0, 2}));
  append(with_ref, name("a"));
  append(with_ref, num(1));
  append(with_ref, name("b"));
  append(with_ref, hex({kReference, 0, 1}));
  append(with_ref, name("c"));
  append(with_ref, num(2));
  append(with_ref, kEnd);

  Bytes typed = with_ref;
  // Counted back from the end: 3 bytes of end marker, 9 for the number 2, 3 for the name "c", 3
  // for the reference value. That lands on the marker of the value of "b".
  typed[with_ref.size() - 3 - 9 - 3 - 3] = 0x10;  // the reference marker becomes typed object

  Bytes cut = metadata_blob(2);
  cut.resize(cut.size() - 3 - 4 - 2 - 6 - 2 - 3);  // inside "videocodecid"'s string

  Bytes exact_end = metadata_blob(1);
  // All four values are still complete, so running out of bytes where the end marker should be
  // loses no entry.
  exact_end.resize(exact_end.size() - 3);  // no end marker

  Bytes miscount = str("onMetaData");
  // The count says 3 but five properties follow. All five are expected, so the end marker decides
  // where the array stops, not the count.
  append(miscount, hex({kEcmaArray, 0, 0, 0, 3}));
  for (const char* k : {"a", "b", "c", "d", "e"}) {
    append(miscount, name(k));
    append(miscount, hex({kNull}));
  }
  append(miscount, kEnd);

  // The name length counts the 4 raw bytes. 0xFF never occurs in UTF-8 and the final 0xC3 lacks
  // its continuation byte; both are dropped, leaving "wi", and the value after the name is still
  // found.
  Bytes bad_utf8 = hex({kObject, 0, 4, 'w', 0xFF, 'i', 0xC3});
  append(bad_utf8, num(5));
  append(bad_utf8, kEnd);

  // In the reference and typed object rows "c" is well formed but not expected: a value that
  // cannot be skipped hides where the next name starts, so reading ends there.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"strings only", str("onMetaData"), {}},
      {"number after the strings",
       [] {
         Bytes b = str("onMetaData");
         append(b, num(1));
         return b;
       }(),
       {}},
      {"strict array after the strings", hex({kString, 0, 0, kStrictArray, 0, 0, 0, 0}), {}},
      {"null after the strings", hex({kString, 0, 0, kNull}), {}},
      {"cut leading string length", hex({kString, 0}), {}},
      {"reference value", with_ref, {"a"}},
      {"typed object value", typed, {"a"}},
      {"cut inside a value", cut, {"width", "height"}},
      {"no end marker", exact_end, {"width", "height", "videocodecid", "stereo"}},
      {"ECMA count disagrees", miscount, {"a", "b", "c", "d", "e"}},
      {"invalid UTF-8 in a name", bad_utf8, {"wi"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(entries(c.blob)), c.expected) << c.what;
}

TEST(Amf0Entries, NestedTrackinfoIsOneEntryAndReadingIsLazy) {
  Bytes b = str("onMetaData");
  append(b, hex({kObject}));
  append(b, name("trackinfo"));
  // Each object in the array takes 1 + 16 + 17 + 3 = 37 bytes, so the whole trackinfo value is 5 +
  // 74 = 79. The inner width and height must not surface as entries of their own.
  append(b, hex({kStrictArray, 0, 0, 0, 2}));
  for (int i = 0; i < 2; ++i) {
    b.push_back(kObject);
    append(b, name("width"));
    append(b, num(1920));
    append(b, name("height"));
    append(b, num(1080));
    append(b, kEnd);
  }
  append(b, name("fps"));
  append(b, num(30));
  append(b, kEnd);
  const auto es = entries(b);
  ASSERT_EQ(keys(es), (std::vector<std::string>{"trackinfo", "fps"}));
  // Between the two values lie only the length (2 bytes) and the text (3 bytes) of the name "fps".
  EXPECT_EQ(es[0].vend, es[1].vpos - 2 - 3);
  // skip_value answers an offset from the start of the blob, not a length; starting from a
  // position other than 0 shows the difference.
  EXPECT_EQ(skip_value(b, es[0].vpos), int64_t(es[0].vend));

  EntryReader r(b);
  auto first = r.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "trackinfo");
}

TEST(Amf0SkipValue, BoundaryValues) {
  struct Case {
    const char* what;
    Bytes blob;
    // Signed, because -1 stands for a value that cannot be skipped; otherwise this is the offset
    // just past the value.
    int64_t expected;
  };
  // A zero-length name ends an object only when the end marker follows it. In "empty name with a
  // value" a null follows, so it is an ordinary property and the total is 1 + 2 + 1 + 3 = 7. The
  // huge count announces 4294967295 values with one present, and must fail for lack of bytes.
  const std::vector<Case> cases = {
      {"position at the end", {}, -1},
      {"number with 7 bytes", hex({kNumber, 1, 2, 3, 4, 5, 6, 7}), -1},
      {"number", num(3), 9},
      {"boolean", hex({kBoolean, 1}), 2},
      {"boolean cut", hex({kBoolean}), -1},
      {"null", hex({kNull}), 1},
      {"undefined", hex({kUndefined}), 1},
      {"empty strict array", hex({kStrictArray, 0, 0, 0, 0}), 5},
      {"strict array short of values", hex({kStrictArray, 0, 0, 0, 3, kNull, kNull}), -1},
      {"huge strict array count", hex({kStrictArray, 0xFF, 0xFF, 0xFF, 0xFF, kNull}), -1},
      {"date", hex({kDate, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 11},
      {"empty long string", hex({kLongString, 0, 0, 0, 0}), 5},
      {"long string past the end", hex({kLongString, 0, 0, 0, 5, 'a'}), -1},
      {"string past the end", hex({kString, 0, 5, 'a'}), -1},
      {"string length cut", hex({kString, 0}), -1},
      {"empty object", hex({kObject, 0, 0, 9}), 4},
      {"empty ECMA array", hex({kEcmaArray, 0, 0, 0, 0, 0, 0, 9}), 8},
      {"object without end marker", hex({kObject, 0, 1, 'a', kNull}), -1},
      {"object name past the end", hex({kObject, 0, 9, 'a'}), -1},
      {"empty name with a value", hex({kObject, 0, 0, kNull, 0, 0, 9}), 7},
      {"reference", hex({kReference, 0, 0}), -1},
      {"movie clip", hex({kMovieClip}), -1},
      {"stray end marker", hex({kObjectEnd}), -1},
      {"typed object", hex({0x10}), -1},
      {"AMF3 switch", hex({0x11}), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_value(c.blob, 0), c.expected) << c.what;
}

// Wraps one null in depth containers, each holding a single value. Any kind other than kObject
// builds strict arrays.
Bytes nested(int depth, uint8_t kind) {
  Bytes b;
  for (int i = 0; i < depth; ++i) {
    if (kind == kObject) {
      append(b, hex({kObject, 0, 1, 'a'}));
    } else {
      append(b, hex({kStrictArray, 0, 0, 0, 1}));
    }
  }
  b.push_back(kNull);
  // Objects need one end marker per level; strict arrays end by their count, so nothing is added
  // for them.
  for (int i = 0; i < depth; ++i)
    if (kind == kObject) append(b, kEnd);
  return b;
}

TEST(Amf0SkipValue, NestingIsBounded) {
  for (uint8_t kind : {uint8_t(kObject), uint8_t(kStrictArray)}) {
    // The limit is inclusive: kMaxDepth containers around the null are accepted, and one more is
    // refused.
    const Bytes ok = nested(kMaxDepth, kind);
    EXPECT_EQ(skip_value(ok, 0), int64_t(ok.size()));
    EXPECT_EQ(skip_value(nested(kMaxDepth + 1, kind), 0), -1);
    EXPECT_EQ(skip_value(nested(10000, kind), 0), -1);  // no stack overflow
    size_t pos = 0;
    EXPECT_NO_THROW(read_value(ok, pos));
    // The successful read moved pos to the end of ok. Without the reset, the next read would start
    // in the middle of another blob.
    pos = 0;
    EXPECT_THROW(read_value(nested(10000, kind), pos), Error);
  }
}

TEST(Amf0Read, TableOfValues) {
  struct Case {
    const char* what;
    Bytes blob;
    Json expected;
  };
  Bytes obj = hex({kObject});
  append(obj, name("level"));
  append(obj, str("status"));
  append(obj, name("n"));
  append(obj, num(2.5));
  append(obj, kEnd);
  // The count of 9 disagrees with the two properties on purpose, and the repeated name "b" must
  // end up with its later value, true.
  Bytes ecma = hex({kEcmaArray, 0, 0, 0, 9});
  append(ecma, name("b"));
  append(ecma, hex({kBoolean, 0}));
  append(ecma, name("b"));
  append(ecma, hex({kBoolean, 1}));
  append(ecma, kEnd);
  Bytes arr = hex({kStrictArray, 0, 0, 0, 3});
  append(arr, num(1));
  append(arr, str("x"));
  append(arr, hex({kNull}));
  const Bytes ms = num(1.5e12);
  Bytes date = hex({kDate});
  // Skips the number marker and reuses the 8 bytes of the double. The two bytes added next are the
  // time zone field, which is consumed but leaves no trace in the expected value.
  date.insert(date.end(), ms.begin() + 1, ms.end());
  append(date, hex({0x01, 0x2C}));
  Bytes lstr = hex({kLongString, 0, 0, 0, 3, 'a', 'b', 'c'});

  const std::vector<Case> cases = {
      {"number", num(-1.25), Json(-1.25)},
      {"true", hex({kBoolean, 1}), Json(true)},
      {"false", hex({kBoolean, 0}), Json(false)},
      {"string", str("NetStream.Publish.Start"), Json("NetStream.Publish.Start")},
      {"string with invalid UTF-8", hex({kString, 0, 3, 'a', 0xFE, 'b'}), Json("ab")},
      {"long string", lstr, Json("abc")},
      {"object keeps order", obj, Json::parse(R"({"level":"status","n":2.5})")},
      {"ECMA array, later name wins", ecma, Json::parse(R"({"b":true})")},
      {"strict array", arr, Json::parse(R"([1,"x",null])")},
      {"null", hex({kNull}), Json(nullptr)},
      {"undefined", hex({kUndefined}), Json(nullptr)},
      {"date", date, Json(1.5e12)},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    Json v;
    ASSERT_NO_THROW(v = read_value(c.blob, pos)) << c.what;
    EXPECT_EQ(v, c.expected) << c.what;
    // The position must stop exactly after the value, since a following value in the same body is
    // read from there.
    EXPECT_EQ(pos, c.blob.size()) << c.what;
  }
  // A whole command body: "_result", 4, null, 1.
  Bytes body = str("_result");
  append(body, num(4));
  body.push_back(kNull);
  append(body, num(1));
  EXPECT_EQ(Json(read_values(body)), Json::parse(R"(["_result",4.0,null,1.0])"));
}

TEST(Amf0Read, LargeObjectKeepsOrderAndTheLaterValueOfARepeatedName) {
  // At this size, searching all earlier names for every new one would take about five billion
  // comparisons.
  constexpr int kProps = 100000;
  Bytes blob{kObject};
  for (int i = 0; i < kProps; ++i) {
    append(blob, name("p" + std::to_string(i)));
    append(blob, num(i));
  }
  append(blob, name("p0"));
  append(blob, str("last"));
  append(blob, kEnd);
  size_t pos = 0;
  const Json v = read_value(blob, pos);
  EXPECT_EQ(pos, blob.size());
  // 100001 properties were written, but the repeated "p0" must not add a second entry.
  ASSERT_EQ(v.size(), size_t(kProps));
  int i = 0;
  bool in_order = true;
  for (const auto& [k, value] : v.items()) {
    // Entry 0 is exempt from the number check because its value was replaced by "last". Collecting
    // into one flag gives a single failure instead of up to 100000.
    in_order = in_order && k == "p" + std::to_string(i) && (i == 0 || value == double(i));
    ++i;
  }
  EXPECT_TRUE(in_order);
  // The repeated name keeps its first place and takes the later value.
  EXPECT_EQ(v.front(), "last");
}

TEST(Amf0Read, MalformedInputIsRefused) {
  // EXPECT_THROW accepts only Error here, so the huge strict array must not end in an allocation
  // failure caused by trusting its count.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"number cut", hex({kNumber, 0, 0})},
      {"boolean cut", hex({kBoolean})},
      {"string cut", hex({kString, 0, 4, 'a'})},
      {"long string cut", hex({kLongString, 0, 0})},
      {"date cut", hex({kDate, 0, 0, 0})},
      {"object without end", hex({kObject, 0, 1, 'a', kNull})},
      {"ECMA count cut", hex({kEcmaArray, 0, 0})},
      {"strict array short", hex({kStrictArray, 0, 0, 0, 2, kNull})},
      {"huge strict array", hex({kStrictArray, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"reference", hex({kReference, 0, 1})},
      {"AMF3 switch", hex({0x11, 0x01})},
      {"stray end", hex({kObjectEnd})},
  };
  for (const auto& [what, blob] : cases) {
    size_t pos = 0;
    EXPECT_THROW(read_value(blob, pos), Error) << what;
  }
  // A body whose last value is cut is refused whole.
  Bytes body = str("_result");
  // "_result" and 1 are readable, yet the exception leaves the caller with no partial list, unlike
  // entries.
  append(body, num(1));
  body.push_back(kObject);
  EXPECT_THROW(read_values(body), Error);
}

TEST(Amf0Write, GoldenBytes) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes expected;
  };
  // Runs a writer on an empty buffer and returns the bytes, so that writers filling a reference
  // can stand inside the table.
  auto with = [](auto fn) {
    Bytes b;
    fn(b);
    return b;
  };
  // The doubles can be checked by hand: 31 is 1.9375 x 2^4, so the biased exponent is 1023 + 4 =
  // 0x403 and the fraction starts with 0xF, which gives 40 3F and then zeros.
  const std::vector<Case> cases = {
      {"empty string", str(""), hex({0x02, 0x00, 0x00})},
      {"non-ASCII counts bytes", str("é"), hex({0x02, 0x00, 0x02, 0xC3, 0xA9})},
      {"number 0", num(0), hex({0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"number 31", num(31), hex({0x00, 0x40, 0x3F, 0, 0, 0, 0, 0, 0})},
      {"number 239", num(239), hex({0x00, 0x40, 0x6D, 0xE0, 0, 0, 0, 0, 0})},
      {"null", with([](Bytes& b) { write_null(b); }), hex({0x05})},
      {"empty object", with([](Bytes& b) { write_object(b, Json::object()); }), hex({0x03, 0, 0, 9})},
      {"x: true", with([](Bytes& b) {
         // A braced list of pairs that start with a string becomes a JSON object, here with the
         // one property x.
         write_object(b, Json{{"x", true}});
       }),
       hex({0x03, 0x00, 0x01, 0x78, 0x01, 0x01, 0x00, 0x00, 0x09})},
      {"fpad false", with([](Bytes& b) {
         write_object(b, Json{{"fpad", false}});
       }),
       hex({0x03, 0x00, 0x04, 'f', 'p', 'a', 'd', 0x01, 0x00, 0, 0, 9})},
      {"integer as number", with([](Bytes& b) { write_value(b, Json(1)); }), num(1)},
      {"ECMA array", with([](Bytes& b) {
         write_ecma_array(b, Json{{"a", nullptr}});
       }),
       hex({0x08, 0, 0, 0, 1, 0, 1, 'a', 0x05, 0, 0, 9})},
      {"array", with([](Bytes& b) {
         write_value(b, Json::array({1, "x"}));
       }),
       [] {
         Bytes b = hex({0x0A, 0, 0, 0, 2});
         append(b, num(1));
         append(b, str("x"));
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // Property order is the caller's order.
  Json props = Json::object();
  props["fmsVer"] = "FMS/3,5,7,7009";
  props["capabilities"] = 31;
  props["mode"] = 1;
  Bytes b;
  write_object(b, props);
  size_t pos = 0;
  // Comparing text makes both order and number type count: the integers 31 and 1 are written as
  // doubles and come back as 31.0 and 1.0.
  EXPECT_EQ(read_value(b, pos).dump(), R"({"fmsVer":"FMS/3,5,7,7009","capabilities":31.0,"mode":1.0})");
}

TEST(Amf0Write, TooLongTextsAreRefused) {
  Bytes b;
  // 65535 is the largest length 16 bits can hold. One byte more is refused rather than cut or
  // turned into a long string, and property names have the same limit.
  EXPECT_NO_THROW(write_string(b, std::string(65535, 'a')));
  EXPECT_THROW(write_string(b, std::string(65536, 'a')), Error);
  EXPECT_THROW(write_object(b, Json{{std::string(65536, 'k'), 1}}), Error);
  // Binary JSON is refused with Error too, instead of being written as some other type.
  EXPECT_THROW(write_value(b, Json::binary({1, 2})), Error);
}

}  // namespace
}  // namespace qh::rtmp::amf0
