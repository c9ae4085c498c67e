// The TikTok live settings and category search routes through curl against
// run_server, with a local fake of the service; and the value-to-text rule.
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/tiktok_fixture.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;

// Exercises the settings and category routes over real HTTP: curl calls the served controller,
// which in turn calls the scripted fake. Both servers live on the test's own loop, so the callback
// given to curl must turn that loop while curl waits, and it also lets the search's retry pause
// elapse on the fake clock. Results are checked in the answer, in the controller's fields and, for
// a save, in the settings file. The rule that turns JSON values into text is tested apart, without
// a server.
const std::string kInfo = "/api/v5/slobs/tiktok/info";
// The first 12 characters are searched for in every answer that passes through api.
const std::string kToken = "SENTINEL-tok-77ab03";

TEST(TikTokSettingText, ValuesAsText) {
  // Null, false, zero and empty values all become empty text, while true becomes "true". Strings
  // pass through untrimmed, numbers keep their short form (0.1 stays "0.1"), and filled arrays and
  // objects become compact JSON.
  const std::pair<Json, std::string> cases[] = {
      {Json("  as is "), "  as is "},
      {Json(nullptr), ""},
      {Json(false), ""},
      {Json(0), ""},
      {Json(0.0), ""},
      {Json(""), ""},
      {Json::array(), ""},
      {Json::object(), ""},
      {Json(1), "1"},
      {Json(-12), "-12"},
      {Json(true), "true"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json::parse("[1, \"a\"]"), "[1,\"a\"]"},
      {Json::parse(R"({"k": 2})"), R"({"k":2})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(tiktok::setting_text(value), text) << value.dump();
}

class TikTokSettingsApiTest : public support::TikTokServiceFixture {
 protected:
  // Serving starts after the controller exists and, in TearDown, ends before the base takes it
  // apart.
  void SetUp() override {
    TikTokServiceFixture::SetUp();
    make_on_fake();
    serve(false);
  }
  void TearDown() override {
    end_serving();
    TikTokServiceFixture::TearDown();
  }
  // The default body is an absent optional, not an empty JSON object, so a call without one sends
  // no body. The check for the token sits here so that every route a test calls is covered by it.
  support::CurlResult api(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    auto res = curl_.run({.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(web_port()) + path,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body)});
    EXPECT_EQ(res.body.find(kToken.substr(0, 12)), std::string::npos) << "the token never reaches an answer";
    return res;
  }
  // Runs the loop while curl waits; the search's pause between its two
  // attempts passes on the fake clock.
  support::Curl curl_{[this](const std::function<bool()>& done, double limit_s) {
    return support::run_until(
        ctx_,
        [&] {
          // Advances only when the nearest deadline is no further off than the retry pause. Longer
          // waits, such as a request's time limit, are thus not run out by accident; the small
          // margin absorbs rounding in the subtraction.
          if (sleeper_.sleepers() > 0) {
            const double due = sleeper_.next_deadline() - sleeper_.monotonic();
            if (due <= tiktok::CATEGORY_RETRY_S + 1e-6) sleeper_.advance(due);
          }
          return done();
        },
        limit_s);
  }};
};

// The steps build on each other: first no account, then a linked one whose search is refused, then
// a search that succeeds. The token set after the first step must survive the refusal for the
// later ones to work.
TEST_F(TikTokSettingsApiTest, TheCategorySearch) {
  // No account: 409 and no call.
  auto res = api("GET", "/api/tiktok/categories?q=fort");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Json::parse(res.body), Json::parse(R"({"success": false, "error": "not_connected", "categories": []})"));
  // The 409 is decided locally, before the service is asked.
  EXPECT_EQ(svc_.count(kInfo), 0u);

  ControllerProbe::tiktok_token(c()) = kToken;
  // A refusal, even 401: 502 with its text; the account stays linked.
  svc_.script(kInfo, {.status = 401, .body = R"({"message": "expired"})"});
  res = api("GET", "/api/tiktok/categories?q=fort");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Json::parse(res.body),
            Json({{"success", false},
                  {"error", "GET /tiktok/info refusé (HTTP 401) : expired"},
                  {"categories", Json::array()}}));
  // A search refused with 401 leaves the link alone, unlike a start refused with 403, which clears
  // the token.
  EXPECT_EQ(ControllerProbe::tiktok_token(c()), kToken);

  // Found: the list unchanged; the first q counts, decoded.
  svc_.script(kInfo, {.body = R"({"categories": [{"game_mask_id": "9", "full_name": "Fortnite"}]})"});
  // The refused search has already left requests behind, so the new one is found by its position.
  const size_t before = svc_.requests().size();
  res = api("GET", "/api/tiktok/categories?q=fort%20nite&q=other");
  EXPECT_EQ(res.status, 200);
  // game_mask_id and full_name are renamed to id and name, and an "Other" entry with an empty id
  // is added that the fake did not send.
  EXPECT_EQ(Json::parse(res.body), Json::parse(R"({"success": true, "categories": [
      {"id": "9", "name": "Fortnite"}, {"id": "", "name": "Other"}]})"));
  // The q value is decoded on arrival and encoded again on the way out, with the blank as %20; the
  // second q leaves no trace.
  EXPECT_EQ(svc_.requests().at(before).target, kInfo + "?category=fort%20nite");

  // No q: an empty search.
  res = api("GET", "/api/tiktok/categories");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(svc_.requests().back().target, kInfo + "?category=");
}

