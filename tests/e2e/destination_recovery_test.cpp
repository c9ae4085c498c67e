// A stream that must survive what happens around it, with real peers: ffmpeg
// publishes into the controller's ingest (run by run_server on free loopback
// ports), the controller relays to an nginx-rtmp destination that records.
//   - the destination is down when the publisher starts and comes up later;
//   - the publisher is killed and comes back, within the grace period or
//     after it, while a delay is chosen;
//   - custom-RTMP mode without a custom server sends nothing anywhere.
#include "support/controller_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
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

  // The controller on a settings document, with real relays, served.
  void start(const Json& settings) {
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    support::write_file(dir_.file("Quillhaven/quillhaven_config.json"), settings.dump(2));
    ControllerSeams seams;
    seams.relay_factory = [](std::string url, std::string key, uint32_t stream_id,
                             RelayForwarder::DisconnectCallback cb, RelayOptions options) -> RelayPtr {
      return std::make_shared<RelayForwarder>(std::move(url), std::move(key), stream_id, std::move(cb),
                                              std::move(options));
    };
    make(std::move(seams));
    serve();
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
    const auto lines = controller_->_ring_log->lines();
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
  start(custom_settings(nginx.url(), "e2e_late"));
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

}  // namespace
}  // namespace qh
