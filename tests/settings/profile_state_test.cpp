// Loading the profile-scoped settings: a file written by hand, the defaults,
// destinations in both stored forms, the id write-back, and destinations
// whose key cannot be read.
#include "support/controller_probe.hpp"
#include "support/settings_fixture.hpp"

#include <regex>

namespace qh {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
using testing_settings::Json;

bool is_hex8(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{8}")); }

class ProfileStateTest : public testing_settings::SettingsFixture {};

TEST_F(ProfileStateTest, AHandWrittenFileLoadsWithSecretsMigratedAndIdsStoredInPlace) {
  const Json original = Json::parse(R"({
    "language": "fr",
    "zz_other": {"a": [1, 2.5, "x"]},
    "twitch_server": "cdg.contribute.live-video.net",
    "use_custom_rtmp": "false",
    "custom_rtmp_server": "rtmp://custom.example/live",
    "custom_stream_key": "custom-clear-key",
    "custom_stream_keys": {"1": "index-key-1", "2": ""},
    "relay_targets": [
      "not a destination",
      {"url": "  rtmp://a.example/live  ", "key": " ka "},
      {"id": "keep-me_1", "name": " B ", "url": "rtmp://b.example/app", "key": "kb", "mode": "vertical",
       "codec": "compat", "enabled": 0},
      {"id": "keep-me_1", "url": "rtmp://c.example/app", "key": "kc", "mode": "Vertical", "codec": "COMPAT",
       "enabled": "false"},
      {"provider": " TikTok "},
      {"id": "", "url": "rtmp://live.twitch.tv/app", "mode": "passthrough"},
      {"url": "rtmp://d.example/app"},
      {"id": "has space", "url": "rtmp://e.example/app", "key": "ke", "provider": "other", "mode": "passthrough"}
    ],
    "relay_swap_orientation": 1,
    "multistream_enabled": [],
    "tiktok": {"token": "tt-clear", "username": "u", "title": "T", "category_id": 7, "category_name": "Games"},
    "overlay": {"position": "bottom-left", "bg_opacity": 0.5, "variant": "minimal"},
    "delay_presets": [20, 45.5, "60", true, 45, 400, 90, 120],
    "hotkeys": {"sound": false, "bindings": [{"id": "live", "delay_s": 0, "code": "F13"}, {"id": "x", "delay_s": "30"}]},
    "instant_delay": {"enabled": 1, "preload_s": 120.0},
    "delay_share_enabled": true,
    "delay_share_id": " abcdefghijklmnopqrstuvwxyz ",
    "delay_share_secret": "0123456789abcdef0123456789abcdef"
  })");
  write_doc(original);
  auto c = make();
  support::ControllerProbe::settings_saves(*c).wait_idle();  // the ids' write does not wait for the disk

  // Memory.
  EXPECT_EQ(support::ControllerProbe::ingest_host_setting(*c), "cdg.contribute.live-video.net");
  EXPECT_TRUE(support::ControllerProbe::use_custom_rtmp(*c)) << "the text \"false\" is true";
  EXPECT_EQ(support::ControllerProbe::custom_rtmp_server(*c), "rtmp://custom.example/live");
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "custom-clear-key");
  ASSERT_EQ(support::ControllerProbe::custom_stream_keys(*c).size(), 1u);
  EXPECT_EQ(support::ControllerProbe::custom_stream_keys(*c).at("1"), "index-key-1");

