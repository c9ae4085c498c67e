// Twitch stream keys: forms, declared renditions, the bandwidth-test flag and
// the loggable shape (the pure, class-level operations).
#include "controller/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qh {
namespace {

using SC = StreamController;

std::string hex_of(std::string_view text, bool upper = false) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An Enhanced key whose configuration segment encodes `json`.
std::string enhanced_key(std::string_view json, std::string_view tail = "") {
  return "v1_123456789_abcdefABCDEF_" + hex_of(json) + std::string(tail);
}

TEST(StreamKeys, TwitchForms) {
  struct Case {
    std::string key;
    bool twitch;
    bool enhanced;
  } cases[] = {
      {"live_123456789_abcdefghij", true, false},
      {"live_", true, false},
      {"Live_123456789_abc", false, false},
      {"V1_abc_def", false, false},
      {"v1_abc", true, true},
      {"v12_abc", true, true},
      {"v1_", true, true},
      {"v_abc", false, false},
      {"v1", false, false},
      {"v1x_abc", false, false},
      {"xv1_abc", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SC::_looks_like_twitch_key(c.key), c.twitch) << c.key;
    EXPECT_EQ(SC::_is_enhanced_stream_key(c.key), c.enhanced) << c.key;
  }
}

TEST(StreamKeys, EnhancedKeyDeclaresItsRenditions) {
  using Tracks = OrderedMap<int, Resolution>;
  const std::string two = R"({"t":[{"w":1920,"h":1080},{"w":1080,"h":1920}],"v":2})";
  EXPECT_EQ(SC::_parse_enhanced_stream_key(enhanced_key(two)), (Tracks{{0, {1920, 1080}}, {1, {1080, 1920}}}));
  // A rendition of zero size keeps its index for the ones after it.
  EXPECT_EQ(SC::_parse_enhanced_stream_key(
                enhanced_key(R"({"t":[{"w":1920,"h":1080},{"w":0,"h":720},{"w":1080,"h":1920}]})")),
            (Tracks{{0, {1920, 1080}}, {2, {1080, 1920}}}));
  // Sizes read as integers: texts, fractions cut toward zero, booleans.
  EXPECT_EQ(SC::_parse_enhanced_stream_key(enhanced_key(R"({"t":[{"w":" 1_920 ","h":1080.9},{"w":true,"h":"-2"}]})")),
            (Tracks{{0, {1920, 1080}}, {1, {1, -2}}}));
  // Later segments and a query after them are left alone.
  EXPECT_TRUE(SC::_parse_enhanced_stream_key(enhanced_key(two, "_more_segments?bandwidthtest=true")));

  const std::string none_cases[] = {
      "",
      "live_123_abc_" + hex_of(two),
      "v1_123456789_abc",                                                    // three segments
      "v1_123456789_abc_" + hex_of(two, /*upper=*/true),                     // "7B" in capitals
      enhanced_key(two, "?bandwidthtest=true"),                              // the query spoils the hexadecimal
      enhanced_key(R"({"t":[{"w":"wide","h":1080},{"w":1920,"h":1080}]})"),  // one bad size spoils all
      enhanced_key(R"({"t":[{"w":null,"h":1080}]})"),
      enhanced_key(R"({"t":[{"w":1920,"h":[1]}]})"),
      enhanced_key(R"({"t":[{"w":1.5e300,"h":1080}]})"),
      enhanced_key(R"({"t":[[1920,1080]]})"),                        // renditions that are not objects
      enhanced_key(R"({"t":{"w":1920,"h":1080}})"),                  // "t" not a list
      enhanced_key(R"({"t":[{"w":0,"h":0}]})"),                      // nothing usable
      enhanced_key(R"({"v":2})"),                                    // no "t"
      enhanced_key(R"({"t":[{"w":1920,"h":1080}])"),                 // not JSON
      "v1_a_b_7b" + hex_of("\"t\":[]}") + "zz",                      // not hexadecimal
      "v1_a_b_7b" + hex_of("\"t\":[]}").substr(1),                   // odd length
      "v1_a_b_" + hex_of("{\"\xff\":1,\"t\":[{\"w\":1,\"h\":1}]}"),  // not UTF-8
  };
  for (const auto& key : none_cases) EXPECT_FALSE(SC::_parse_enhanced_stream_key(key)) << key;
}

TEST(StreamKeys, DecodedConfigurationIsCappedInSize) {
  // A configuration just under the cap decodes; one byte more is not decoded.
  const std::string head = R"({"t":[{"w":1920,"h":1080}],"pad":")";
  const std::string tail = R"("})";
  const size_t cap = 16384;
  const std::string fits = head + std::string(cap - head.size() - tail.size(), 'x') + tail;
  const std::string over = head + std::string(cap + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), cap);
  EXPECT_TRUE(SC::_parse_enhanced_stream_key(enhanced_key(fits)));
  EXPECT_FALSE(SC::_parse_enhanced_stream_key(enhanced_key(over)));
  EXPECT_NE(SC::_describe_stream_key_shape(enhanced_key(fits)).find(" json32768]"), std::string::npos);
  EXPECT_NE(SC::_describe_stream_key_shape(enhanced_key(over)).find(" hex32770]"), std::string::npos);
  // Deep nesting within the cap is refused or read without harm.
  const std::string deep = "{\"t\":" + std::string(8000, '[') + std::string(8000, ']') + "}";
  EXPECT_FALSE(SC::_parse_enhanced_stream_key(enhanced_key(deep)));
}

