// The forward target set through the API, end to end: custom RTMP towards the
// nginx fixture posted over HTTP, ffmpeg publishing into the ingest, and nginx
// showing the stream under the posted key. The ingest server and the main key
// posted while the relay is open leave that relay as it is; with custom RTMP
// off, the next publisher's key replaces the main key.
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>

namespace qh {
namespace {

class ForwardTargetEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    for (auto& p : publishers_) p.signal(SIGKILL);
    EndToEndFixture::TearDown();
  }
  void publish(const std::string& key) {
    publishers_.push_back(support::start_ffmpeg_publisher(
        "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/" + key, {.seconds = 60},
        dir_.file("ffmpeg" + std::to_string(publishers_.size()))));
  }
  std::vector<RelayPtr> relays() {
    std::vector<RelayPtr> all;
    for (const auto& [id, list] : support::ControllerProbe::stream_relays(c())) all.insert(all.end(), list.begin(), list.end());
    return all;
  }
  std::deque<support::Process> publishers_;
};

TEST_F(ForwardTargetEndToEnd, PostedCustomTargetCarriesThePublisherToNginx) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.app = "app"});
  make(real_relays());
  serve();
  const Json answer =
      post("/api/forward_target",
           {{"use_custom_rtmp", true}, {"custom_server", nginx.url()}, {"custom_stream_key", "posted_key"}});
  EXPECT_EQ(answer["forward_server"], nginx.url());

  publish("encoder_key");
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return nginx.is_publishing("posted_key", "app"); }, 30.0))
      << nginx.stat();
  EXPECT_NE(nginx.stat().find("posted_key"), std::string::npos);
  EXPECT_EQ(support::ControllerProbe::stream_key(c()), "") << "custom RTMP ignores the encoder's key";

  // The open relay stays as it is.
  const std::vector<RelayPtr> open = relays();
  ASSERT_FALSE(open.empty());
  post("/api/twitch_server", {{"server", "elsewhere.example"}});
  post("/api/stream_key", {{"stream_key", "manual_key"}});
  EXPECT_EQ(relays(), open);
  EXPECT_TRUE(nginx.is_publishing("posted_key", "app")) << nginx.stat();

  // Custom RTMP off: the next publisher's key replaces the main key. The
  // ingest server is the fixture, so nothing leaves the machine.
  publishers_.back().signal(SIGKILL);
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return !status()["is_connected"].get<bool>(); }, 30.0));
  post("/api/twitch_server", {{"server", nginx.url()}});
  post("/api/forward_target", {{"use_custom_rtmp", false}});
  publish("next_encoder_key");
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return support::ControllerProbe::stream_key(c()) == "next_encoder_key"; }, 30.0));
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return nginx.is_publishing("next_encoder_key", "app"); }, 30.0))
      << nginx.stat();
}

}  // namespace
}  // namespace qh