  ASSERT_EQ(support::ControllerProbe::relay_targets(*c).size(), 6u);
  const auto& t = support::ControllerProbe::relay_targets(*c);
  EXPECT_TRUE(is_hex8(t[0].id)) << t[0].id;
  EXPECT_EQ(t[0], (RelayTarget{t[0].id, "rtmp://a.example/live", "rtmp://a.example/live", "ka", "horizontal", "quality",
                               "", true}));
  EXPECT_EQ(t[1], (RelayTarget{"keep-me_1", "B", "rtmp://b.example/app", "kb", "vertical", "compat", "", false}));
  EXPECT_TRUE(is_hex8(t[2].id)) << "the second of two equal ids gets a fresh one";
  EXPECT_EQ(t[2], (RelayTarget{t[2].id, "rtmp://c.example/app", "rtmp://c.example/app", "kc", "horizontal", "quality",
                               "", true}));
  EXPECT_EQ(t[3], (RelayTarget{t[3].id, "TikTok", "", "", "vertical", "quality", "tiktok", true}));
  EXPECT_EQ(t[4], (RelayTarget{t[4].id, "rtmp://live.twitch.tv/app", "rtmp://live.twitch.tv/app", "", "passthrough",
                               "quality", "", true}))
      << "a Twitch passthrough destination needs no key";
  EXPECT_TRUE(is_hex8(t[5].id));
  EXPECT_EQ(t[5].provider, "");
  EXPECT_EQ(t[5].mode, "passthrough");
  std::set<std::string> ids;
  for (const auto& target : t) ids.insert(target.id);
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_TRUE(support::ControllerProbe::unreadable_relay_targets(*c).empty());

  EXPECT_TRUE(support::ControllerProbe::relay_swap_orientation(*c));
  EXPECT_FALSE(support::ControllerProbe::multistream_enabled(*c));
  EXPECT_EQ(support::ControllerProbe::tiktok_token(*c), "tt-clear");
  EXPECT_EQ(support::ControllerProbe::tiktok_username(*c), "u");
  EXPECT_EQ(support::ControllerProbe::tiktok_title(*c), "T");
  EXPECT_EQ(support::ControllerProbe::tiktok_category_id(*c), "7");
  EXPECT_EQ(support::ControllerProbe::tiktok_category_name(*c), "Games");
  EXPECT_EQ(support::ControllerProbe::tiktok_audience_type(*c), "0");
  EXPECT_EQ(support::ControllerProbe::overlay_variant(*c), "minimal");
  ASSERT_EQ(support::ControllerProbe::overlay_variants(*c).size(), 1u);
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("chip")["position"], "bottom-left");
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("chip")["bg_opacity"].dump(), "50.0");
  EXPECT_EQ(support::ControllerProbe::delay_presets(*c), (std::vector<int>{45, 46, 90}));
  EXPECT_EQ(support::ControllerProbe::hotkeys_cfg(*c).dump(),
            R"({"sound":false,"bindings":[{"id":"live","delay_s":0,"code":"F13","mods":[],"label":""}]})");
  EXPECT_TRUE(support::ControllerProbe::delay_share_enabled(*c));
  EXPECT_EQ(support::ControllerProbe::delay_share_id(*c), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(support::ControllerProbe::delay_share_secret(*c), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(support::ControllerProbe::instant_delay(*c), (InstantDelaySettings{true, 120, 120}));
  EXPECT_EQ(c->hotkey_control().service(), nullptr);

  // The file: the read protected every clear secret, then one update gave
  // ids to the list elements stored without one, in place.
  Json expected = original;
  Json doc = file_doc();
  for (const char* key : {"custom_stream_key", "delay_share_secret"}) {
    EXPECT_EQ(crypto::unprotect(doc[key].get<std::string>()), original[key]) << key;
    expected[key] = doc[key];
  }
  EXPECT_EQ(crypto::unprotect(doc["custom_stream_keys"]["1"].get<std::string>()), "index-key-1");
  expected["custom_stream_keys"]["1"] = doc["custom_stream_keys"]["1"];
  for (const int i : {1, 2, 3, 7}) {
    EXPECT_EQ(crypto::unprotect(doc["relay_targets"][i]["key"].get<std::string>()), original["relay_targets"][i]["key"]);
    expected["relay_targets"][i]["key"] = doc["relay_targets"][i]["key"];
  }
  EXPECT_EQ(crypto::unprotect(doc["tiktok"]["token"].get<std::string>()), "tt-clear");
  expected["tiktok"]["token"] = doc["tiktok"]["token"];
  expected["relay_targets"][1]["id"] = t[0].id;
  expected["relay_targets"][4]["id"] = t[3].id;
  expected["relay_targets"][5]["id"] = t[4].id;
  for (const char* key : {"stats_id", "stats_id_born", "install_id"}) expected[key] = doc[key];
  EXPECT_EQ(doc.dump(2), expected.dump(2));

  int updates_of_targets = 0;
  Json previous = original;
  for (const auto& w : writes) {
    if (w["relay_targets"] != previous["relay_targets"]) ++updates_of_targets;
    previous = w;
  }
  EXPECT_EQ(updates_of_targets, 2) << "the keys are protected by the read, then the ids stored with one update";
  EXPECT_EQ(logs.count(warn, ""), 0u) << logs.dump();

  // The next write stores every destination, normalised, and keeps 120.0 real.
  c->_write_settings();
  EXPECT_TRUE(file_doc()["instant_delay"]["preload_s"].is_number_float()) << raw();
  EXPECT_NE(raw().find("\"preload_s\": 120.0"), std::string::npos) << raw();
  support::ControllerProbe::instant_delay(*c).preload_s = 60;  // as the instant-delay API sets it
  c->_write_settings();
  EXPECT_EQ(file_doc()["instant_delay"]["preload_s"].dump(), "60") << "a new value is written as it is held";
  support::ControllerProbe::instant_delay(*c).preload_s = 120;
  doc = file_doc();
  ASSERT_EQ(doc["relay_targets"].size(), 6u);
  EXPECT_EQ(doc["relay_targets"][2]["id"], t[2].id);
  EXPECT_EQ(crypto::unprotect(doc["relay_targets"][0]["key"].get<std::string>()), "ka");
  EXPECT_EQ(doc["overlay"]["variants"]["chip"]["bg_opacity"].dump(), "50.0");
}

TEST_F(ProfileStateTest, TheCurrentOverlayFormLoadsItsBlocks) {
  write_doc({{"overlay",
              {{"variant", "terminal"},
               {"variants", {{"terminal", {{"size", "small"}, {"nope", 1}}}, {"chip", {{"bg_opacity", 1}}}}}}}});
  auto c = make();
  EXPECT_EQ(support::ControllerProbe::overlay_variant(*c), "terminal");
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("terminal").dump(), R"({"size":"small"})");
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("chip")["bg_opacity"].dump(), "100.0");
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("chip").size(), 15u);
}

