// Bodies the API cannot take, through the routes that read one: a body over
// the cap answers 413, a charset that cannot be decoded and JSON that is no
// object answer 400, and none of them is taken for a failure of the program
// (no 500, no ERROR line to arm a log report, nothing changed).
#include "http/handler_forms.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

class RequestErrorsTest : public support::ControllerFixture {};

TEST_F(RequestErrorsTest, RefusedBodiesAreTheClientsErrorsOnEveryRouteThatReadsOne) {
  make();
  serve();
  const std::string big = R"({"delay_ms": 5000, "pad": ")" + std::string(http::MAX_BODY_BYTES, 'a') + "\"}";
  const std::string json = "application/json";
  const std::string unknown = "application/json; charset=x-no-such-charset";
  struct Case {
    std::string path, body, content_type;
    unsigned status;
  };
  const Case cases[] = {
      {"/api/set_delay", big, json, 413},
      {"/api/set_delay", R"([{"delay_ms": 5000}])", json, 400},
      {"/api/set_delay", R"("delay_ms")", json, 400},
      {"/api/set_delay", R"({"delay_ms": 5000})", unknown, 400},
      {"/api/instant_delay", big, json, 413},
      {"/api/instant_delay", R"({"enabled": true})", unknown, 400},
      {"/api/profiles", big, json, 413},
      {"/api/profiles", R"({"action": "create", "name": "Night"})", unknown, 400},
  };
  const size_t profiles = support::ControllerProbe::profiles(c()).size();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body.substr(0, 24) + " (" + k.content_type + ")");
    support::LogCapture logs;
    const auto res =
        call({.method = "POST", .target = k.path, .headers = {{"Content-Type", k.content_type}}, .body = k.body});
    EXPECT_EQ(res.result_int(), k.status);
    const Json answer = Json::parse(res.body());
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_FALSE(answer.at("error").get<std::string>().empty());
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u) << logs.dump();
    EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u) << logs.dump();
  }
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0) << "no refused body changed the delay";
  EXPECT_FALSE(support::ControllerProbe::instant_delay(c()).enabled);
  EXPECT_EQ(support::ControllerProbe::profiles(c()).size(), profiles);
}

// Every body the server cannot read, or that is not the object a route reads,
// is the client's error: 400 with the reason on every route that reads one, as
// are fields of the wrong type; never 500, never an ERROR line.
TEST_F(RequestErrorsTest, UnreadableBodiesAndWrongShapesAre400OnEveryRoute) {
  make();
  serve();
  const std::string json = "application/json";
  struct Body {
    const char* what;
    std::string body, content_type;
  };
  const Body bodies[] = {
      {"not JSON", "abc", json},
      {"empty", "", json},
      {"invalid UTF-8", "{\"server\": \"\xff\xfe\"}", json},
      {"cut UTF-16", std::string("\xff\xfe{\0}", 5), "application/json; charset=utf-16"},
      {"a number too large", "1e400", json},
      {"an array", "[{}]", json},
      {"a string", "\"text\"", json},
  };
  const char* routes[] = {
      "/api/twitch_server",  "/api/stream_key",       "/api/forward_target",     "/api/stream_keys",
      "/api/relay_targets",  "/api/overlay_settings", "/api/onboarding",         "/api/stats_settings",
      "/api/auto_send_logs", "/api/delay_share",      "/api/language",           "/api/delay_presets",
      "/api/hotkeys",        "/api/tiktok/settings",  "/api/streaming_software", "/api/instant_delay",
      "/api/set_delay",      "/api/profiles",
  };
  auto expect_refused = [&](const std::string& path, const std::string& body, const std::string& content_type) {
    support::LogCapture logs;
    const auto res =
        call({.method = "POST", .target = path, .headers = {{"Content-Type", content_type}}, .body = body});
    EXPECT_EQ(res.result_int(), 400u) << res.body();
    const Json answer = Json::parse(res.body());
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_FALSE(answer.at("error").get<std::string>().empty());
    EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u) << logs.dump();
  };
  for (const char* path : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(path) + ": " + b.what);
      expect_refused(path, b.body, b.content_type);
    }
  }
  const std::pair<const char*, const char*> wrong_types[] = {
      {"/api/twitch_server", R"({"server": 5})"},
      {"/api/stream_key", R"({"stream_key": ["k"]})"},
      {"/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": 5, "custom_stream_key": "k"})"},
  };
  for (const auto& [path, body] : wrong_types) {
    SCOPED_TRACE(std::string(path) + " " + body);
    expect_refused(path, body, json);
  }
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
}

// A body over the cap is refused on every route, those that never read their
// body included, and the route does nothing.
TEST_F(RequestErrorsTest, ABodyOverTheCapIs413OnEveryRoute) {
  make();
  serve();
  const std::string big(2 * http::MAX_BODY_BYTES, 'a');
  for (const auto& route : support::ControllerProbe::web_app(c())->routes) {
    if (route.method != "POST") continue;
    SCOPED_TRACE(route.path);
    const auto res = call({.method = "POST", .target = route.path, .body = big});
    EXPECT_EQ(res.result_int(), 413u) << res.body();
    EXPECT_EQ(Json::parse(res.body()).at("success"), false);
  }
  EXPECT_TRUE(support::ControllerProbe::running(c()).load()) << "\"/api/stop\" did not act";
}

}  // namespace
}  // namespace qh
