// Saves of the settings through the routes: a save that does not reach the
// file is answered as a failure with its reason, the change kept in memory;
// and a save that waits on the disk holds neither the other requests nor the
// frames on their way to the destinations, nor the order of the saves.
#include "../controller/media_path_fixture.hpp"

#include "infra/settings_file.hpp"
#include "support/controller_probe.hpp"
#include "support/files.hpp"
#include "support/held_rename.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qh::test {
namespace {

// Every route that saves the settings, with a body it accepts.
struct SavingRoute {
  const char* path;
  const char* body;
};
const SavingRoute kSavingRoutes[] = {
    {"/api/relay_targets", R"({"relay_targets": []})"},
    {"/api/forward_target", R"({"use_custom_rtmp": false})"},
    {"/api/twitch_server", R"({"server": ""})"},
    {"/api/stream_keys", R"({"stream_keys": {}})"},
    {"/api/language", R"({"language": "fr"})"},
    {"/api/onboarding", R"({"tutorial_seen": true})"},
    {"/api/auto_update", R"({"enabled": true})"},
    {"/api/auto_send_logs", R"({"enabled": true})"},
    {"/api/stats_settings", R"({"enabled": false})"},
    {"/api/streaming_software", R"({"software": "obs"})"},
    {"/api/delay_presets", R"({"custom": [45]})"},
    {"/api/overlay_settings", R"({"variant": "minimal"})"},
    {"/api/hotkeys", R"({"sound": false})"},
    {"/api/tiktok/settings", R"({"title": "Evening"})"},
    {"/api/tiktok/logout", ""},
    {"/api/delay_share", R"({"enabled": true})"},
    {"/api/delay_share/regenerate", ""},
    {"/api/instant_delay", R"({"enabled": true})"},
};

class SettingsSavesTest : public support::ControllerFixture {
 protected:
  support::HttpResponse post(const std::string& path, const std::string& body) {
    return call({.method = "POST", .target = path, .headers = {{"Content-Type", "application/json"}}, .body = body});
  }
  std::string config_path() { return dir_.file("Quillhaven/quillhaven_config.json"); }
};

// With a folder where the settings file should be, no save reaches the file:
// every route answers 500 with the reason, and the change stays in force.
TEST_F(SettingsSavesTest, EveryRouteAnswersASaveThatFailedWithItsReason) {
  make();
  serve(false);
  std::filesystem::remove(config_path());
  std::filesystem::create_directories(config_path());
  for (const auto& route : kSavingRoutes) {
    SCOPED_TRACE(route.path);
    const auto res = post(route.path, route.body);
    EXPECT_EQ(res.result_int(), 500u) << res.body();
    const Json answer = Json::parse(res.body());
    EXPECT_EQ(answer.at("success"), false);
    EXPECT_TRUE(answer.value("error", "").starts_with("settings not saved: ")) << answer;
    EXPECT_EQ(answer.value("kept_in_memory", false), true);
  }
  const Json language = Json::parse(call({.target = "/api/language"}).body());
  EXPECT_EQ(language.at("language"), "fr") << "the change stays in force";
}

class HeldSaveTest : public MediaPathTest {
 protected:
  std::string config_path() { return dir_.file("Quillhaven/quillhaven_config.json"); }
  aio::Task post_later(const std::string& path, const std::string& body, support::HttpResponse* out) {
    auto send = [](uint16_t port, support::HttpCall request, support::HttpResponse* res) -> aio::Awaitable<void> {
      *res = co_await support::http_request(port, std::move(request));
    };
    return aio::Task::spawn(
        ctx_.get_executor(), "post",
        send(web_port(),
             {.method = "POST", .target = path, .headers = {{"Content-Type", "application/json"}}, .body = body}, out));
  }
};

// While a save waits on the disk, frames reach the destination and the status
// answers; a later save lands after it, and both are answered once written.
TEST_F(HeldSaveTest, ASaveOnHoldStopsNeitherTheLoopNorTheOrderOfSaves) {
  record_loop();
  BufferPtr buffer = add_buffer("stream_1");
  buffer->start();
  auto relay = add_relay("stream_1");
  serve(false);
  support::HeldRename held;

  support::HttpResponse first;
  support::HttpResponse second;
  aio::Task first_post = post_later("/api/language", R"({"language": "fr"})", &first);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return held.holding(); })) << "the first save reaches its rename";
  ASSERT_TRUE(held.holding()) << "the save is held off the loop";

  aio::Task second_post = post_later("/api/language", R"({"language": "en"})", &second);
  const auto status = call({.target = "/api/status"});
  EXPECT_EQ(status.result_int(), 200u);
  c->_send_live("stream_1", buffer, video_frame(0, true), "video", false);
  support::poll(ctx_);
  size_t sent = 0;
  for (const auto& s : relay->sent) sent += s.kind == "video";
  EXPECT_EQ(sent, 1u) << "the frame reached the destination";
  EXPECT_TRUE(held.holding()) << "all of it while the save was held";
  EXPECT_FALSE(first_post.done()) << "a save is answered once written";

  held.release();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return first_post.done() && second_post.done(); }));
  EXPECT_EQ(first.result_int(), 200u) << first.body();
  EXPECT_EQ(second.result_int(), 200u) << second.body();
  const Json saved = Json::parse(support::read_file(config_path()).value_or("{}"));
  EXPECT_EQ(saved.at("language"), "en") << "the later save is the one that stands";
}

