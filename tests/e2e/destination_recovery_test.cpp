// A stream that must survive what happens around it, with real peers: ffmpeg
// publishes into the controller's ingest (run by run_server on free loopback
// ports), the controller relays to an nginx-rtmp destination that records.
//   - the destination is down when the publisher starts and comes up later;
//   - the publisher is killed and comes back, within the grace period or
//     after it, while a delay is chosen;
//   - custom-RTMP mode without a custom server sends nothing anywhere.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace qh {
namespace {

constexpr double kKeyframeInterval = 2.0;  // gop 60 at 30 fps

bool is_coded_video(const support::FlvTag& tag) {
  return tag.type == 9 && tag.body && tag.body->size() > 1 && (*tag.body)[1] == 1;
}
bool is_keyframe(const support::FlvTag& tag) { return ((*tag.body)[0] >> 4) == 1; }

class DestinationRecovery : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", dir_.file("home")}, {"XDG_CONFIG_HOME", std::nullopt}, {"QH_TIKTOK_API_BASE", std::nullopt}});
    std::filesystem::create_directories(dir_.file("home"));
  }
  void TearDown() override {
    for (auto& p : publishers_) p.signal(SIGKILL);
    ControllerFixture::TearDown();
  }

  static Json custom_settings(const std::string& server, const std::string& key) {
    return Json{{"use_custom_rtmp", true},
                {"custom_rtmp_server", server},
                {"custom_stream_key", StreamController::_encrypt_for_storage(key)}};
  }

  support::Process& publish(const std::string& key = "obs_key") {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/" + key;
    publishers_.push_back(support::start_ffmpeg_publisher(url, {.seconds = 120},
                                                          dir_.file("ffmpeg" + std::to_string(publishers_.size()))));
    return publishers_.back();
  }
  bool wait(const std::function<bool()>& pred, double limit_s = 30.0) {
    return support::run_until(ctx_, pred, limit_s);
  }
  void pause(double seconds) {
    support::run_until(
        ctx_, [] { return false; }, seconds);
  }
  size_t lines_with(const std::string& needle) const {
    const auto lines = support::ControllerProbe::ring_log(*controller_)->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  Json status() { return Json::parse(call({.target = "/api/status"}).body()); }
  // The status entry of the stream's one destination.
  Json target_status(const StreamId& id) {
    const Json s = status();
    const auto& targets = s["relay_status"][id]["targets"];
    return targets.size() == 1 ? targets[0] : Json(nullptr);
  }

  std::optional<support::ScopedEnv> env_;
  std::vector<support::Process> publishers_;
};

// ---------------------------------------------------------------------------
// A destination that comes up after the publisher
// ---------------------------------------------------------------------------

struct LateCase {
  double late_s;
  int64_t delay_ms;
};

class LateDestination : public DestinationRecovery, public ::testing::WithParamInterface<LateCase> {};

// The first connect is refused; the relay's own retry connects once the
// destination listens; from its publish on the destination receives media
// from the next keyframe, the status shows it connected with packets rising,
// and one retry schedule ran for it.
TEST_P(LateDestination, ReceivesTheStreamFromTheNextKeyframeAfterItsPublish) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const LateCase param = GetParam();
  support::NginxRtmp nginx({.record = true});
  nginx.stop();
  serve_with_settings(custom_settings(nginx.url(), "e2e_late"));
  if (param.delay_ms > 0) {
    ASSERT_EQ(call({.method = "POST",
                    .target = "/api/set_delay",
                    .body = fmt::format(R"({{"delay_ms": {}}})", param.delay_ms)})
                  .result_int(),
              200);
  }

  publish();
  ASSERT_TRUE(wait([&] { return lines_with("Failed to connect target ") > 0; }));
  pause(param.late_s);
  nginx.start();
  ASSERT_TRUE(wait([&] { return nginx.is_publishing("e2e_late"); }, 30.0)) << nginx.stat();

  // Media from the next keyframe on (after the delay, when one is chosen).
  support::FlvTail tail(nginx.recording("e2e_late"));
  std::vector<support::FlvTag> frames;
  EXPECT_TRUE(wait(
      [&] {
        for (auto& tag : tail.read_new()) {
          if (is_coded_video(tag)) frames.push_back(tag);
        }
        return frames.size() >= 60;
      },
      param.delay_ms / 1000.0 + kKeyframeInterval + 15.0))
      << frames.size() << " frames recorded";
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(is_keyframe(frames.front())) << "the destination's first frame is a keyframe";

  // The status shows the destination connected, its packets rising.
  const Json first = target_status("stream_1");
  ASSERT_TRUE(first.is_object()) << status().dump(2);
  EXPECT_TRUE(first["connected"].get<bool>());
  pause(1.0);
  const Json second = target_status("stream_1");
  ASSERT_TRUE(second.is_object());
  EXPECT_GT(second["packets_sent"].get<int64_t>(), first["packets_sent"].get<int64_t>());

  EXPECT_EQ(lines_with("Failed to connect target "), 1u);
  EXPECT_EQ(lines_with("Relay connection lost, attempting to reconnect"), 1u) << "one retry schedule";
  EXPECT_EQ(lines_with("NO_RELAY"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateDestination,
                         ::testing::Values(LateCase{1.0, 0}, LateCase{5.0, 0}, LateCase{1.0, 5000},
                                           LateCase{5.0, 5000}),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                           return fmt::format("late_{}s_delay_{}ms", int(info.param.late_s), info.param.delay_ms);
                         });

