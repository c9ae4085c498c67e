// The TikTok destination end to end against a real ingest: the live is opened
// at a local fake of the service, whose start answer points at nginx-rtmp; the
// ingest's on_publish hook refuses the first live's key, so the refused publish
// ends that live and opens a new one, and the destination publishes under the
// new key. The stop ends the live in turn: starts and ends pair up.
#include "controller/server.hpp"
#include "settings/crypto.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::ControllerProbe;

const std::string kStart = "/api/v5/slobs/tiktok/stream/start";
std::string end_path(const std::string& id) { return "/api/v5/slobs/tiktok/stream/" + id + "/end"; }

TEST(TikTokLiveNginx, ARefusedKeyRenewsTheLiveAndTheStopEndsIt) {
  support::TempDir dir;
  support::ScopedEnv env({{"APPDATA", dir.path()}, {"QH_TIKTOK_API_BASE", std::nullopt}});
  support::ScopedEnv no_proxy(support::kNoProxyEnv);
  crypto::set_layer(std::make_shared<support::FakeDataProtection>());
  support::NginxRtmp nginx({.refused_key = "oldkey1"});
  support::TestCa ca({"localhost"});

  asio::io_context ctx;
  support::LogCapture logs;
  support::FakeHttpsService svc(ctx.get_executor(), ca);
  auto live_body = [&](const std::string& id, const std::string& key) {
    return R"({"data": {"id": ")" + id + R"(", "rtmp": ")" + nginx.url() + R"(", "key": ")" + key + R"("}})";
  };
  svc.queue(kStart, {.body = live_body("live-1", "oldkey1")});
  svc.queue(kStart, {.body = live_body("live-2", "newkey2")});
  svc.script(end_path("live-1"), {.body = R"({"success": true})"});
  svc.script(end_path("live-2"), {.body = ""});
  svc.script("/api/v5/slobs/tiktok/info", {.body = "{}"});

  ControllerSeams seams;
  seams.tls_context = support::client_context_trusting(ca);
  auto c = std::make_unique<StreamController>(ctx.get_executor(), std::nullopt, std::move(seams));
  ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx.get_executor()));
  ControllerProbe::services(*c).tiktok_api_host = "127.0.0.1:" + std::to_string(svc.port());
  ControllerProbe::tiktok_token(*c) = "SENTINEL-e2e-token";
  ControllerProbe::multistream_enabled(*c) = true;
  RelayTarget tiktok;
  tiktok.id = "tiktok";
  tiktok.name = "TikTok";
  tiktok.mode = "passthrough";
  tiktok.provider = "tiktok";
  ControllerProbe::relay_targets(*c).push_back(tiktok);

  const StreamId id = "stream_1";
  c->_session_for(id).connected.set(true);
  c->_session_for(id).orientation = "horizontal";

  support::run(ctx, c->_connect_to_targets(id), 60.0);
  ASSERT_TRUE(support::run_until(ctx, [&] { return nginx.is_publishing("newkey2"); }, 30.0))
      << logs.dump() << nginx.error_log();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "TikTok : live termine (live fermé par TikTok)")) << logs.dump();
  ASSERT_TRUE(c->tiktok_live().session());
  EXPECT_EQ(c->tiktok_live().session()->id, "live-2");
  const auto relays = c->_relays(id);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]->broadcast_key(), "newkey2");

  support::run(ctx, c->stop(), 60.0);
  EXPECT_FALSE(c->tiktok_live().session());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "TikTok : live termine (arret de l'application)")) << logs.dump();

  // Every live opened was ended, each once, in order.
  std::vector<std::string> calls;
  for (const auto& r : svc.requests()) {
    if (r.target.find("/tiktok/stream/") != std::string::npos) calls.push_back(r.target);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{kStart, end_path("live-1"), kStart, end_path("live-2")}));
  EXPECT_FALSE(logs.contains_text("oldkey1")) << "a live's key never reaches a log line in clear";
  EXPECT_FALSE(logs.contains_text("newkey2"));
  EXPECT_FALSE(logs.contains_text("SENTINEL-e2e"));

  c.reset();
  support::run(ctx, svc.stop());
  nginx.stop();
  crypto::set_layer(nullptr);
}

}  // namespace
}  // namespace qh