// The same for the saves that read or write more than the controller's keys:
// the profile actions and the delay-share identity. Each is held on the disk
// in turn, and the status, the frames and the answer go on as above.
TEST_F(HeldSaveTest, TheProfileActionsAndTheDelayShareIdentityAreSavedOffTheLoop) {
  record_loop();
  BufferPtr buffer = add_buffer("stream_1");
  buffer->start();
  auto relay = add_relay("stream_1");
  serve(false);
  auto sent_video = [&] {
    size_t sent = 0;
    for (const auto& s : relay->sent) sent += s.kind == "video";
    return sent;
  };

  std::string made;  // the id of the profile that "create" makes
  struct Case {
    const char* path;
    std::function<std::string()> body;
  };
  const std::vector<Case> cases = {
      {"/api/profiles", [] { return std::string(R"({"action": "create", "name": "Evening"})"); }},
      {"/api/profiles",
       [&] {
         return Json{{"action", "rename"}, {"id", made}, {"name", "Night"}}.dump();
       }},
      {"/api/profiles",
       [&] {
         return Json{{"action", "activate"}, {"id", made}}.dump();
       }},
      {"/api/profiles", [] { return std::string(R"({"action": "delete", "id": "default"})"); }},
      {"/api/delay_share", [] { return std::string(R"({"enabled": true})"); }},
      {"/api/delay_share/regenerate", [] { return std::string(); }},
  };
  int64_t pts = 0;
  for (const auto& k : cases) {
    const std::string body = k.body();
    SCOPED_TRACE(std::string(k.path) + " " + body);
    support::HeldRename held;
    support::HttpResponse answer;
    aio::Task post = post_later(k.path, body, &answer);
    ASSERT_TRUE(support::run_until(ctx_, [&] { return held.holding(); })) << "the save reaches its rename";

    EXPECT_EQ(call({.target = "/api/status"}).result_int(), 200u);
    const size_t before = sent_video();
    c->_send_live("stream_1", buffer, video_frame(pts, true), "video", false);
    pts += 40;
    support::poll(ctx_);
    EXPECT_EQ(sent_video(), before + 1) << "the frame reached the destination";
    EXPECT_TRUE(held.holding()) << "all of it while the save was held";
    EXPECT_FALSE(post.done()) << "answered once written";

    held.release();
    ASSERT_TRUE(support::run_until(ctx_, [&] { return post.done(); }));
    ASSERT_EQ(answer.result_int(), 200u) << answer.body();
    const Json answered = Json::parse(answer.body());
    EXPECT_EQ(answered.at("success"), true) << answered;
    if (made.empty()) made = answered.at("profiles").back().at("id").get<std::string>();
  }
  const Json saved = Json::parse(support::read_file(config_path()).value_or("{}"));
  EXPECT_EQ(saved.at("profiles").at("active"), made);
  EXPECT_EQ(saved.at("profiles").at("list").size(), 1u);
  EXPECT_EQ(saved.at("profiles").at("list").at(0).at("name"), "Night");
  EXPECT_EQ(saved.at("delay_share_enabled"), true);
  EXPECT_EQ(saved.at("delay_share_id"), support::ControllerProbe::delay_share_id(*c));
}

// A setting changed while a profile switch waits on the disk belongs to the
// profile that becomes active: the request waits for the switch, and neither
// its change nor the switch is lost.
TEST_F(HeldSaveTest, ASettingChangedDuringAHeldSwitchGoesToTheIncomingProfile) {
  serve(false);
  auto post = [&](const std::string& path, const Json& body) {
    return call(
        {.method = "POST", .target = path, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()});
  };
  ASSERT_EQ(post("/api/delay_presets", {{"custom", {45}}}).result_int(), 200u);
  const auto created = post("/api/profiles", {{"action", "create"}, {"name", "Evening"}});
  ASSERT_EQ(created.result_int(), 200u) << created.body();
  const std::string made = Json::parse(created.body()).at("profiles").back().at("id");

  support::HeldRename held;
  support::HttpResponse switched;
  support::HttpResponse changed;
  aio::Task switch_post = post_later("/api/profiles", Json{{"action", "activate"}, {"id", made}}.dump(), &switched);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return held.holding(); }));
  aio::Task change_post = post_later("/api/delay_presets", R"({"custom": [90]})", &changed);
  support::poll(ctx_);
  EXPECT_FALSE(change_post.done()) << "the change waits for the switch";

  held.release();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return switch_post.done() && change_post.done(); }));
  EXPECT_EQ(switched.result_int(), 200u) << switched.body();
  EXPECT_EQ(changed.result_int(), 200u) << changed.body();
  const Json saved = Json::parse(support::read_file(config_path()).value_or("{}"));
  EXPECT_EQ(saved.at("profiles").at("active"), made);
  EXPECT_EQ(saved.at("delay_presets"), Json::array({90})) << "the incoming profile's, changed";
  Json left;
  for (const auto& p : saved.at("profiles").at("list")) {
    if (p.at("id") == "default") left = p.at("data");
  }
  EXPECT_EQ(left.at("delay_presets"), Json::array({45})) << "the profile left keeps its own";
  EXPECT_EQ(Json::parse(call({.target = "/api/delay_presets"}).body()).at("custom"), Json::array({90}));
}

}  // namespace
}  // namespace qh::test
