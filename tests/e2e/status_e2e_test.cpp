// The program end to end over HTTP: run_server on free ports with a temporary
// settings folder naming the nginx fixture as its destination, ffmpeg
// publishing into the ingest; GET "/api/status" follows the delay, the
// forwarding, the destination's loss and return, the stop and the start. And a
// real ffmpeg frozen by SIGSTOP, dropped by the watchdog once the one clock that
// the ingest and the watchdog read has moved on.
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

namespace qh {
namespace {

class StatusEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    for (auto& p : publishers_) p.signal(SIGKILL);
    EndToEndFixture::TearDown();
  }

  std::string publish_url() const { return "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/obs_key"; }
  support::Process& publish(support::FfmpegMedia media) {
    publishers_.push_back(support::start_ffmpeg_publisher(publish_url(), media,
                                                          dir_.file("ffmpeg" + std::to_string(publishers_.size()))));
    return publishers_.back();
  }
  // Polls the status until `pred` holds (real time; a safety limit, not a timing).
  bool status_until(const std::function<bool(const Json&)>& pred, double limit_s = 30.0) {
    Json last;
    const bool ok = support::run_until(
        ctx_, [&] { return pred(last = status()); }, limit_s);
    if (!ok) ADD_FAILURE() << "last status: " << last.dump(2);
    return ok;
  }
  std::deque<support::Process> publishers_;  // references stay valid as it grows

  static const Json* first_target(const Json& p) {
    for (auto it = p["relay_status"].begin(); it != p["relay_status"].end(); ++it) {
      if (!(*it)["targets"].empty()) return &(*it)["targets"][0];
    }
    return nullptr;
  }
};

TEST_F(StatusEndToEnd, DelayForwardingDestinationLossStopAndStartOverHttp) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({});
  write_settings(nginx, "e2e_status");
  make(real_relays());
  serve();
  support::Process& publisher = publish({.gop = 30, .seconds = 300});

  // Connected and forwarding; the destination publishes.
  ASSERT_TRUE(status_until([](const Json& p) {
    const Json* t = first_target(p);
    return p["is_connected"] == true && p["is_forwarding"] == true && t && (*t)["connected"] == true;
  })) << nginx.error_log();
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return nginx.is_publishing("e2e_status"); }, 30.0));
  Json p = status();
  EXPECT_EQ(p["mode"], "live");
  EXPECT_EQ(p["relay_status"].size(), 1u);
  EXPECT_EQ(p.dump().find("e2e_status"), std::string::npos) << "no key in the status";

  // Bytes and bitrate rise at the destination; the loss stays about 0.
  const int64_t bytes_before = (*first_target(p))["bytes_sent"].get<int64_t>();
  ASSERT_TRUE(status_until([&](const Json& q) {
    const Json* t = first_target(q);
    return t && (*t)["bytes_sent"].get<int64_t>() > bytes_before && !(*t)["bitrate"].is_null() &&
           (*t)["bitrate"].get<int64_t>() > 0;
  }));
  p = status();
  EXPECT_GT(p["relay_status"].begin().value()["bytes_received"].get<int64_t>(), 0);
  EXPECT_LT(p["packet_loss_pct"].get<double>(), 5.0);

  // A delay: asked at once, in force once built.
  post("/api/set_delay", {{"delay_ms", 3000}});
  p = status();
  EXPECT_EQ(p["target_delay_ms"], 3000);
  ASSERT_TRUE(status_until([](const Json& q) { return q["current_delay_ms"].get<int64_t>() >= 2500; }));
  EXPECT_TRUE(status()["is_forwarding"]);
  EXPECT_LT(status()["packet_loss_pct"].get<double>(), 5.0);
  // Back to live.
  post("/api/skip_to_live");
  ASSERT_TRUE(status_until(
      [](const Json& q) { return q["target_delay_ms"] == 0 && q["current_delay_ms"].get<int64_t>() < 1000; }));

  // The destination goes away and comes back.
  nginx.kill();
  ASSERT_TRUE(status_until([](const Json& q) {
    const Json* t = first_target(q);
    return t && (*t)["connected"] == false;
  }));
  nginx.start();
  ASSERT_TRUE(status_until(
      [](const Json& q) {
        const Json* t = first_target(q);
        return t && (*t)["connected"] == true;
      },
      90.0))
      << nginx.error_log();

  // Stop: nothing runs, the publisher's connection is closed.
  post("/api/stop");
  p = status();
  EXPECT_EQ(p["is_running"], false);
  EXPECT_EQ(p["is_connected"], false);
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return !publisher.running(); }, 30.0))
      << "ffmpeg's connection closed";

  // Start: a publisher is accepted again.
  post("/api/start");
  ASSERT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  publish({.seconds = 60});
  EXPECT_TRUE(status_until([](const Json& q) { return q["is_connected"] == true && q["is_running"] == true; }));
  end_serving();
}

TEST_F(StatusEndToEnd, AFrozenPublisherIsDroppedByTheWatchdog) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({});
  write_settings(nginx, "e2e_frozen");
  // The ingest stamps its connections and the watchdog reads "now" from the
  // one monotonic clock; the watchdog pauses on the sleep clock: both fake.
  make(real_relays({.monotonic = &sleeper_, .sleeper = &sleeper_}));
  support::LogCapture logs;
  serve();
  support::Process& publisher = publish({.seconds = 300});
  ASSERT_TRUE(support::run_until(
      ctx_,
      [&] {
        const auto& conns = support::ControllerProbe::ingest_server(c())->connections();
        return !conns.empty() && conns.front()->stats().last_packet_time.has_value() &&
               support::ControllerProbe::relaying(c());
      },
      30.0))
      << logs.dump();
  const StreamId id = support::ControllerProbe::ingest_server(c())->connections().front()->stream_id();
  ASSERT_TRUE(support::ControllerProbe::stream_relays(c()).get(id) &&
              !support::ControllerProbe::stream_relays(c()).get(id)->empty());
  const size_t relays = support::ControllerProbe::stream_relays(c()).get(id)->size();

  publisher.signal(SIGSTOP);
  // What ffmpeg had sent is read (real time); the fake clock stands still.
  support::run_until(
      ctx_, [] { return false; }, 0.5);
  support::advance(ctx_, sleeper_, 130.0, 0.1);
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return support::ControllerProbe::ingest_server(c())->connections().empty(); }, 30.0))
      << logs.dump();

  EXPECT_EQ(logs.count(spdlog::level::warn, "Watchdog: stream " + id + " silent for >120s"), 1u) << logs.dump();
  const auto reasons = c().pending_reasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                      "ingest_stalled: " + id + " muet depuis plus de 120s \u2014 deconnexion forcee"),
            reasons.end());
  // The departure went through the controller: the stream's state is purged,
  // its relays are kept for the grace window.
  EXPECT_FALSE(c()._session_view(id).connected.has_value());
  EXPECT_FALSE(support::ControllerProbe::connected(c()).load());
  EXPECT_EQ(support::ControllerProbe::orphaned_relays(c()).size(), relays) << logs.dump();

  publisher.signal(SIGCONT);
  // The stop's bounded waits sleep on the fake clock too: it moves on until run_server has ended.
  run_.cancel();
  for (int i = 0; i < 300 && !run_.done(); ++i) support::advance(ctx_, sleeper_, 1.0, 0.1);
  EXPECT_TRUE(run_.done()) << "run_server ends after a cancellation";
}

}  // namespace
}  // namespace qh
