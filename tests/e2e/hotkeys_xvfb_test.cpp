// Global hotkeys end to end: the program's own X11 hotkey service on an X
// server of the test's own, keys typed through XTest, ffmpeg publishing into
// the ingest, and the delay read back from GET "/api/status". The sounds go to
// a recording player.
#include "aio/clock.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_sound_player.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qh {
namespace {

using Probe = support::ControllerProbe;

class HotkeysUnderX : public support::ControllerFixture {
 protected:
  Json get(const std::string& target) {
    const auto res = call({.method = "GET", .target = target});
    EXPECT_EQ(res.result_int(), 200) << target;
    return Json::parse(res.body());
  }
  Json post(const std::string& target, const std::string& body) {
    const auto res = call({.method = "POST", .target = target, .body = body});
    EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
    return Json::parse(res.body());
  }
  // Types the combination and runs the loop until the press has sounded.
  void press(support::XKeys& keys, const std::vector<std::string>& keysyms) {
    const size_t before = player_.kinds.size();
    keys.press(keysyms);
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return player_.kinds.size() > before; }, 30.0))
        << "the press of " << keysyms.back() << " reached the loop";
  }

  support::Xvfb x_;
  support::FakeSoundPlayer player_;
  // The delay buffers' clock: a delay is built up without waiting for it.
  aio::FakeClock media_clock_;
};

TEST_F(HotkeysUnderX, PressesSelectTheDelayOfAPublishedStreamAsTheDashboardWould) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::ScopedEnv env({{"DISPLAY", x_.display()}});
  ControllerSeams seams;
  seams.hires = &media_clock_;
  seams.buffer_dispatch_threads = false;  // the test runs the buffers' passes
  make(std::move(seams));
  serve();
  ASSERT_NE(c().hotkey_control().service(), nullptr) << "the controller's start made the X11 service";
  const Json bound = post("/api/hotkeys", R"({"bindings": [
      {"id": "live", "delay_s": 0, "code": "F1", "mods": ["ctrl"], "label": "Live"},
      {"id": "delay", "delay_s": 30, "code": "F2", "mods": ["ctrl"], "label": "30 s"}]})");
  EXPECT_EQ(bound["supported"], true);
  EXPECT_EQ(bound["status"], (Json{{"live", "ok"}, {"delay", "ok"}}));

  support::XKeys keys(x_.display());
  support::LogCapture logs;

  // Without a stream only live is allowed.
  press(keys, {"Control_L", "F2"});
  EXPECT_EQ(player_.kinds, std::vector<std::string>{"same"});
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[hotkeys] 30s refusé (bouton grisé dans l'interface)"))
      << logs.dump();
  EXPECT_EQ(get("/api/status")["target_delay_ms"], 0);

  // One keyframe at the start and none for two minutes: a skip to live stays
  // pending for the rest of the test (no later pass of the buffer reaches its
  // fallback deadline).
  auto publisher =
      support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/KEY",
                                      {.width = 320, .height = 240, .fps = 30, .gop = 30 * 120, .seconds = 120});
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return Probe::connected(c()).load(); }, 30.0))
      << "ffmpeg's publish reached the ingest";

  press(keys, {"Control_L", "F2"});
  EXPECT_EQ(player_.kinds, (std::vector<std::string>{"same", "delay"}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[hotkeys] 30s demandé au clavier (delay)")) << logs.dump();
  Json status = get("/api/status");
  EXPECT_EQ(status["target_delay_ms"], 30000);
  EXPECT_EQ(status["skip_pending"], false);
  // The 30 s are built up and the switch's wait for a keyframe is over, on
  // the media clock, which moves in two steps with frames between them: what
  // the buffer holds after the switch is 30 s old and holds no keyframe.
  const BufferPtr* buffer = Probe::stream_buffers(c()).get("stream_1");
  ASSERT_NE(buffer, nullptr);
  const auto frames_now = [&] { return get("/api/status")["video_frames"].get<int64_t>(); };
  media_clock_.advance(5.0);
  const int64_t frames_before = frames_now();
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return frames_now() > frames_before + 5; }, 30.0));
  media_clock_.advance(30.0);
  (*buffer)->dispatch_tick();
  status = get("/api/status");
  EXPECT_EQ(status["current_delay_ms"], 30000) << status.dump();
  EXPECT_EQ(status["is_building"], false);

  press(keys, {"Control_L", "F1"});
  EXPECT_EQ(player_.kinds, (std::vector<std::string>{"same", "delay", "live"}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[hotkeys] 0s demandé au clavier (live)")) << logs.dump();
  status = get("/api/status");
  EXPECT_EQ(status["skip_pending"], true);

  // A second live press while the skip is on its way has nothing to change.
  press(keys, {"Control_L", "F1"});
  EXPECT_EQ(player_.kinds.back(), "same");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[hotkeys] 0s demandé au clavier (same)")) << logs.dump();

  // Paused, stopped and started again: a new service, unpaused, whose
  // registrations succeed because the old one released every combination.
  EXPECT_EQ(post("/api/hotkeys/pause", R"({"paused": true})")["status"],
            (Json{{"live", "paused"}, {"delay", "paused"}}));
  post("/api/stop", "");
  EXPECT_EQ(c().hotkey_control().service(), nullptr);
  const Json stopped = get("/api/hotkeys");
  EXPECT_EQ(stopped["supported"], true) << "a display is there, stopped or not";
  EXPECT_EQ(stopped["status"], Json::object());
  post("/api/start", "");
  EXPECT_EQ(get("/api/hotkeys")["status"], (Json{{"live", "ok"}, {"delay", "ok"}}));
  press(keys, {"Control_L", "F1"});
}

// The X server is gone before the start: the hotkey service finds no
// keyboard, its rows report "unsupported", and the rest of the program runs.
TEST_F(HotkeysUnderX, WithoutItsXServerTheControllerStillTakesAPublisher) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::ScopedEnv env({{"DISPLAY", x_.display()}});
  x_.kill();
  std::filesystem::create_directories(dir_.file("Quillhaven"));
  support::write_file(
      dir_.file("Quillhaven/quillhaven_config.json"),
      Json{{"hotkeys",
            {{"sound", true},
             {"bindings", Json::array({Json{{"id", "live"}, {"delay_s", 0}, {"code", "F1"}, {"mods", {"ctrl"}}}})}}}}
          .dump());
  make();
  serve();
  EXPECT_EQ(get("/api/hotkeys")["status"], (Json{{"live", "unsupported"}}));
  auto publisher = support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/KEY",
                                                   {.width = 320, .height = 240, .seconds = 30});
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return Probe::connected(c()).load(); }, 30.0))
      << "ffmpeg's publish reached the ingest";
}

}  // namespace
}  // namespace qh
