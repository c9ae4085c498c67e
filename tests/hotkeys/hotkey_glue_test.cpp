// A hotkey press on the loop: its outcome, its refusal in exactly the cases in
// which the dashboard greys the button, its INFO line and the sound it plays
// (through a recording player); and the hotkey routes' refusals and answers.
#include "controller/server.hpp"
#include "hotkeys/hotkey_sounds.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_hotkey_backend.hpp"
#include "support/loop_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh {
namespace {

using Probe = support::ControllerProbe;

struct FakePlayer {
  FakePlayer() {
    previous = hotkeys::set_sound_player([this](std::string_view kind, hotkeys::WavBytes) { kinds.emplace_back(kind); });
  }
  ~FakePlayer() { hotkeys::set_sound_player(std::move(previous)); }
  std::vector<std::string> kinds;
  hotkeys::SoundPlayer previous;
};

class HotkeyGlueTest : public support::ControllerFixture {
 protected:
  void bind(std::vector<int> seconds, bool sound = true) {
    Json rows = Json::array();
    for (size_t i = 0; i < seconds.size(); ++i) {
      rows.push_back(Json{{"id", "k" + std::to_string(i)}, {"delay_s", seconds[i]}, {"code", ""}, {"mods", Json::array()},
                          {"label", ""}});
    }
    Probe::hotkeys_cfg(c()) = hotkeys::clean_config(Json{{"sound", sound}, {"bindings", rows}}, 300);
  }
  void press(const std::string& id) { await(Probe::on_hotkey(c(), id)); }
};

TEST_F(HotkeyGlueTest, EachPressGivesItsOutcomeLineAndSound) {
  struct Case {
    const char* name;
    int64_t delay_ms;        // in force before the press
    bool connected;
    bool instant;            // instant delay on (no buffer: no coverage yet)
    int press_s;
    const char* line;        // the INFO line
    const char* sound;
    int64_t delay_after_ms;
  };
  const Case cases[] = {
      {"live while live", 0, true, false, 0, "[hotkeys] 0s demandé au clavier (same)", "same", 0},
      {"live from 30 s", 30000, false, false, 0, "[hotkeys] 0s demandé au clavier (live)", "live", 0},
      {"30 s while in force", 30000, true, false, 30, "[hotkeys] 30s demandé au clavier (same)", "same", 30000},
      {"30 s without a stream", 0, false, false, 30, "[hotkeys] 30s refusé (bouton grisé dans l'interface)", "same", 0},
      {"off: 0 to 30", 0, true, false, 30, "[hotkeys] 30s demandé au clavier (delay)", "delay", 30000},
      {"off: 30 to 45", 30000, true, false, 45, "[hotkeys] 45s refusé (bouton grisé dans l'interface)", "same", 30000},
      {"off: 30 to 20", 30000, true, false, 20, "[hotkeys] 20s refusé (bouton grisé dans l'interface)", "same", 30000},
      {"off: 30 to 0", 30000, true, false, 0, "[hotkeys] 0s demandé au clavier (live)", "live", 0},
      {"on: 0 to 60", 0, true, true, 60, "[hotkeys] 60s demandé au clavier (delay)", "delay", 60000},
      {"on: 30 to 15 beyond coverage", 30000, true, true, 15, "[hotkeys] 15s refusé (bouton grisé dans l'interface)",
       "same", 30000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    Probe::delay_ms(c()).store(k.delay_ms);
    Probe::connected(c()).store(k.connected);
    Probe::instant_delay(c()).enabled = k.instant;
    bind({k.press_s});
    support::LogCapture logs;
    FakePlayer player;
    press("k0");
    EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys]"), 1u) << logs.dump();
    EXPECT_TRUE(logs.contains(spdlog::level::info, k.line)) << logs.dump();
    EXPECT_EQ(player.kinds, std::vector<std::string>{k.sound});
    EXPECT_EQ(Probe::delay_ms(c()).load(), k.delay_after_ms);
  }
}

TEST_F(HotkeyGlueTest, OutcomeTable) {
  make();
  struct Case {
    int64_t in_force;
    int64_t asked;
    const char* outcome;
  };
  const Case cases[] = {{0, 0, "same"}, {30000, 0, "live"}, {30000, 30000, "same"}, {0, 30000, "delay"},
                        {30000, 45000, "delay"}};
  for (const auto& k : cases) {
    Probe::delay_ms(c()).store(k.in_force);
    EXPECT_EQ(Probe::hotkey_outcome(c(), k.asked), k.outcome) << k.in_force << " -> " << k.asked;
  }
  // While a skip to live is pending: live is already on its way, and the
  // delay in force is asked for again.
  c()._session_for("stream_1").pending_live = true;
  Probe::delay_ms(c()).store(30000);
  EXPECT_EQ(Probe::hotkey_outcome(c(), 0), "same");
  EXPECT_EQ(Probe::hotkey_outcome(c(), 30000), "delay");
}

TEST_F(HotkeyGlueTest, SoundOffSilencesPressesAndAnUnknownIdDoesNothing) {
  make();
  Probe::connected(c()).store(true);
  bind({30}, false);
  support::LogCapture logs;
  FakePlayer player;
  press("k0");
  EXPECT_TRUE(player.kinds.empty());
  EXPECT_EQ(Probe::delay_ms(c()).load(), 30000);
  logs.clear();
  press("gone");
  EXPECT_TRUE(player.kinds.empty());
  EXPECT_FALSE(logs.contains_text("[hotkeys]")) << logs.dump();
  EXPECT_EQ(Probe::delay_ms(c()).load(), 30000);
}

TEST_F(HotkeyGlueTest, RoutesRefuseBadBodiesAndChangeNothing) {
  make();
  serve();
  FakePlayer player;
  bind({0, 30});
  const Json cfg_before = Probe::hotkeys_cfg(c());
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/api/hotkeys", R"({"sound": "yes"})", "sound_bool"},
      {"/api/hotkeys", R"({"sound": false, "bindings": {}})", "bindings_list"},
      {"/api/hotkeys", "[]", "invalid_json"},
      {"/api/hotkeys", "{", "invalid_json"},
      {"/api/hotkeys/pause", R"({"paused": "true"})", "missing \"paused\""},
      {"/api/hotkeys/pause", "", "missing \"paused\""},
      {"/api/hotkeys/test_sound", R"({"kind": "sound"})", "kind"},
      {"/api/hotkeys/test_sound", R"({"kind": "Live"})", "kind"},
  };
  for (const auto& k : cases) {
    const auto res = call({.method = "POST", .target = k.path, .body = k.body});
    EXPECT_EQ(res.result_int(), 400) << k.path << " " << k.body;
    EXPECT_EQ(Json::parse(res.body()), (Json{{"success", false}, {"error", k.error}})) << k.path << " " << k.body;
  }
  EXPECT_EQ(Probe::hotkeys_cfg(c()), cfg_before);
  EXPECT_TRUE(player.kinds.empty());