// Every row starts from T, C, N and 1, so a field the body does not mention must come back with
// that same value.
TEST_F(TikTokSettingsApiTest, TheSettingsSaveAsATable) {
  ControllerProbe::tiktok_token(c()) = kToken;
  struct Case {
    const char* name;
    // Absent means no body is sent at all, which must fail as invalid JSON.
    std::optional<std::string> body;
    int status;
    std::string error;  // for a 400
    std::string title, category_id, category_name, audience;
  };
  // 300 characters, of which the save keeps the first 255.
  const std::string long_title(300, 'x');
  // Text that does not parse gives "invalid json"; valid JSON that is not an object gives "invalid
  // payload". A key that is present but null empties the title, while a missing key leaves it
  // alone. For the audience only 1 and "1" count as 1; any other value tried here gives "0",
  // including true, whose text is "true".
  const Case cases[] = {
      {"empty object", "{}", 200, "", "T", "C", "N", "1"},
      {"array", "[]", 400, "invalid payload", "T", "C", "N", "1"},
      {"string", "\"x\"", 400, "invalid payload", "T", "C", "N", "1"},
      {"number", "3", 400, "invalid payload", "T", "C", "N", "1"},
      {"null", "null", 400, "invalid payload", "T", "C", "N", "1"},
      {"not JSON", "{title", 400, "invalid json", "T", "C", "N", "1"},
      {"empty", std::nullopt, 400, "invalid json", "T", "C", "N", "1"},
      {"long title", R"({"title": ")" + long_title + R"("})", 200, "", std::string(255, 'x'), "C", "N", "1"},
      {"null title", R"({"title": null})", 200, "", "", "C", "N", "1"},
      {"empty title", R"({"title": ""})", 200, "", "", "C", "N", "1"},
      {"every key", R"({"title": "Live", "category_id": 12, "category_name": "Chess", "audience_type": "0"})", 200, "",
       "Live", "12", "Chess", "0"},
      {"audience 1", R"({"audience_type": 1})", 200, "", "T", "C", "N", "1"},
      {"audience \"1\"", R"({"audience_type": "1"})", 200, "", "T", "C", "N", "1"},
      {"audience \"2\"", R"({"audience_type": "2"})", 200, "", "T", "C", "N", "0"},
      {"audience true", R"({"audience_type": true})", 200, "", "T", "C", "N", "0"},
      {"audience null", R"({"audience_type": null})", 200, "", "T", "C", "N", "0"},
      {"audience 0", R"({"audience_type": 0})", 200, "", "T", "C", "N", "0"},
      {"audience empty", R"({"audience_type": ""})", 200, "", "T", "C", "N", "0"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The fields are reset and the settings file is removed, so a file found after the call was
    // written by this row.
    ControllerProbe::tiktok_title(c()) = "T";
    ControllerProbe::tiktok_category_id(c()) = "C";
    ControllerProbe::tiktok_category_name(c()) = "N";
    ControllerProbe::tiktok_audience_type(c()) = "1";
    ::unlink(config_path().c_str());
    const auto res = api("POST", "/api/tiktok/settings", cs.body);
    EXPECT_EQ(res.status, cs.status) << res.body;
    const Json answer = Json::parse(res.body);
    if (cs.status == 400) {
      EXPECT_EQ(answer, Json({{"success", false}, {"error", cs.error}}));
    } else {
      EXPECT_EQ(answer["success"], true);
      // Pins the number of keys in the answer, so adding or removing one means changing this
      // figure.
      EXPECT_EQ(answer.size(), 13u);
      EXPECT_EQ(answer["title"], cs.title);
      EXPECT_EQ(answer["audience_type"], cs.audience);
    }
    // For a refused body the expected values are the starting ones, so these checks also prove
    // that a 400 changes nothing.
    EXPECT_EQ(ControllerProbe::tiktok_title(c()), cs.title);
    EXPECT_EQ(ControllerProbe::tiktok_category_id(c()), cs.category_id);
    EXPECT_EQ(ControllerProbe::tiktok_category_name(c()), cs.category_name);
    EXPECT_EQ(ControllerProbe::tiktok_audience_type(c()), cs.audience);
    // Read straight after the answer with no wait for a pending write, so the save has to be on
    // disk by the time curl returns.
    EXPECT_EQ(support::read_file(config_path()).has_value(), cs.status == 200) << "written only when saved";
  }
}

}  // namespace
}  // namespace qh
