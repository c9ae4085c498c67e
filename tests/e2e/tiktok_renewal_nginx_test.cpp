// TikTok destination renewal against a real ingest: nginx-rtmp's on_publish
// hook refuses the key of the live TikTok has ended and accepts the key of a
// new one. The relay's refused publish renews the live, and the destination
// publishes under the new key.
//
// This binary stands its own TikTok LIVE operations in for the controller's
// (support/tiktok_fake_seams.hpp, in place of the library's at link time): the
// "service" opens the lives the test queues.
#include "controller/server.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"
#include "support/tiktok_fake_seams.hpp"

#include <gtest/gtest.h>

namespace qh {

namespace {

TEST(TikTokRenewalNginx, TheIngestRefusesTheEndedLiveAndTheRenewedKeyPublishes) {
  support::TempDir dir;
  support::ScopedEnv env({{"APPDATA", dir.path()}});
  support::NginxRtmp nginx({.refused_key = "oldkey1"});

  asio::io_context ctx;
  support::LogCapture logs;
  auto c = std::make_unique<StreamController>(ctx.get_executor());
  support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx.get_executor()));
  support::ControllerProbe::multistream_enabled(*c) = true;
  RelayTarget tiktok;
  tiktok.id = "tiktok";
  tiktok.name = "TikTok";
  tiktok.mode = "passthrough";
  tiktok.provider = "tiktok";
  support::ControllerProbe::relay_targets(*c).push_back(tiktok);
  c->tiktok_live().session() = tiktok::TikTokSession{"live-1", nginx.url(), "oldkey1"};
  tiktok_fake::next_lives = {{"live-2", nginx.url(), "newkey2"}};

  const StreamId id = "stream_1";
  c->_session_for(id).connected.set(true);
  c->_session_for(id).orientation = "horizontal";

  // The opening finds the old key refused and hands the destination to its run.
  support::run(ctx, c->_connect_to_targets(id), 60.0);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to connect target " + nginx.url() +
                                                     "|***key1 (stream: stream_1) — scheduling retry"))
      << logs.dump() << nginx.error_log();
  const std::string renewed = "Successfully reconnected (stream: stream_1, target: " + nginx.url() + "|***key2)";
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return logs.contains(spdlog::level::info, renewed) && nginx.is_publishing("newkey2"); }, 30.0))
      << logs.dump() << nginx.error_log();

  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "[stream_1] TikTok refuse la clé du live en cours : il a fermé ce live de son côté. "
                            "Ouverture d'une nouvelle session."));
  EXPECT_EQ(tiktok_fake::calls, (std::vector<std::string>{"provision", "end: live fermé par TikTok", "provision"}));
  const auto relays = c->_relays(id);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]->broadcast_key(), "newkey2");
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*c).at(id).targets,
            (std::vector<ResolvedTarget>{{nginx.url(), "newkey2", "passthrough"}}));

  support::run(ctx, relays[0]->disconnect());
  c.reset();
  nginx.stop();
}

}  // namespace
}  // namespace qh