  // test_sound plays even with the sound setting off.
  ASSERT_EQ(call({.method = "POST", .target = "/api/hotkeys", .body = R"({"sound": false})"}).result_int(), 200);
  const auto played = call({.method = "POST", .target = "/api/hotkeys/test_sound", .body = R"({"kind": "delay"})"});
  EXPECT_EQ(played.result_int(), 200);
  EXPECT_EQ(Json::parse(played.body()), (Json{{"success", true}}));
  EXPECT_EQ(player.kinds, std::vector<std::string>{"delay"});
}

TEST_F(HotkeyGlueTest, PayloadWithoutAServiceAndAfterAPost) {
  make();
  serve();
  bind({0, 30});
  const auto got = call({.method = "GET", .target = "/api/hotkeys"});
  ASSERT_EQ(got.result_int(), 200);
  const Json p = Json::parse(got.body());
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "sound", "bindings", "status", "max_bindings", "max_seconds",
                                            "known_codes", "alone_codes"}));
  EXPECT_EQ(p["status"], Json::object());
  EXPECT_EQ(p["max_bindings"], 10);
  EXPECT_EQ(p["max_seconds"], 300);
  ASSERT_EQ(p["known_codes"].size(), 100u);
  EXPECT_EQ(p["known_codes"][0], "ArrowDown");
  EXPECT_EQ(p["known_codes"][4], "Backquote");
  Json alone = Json::array();
  for (int i = 13; i <= 24; ++i) alone.push_back("F" + std::to_string(i));
  std::sort(alone.begin(), alone.end());
  for (int i = 0; i <= 9; ++i) alone.push_back("Numpad" + std::to_string(i));
  for (const char* k : {"NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadMultiply", "NumpadSubtract"}) {
    alone.push_back(k);
  }
  EXPECT_EQ(p["alone_codes"], alone);

  // {} cleans and stores again; the answer is the payload behind "success".
  const auto posted = call({.method = "POST", .target = "/api/hotkeys", .body = "{}"});
  ASSERT_EQ(posted.result_int(), 200);
  Json answer = Json::parse(posted.body());
  EXPECT_EQ(answer["success"], true);
  answer.erase("success");
  EXPECT_EQ(answer, p);
  const auto cleared = Json::parse(call({.method = "POST", .target = "/api/hotkeys", .body = R"({"bindings": []})"}).body());
  EXPECT_EQ(cleared["bindings"], Json::array());
  const auto paused = call({.method = "POST", .target = "/api/hotkeys/pause", .body = R"({"paused": true})"});
  EXPECT_EQ(paused.result_int(), 200);
  EXPECT_EQ(Json::parse(paused.body())["success"], true);
}

