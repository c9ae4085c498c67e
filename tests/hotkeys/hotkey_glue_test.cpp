// A hotkey press on the loop: its outcome, its refusal in exactly the cases in
// which the dashboard greys the button, its INFO line and the sound it plays
// (through a recording player); and the hotkey routes' refusals and answers.
#include "controller/server.hpp"
#include "hotkeys/hotkey_sounds.hpp"

#include "aio/clock.hpp"
#include "aio/task.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_hotkey_backend.hpp"
#include "support/fake_sound_player.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qh {
namespace {

using Probe = support::ControllerProbe;

using FakePlayer = support::FakeSoundPlayer;

// A keyframe as the intake queues it (stamped by the buffer's clock).
Packet keyframe() {
  Packet p;
  p.data = std::make_shared<const Bytes>(64, 0x17);
  p.keyframe = true;
  return p;
}

class HotkeyGlueTest : public support::ControllerFixture {
 protected:
  void bind(std::vector<int> seconds, bool sound = true) {
    Json rows = Json::array();
    for (size_t i = 0; i < seconds.size(); ++i) {
      rows.push_back(Json{{"id", "k" + std::to_string(i)},
                          {"delay_s", seconds[i]},
                          {"code", ""},
                          {"mods", Json::array()},
                          {"label", ""}});
    }
    Probe::hotkeys_cfg(c()) = hotkeys::clean_config(Json{{"sound", sound}, {"bindings", rows}}, 300);
  }
  void press(const std::string& id) { await(Probe::on_hotkey(c(), id)); }
  // A POST through curl, with extra headers.
  support::CurlResult curl_post(const std::string& path, const std::string& body, support::HeaderList headers = {}) {
    return support::Curl(support::pump_loop(ctx_))
        .run({.method = "POST",
              .url = "http://127.0.0.1:" + std::to_string(web_port()) + path,
              .headers = std::move(headers),
              .body = body});
  }
  // A controller whose hotkey service runs on `keys`, bound to Ctrl+F1 (0 s,
  // id "live") and Ctrl+F2 (30 s, id "delay"), served. `made`, when given,
  // keeps every service made; else only the controller holds them.
  // `triggered`, when given, counts the presses handed to the controller.
  void serve_with_keyboard(const std::shared_ptr<support::FakeHotkeyKeyboard>& keys,
                           std::vector<std::shared_ptr<hotkeys::HotkeyService>>* made = nullptr,
                           std::atomic<int>* triggered = nullptr) {
    ControllerSeams seams;
    seams.hotkey_factory = [keys, made, triggered](hotkeys::HotkeyService::Trigger trigger) {
      if (triggered) {
        trigger = [triggered, trigger = std::move(trigger)](const std::string& id) {
          ++*triggered;
          trigger(id);
        };
      }
      auto service = std::make_shared<hotkeys::HotkeyService>(std::move(trigger), keys->platform());
      if (made) made->push_back(service);
      return service;
    };
    make(std::move(seams));
    Probe::hotkeys_cfg(c()) = hotkeys::clean_config(
        Json{{"sound", true},
             {"bindings", Json::array({Json{{"id", "live"}, {"delay_s", 0}, {"code", "F1"}, {"mods", {"ctrl"}}},
                                       Json{{"id", "delay"}, {"delay_s", 30}, {"code", "F2"}, {"mods", {"ctrl"}}}})}},
        300);
    serve();
  }
};

TEST_F(HotkeyGlueTest, EachPressGivesItsOutcomeLineAndSound) {
  struct Case {
    const char* name;
    int64_t delay_ms;  // in force before the press
    bool connected;
    bool instant;    // instant delay on, with a 60 s window
    int coverage_s;  // age of the oldest keyframe of a running buffer; 0: no buffer
    int press_s;
    const char* line;  // the INFO line
    const char* sound;
    int64_t delay_after_ms;
  };
  const Case cases[] = {
      {"live while live", 0, true, false, 0, 0, "[hotkeys] 0s demandé au clavier (same)", "same", 0},
      {"live from 30 s", 30000, false, false, 0, 0, "[hotkeys] 0s demandé au clavier (live)", "live", 0},
      {"30 s while in force", 30000, true, false, 0, 30, "[hotkeys] 30s demandé au clavier (same)", "same", 30000},
      {"30 s without a stream", 0, false, false, 0, 30, "[hotkeys] 30s refusé (bouton grisé dans l'interface)", "same",
       0},
      {"off: 0 to 30", 0, true, false, 0, 30, "[hotkeys] 30s demandé au clavier (delay)", "delay", 30000},
      {"off: 30 to 45", 30000, true, false, 0, 45, "[hotkeys] 45s refusé (bouton grisé dans l'interface)", "same",
       30000},
      {"off: 30 to 20", 30000, true, false, 0, 20, "[hotkeys] 20s refusé (bouton grisé dans l'interface)", "same",
       30000},
      {"off: 30 to 0", 30000, true, false, 0, 0, "[hotkeys] 0s demandé au clavier (live)", "live", 0},
      {"on, 20 s covered: 30 to 15", 30000, true, true, 20, 15, "[hotkeys] 15s demandé au clavier (delay)", "delay",
       15000},
      {"on, 20 s covered: 30 to 20", 30000, true, true, 20, 20, "[hotkeys] 20s demandé au clavier (delay)", "delay",
       20000},
      {"on, 20 s covered: 30 to 25", 30000, true, true, 20, 25, "[hotkeys] 25s refusé (bouton grisé dans l'interface)",
       "same", 30000},
      {"on, 20 s covered: 0 to 60", 0, true, true, 20, 60, "[hotkeys] 60s demandé au clavier (delay)", "delay", 60000},
      {"on, nothing covered: 30 to 15", 30000, true, true, 0, 15,
       "[hotkeys] 15s refusé (bouton grisé dans l'interface)", "same", 30000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    aio::FakeClock clock;
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock;
    seams.buffer_dispatch_threads = false;
    make(std::move(seams));
    Probe::delay_ms(c()).store(k.delay_ms);
    Probe::connected(c()).store(k.connected);
    Probe::instant_delay(c()) = {.enabled = k.instant, .preload_s = 60};
    BufferPtr buffer;
    if (k.coverage_s > 0) {
      buffer = c()._get_or_create_stream_buffer("stream_1");
      buffer->start();
      buffer->enqueue_video(keyframe());
      clock.advance(k.coverage_s);
      ASSERT_EQ(c()._prebuffer_coverage_ms(), k.coverage_s * 1000);
    }
    bind({k.press_s});
    support::LogCapture logs;
    FakePlayer player;
    press("k0");
    EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys]"), 1u) << logs.dump();
    EXPECT_TRUE(logs.contains(spdlog::level::info, k.line)) << logs.dump();
    EXPECT_EQ(player.kinds, std::vector<std::string>{k.sound});
    EXPECT_EQ(Probe::delay_ms(c()).load(), k.delay_after_ms);
    if (buffer) buffer->stop();
    controller_.reset();
  }
}

TEST_F(HotkeyGlueTest, OutcomeTable) {
  make();
  struct Case {
    int64_t in_force;
    int64_t asked;
    const char* outcome;
  };
  const Case cases[] = {
      {0, 0, "same"}, {30000, 0, "live"}, {30000, 30000, "same"}, {0, 30000, "delay"}, {30000, 45000, "delay"}};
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
    const auto res = curl_post(k.path, k.body);
    EXPECT_EQ(res.status, 400) << k.path << " " << k.body;
    EXPECT_EQ(Json::parse(res.body), (Json{{"success", false}, {"error", k.error}})) << k.path << " " << k.body;
  }
  EXPECT_EQ(Probe::hotkeys_cfg(c()), cfg_before);
  EXPECT_TRUE(player.kinds.empty());

