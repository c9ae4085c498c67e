// The multistream destination list posted while broadcasting, end to end:
// ffmpeg publishing into the ingest, destinations on two applications of the
// nginx fixture. Adding a destination opens only its relay (the publisher
// already on the other application keeps its nginx client), removing one
// closes only its relay, and an empty list closes both. With no publisher, a
// post changes only the configuration, and the relays follow it when the
// publisher arrives.
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>

namespace qh {
namespace {

class RelayTargetsEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    for (auto& p : publishers_) p.signal(SIGKILL);
    EndToEndFixture::TearDown();
  }
  void publish() {
    publishers_.push_back(support::start_ffmpeg_publisher(
        "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/encoder_key", {.seconds = 60},
        dir_.file("ffmpeg" + std::to_string(publishers_.size()))));
  }
  // The nginx client id that publishes `key` ("" when none): a reconnection
  // would show under a new id.
  static std::string client_of(const std::string& stat, const std::string& key) {
    const auto at = stat.find("<name>" + key + "</name>");
    if (at == std::string::npos) return {};
    const auto id = stat.find("<id>", at);
    if (id == std::string::npos) return {};
    return stat.substr(id + 4, stat.find("</id>", id) - id - 4);
  }
  Json list(const support::NginxRtmp& nginx, bool a, bool b) {
    Json targets = Json::array();
    if (a) targets.push_back({{"id", "a"}, {"name", "A"}, {"url", nginx.url("a")}, {"key", "key_on_a"}, {"mode", "horizontal"}});
    if (b) targets.push_back({{"id", "b"}, {"name", "B"}, {"url", nginx.url("b")}, {"key", "key_on_b"}, {"mode", "horizontal"}});
    return Json{{"relay_targets", targets}};
  }
  std::deque<support::Process> publishers_;
};

TEST_F(RelayTargetsEndToEnd, PostedListsAreAppliedToTheLiveFeed) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.app = "a", .more_apps = {"b"}});
  make(real_relays());
  serve();
  post("/api/forward_target", {{"multistream_enabled", true}});
  EXPECT_EQ(post("/api/relay_targets", list(nginx, true, false))["targets_count"], 1);

  publish();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return nginx.is_publishing("key_on_a", "a"); }, 30.0)) << nginx.stat();
  const std::string client_a = client_of(nginx.stat(), "key_on_a");
  ASSERT_FALSE(client_a.empty()) << nginx.stat();

  EXPECT_EQ(post("/api/relay_targets", list(nginx, true, true))["targets_count"], 2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return nginx.is_publishing("key_on_b", "b"); }, 30.0)) << nginx.stat();
  EXPECT_EQ(client_of(nginx.stat(), "key_on_a"), client_a) << "the publisher on a is untouched\n" << nginx.stat();

  post("/api/relay_targets", list(nginx, false, true));
  EXPECT_TRUE(support::run_until(ctx_, [&] { return !nginx.is_publishing("key_on_a", "a"); }, 30.0)) << nginx.stat();
  EXPECT_TRUE(nginx.is_publishing("key_on_b", "b"));

  EXPECT_EQ(post("/api/relay_targets", Json::object())["targets_count"], 0);
  EXPECT_TRUE(support::run_until(ctx_, [&] { return !nginx.is_publishing("key_on_b", "b"); }, 30.0)) << nginx.stat();

  // No publisher: only the configuration changes; the next feed follows it.
  publishers_.back().signal(SIGKILL);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return !status()["is_connected"].get<bool>(); }, 30.0));
  post("/api/relay_targets", list(nginx, true, false));
  EXPECT_FALSE(nginx.is_publishing("key_on_a", "a"));
  publish();
  EXPECT_TRUE(support::run_until(ctx_, [&] { return nginx.is_publishing("key_on_a", "a"); }, 30.0)) << nginx.stat();
  EXPECT_FALSE(nginx.is_publishing("key_on_b", "b"));
}

}  // namespace
}  // namespace qh
