// The TikTok destination end to end with ffmpeg publishing into the ingest:
// multistream towards one nginx-rtmp destination and the TikTok destination,
// whose live the local fake of the service points at a second nginx-rtmp. Both
// receive the stream; the status shows the live; the stop route ends it once.
#include "settings/crypto.hpp"
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace qh {
namespace {

using support::ControllerProbe;

const std::string kStart = "/api/v5/slobs/tiktok/stream/start";
const std::string kEnd = "/api/v5/slobs/tiktok/stream/live-7/end";

class TikTokFfmpegEndToEnd : public support::EndToEndFixture {
 protected:
  // The publisher is killed first, since it would otherwise keep sending for what is left of its
  // 60 seconds; it holds no value when the test was skipped. Stopping the fake service runs on
  // ctx_, so it is done here, while the loop still exists. The crypto layer is set through a free
  // function and would outlive the fixture, so it is reset.
  void TearDown() override {
    if (publisher_) publisher_->signal(SIGKILL);
    EndToEndFixture::TearDown();
    support::run(ctx_, svc_.stop());
    crypto::set_layer(nullptr);
  }
  // Declared before svc_, which takes it in its initializer: members are built in declaration
  // order.
  support::TestCa ca_{{"localhost"}};
  support::FakeHttpsService svc_{ctx_.get_executor(), ca_};
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  std::optional<support::Process> publisher_;
};

TEST_F(TikTokFfmpegEndToEnd, BothIngestsReceiveTheStreamAndTheStopEndsTheLiveOnce) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  crypto::set_layer(std::make_shared<support::FakeDataProtection>());
  support::NginxRtmp other({.app = "a"});
  support::NginxRtmp tiktok_ingest({.app = "live"});
  // The id in this answer decides the path of the end call, so live-7 must match the one in kEnd.
  svc_.script(kStart, {.body = R"({"id": "live-7", "rtmp": ")" + tiktok_ingest.url("live") +
                               R"(", "stream_key": "tiktokkey9"})"});
  svc_.script(kEnd, {.body = R"({"success": true})"});
  svc_.script("/api/v5/slobs/tiktok/info", {.body = "{}"});
  ControllerSeams seams = real_relays();
  seams.tls_context = support::client_context_trusting(ca_);
  make(std::move(seams));
  ControllerProbe::services(c()).tiktok_api_host = "127.0.0.1:" + std::to_string(svc_.port());
  ControllerProbe::tiktok_token(c()) = "SENTINEL-ffmpeg-token";
  serve();
  support::LogCapture logs;
  post("/api/forward_target", {{"multistream_enabled", true}});
  // The tt row has an empty url and key. Both come from the start answer, so tiktokkey9 arriving
  // at the second ingest shows that the answer was used.
  const Json targets = {{"relay_targets",
                         {{{"id", "a"}, {"name", "A"}, {"url", other.url("a")}, {"key", "key_on_a"},
                           {"mode", "horizontal"}},
                          {{"id", "tt"}, {"name", "TikTok"}, {"url", ""}, {"key", ""}, {"mode", "horizontal"},
                           {"provider", "tiktok"}}}}};
  post("/api/relay_targets", targets);

  // Sixty seconds outlast the 30-second wait below, so the stream is still running when the status
  // is read and the stop is posted.
  publisher_.emplace(support::start_ffmpeg_publisher(
      "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/encoder_key", {.seconds = 60},
      dir_.file("ffmpeg")));
  // Both conditions are tested in the same pass, so the two ingests must be publishing at the same
  // moment.
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return other.is_publishing("key_on_a", "a") && tiktok_ingest.is_publishing("tiktokkey9", "live"); },
      30.0))
      << logs.dump() << other.stat() << tiktok_ingest.stat();
  EXPECT_EQ(svc_.count(kStart), 1u);
  auto live = call({.method = "GET", .target = "/api/tiktok/status"});
  EXPECT_EQ(Json::parse(live.body())["live"], true);

  post("/api/stop");
  // The end is awaited through its log line, so the count and the status below are read after the
  // live was reported as ended.
  ASSERT_TRUE(support::run_until(ctx_, [&] {
    return logs.contains(spdlog::level::info, "TikTok : live termine (arret de l'application)");
  }, 30.0)) << logs.dump();
  EXPECT_EQ(svc_.count(kEnd), 1u);
  live = call({.method = "GET", .target = "/api/tiktok/status"});
  EXPECT_EQ(Json::parse(live.body())["live"], false);
  EXPECT_FALSE(logs.contains_text("tiktokkey9")) << "the live's key never reaches a log line in clear";
}

}  // namespace
}  // namespace qh