  // test_sound plays even with the sound setting off.
  ASSERT_EQ(curl_post("/api/hotkeys", R"({"sound": false})").status, 200);
  const auto played = curl_post("/api/hotkeys/test_sound", R"({"kind": "delay"})");
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(Json::parse(played.body), (Json{{"success", true}}));
  EXPECT_EQ(player.kinds, std::vector<std::string>{"delay"});
}

TEST_F(HotkeyGlueTest, PayloadWithoutAServiceAndAfterAPost) {
  support::ScopedEnv no_display({{"DISPLAY", std::nullopt}});
  make();
  serve();
  bind({0, 30});
  const auto got = call({.method = "GET", .target = "/api/hotkeys"});
  ASSERT_EQ(got.result_int(), 200);
  const Json p = Json::parse(got.body());
  // No display: no global hotkeys can exist here, and the payload says so.
  EXPECT_EQ(p["supported"], false);
  EXPECT_EQ(c().hotkey_control().service(), nullptr);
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
  const auto cleared =
      Json::parse(call({.method = "POST", .target = "/api/hotkeys", .body = R"({"bindings": []})"}).body());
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
  FakePlayer player;
  serve_with_keyboard(keys, &made);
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
  EXPECT_EQ(post("/api/hotkeys/pause", R"({"paused": true})")["status"],
            (Json{{"live", "paused"}, {"delay", "paused"}}));
  EXPECT_TRUE(keys->registered().empty());
  // New rows posted while paused stay paused.
  const Json rows =
      post("/api/hotkeys", R"({"bindings": [{"id": "x", "delay_s": 45, "code": "F3", "mods": ["ctrl"]}]})");
  EXPECT_EQ(rows["status"], (Json{{"x", "paused"}}));
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(post("/api/hotkeys/pause", R"({"paused": false})")["status"], (Json{{"x", "ok"}}));
  EXPECT_EQ(keys->registered().size(), 1u);
  // {} stores and applies the same rows again.
  const std::string settings = dir_.file("Quillhaven/quillhaven_config.json");
  std::filesystem::remove(settings);
  const int registrations = keys->registrations();
  EXPECT_EQ(post("/api/hotkeys", "{}")["status"], (Json{{"x", "ok"}}));
  EXPECT_EQ(keys->registrations(), registrations + 1);
  EXPECT_EQ(Json::parse(support::read_file(settings).value_or("{}")).value("hotkeys", Json())["bindings"][0]["id"],
            "x");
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

// The apply behind POST "/api/hotkeys" runs on a worker that the hotkey
// component owns: the loop answers other requests meanwhile, the worker keeps
// the service alive when the controller lets go of it, and stop joins it.
TEST_F(HotkeyGlueTest, AnApplyRunsOffTheLoopOnAWorkerThatStopJoins) {
  auto keys = std::make_shared<support::FakeHotkeyKeyboard>();
  serve_with_keyboard(keys);
  auto& control = c().hotkey_control();
  ASSERT_NE(control.service(), nullptr);
  ASSERT_EQ(keys->registered().size(), 2u);

  keys->hold_registrations(true);
  support::HttpResponse held_answer;
  auto post = [](uint16_t port, support::HttpResponse* out) -> aio::Awaitable<void> {
    *out = co_await support::http_request(
        port, {.method = "POST",
               .target = "/api/hotkeys",
               .body = R"({"bindings": [{"id": "x", "delay_s": 45, "code": "F3", "mods": ["ctrl"]}]})"});
  };
  auto task = aio::Task::spawn(ctx_.get_executor(), "held-post", post(web_port(), &held_answer));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return keys->wait_holding(0.0); }));
  EXPECT_EQ(control.worker_count(), 1u);
  // The loop is free while the apply waits.
  EXPECT_EQ(call({.method = "GET", .target = "/api/hotkeys"}).result_int(), 200);
  // The controller lets go of the service: the worker's reference keeps it.
  std::weak_ptr<hotkeys::HotkeyService> weak = control.service();
  control.set_service(nullptr);
  EXPECT_FALSE(weak.expired());
  keys->hold_registrations(false);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
  EXPECT_EQ(held_answer.result_int(), 200) << held_answer.body();
  EXPECT_EQ(Json::parse(held_answer.body())["bindings"].size(), 1u);
  // The worker let go of the last reference: the service is gone and its
  // hotkey thread has released every combination.
  EXPECT_TRUE(keys->wait_closed());
  EXPECT_TRUE(weak.expired());

  // Every worker is joined by stop, finished or not.
  control.set_service(std::make_shared<hotkeys::HotkeyService>([](const std::string&) {}, keys->platform()));
  control.service()->start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl_post("/api/hotkeys/pause", i % 2 ? R"({"paused": false})" : R"({"paused": true})").status, 200);
  }
  EXPECT_GE(control.worker_count(), 1u);
  ASSERT_EQ(curl_post("/api/stop", "").status, 200);
  EXPECT_EQ(control.worker_count(), 0u);
  EXPECT_EQ(control.service(), nullptr);
  EXPECT_TRUE(keys->wait_closed());
}