TEST_F(ProfileStateTest, ADocumentWithoutProfileKeysGivesTheDefaultsAndWritesNothingForThem) {
  write_doc({{"stats_id", "0123456789abcdef"}, {"install_id", "0123456789ab"}, {"language", "en"}});
  auto c = make();
  const Json state = state_of(*c);
  EXPECT_EQ(state["twitch_server"], "");
  EXPECT_EQ(state["use_custom_rtmp"], false);
  EXPECT_EQ(state["custom_stream_keys"], Json::object());
  EXPECT_EQ(state["relay_targets"], Json::array());
  EXPECT_EQ(state["tiktok"], Json({"", "", "", "", "", "0"}));
  EXPECT_EQ(support::ControllerProbe::overlay_variant(*c), "chip");
  EXPECT_EQ(support::ControllerProbe::overlay_variants(*c).at("chip").size(), 15u);
  EXPECT_TRUE(support::ControllerProbe::delay_presets(*c).empty());
  EXPECT_EQ(support::ControllerProbe::hotkeys_cfg(*c), hotkeys::default_config());
  EXPECT_EQ(state["delay_share"], Json({false, "", ""}));
  EXPECT_EQ(support::ControllerProbe::instant_delay(*c), (InstantDelaySettings{false, 60, 0}));
  EXPECT_EQ(logs.count(warn, ""), 0u) << logs.dump();
  for (const auto& w : writes) EXPECT_FALSE(w.contains("relay_targets")) << w;
}

