// The controller behind run_server with a real publisher: ffmpeg publishes into
// the ingest; POST "/api/stop" closes the listener and the publisher's
// connection; POST "/api/start" opens the listener again for a new publish.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

class ControllerWithFfmpeg : public support::ControllerFixture {
 protected:
  std::string publish_url() const { return "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/KEY"; }
  bool publishing() {
    return support::run_until(
        ctx_, [&] { return !support::ControllerProbe::ingest_server(c())->connections().empty(); }, 30.0);
  }
};

TEST_F(ControllerWithFfmpeg, StopClosesThePublisherAndStartTakesANewOne) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  make();
  serve();
  auto publisher = support::start_ffmpeg_publisher(publish_url(), {.seconds = 60});
  ASSERT_TRUE(publishing()) << "ffmpeg's publish reached the ingest";

  const auto stopped = call({.method = "POST", .target = "/api/stop"});
  EXPECT_EQ(stopped.result_int(), 200);
  EXPECT_EQ(Json::parse(stopped.body()), Json({{"success", true}, {"message", "Stream processing stopped"}}));
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_TRUE(support::ControllerProbe::ingest_server(c())->connections().empty());
  // ffmpeg sees its connection closed and gives up.
  bool ended = false;
  support::run_until(
      ctx_, [&] { return ended = !publisher.running(); }, 30.0);
  EXPECT_TRUE(ended);

  EXPECT_EQ(call({.method = "POST", .target = "/api/start"}).result_int(), 200);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  auto second = support::start_ffmpeg_publisher(publish_url(), {.seconds = 60});
  EXPECT_TRUE(publishing()) << "a new publish is accepted after the start";
  end_serving();
  EXPECT_FALSE(support::accepts_connections(web_port()));
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
}

}  // namespace
}  // namespace qh
