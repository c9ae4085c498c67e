/*
 * Pins the exact text and numbers that the formatting helpers give for booleans, floats, rounding,
 * lists and JSON values, which follow Python's conventions. Each test passes fixed inputs straight
 * to a helper and compares the result, so no state travels between tests. Rows that share one
 * assertion stream their input or expected text into the failure message, since the line alone
 * would not tell which row failed.
 */
#include "infra/pyfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qh::pyfmt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PyFmt, BoolsPrintCapitalised) {
  EXPECT_STREQ(py_bool(true), "True");
  EXPECT_STREQ(py_bool(false), "False");
}

TEST(PyFmt, OneDecimalRoundsTheExactBinaryValue) {
  struct Case {
    double value;
    const char* text;
  };
  // Scaling by ten and then rounding would not pass: 0.05 * 10 is exactly 0.5 in double
  // arithmetic, which half-to-even takes to 0, yet the stored 0.05 lies above the tie and must
  // give 0.1.
  const Case cases[] = {
      {2.25, "2.2"},    // exact tie: to even
      {0.25, "0.2"},    // exact tie: to even
      {0.75, "0.8"},    // exact tie: to even
      {2.35, "2.4"},    // stored just above the tie
      {0.05, "0.1"},    // stored just above the tie
      {-0.04, "-0.0"},  // the sign stays
      {1e20, "100000000000000000000.0"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_float1(c.value), c.text) << c.value;
}

TEST(PyFmt, FloatReprIsShortestWithPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation runs from 0.0001 to just below 1e16; outside that the exponent carries a sign
  // and at least two digits. 0.1 + 0.2 needs 17 digits to read back as the same double.
  const Case cases[] = {
      {1.0, "1.0"},
      {12.7, "12.7"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {5e-324, "5e-324"},
      {kInf, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
}

TEST(PyFmt, RoundingTakesHalvesToEven) {
  EXPECT_EQ(py_round(0.5), 0);
  EXPECT_EQ(py_round(1.5), 2);
  EXPECT_EQ(py_round(2.5), 2);
  EXPECT_EQ(py_round(-0.5), 0);
  EXPECT_EQ(py_round(-1.5), -2);
  EXPECT_EQ(py_round(2.6), 3);
  EXPECT_THROW(py_round(kNaN), std::domain_error);
  EXPECT_THROW(py_round(kInf), std::domain_error);
  // 1e19 is finite but exceeds the largest signed 64-bit integer, about 9.22e18.
  EXPECT_THROW(py_round(1e19), std::domain_error);

  EXPECT_EQ(py_round(2.675, 2), 2.67);  // stored just below the tie
  EXPECT_EQ(py_round(0.125, 2), 0.12);  // exact tie: to even
  EXPECT_EQ(py_round(0.375, 2), 0.38);  // exact tie: to even
  // 1.005 is stored as roughly 1.00499999999999989, so it goes down to 1.0 and not up to 1.01.
  EXPECT_EQ(py_round(1.005, 2), 1.0);
  EXPECT_EQ(py_round(2.5, 0), 2.0);
  EXPECT_TRUE(std::isnan(py_round(kNaN, 1)));
}

TEST(PyFmt, ListsAndValuesPrintLikeTheirRepr) {
  EXPECT_EQ(py_list({}), "[]");
  EXPECT_EQ(py_list({"stream_1", "stream_2"}), "['stream_1', 'stream_2']");
  // Double quotes enclose a string only when it holds a single quote and no double quote.
  EXPECT_EQ(py_list({"it's", "a\\b\n"}), "[\"it's\", 'a\\\\b\\n']");

  const auto value = nlohmann::ordered_json::parse(R"({"a": [1, "b", null, true, 1.5], "z": {}})");
  EXPECT_EQ(py_str(value), "{'a': [1, 'b', None, True, 1.5], 'z': {}}");
  // A string on its own prints bare, while the same type inside a container is quoted.
  EXPECT_EQ(py_str("bare text"), "bare text");
  EXPECT_EQ(py_str(12.0), "12.0");

  EXPECT_STREQ(py_type_name(nullptr), "NoneType");
  EXPECT_STREQ(py_type_name(12.7), "float");
  EXPECT_STREQ(py_type_name(7), "int");
  EXPECT_STREQ(py_type_name("x"), "str");
  EXPECT_STREQ(py_type_name(nlohmann::ordered_json::array()), "list");
}

TEST(PyFmt, JsonDumpsSpacesItsSeparatorsAndEscapesNonAscii) {
  using J = nlohmann::ordered_json;
  const J value = J::parse(R"({"v": 1, "user": "Zoé 😀", "ids": ["1", "2"], "x": {}, "e": [], "f": 2.0, "n": null,
    "b": false, "s": "a\"b\\c\n"})");
  // A character above U+FFFF takes two escapes, its UTF-16 surrogate pair: U+1F600 becomes d83d
  // then de00.
  EXPECT_EQ(json_dumps(value),
            R"({"v": 1, "user": "Zo\u00e9 \ud83d\ude00", "ids": ["1", "2"], "x": {}, "e": [], "f": 2.0, "n": null, )"
            R"("b": false, "s": "a\"b\\c\n"})");
  // The library's own dump() writes null for non-finite numbers, so these three names have to come
  // from the helper.
  EXPECT_EQ(json_dumps(J{{"k", kNaN}, {"i", kInf}, {"m", -kInf}}), R"({"k": NaN, "i": Infinity, "m": -Infinity})");
  EXPECT_EQ(json_dumps(J{{"clé", 1}}), R"({"cl\u00e9": 1})") << "keys are escaped too";
  EXPECT_THROW(json_dumps(J(std::string("\xff"))), std::exception) << "invalid UTF-8";
}

}  // namespace
}  // namespace qh::pyfmt
