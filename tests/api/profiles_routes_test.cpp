// "/api/profiles": the answers to every kind of request, the zero delay
// pushed to the delay share before a switch, and a switch A -> B -> A made
// the way the UI makes it.
#include "http/handler_forms.hpp"
#include "settings/crypto.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/loop_fixture.hpp"
#include "support/settings_fixture.hpp"

namespace qh {
namespace {

using testing_settings::Json;

aio::Awaitable<void> call_into(StreamController& c, http::Request request, http::Response& out) {
  if (request.method == "GET") {
    out = co_await c._api_profiles_get(request);
  } else {
    out = co_await c._api_profiles_post(request);
  }
}

class ProfilesRoutesTest : public testing_settings::SettingsFixture {
 protected:
  http::Response call(StreamController& c, const std::string& method, const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.target = request.path = "/api/profiles";
    request.body = body;
    http::Response out;
    support::run(ctx, call_into(c, request, out));
    return out;
  }
  http::Response post(StreamController& c, const Json& body) { return call(c, "POST", body.dump()); }
  void two_profiles() { write_doc(two_profiles_doc()); }
};

TEST_F(ProfilesRoutesTest, GetListsTheProfilesAndTheLock) {
  auto c = make();
  http::Response r = call(*c, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, http::JSON_CONTENT_TYPE);
  EXPECT_EQ(r.body,
            R"({"success":true,"active":"default","profiles":[{"id":"default","name":""}],"max":10,"locked":""})");
  support::ControllerProbe::connected(*c) = true;
  EXPECT_EQ(Json::parse(call(*c, "GET").body)["locked"], "streaming");
}

TEST_F(ProfilesRoutesTest, PostAnswers) {
  two_profiles();
  auto c = make();
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"an empty body", "", 400, "bad_request"},
      {"not JSON", "{action: create}", 400, "bad_request"},
      {"an array", R"([{"action":"create","name":"x"}])", 400, "bad_request"},
      {"a string", R"("create")", 400, "bad_request"},
      {"no action", R"({"name":"x"})", 400, "bad_request"},
      {"a capitalised action", R"({"action":"Create","name":"x"})", 400, "bad_request"},
      {"an action that is no string", R"({"action":["create"],"name":"x"})", 400, "bad_request"},
      {"an unknown action", R"({"action":"copy","id":"a"})", 400, "bad_request"},
      {"invalid UTF-8", "{\"action\":\"create\",\"name\":\"\xff\"}", 400, "bad_request"},
      {"a numeric name", R"({"action":"create","name":42})", 400, "name_required"},
      {"a blank name", R"({"action":"create","name":" \t"})", 400, "name_required"},
      {"rename: the name is looked at first", R"({"action":"rename","id":"nope","name":""})", 400, "name_required"},
      {"rename of no profile", R"({"action":"rename","id":"nope","name":"N"})", 404, "not_found"},
      {"delete without id", R"({"action":"delete"})", 404, "not_found"},
      {"delete with a list id", R"({"action":"delete","id":["b"]})", 404, "not_found"},
      {"delete of the active profile", R"({"action":"delete","id":"a"})", 400, "active"},
      {"activate of no profile", R"({"action":"activate","id":"nope"})", 404, "not_found"},
      {"activate of the active profile", R"({"action":"activate","id":"a"})", 200, ""},
      {"rename with other keys", R"({"action":"rename","id":"b","name":"Bee","extra":1})", 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const http::Response r = call(*c, "POST", k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.content_type, http::JSON_CONTENT_TYPE);
    const Json body = Json::parse(r.body);
    if (k.error.empty()) {
      EXPECT_EQ(body["success"], true);
      EXPECT_EQ(body["active"], "a");
    } else {
      EXPECT_EQ(body.dump(), Json({{"success", false}, {"error", k.error}}).dump());
    }
  }
  EXPECT_EQ(support::ControllerProbe::profiles(*c)[1].name, "Bee");