// POSTs from a foreign page reach no hotkey handler: no change of the
// bindings, the registrations, the paused state, the settings file, no sound.
TEST_F(HotkeyGlueTest, ForeignOriginPostsAreRefusedAndChangeNothing) {
  auto keys = std::make_shared<support::FakeHotkeyKeyboard>();
  serve_with_keyboard(keys);
  FakePlayer player;
  ASSERT_EQ(curl_post("/api/hotkeys", R"({"sound": true})").status, 200);  // stores the settings file
  const Json cfg_before = Probe::hotkeys_cfg(c());
  const auto registered_before = keys->registered();
  const Json status_before = c().hotkey_control().service()->status();
  const std::string file = dir_.file("Quillhaven/quillhaven_config.json");
  const auto settings_before = support::read_file(file);
  ASSERT_TRUE(settings_before.has_value());
  const std::pair<const char*, const char*> posts[] = {
      {"/api/hotkeys", R"({"sound": false, "bindings": []})"},
      {"/api/hotkeys/pause", R"({"paused": true})"},
      {"/api/hotkeys/test_sound", R"({"kind": "live"})"},
      {"/api/hotkeys", "{}"},
  };
  const support::HeaderList origins[] = {
      {{"Origin", "http://evil.example"}}, {{"Origin", "null"}}, {{"Referer", "http://evil.example/hotkeys"}}};
  for (const auto& [path, body] : posts) {
    for (const auto& headers : origins) {
      const auto res = curl_post(path, body, headers);
      EXPECT_EQ(res.status, 403) << path << " " << headers[0].second;
      EXPECT_EQ(res.body, R"({"error":"forbidden_origin"})") << path;
    }
  }
  EXPECT_EQ(Probe::hotkeys_cfg(c()), cfg_before);
  EXPECT_EQ(keys->registered(), registered_before);
  EXPECT_EQ(c().hotkey_control().service()->status(), status_before);
  EXPECT_EQ(c().hotkey_control().worker_count(), 1u);  // the one allowed POST's, already finished
  EXPECT_EQ(support::read_file(file), settings_before);
  EXPECT_TRUE(player.kinds.empty());
}