// A running service on a fake keyboard: a press travels from the hotkey thread
// to the loop; the routes pause, re-apply and release the combinations; stop
// releases everything and a new start makes a new unpaused service.
TEST_F(HotkeyGlueTest, PressesAndRoutesWithARunningService) {
  auto keys = std::make_shared<support::FakeHotkeyKeyboard>();
  std::vector<std::shared_ptr<hotkeys::HotkeyService>> made;
  ControllerSeams seams;
  seams.hotkey_factory = [&](hotkeys::HotkeyService::Trigger trigger) {
    made.push_back(std::make_shared<hotkeys::HotkeyService>(std::move(trigger), keys->platform()));
    return made.back();
  };
  make(std::move(seams));
  Probe::hotkeys_cfg(c()) = hotkeys::clean_config(
      Json{{"sound", true},
           {"bindings", Json::array({Json{{"id", "live"}, {"delay_s", 0}, {"code", "F1"}, {"mods", {"ctrl"}}},
                                     Json{{"id", "delay"}, {"delay_s", 30}, {"code", "F2"}, {"mods", {"ctrl"}}}})}},
      300);
  FakePlayer player;
  serve();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(keys->registered().size(), 2u);
  Probe::connected(c()).store(true);

  support::LogCapture logs;
  keys->press(2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return !player.kinds.empty(); }));
  EXPECT_EQ(player.kinds, std::vector<std::string>{"delay"});
  EXPECT_EQ(Probe::delay_ms(c()).load(), 30000);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[hotkeys] 30s demandé au clavier (delay)")) << logs.dump();

  auto post = [&](const char* target, const char* body) {
    const auto res = call({.method = "POST", .target = target, .body = body});
    EXPECT_EQ(res.result_int(), 200) << target << " " << body << " " << res.body();
    return Json::parse(res.body());
  };
  EXPECT_EQ(post("/api/hotkeys/pause", R"({"paused": true})")["status"], (Json{{"live", "paused"}, {"delay", "paused"}}));
  EXPECT_TRUE(keys->registered().empty());
  // New rows posted while paused stay paused.
  const Json rows = post("/api/hotkeys", R"({"bindings": [{"id": "x", "delay_s": 45, "code": "F3", "mods": ["ctrl"]}]})");
  EXPECT_EQ(rows["status"], (Json{{"x", "paused"}}));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(post("/api/hotkeys/pause", R"({"paused": false})")["status"], (Json{{"x", "ok"}}));
  EXPECT_EQ(keys->registered().size(), 1u);
  EXPECT_EQ(post("/api/hotkeys", R"({"bindings": []})")["status"], Json::object());
  EXPECT_TRUE(keys->registered().empty());
  post("/api/hotkeys", R"({"bindings": [{"id": "y", "delay_s": 0, "code": "F4", "mods": ["ctrl"]}]})");
  EXPECT_EQ(keys->registered().size(), 1u);

  // Stop releases every combination; a new start makes a new unpaused service.
  post("/api/hotkeys/pause", R"({"paused": true})");
  post("/api/stop", "");
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(Probe::hotkeys_cfg(c())["bindings"].size(), 1u);
  post("/api/start", "");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(keys->registered().size(), 1u);
  EXPECT_EQ(call({.method = "GET", .target = "/api/hotkeys"}).body(),
            call({.method = "GET", .target = "/api/hotkeys"}).body());
  EXPECT_EQ(Json::parse(call({.method = "GET", .target = "/api/hotkeys"}).body())["status"], (Json{{"y", "ok"}}));
}

}  // namespace
}  // namespace qh