  // Create: the new profile comes last; the eleventh is refused.
  for (int i = 3; i <= 10; ++i) {
    const Json body = Json::parse(post(*c, {{"action", "create"}, {"name", "P" + std::to_string(i)}}).body);
    EXPECT_EQ(body["profiles"].size(), static_cast<size_t>(i));
    EXPECT_EQ(body["profiles"].back()["name"], "P" + std::to_string(i));
  }
  const http::Response eleventh = post(*c, {{"action", "create"}, {"name", "P11"}});
  EXPECT_EQ(eleventh.status, 400);
  EXPECT_EQ(Json::parse(eleventh.body)["error"], "too_many");
  EXPECT_EQ(raw().find("\"data\"") != std::string::npos, true) << "the file holds the data";
  EXPECT_EQ(eleventh.body.find("data"), std::string::npos);
}

TEST_F(ProfilesRoutesTest, WhileStreamingOnlyActivationIsRefused) {
  two_profiles();
  auto c = make();
  c->_session_for("stream_1").connected.set(true);
  for (const char* id : {"b", "a"}) {
    const http::Response r = post(*c, {{"action", "activate"}, {"id", id}});
    EXPECT_EQ(r.status, 409) << id;
    EXPECT_EQ(r.body, R"({"success":false,"error":"streaming","active":"a","profiles":[{"id":"a","name":"A"},)"
                      R"({"id":"b","name":"B"}],"max":10,"locked":"streaming"})");
  }
  const http::Response created = post(*c, {{"action", "create"}, {"name", "live copy"}});
  EXPECT_EQ(created.status, 200);
  const std::string new_id = Json::parse(created.body)["profiles"][2]["id"];
  EXPECT_EQ(post(*c, {{"action", "rename"}, {"id", new_id}, {"name", "x"}}).status, 200);
  EXPECT_EQ(post(*c, {{"action", "delete"}, {"id", new_id}}).status, 200);
  EXPECT_EQ(Json::parse(post(*c, {{"action", "delete"}, {"id", "b"}}).body)["locked"], "streaming");
}

// The zero delay goes to the public share only for a switch that will be
// made: the delay share is on, something was published, the blocker is clear
// and the id names another listed profile.
TEST_F(ProfilesRoutesTest, TheZeroPushComesOnlyBeforeASwitchThatWillBeMade) {
  two_profiles();
  auto c = make();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json body;
    int status;
    bool pushed;
  };
  const std::vector<Case> cases = {
      {"the active profile", [] {}, {{"action", "activate"}, {"id", "a"}}, 200, false},
      {"no such profile", [] {}, {{"action", "activate"}, {"id", "nope"}}, 404, false},
      {"while streaming",
       [&] { support::ControllerProbe::connected(*c) = true; },
       {{"action", "activate"}, {"id", "b"}},
       409,
       false},
      {"the delay share off",
       [&] { support::ControllerProbe::delay_share_enabled(*c) = false; },
       {{"action", "activate"}, {"id", "b"}},
       500,
       false},
      {"nothing published yet",
       [&] { c->telemetry().delay_share().last_ms.reset(); },
       {{"action", "activate"}, {"id", "b"}},
       500,
       false},
      {"a switch about to be made", [] {}, {{"action", "activate"}, {"id", "b"}}, 500, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    support::ControllerProbe::connected(*c) = false;
    support::ControllerProbe::delay_share_enabled(*c) = true;
    c->telemetry().delay_share().last_ms = 5000;
    k.arrange();
    // The switch itself is made to fail at its write, so that what the push
    // left behind stays to be seen.
    fail_swap();
    const int status = post(*c, k.body).status;
    failing.clear();
    EXPECT_EQ(status, k.status);
    if (k.pushed) {
      EXPECT_EQ(c->telemetry().delay_share().last_ms, 0);
    } else if (c->telemetry().delay_share().last_ms) {
      EXPECT_NE(c->telemetry().delay_share().last_ms, 0);
    }
    EXPECT_EQ(support::ControllerProbe::profiles_active(*c), "a");
  }
}

// A settings write that fails is answered in the route's own form, naming the
// action and the reason; the store stays what the file holds. A folder in the
// file's place makes every write fail, for root too.
TEST_F(ProfilesRoutesTest, AFailedWriteIsAnsweredWithWhatFailed) {
  two_profiles();
  auto c = make();
  const Json payload = c->_profiles_payload();
  const std::string state = state_of(*c).dump(2);
  std::filesystem::rename(settings_file, settings_file + ".aside");
  std::filesystem::create_directory(settings_file);
  const std::pair<std::string, Json> actions[] = {
      {"create", {{"action", "create"}, {"name", "N"}}},
      {"rename", {{"action", "rename"}, {"id", "b"}, {"name", "N"}}},
      {"delete", {{"action", "delete"}, {"id", "b"}}},
      {"activate", {{"action", "activate"}, {"id", "b"}}},
  };
  for (const auto& [action, body] : actions) {
    SCOPED_TRACE(action);
    const http::Response r = post(*c, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, http::JSON_CONTENT_TYPE);
    const Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["success"], false);
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(error.starts_with("profile " + action + " failed: ")) << error;
    EXPECT_NE(error.find("cannot be read (Is a directory)"), std::string::npos) << error;
    EXPECT_EQ(c->_profiles_payload(), payload);
  }
  EXPECT_EQ(state_of(*c).dump(2), state);
  std::filesystem::remove(settings_file);
  std::filesystem::rename(settings_file + ".aside", settings_file);
  expect_memory_equals_file(*c);
}

