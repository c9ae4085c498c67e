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

}  // namespace
}  // namespace qh