TEST_F(ProfileStateTest, SmallerRulesOfTheLoad) {
  auto c = make();
  struct Case {
    const char* what;
    Json doc;
    std::function<void(const StreamController&)> check;
  };
  const std::vector<Case> cases = {
      {"instant delay: 90 and the text 120 give 60, the number 120 stays, enabled 1 is true",
       {{"instant_delay", {{"enabled", 1}, {"preload_s", 90}}}},
       [](const StreamController& s) {
         EXPECT_EQ(support::ControllerProbe::instant_delay(s), (InstantDelaySettings{true, 60, 0}));
       }},
      {"instant delay as text",
       {{"instant_delay", {{"preload_s", "120"}}}},
       [](const StreamController& s) {
         EXPECT_EQ(support::ControllerProbe::instant_delay(s), (InstantDelaySettings{false, 60, 0}));
       }},
      {"instant delay 120",
       {{"instant_delay", {{"preload_s", 120}}}},
       [](const StreamController& s) {
         EXPECT_EQ(support::ControllerProbe::instant_delay(s), (InstantDelaySettings{false, 120, 0}));
       }},
      {"instant delay of another kind",
       {{"instant_delay", {1, 2}}},
       [](const StreamController& s) {
         EXPECT_EQ(support::ControllerProbe::instant_delay(s), InstantDelaySettings{});
       }},
      {"a tiktok block that is a list",
       {{"tiktok", {"a", "b"}}},
       [](const StreamController& s) {
         EXPECT_EQ(state_of(s)["tiktok"], Json({"", "", "", "", "", "0"}));
       }},
      {"modes and codecs are exact, a false id and enabled 0",
       {{"relay_targets",
         {{{"id", false},
           {"url", "rtmp://x/a"},
           {"key", "k"},
           {"mode", "HORIZONTAL"},
           {"codec", " compat "},
           {"enabled", 0}},
          {{"url", "rtmp://live.twitch.tv/app"}, {"key", "k"}, {"mode", "sideways"}},
          {{"url", "rtmp://live.twitch.tv/app"}, {"mode", "horizontal"}},
          {{"url", "rtmp://other.example/app"}, {"mode", "passthrough"}},
          {{"provider", "tiktok"}, {"mode", "horizontal"}, {"name", "  "}, {"url", " rtmp://t/x "}, {"key", "tk"}}}}},
       [](const StreamController& s) {
         ASSERT_EQ(support::ControllerProbe::relay_targets(s).size(), 3u);
         EXPECT_EQ(support::ControllerProbe::relay_targets(s)[0].mode, "horizontal");
         EXPECT_EQ(support::ControllerProbe::relay_targets(s)[0].codec, "compat");
         EXPECT_FALSE(support::ControllerProbe::relay_targets(s)[0].enabled);
         EXPECT_EQ(support::ControllerProbe::relay_targets(s)[1].mode, "passthrough");
         EXPECT_EQ(support::ControllerProbe::relay_targets(s)[2],
                   (RelayTarget{support::ControllerProbe::relay_targets(s)[2].id, "TikTok", "rtmp://t/x", "tk",
                                "horizontal", "quality", "tiktok", true}))
             << "a valid mode is kept, also for TikTok";
       }},
      {"legacy map: index 1 horizontal, others vertical, Twitch passthrough, no key dropped",
       {{"relay_targets",
         {{"1", {{{"url", "rtmp://one.example/app"}, {"key", "k1"}}, "x"}},
          {"01", {{{"url", "rtmp://two.example/app"}, {"key", "k2"}, {"name", "Two"}}}},
          {"2",
           {{{"url", "rtmp://live.twitch.tv/app"}, {"key", "k3"}, {"mode", "vertical"}},
            {{"url", "rtmp://live.twitch.tv/app"}, {"key", "k4"}},
            {{"url", "rtmp://live.twitch.tv/app"}, {"mode", "passthrough"}}}},
          {"3", "not a list"}}}},
       [](const StreamController& s) {
         ASSERT_EQ(support::ControllerProbe::relay_targets(s).size(), 4u);
         std::vector<std::string> modes;
         for (const auto& t : support::ControllerProbe::relay_targets(s)) {
           modes.push_back(t.mode);
           EXPECT_TRUE(is_hex8(t.id));
           EXPECT_EQ(t.provider, "");
         }
         EXPECT_EQ(modes, (std::vector<std::string>{"horizontal", "vertical", "vertical", "passthrough"}));
         EXPECT_EQ(support::ControllerProbe::relay_targets(s)[1].name, "Two");
       }},
      {"a relay_targets of another kind",
       {{"relay_targets", "x"}},
       [](const StreamController& s) { EXPECT_TRUE(support::ControllerProbe::relay_targets(s).empty()); }},
      {"custom stream keys of another kind",
       {{"custom_stream_keys", {"a"}}},
       [](const StreamController& s) { EXPECT_TRUE(support::ControllerProbe::custom_stream_keys(s).empty()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c->_load_profile_state(k.doc);
    k.check(*c);
  }
  EXPECT_EQ(logs.count(warn, ""), 0u) << logs.dump();
}

TEST_F(ProfileStateTest, LegacyIdsAreFreshAtEachLoadAndNothingIsWritten) {
  const Json doc = {{"relay_targets", {{"1", {{{"url", "rtmp://one.example/app"}, {"key", "k1"}}}}}}};
  write_doc(doc);
  auto c = make();
  const std::string first = support::ControllerProbe::relay_targets(*c).at(0).id;
  const size_t writes_before = writes.size();
  c->_load_profile_state(doc);
  EXPECT_NE(support::ControllerProbe::relay_targets(*c).at(0).id, first);
  EXPECT_EQ(writes.size(), writes_before);
  EXPECT_TRUE(file_doc()["relay_targets"].is_object());

  // The next settings write stores the list form.
  c->_write_settings();
  EXPECT_EQ(file_doc()["relay_targets"][0]["id"], support::ControllerProbe::relay_targets(*c).at(0).id);
  EXPECT_EQ(file_doc()["relay_targets"][0]["mode"], "horizontal");
}

TEST_F(ProfileStateTest, TheIdWriteBackReachesOnlyTheSameDestinationAndItsFailureIsLogged) {
  // The element at the recorded position no longer has the recorded url: left alone.
  write_doc({{"relay_targets", {7, {{"url", "rtmp://moved.example/app"}, {"key", "k"}}}}});
  auto c = make();
  const Json doc_seen = {{"relay_targets", {7, {{"url", "rtmp://first.example/app"}, {"key", "k"}}}}};
  c->_load_profile_state(doc_seen);
  support::ControllerProbe::settings_saves(*c).wait_idle();  // the ids' write does not wait for the disk
  EXPECT_EQ(file_doc()["relay_targets"][1].contains("id"), true) << "the construction's own load stored an id";
  const Json stored_id = file_doc()["relay_targets"][1]["id"];
  EXPECT_NE(stored_id, support::ControllerProbe::relay_targets(*c).at(0).id);

  // A failed write-back is logged; the ids given stand in memory and the load goes on.
  write_doc({{"relay_targets", {{{"url", "rtmp://x.example/app"}, {"key", "k"}}}}, {"multistream_enabled", true}});
  fail_swap();
  c->_load_profile_state(file_doc());
  support::ControllerProbe::settings_saves(*c).wait_idle();
  EXPECT_EQ(logs.count(warn, "identifiants de destination non persistes : "), 1u) << logs.dump();
  EXPECT_TRUE(is_hex8(support::ControllerProbe::relay_targets(*c).at(0).id));
  EXPECT_TRUE(support::ControllerProbe::multistream_enabled(*c)) << "the later steps still ran";
  EXPECT_FALSE(file_doc()["relay_targets"][0].contains("id"));
}

TEST_F(ProfileStateTest, ADelayShareIdWithoutAReadableSecretIsCleared) {
  for (const Json& secret : {Json(nullptr), Json(kUnreadable), Json(false)}) {
    Json doc = {{"delay_share_enabled", true}, {"delay_share_id", "abc"}};
    if (!secret.is_null()) doc["delay_share_secret"] = secret;
    logs.clear();
    auto c = make();
    c->_load_profile_state(doc);
    EXPECT_EQ(support::ControllerProbe::delay_share_id(*c), "") << secret;
    EXPECT_TRUE(support::ControllerProbe::delay_share_enabled(*c));
    EXPECT_EQ(logs.count(warn,
                         "delay_share : secret illisible, l'adresse publique change ; la commande de chat est a "
                         "recreer"),
              1u)
        << logs.dump();
  }
}

// A destination whose key cannot be read is not lost: it stays in the file,
// whole, through every later write, and comes back once its key can be read.
TEST_F(ProfileStateTest, ADestinationWhoseKeyCannotBeReadIsKeptAsStored) {
  const std::string held_key = protect("held-key");
  write_doc({{"relay_targets",
              {{{"id", "good"}, {"url", "rtmp://good.example/app"}, {"key", protect("good-key")}},
               {{"id", "held"},
                {"name", "Held"},
                {"url", "rtmp://held.example/app"},
                {"key", held_key},
                {"mode", "vertical"},
                {"codec", "compat"},
                {"enabled", false}},
               {{"url", "rtmp://user:pass@unreadable.example/app?token=t"}, {"key", kUnreadable}}}}});

  fake->mode = support::FakeDataProtection::Mode::unprotect_fails;
  auto c = make();
  ASSERT_EQ(support::ControllerProbe::relay_targets(*c).size(), 0u) << "no key can be read";
  fake->mode = support::FakeDataProtection::Mode::works;
  make_anew(c);
  ASSERT_EQ(support::ControllerProbe::relay_targets(*c).size(), 2u);
  ASSERT_EQ(support::ControllerProbe::unreadable_relay_targets(*c).size(), 1u);
  const std::string made_id = support::ControllerProbe::unreadable_relay_targets(*c)[0]["id"];
  EXPECT_TRUE(is_hex8(made_id));
  EXPECT_TRUE(logs.contains(info, "Destination " + made_id +
                                      " kept as stored, its key cannot be read: "
                                      "rtmp://unreadable.example/app"))
      << logs.dump();
  EXPECT_FALSE(logs.contains_text("pass")) << "credentials never reach the log";
  EXPECT_FALSE(logs.contains_text("token=t"));

  fake->mode = support::FakeDataProtection::Mode::unprotect_fails;
  make_anew(c);
  EXPECT_TRUE(support::ControllerProbe::relay_targets(*c).empty());
  ASSERT_EQ(support::ControllerProbe::unreadable_relay_targets(*c).size(), 3u);
  support::ControllerProbe::settings_saves(*c).wait_idle();
  c->_write_settings();
  const Json doc = file_doc();
  ASSERT_EQ(doc["relay_targets"].size(), 3u);
  EXPECT_EQ(doc["relay_targets"][1].dump(), Json({{"id", "held"},
                                                  {"name", "Held"},
                                                  {"url", "rtmp://held.example/app"},
                                                  {"key", held_key},
                                                  {"mode", "vertical"},
                                                  {"codec", "compat"},
                                                  {"provider", ""},
                                                  {"enabled", false}})
                                                .dump());
  EXPECT_EQ(doc["relay_targets"][2]["key"], kUnreadable);
  EXPECT_EQ(doc["relay_targets"][2]["id"], made_id);

  fake->mode = support::FakeDataProtection::Mode::works;
  make_anew(c);
  ASSERT_EQ(support::ControllerProbe::relay_targets(*c).size(), 2u);
  EXPECT_EQ(support::ControllerProbe::relay_targets(*c)[1],
            (RelayTarget{"held", "Held", "rtmp://held.example/app", "held-key", "vertical", "compat", "", false}));
  EXPECT_EQ(support::ControllerProbe::unreadable_relay_targets(*c).size(), 1u);
}

}  // namespace
}  // namespace qh