// ---------------------------------------------------------------------------
// A killed publisher that comes back, with a delay chosen
// ---------------------------------------------------------------------------

// Back within the grace period, the publisher takes its relay back (the
// destination sees one publish throughout) and the delay it left with is
// requested again and built up; back after it, the reset to 0 holds.
TEST_F(DestinationRecovery, AKilledPublisherBackWithinTheGracePeriodKeepsItsDelay) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({});
  serve_with_settings(custom_settings(nginx.url(), "e2e_grace"));
  publish();
  ASSERT_TRUE(wait([&] { return nginx.is_publishing("e2e_grace") && !c()._relays("stream_1").empty(); }));
  ASSERT_EQ(call({.method = "POST", .target = "/api/set_delay", .body = R"({"delay_ms": 5000})"}).result_int(), 200);
  ASSERT_TRUE(wait([&] { return support::ControllerProbe::mode(c()).load() == DelayMode::delayed; }, 20.0));

  struct Step {
    double back_after_s;
    bool same_publish;
    int64_t delay_ms;
  };
  const std::vector<Step> steps = {{3.0, true, 5000}, {20.0, false, 0}};
  int stream = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.back_after_s);
    const RelayPtr relay = c()._relays("stream_" + std::to_string(stream)).front();
    publishers_.back().signal(SIGKILL);
    ASSERT_TRUE(wait([&] { return support::ControllerProbe::orphaned_relays(c()).size() == 1u; }));
    EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);

    bool dropped = false;
    support::run_until(
        ctx_,
        [&] {
          dropped = dropped || !nginx.is_publishing("e2e_grace");
          return false;
        },
        step.back_after_s);
    publish();
    const StreamId back = "stream_" + std::to_string(++stream);
    ASSERT_TRUE(wait([&] {
      dropped = dropped || !nginx.is_publishing("e2e_grace");
      return c()._relays(back).size() == 1u && c()._relays(back).front()->is_connected();
    }));
    EXPECT_EQ(c()._relays(back).front() == relay, step.same_publish);
    EXPECT_EQ(!dropped, step.same_publish) << "the destination saw its publish end";
    EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), step.delay_ms);

    // The delay in force at the destination's side, as the status shows it.
    int64_t current = -1;
    bool settled = false;
    for (int poll = 0; poll < 2 * (20 + int(step.delay_ms / 1000)) && !settled; ++poll) {
      pause(0.5);
      current = status()["current_delay_ms"].get<int64_t>();
      settled = std::abs(current - step.delay_ms) <= 200 &&
                support::ControllerProbe::mode(c()).load() != DelayMode::building_delay;
    }
    EXPECT_TRUE(settled) << "current delay " << current << " ms";
  }
}

// ---------------------------------------------------------------------------
// Custom RTMP without a custom server
// ---------------------------------------------------------------------------

// The Twitch ingest is a recording nginx here. With custom RTMP on and no
// usable custom server (empty, or its key misspelt in the settings file), the
// custom key must not be offered to it, nor anything else sent anywhere; the
// log and the status say that the custom server is missing.
TEST_F(DestinationRecovery, CustomRtmpWithoutAServerSendsNothingAndSaysSo) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp twitch({.app = "app"});
  const std::string custom_key = "e2e_custom_key";
  struct Case {
    const char* what;
    Json settings;
  };
  const std::vector<Case> cases = {
      {"empty server", Json{{"custom_rtmp_server", ""}}},
      {"misspelt key", Json{{"custom_rtmp_sever", "rtmp://127.0.0.1:1/live"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json settings = c.settings;
    settings["use_custom_rtmp"] = true;
    settings["custom_stream_key"] = StreamController::_encrypt_for_storage(custom_key);
    settings["twitch_server"] = "127.0.0.1:" + std::to_string(twitch.rtmp_port());
    serve_with_settings(settings);

    support::Process& publisher = publish(custom_key);
    ASSERT_TRUE(wait([&] { return this->c()._session_view("stream_1").connected.has_value(); }));
    pause(3.0);
    EXPECT_FALSE(twitch.is_publishing(custom_key, "app")) << "the custom key reached the Twitch ingest";
    EXPECT_TRUE(support::ControllerProbe::stream_relays(this->c()).empty());
    EXPECT_EQ(lines_with("Custom RTMP server missing (stream: stream_1)"), 1u);
    const Json s = status();
    EXPECT_EQ(s.value("forward_server", std::string("?")), "");
    EXPECT_TRUE(s.value("custom_rtmp_server_missing", false)) << s.dump(2);

    publisher.signal(SIGKILL);
    end_serving();
    controller_.reset();
  }
}

}  // namespace
}  // namespace qh