TEST(StreamKeys, BandwidthTestFlag) {
  struct Case {
    std::string key;
    bool test;
  } cases[] = {
      {"live_1_abc?bandwidthtest=true", true},
      {"live_1_abc?bandwidthtest=TRUE", true},
      {"live_1_abc?bandwidthtest= 1 ", true},
      {"live_1_abc?other=x&bandwidthtest=1", true},
      {"v1_a_b_c?bandwidthtest=true&x=y", true},
      {"live_1_abc?BandwidthTest=true", false},
      {"live_1_abc?bandwidthtest", false},
      {"live_1_abc?bandwidthtest=", false},
      {"live_1_abc?bandwidthtest=yes", false},
      {"live_1_abc?bandwidthtest=false&bandwidthtest=true", false},
      {"live_1_abc? bandwidthtest=true", false},
      {"live_1_abc", false},
      {"live_1_abc?", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SC::_key_bandwidth_test(c.key), c.test) << c.key;
}

TEST(StreamKeys, ShapeStrings) {
  struct Case {
    std::string key;
    std::string shape;
  } cases[] = {
      {"", "vide"},
      {"live_123456789_abcdefghijklmnopqrstuvwxyz0123",
       "len=45 prefixe=live segments=3 [alnum4 hex9 alnum30] requete=[] json=[] enhanced=False pistes=0"},
      {"abcdef0123", "len=10 prefixe=? segments=1 [hex10] requete=[] json=[] enhanced=False pistes=0"},
      {"live", "len=4 prefixe=? segments=1 [alnum4] requete=[] json=[] enhanced=False pistes=0"},
      {"live__x-y", "len=9 prefixe=live segments=3 [alnum4 autre0 autre3] requete=[] json=[] enhanced=False pistes=0"},
      {"v12_ab?a=1&&b=2&=3&bandwidthtest",
       "len=32 prefixe=v12 segments=2 [alnum3 hex2] requete=[a,b,,bandwidthtest] json=[] enhanced=True pistes=0"},
      {"v123_ab", "len=7 prefixe=? segments=2 [alnum4 hex2] requete=[] json=[] enhanced=True pistes=0"},
      {"Live_ab", "len=7 prefixe=? segments=2 [alnum4 hex2] requete=[] json=[] enhanced=False pistes=0"},
      {"live_x?averyveryverylongparameternamebeyond24=1",
       "len=47 prefixe=live segments=2 [alnum4 alnum1] requete=[averyveryverylongparamet] json=[] "
       "enhanced=False pistes=0"},
      // Digits beyond ASCII are "num"; ASCII digits alone are "hex"; a mix with letters is "autre".
      {"live_\u0661\u0662\u0663_\u0661a",
       "len=11 prefixe=live segments=3 [alnum4 num3 autre2] requete=[] json=[] "
       "enhanced=False pistes=0"},
      {"live_\u00b2\u00b3", "len=7 prefixe=live segments=2 [alnum4 num2] requete=[] json=[] enhanced=False pistes=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SC::_describe_stream_key_shape(c.key), c.shape) << c.key;

  // An Enhanced key with its configuration: member names sorted and cut to 16.
  const std::string config = R"({"t":[{"w":1920,"h":1080},{"w":1080,"h":1920}],"version":2,"averylongmembername":1})";
  const std::string key = enhanced_key(config, "_x?bandwidthtest=true&client=obs");
  EXPECT_EQ(SC::_describe_stream_key_shape(key),
            fmt::format("len={} prefixe=v1 segments=5 [alnum2 hex9 hex12 json{} alnum1] requete=[bandwidthtest,client] "
                        "json=[averylongmembern,t,version] enhanced=True pistes=2",
                        key.size(), hex_of(config).size()));
  // The query right after the configuration: the shape reads the segment
  // without it, the track declaration with it (and finds none).
  const std::string attached = enhanced_key(config, "?client=obs");
  EXPECT_EQ(SC::_describe_stream_key_shape(attached),
            fmt::format("len={} prefixe=v1 segments=4 [alnum2 hex9 hex12 json{}] requete=[client] "
                        "json=[averylongmembern,t,version] enhanced=True pistes=0",
                        attached.size(), hex_of(config).size()));
  // In capitals the segment still decodes for the shape, but declares no tracks.
  const std::string upper = "v1_ab_cd_" + hex_of(R"({"t":[{"w":1,"h":1}]})", true);
  EXPECT_EQ(SC::_describe_stream_key_shape(upper),
            fmt::format("len={} prefixe=v1 segments=4 [alnum2 hex2 hex2 json{}] requete=[] json=[t] enhanced=True "
                        "pistes=0",
                        upper.size(), upper.size() - 9));
  // A segment that starts like JSON but does not decode stays "hex"; the last object wins.
  const std::string two = "v1_7b7d_" + hex_of(R"({"a":1})") + "_7b00_" + hex_of(R"({"b":1})");
  EXPECT_EQ(SC::_describe_stream_key_shape(two),
            fmt::format("len={} prefixe=v1 segments=5 [alnum2 json4 json14 hex4 json14] requete=[] json=[b] "
                        "enhanced=True pistes=0",
                        two.size()));
}

// No run of three characters of a secret part of a key (its segments other than
// a recognised prefix, its parameter values) ever reaches the shape. Secrets are
// drawn from characters that the shape's own words never hold in a run of three
// (upper-case letters, digits, a few signs, digits beyond ASCII), so any match
// is a leak; runs of ASCII digits alone are not looked for, since the shape's
// lengths are written in digits.
TEST(StreamKeys, ShapeNeverHoldsARunOfASecret) {
  std::mt19937 rng(20240521);
  auto pick = [&](std::string_view from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string_view hex_chars = "0123456789ABCDEF";
  const std::string_view alnum_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view other_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+~.!*";
  const char* wide_digits[] = {"\u0660", "\u0661", "\u0662", "\u0663", "\u00b2", "\u0966", "\u0967"};

  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> secrets;
    auto secret_segment = [&]() {
      std::string s;
      const int kind = number(0, 4);
      const int length = number(0, 12);
      if (kind == 3) {
        // A configuration in capitals: its members are shown, its text is not.
        s = hex_of(
            fmt::format(R"({{"t":[{{"w":{},"h":{}}}],"k":"{}"}})", number(1, 4000), number(1, 4000), number(0, 999999)),
            true);
      } else if (kind == 4) {
        for (int i = 0; i < length; ++i) s += wide_digits[number(0, 6)];
      } else {
        const std::string_view chars = kind == 0 ? hex_chars : kind == 1 ? alnum_chars : other_chars;
        for (int i = 0; i < length; ++i) s += pick(chars);
      }
      secrets.push_back(s);
      return s;
    };

    std::string key;
    switch (number(0, 3)) {
      case 0:
        key = "live";
        break;
      case 1:
        key = "v1";
        break;
      case 2:
        key = "v12";
        break;
      default:
        key = secret_segment();
        break;
    }
    for (int n = number(0, 5); n > 0; --n) key += "_" + secret_segment();
    if (number(0, 1)) {
      key += "?";
      const char* names[] = {"bandwidthtest", "client", "a"};
      for (int n = number(1, 3); n > 0; --n) {
        std::string value;
        for (int i = number(0, 10); i > 0; --i) value += pick(other_chars);
        secrets.push_back(value);
        key += std::string(names[number(0, 2)]) + "=" + value + (n > 1 ? "&" : "");
      }
    }

    const std::string shape = SC::_describe_stream_key_shape(key);
    for (const auto& secret : secrets) {
      // Windows of three characters (a wide digit counts as its bytes).
      for (size_t i = 0; i + 3 <= secret.size(); ++i) {
        const std::string run = secret.substr(i, 3);
        if (std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        ASSERT_EQ(shape.find(run), std::string::npos) << "key " << key << " shape " << shape << " holds " << run;
      }
    }
  }
}

}  // namespace
}  // namespace qh
