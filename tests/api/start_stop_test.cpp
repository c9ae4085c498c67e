// POST "/api/start" and "/api/stop" through a real HTTP client against
// run_server: the answers, the ingest listener closed and opened again,
// repeats, every route answering while stopped, a foreign origin refused, and
// bodies that play no part.
#include "http/handler_forms.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::header_of;

class StartStopTest : public support::ControllerFixture {};

const Json kStarted = {{"success", true}, {"message", "Stream processing started"}};
const Json kStopped = {{"success", true}, {"message", "Stream processing stopped"}};

TEST_F(StartStopTest, StopClosesTheIngestStartOpensItAgainAndRepeatsChangeNothing) {
  make();
  serve();
  support::LogCapture logs;

  for (int i = 0; i < 2; ++i) {
    const auto res = call({.method = "POST", .target = "/api/stop"});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(header_of(res, "Content-Type"), http::JSON_CONTENT_TYPE);
    EXPECT_EQ(Json::parse(res.body()), kStopped);
    EXPECT_EQ(res.body(), R"({"success":true,"message":"Stream processing stopped"})");  // the keys in order
    EXPECT_FALSE(support::accepts_connections(ingest_port()));
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "Quillhaven server stopped"), 2u);

  // Every route still answers while stopped.
  EXPECT_EQ(call({.method = "PUT", .target = "/api/stop"}).result_int(), 405);
  EXPECT_EQ(call({.method = "GET", .target = "/api/status"}).result_int(), 200);

  for (int i = 0; i < 2; ++i) {
    const auto res = call({.method = "POST", .target = "/api/start"});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(Json::parse(res.body()), kStarted);
    EXPECT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "Starting Quillhaven server"), 1u) << "nothing started twice";
  EXPECT_EQ(logs.count(spdlog::level::info, "RTMP server started"), 1u);
  EXPECT_TRUE(support::ControllerProbe::running(c()).load());
}

TEST_F(StartStopTest, AStopFromAnotherSiteIsRefusedAndTheControllerKeepsRunning) {
  make();
  serve();
  const auto res = call({.method = "POST", .target = "/api/stop", .headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(Json::parse(res.body()), Json({{"error", "forbidden_origin"}}));
  EXPECT_TRUE(support::ControllerProbe::running(c()).load());
  EXPECT_TRUE(ingest_listening());

  // From the UI's own origin it goes through, with the cross-origin grant.
  const std::string own = "http://localhost:" + std::to_string(web_port());
  const auto granted = call({.method = "POST", .target = "/api/stop", .headers = {{"Origin", own}}});
  EXPECT_EQ(granted.result_int(), 200);
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Origin"), own);
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
}

TEST_F(StartStopTest, AStartThatFailsAnswers500AndLogsOnce) {
  ControllerSeams seams;
  int starts = 0;
  seams.hotkey_factory = [&](hotkeys::HotkeyService::Trigger) -> std::shared_ptr<hotkeys::HotkeyService> {
    if (++starts == 2) throw 42;  // not an error that start itself catches
    return nullptr;
  };
  make(std::move(seams));
  serve();
  EXPECT_EQ(call({.method = "POST", .target = "/api/stop"}).result_int(), 200);
  support::LogCapture logs;
  const auto res = call({.method = "POST", .target = "/api/start"});
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(Json::parse(res.body()), Json({{"success", false}, {"error", "unknown error"}}));
  EXPECT_EQ(logs.count(spdlog::level::err, "Error starting: unknown error"), 1u) << logs.dump();
}

TEST_F(StartStopTest, TheBodyAndTheQueryPlayNoPart) {
  make();
  serve();
  support::ControllerProbe::delay_ms(c()) = 30000;  // no publisher: the requested delay survives a stop and a start
  // (A body over the cap is refused before any route: see the request errors.)
  for (const std::string& body : {std::string("abc"), std::string("[1]")}) {
    EXPECT_EQ(Json::parse(call({.method = "POST", .target = "/api/stop?x=1", .body = body}).body()), kStopped);
    EXPECT_EQ(Json::parse(call({.method = "POST", .target = "/api/start", .body = body}).body()), kStarted);
  }
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);
}

}  // namespace
}  // namespace qh