TEST_F(ProfilesRoutesTest, ASwitchToBAndBackGivesTheFileAsItWas) {
  two_profiles();
  auto c = make();
  support::ControllerProbe::relay_targets(*c) = {
      RelayTarget{"t1", "T1", "rtmp://a.example/live", "target-key", "horizontal", "quality", "", true}};
  c->_write_settings();
  const Json before = file_doc();

  const http::Response to_b = post(*c, {{"action", "activate"}, {"id", "b"}});
  EXPECT_EQ(to_b.status, 200);
  EXPECT_EQ(to_b.body, R"({"success":true,"active":"b","profiles":[{"id":"a","name":"A"},{"id":"b","name":"B"}],)"
                       R"("max":10,"locked":""})");
  EXPECT_EQ(support::ControllerProbe::ingest_host_setting(*c), "b.example");
  EXPECT_EQ(support::ControllerProbe::relay_targets(*c).at(0).id, "tb");
  EXPECT_FALSE(file_doc().contains("custom_stream_key"));

  EXPECT_EQ(post(*c, {{"action", "activate"}, {"id", "a"}}).status, 200);
  const Json after = file_doc();
  for (auto k : StreamController::PROFILE_KEYS) {
    const std::string key(k);
    EXPECT_EQ(after.contains(key), before.contains(key)) << key;
    if (before.contains(key)) EXPECT_EQ(after[key].dump(), before[key].dump()) << key;
  }
  EXPECT_EQ(support::ControllerProbe::relay_targets(*c).at(0).key, "target-key");
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "key-a");
}

// Through the HTTP server: the routes, the Origin guard, the generic 500.
class ProfilesOverHttpTest : public support::ControllerFixture {
 protected:
  ProfilesOverHttpTest() { crypto::set_layer(std::make_shared<support::FakeDataProtection>()); }
  ~ProfilesOverHttpTest() override {
    set_settings_file_hooks({});
    crypto::set_layer(nullptr);
  }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(web_port()); }
};

TEST_F(ProfilesOverHttpTest, RoutedBehindTheOriginGuard) {
  make();
  serve(false);
  const auto listed = call({.target = "/api/profiles", .headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(listed.result_int(), 200) << "a GET passes the origin check";
  EXPECT_EQ(Json::parse(listed.body())["active"], "default");

  const std::string create = R"({"action":"create","name":"Night"})";
  const auto refused = call({.method = "POST",
                             .target = "/api/profiles",
                             .headers = {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
                             .body = create});
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(Json::parse(refused.body()), Json({{"error", "forbidden_origin"}}));
  const auto null_origin =
      call({.method = "POST", .target = "/api/profiles", .headers = {{"Origin", "null"}}, .body = create});
  EXPECT_EQ(null_origin.result_int(), 403);
  EXPECT_EQ(support::ControllerProbe::profiles(c()).size(), 1u) << "nothing was created";

  const auto made =
      call({.method = "POST", .target = "/api/profiles", .headers = {{"Origin", own_origin()}}, .body = create});
  EXPECT_EQ(made.result_int(), 200);
  EXPECT_EQ(Json::parse(made.body())["profiles"][1]["name"], "Night");
  EXPECT_EQ(made.body().find("data"), std::string::npos);

  // A settings write that fails is answered in the API's error form, and the
  // store keeps what the file has.
  set_settings_file_hooks(
      {.rename = [](const std::string&, const std::string&) { return EIO; }, .sleep = [](double) {}});
  const auto failed = call({.method = "POST",
                            .target = "/api/profiles",
                            .headers = {{"Origin", own_origin()}},
                            .body = R"({"action":"create","name":"Day"})"});
  set_settings_file_hooks({});
  EXPECT_EQ(failed.result_int(), 500);
  const Json answer = Json::parse(failed.body());
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(answer.value("error", "").starts_with("profile create failed: cannot replace ")) << failed.body();
  EXPECT_EQ(support::ControllerProbe::profiles(c()).size(), 2u);
}

}  // namespace
}  // namespace qh
