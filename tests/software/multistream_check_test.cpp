// The destination predicates of the check and the multistream configuration
// check: a list of destinations in, findings in their JSON form out, in order.
#include "software/multistream_check.hpp"

#include <gtest/gtest.h>

namespace qh::multistream_check {
namespace {

// Feeds JSON destinations to the small predicates and to analyze_payload, and compares the results
// exactly. The predicates settle whether a destination is TikTok, which mode applies when none is
// usable, and what name a finding shows. The check then turns the enabled destinations into
// findings, whose names and order the table fixes. The three addresses here serve as the Twitch,
// Restream and non-Twitch inputs of both tables.
const char* const kTwitch = "rtmp://fra05.contribute.live-video.net/app";
const char* const kRestream = "rtmp://live.restream.io/live";
// Lies under the same shared ingest domain as kTwitch, but its first label is an id, so it does
// not count as Twitch and its default mode is horizontal, not passthrough.
const char* const kKick = "rtmps://fa723fc1b171.global-contribute.live-video.net/app";

TEST(MultistreamPredicates, TikTokModeAndLabel) {
  struct Case {
    // The provider is trimmed and matched in any case, but the URL is searched as written, so
    // push.TIKTOK.com is not TikTok.
    Json target;
    bool tiktok;
    // A written mode is trimmed but must be in lower case. Anything else gives way to the default:
    // vertical for TikTok, passthrough for Twitch, horizontal for the rest. So "Horizontal" on
    // kTwitch ends as passthrough, while " horizontal " is kept.
    std::string mode;
    // Taken from the trimmed name, then the URL, then the mode as written, then "?". A defaulted
    // mode does not count: the TikTok row without name or URL is vertical, yet its label is "?".
    std::string label;
  } cases[] = {
      {{{"provider", " TIKTOK "}}, true, "vertical", "?"},
      {{{"url", "rtmp://push.tiktok.com/x"}, {"name", "  "}}, true, "vertical", "rtmp://push.tiktok.com/x"},
      {{{"url", "rtmp://push.TIKTOK.com/x"}}, false, "horizontal", "rtmp://push.TIKTOK.com/x"},
      {{{"url", kTwitch}, {"mode", "Horizontal"}}, false, "passthrough", kTwitch},  // capitalised: the default
      {{{"url", kTwitch}, {"mode", " horizontal "}, {"name", " T "}}, false, "horizontal", "T"},
      {{{"url", kKick}}, false, "horizontal", kKick},
      {{{"mode", "vertical"}}, false, "vertical", "vertical"},  // neither name nor URL: the mode
      {{{"key", "secret_key"}}, false, "horizontal", "?"},       // the key is never a label
      {{{"name", 42}, {"provider", nullptr}}, false, "horizontal", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump());
    EXPECT_EQ(_is_tiktok(c.target), c.tiktok);
    EXPECT_EQ(_mode_of(c.target), c.mode);
    EXPECT_EQ(_label(c.target), c.label);
  }
}

TEST(MultistreamCheck, FindingsInTheirJsonFormAndOrder) {
  struct Case {
    const char* what;
    // Only false and null switch a destination off; a missing "enabled" leaves it on, and entries
    // that are not objects are skipped. T2 in "two twitch passthrough" has no mode, so the Twitch
    // default makes it the second passthrough and brings the error. Disabling it leaves only the
    // info for T1.
    Json targets;
    // Where a row has several findings, errors come before warnings and warnings before infos.
    // With TikTok and V both vertical, the hevc warning names V alone, while the dedicated-source
    // info names both.
    Json findings;
  } cases[] = {
      {"empty", Json::array(), Json::array()},
      {"disabled only", Json::parse(R"([{"url":"rtmp://a/x","mode":"passthrough","enabled":false},
                                         {"url":"rtmp://b/x","mode":"passthrough","enabled":null}])"),
       Json::array()},
      {"not maps", Json::parse(R"([1, "x", null, [2]])"), Json::array()},
      {"enabled as the text false counts as on",
       Json::parse(R"([{"name":"C","url":"rtmp://c/x","mode":"passthrough","enabled":"false"}])"),
       Json::parse(R"([{"code":"passthrough_not_twitch","level":"warn","params":{"names":["C"]}}])")},
      {"two twitch passthrough",
       Json{{{"name", "T1"}, {"url", kTwitch}, {"mode", "passthrough"}}, {{"name", "T2"}, {"url", kTwitch}}},
       Json::parse(R"([{"code":"twitch_dual_twice","level":"error","params":{"names":["T1","T2"]}},
                       {"code":"twitch_dual_needs_multitrack","level":"info","params":{"names":["T1","T2"]}}])")},
      {"one of them disabled",
       Json{{{"name", "T1"}, {"url", kTwitch}}, {{"name", "T2"}, {"url", kTwitch}, {"enabled", false}}},
       Json::parse(R"([{"code":"twitch_dual_needs_multitrack","level":"info","params":{"names":["T1"]}}])")},
      {"twitch passthrough beside restream vertical",
       Json{{{"name", "R"}, {"url", kRestream}, {"mode", "vertical"}}, {{"name", "T"}, {"url", kTwitch}}},
       Json::parse(R"([{"code":"restream_vertical_vs_twitch_dual","level":"error","params":{"restream":["R"],"twitch":["T"]}},
                       {"code":"twitch_dual_needs_multitrack","level":"info","params":{"names":["T"]}},
                       {"code":"vertical_source_must_be_h264_output","level":"info","params":{"names":["R"]}}])")},
      {"restream vertical alone", Json{{{"name", "R"}, {"url", kRestream}, {"mode", "vertical"}}},
       Json::parse(R"([{"code":"vertical_source_must_be_h264_output","level":"info","params":{"names":["R"]}}])")},
      {"restream horizontal alone", Json{{{"name", "R"}, {"url", kRestream}, {"mode", "horizontal"}}},
       Json::parse(R"([{"code":"vod_track_dropped","level":"info","params":{"names":["R"]}}])")},
      {"any twitch destination keeps the vod track",
       Json{{{"name", "R"}, {"url", kRestream}, {"mode", "horizontal"}},
            {{"name", "T"}, {"url", kTwitch}, {"mode", "horizontal"}}},
       Json::array()},
      {"tiktok vertical alone", Json{{{"provider", "tiktok"}, {"name", "TikTok"}}},
       Json::parse(R"([{"code":"vertical_source_dedicated","level":"info","params":{"names":["TikTok"]}}])")},
      {"another vertical adds the hevc risk first",
       Json{{{"provider", "tiktok"}, {"name", "TikTok"}}, {{"name", "V"}, {"url", "rtmp://v/x"}, {"mode", "vertical"}}},
       Json::parse(R"([{"code":"vertical_hevc_risk","level":"warn","params":{"names":["V"]}},
                       {"code":"vertical_source_dedicated","level":"info","params":{"names":["TikTok","V"]}}])")},
      {"vertical beside twitch passthrough: no dedicated source",
       Json{{{"provider", "tiktok"}}, {{"name", "T"}, {"url", kTwitch}}},
       Json::parse(R"([{"code":"twitch_dual_needs_multitrack","level":"info","params":{"names":["T"]}}])")},
      {"custom passthrough", Json{{{"url", "rtmp://c/x"}, {"mode", "passthrough"}}},
       Json::parse(R"([{"code":"passthrough_not_twitch","level":"warn","params":{"names":["rtmp://c/x"]}}])")},
      {"kick without mode", Json{{{"name", "K"}, {"url", kKick}}}, Json::array()},
  };
  for (const auto& c : cases) {
    const Json got = analyze_payload(c.targets);
    // Arrays compare element by element, so the right findings in another order fail too.
    EXPECT_EQ(got, c.findings) << c.what << "\n" << got.dump();
  }
}

TEST(MultistreamCheck, LevelsRankAndFindingKeepsItsKeyOrder) {
  EXPECT_EQ(_LEVEL_ORDER(ERROR), 0);
  EXPECT_EQ(_LEVEL_ORDER(WARN), 1);
  EXPECT_EQ(_LEVEL_ORDER(INFO), 2);
  // An unknown level ranks behind the three known ones instead of failing.
  EXPECT_EQ(_LEVEL_ORDER("fatal"), 9);
  const Finding f("c", "warn", Json{{"names", {"a"}}});
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(f.as_dict().dump(), R"({"code":"c","level":"warn","params":{"names":["a"]}})");
}

}  // namespace
}  // namespace qh::multistream_check