// Presses arrive on the hotkey thread while the routes apply, pause and resume
// on their workers (run under ThreadSanitizer too): every press is either
// dropped by the service (paused or released) or decided once on the loop.
TEST_F(HotkeyGlueTest, PressesMixedWithPostsOfTheBindings) {
  auto keys = std::make_shared<support::FakeHotkeyKeyboard>();
  std::atomic<int> triggered{0};
  serve_with_keyboard(keys, nullptr, &triggered);
  Probe::connected(c()).store(true);
  FakePlayer player;
  support::LogCapture logs;
  constexpr int kPresses = 200;
  std::atomic<bool> pressing_done{false};
  std::thread presser([&] {
    for (int i = 0; i < kPresses; ++i) keys->press(1 + i % 2);
    pressing_done = true;
  });
  const char* bodies[] = {
      R"({"bindings": [{"id": "live", "delay_s": 0, "code": "F1", "mods": ["ctrl"]}, {"id": "delay", "delay_s": 30, "code": "F2", "mods": ["ctrl"]}]})",
      R"({"sound": true})",
      R"({"bindings": [{"id": "delay", "delay_s": 30, "code": "F2", "mods": ["ctrl"]}, {"id": "live", "delay_s": 0, "code": "F1", "mods": ["ctrl"]}]})",
  };
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(call({.method = "POST", .target = "/api/hotkeys", .body = bodies[i % 3]}).result_int(), 200);
    EXPECT_EQ(call({.method = "POST",
                    .target = "/api/hotkeys/pause",
                    .body = i % 2 ? R"({"paused": false})" : R"({"paused": true})"})
                  .result_int(),
              200);
  }
  presser.join();
  ASSERT_TRUE(pressing_done);
  // Every press the service let through is decided on the loop: one INFO
  // line and one sound each.
  ASSERT_TRUE(support::run_until(ctx_, [&] { return keys->idle(); }));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return player.kinds.size() == static_cast<size_t>(triggered.load()); }))
      << player.kinds.size() << " sounds for " << triggered.load() << " presses";
  EXPECT_GT(triggered.load(), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys] 0s demandé au clavier") +
                logs.count(spdlog::level::info, "[hotkeys] 30s demandé au clavier"),
            player.kinds.size());
  ASSERT_EQ(curl_post("/api/stop", "").status, 200);
  EXPECT_TRUE(keys->registered().empty());
}

}  // namespace
}  // namespace qh
