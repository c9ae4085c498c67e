// Orphaned relays on the fake clock: a relay kept at a publisher's departure is
// adopted by a returning feed within the grace period, or taken out and closed
// when it ends; replacement, a dead orphan, and the end of relaying.
#include "relay_fixture.hpp"
#include "support/controller_probe.hpp"

#include <functional>

namespace qh {
namespace {

using namespace relay_testing;

const std::string kUrl = "rtmp://a.example/live";
const std::string kKey = "secret12345";

// A fake relay that runs a check when it is asked to close.
class WatchedRelay : public FakeRelay {
 public:
  using FakeRelay::FakeRelay;
  std::function<void()> at_disconnect;
  aio::Awaitable<void> disconnect() override {
    if (at_disconnect) at_disconnect();
    co_await FakeRelay::disconnect();
  }
};

bool closed(const FakeRelay& relay) {
  return std::find(relay.calls.begin(), relay.calls.end(), "disconnect") != relay.calls.end();
}

class OrphanTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // One custom RTMP destination: every feed is routed to it.
    support::ControllerProbe::use_custom_rtmp(*ctl) = true;
    support::ControllerProbe::custom_rtmp_server(*ctl) = kUrl;
    support::ControllerProbe::custom_stream_key(*ctl) = kKey;
  }
  // A publisher that opened its relay, sent media, and left without a clean
  // unpublish: its relay is offered for keeping, then the feed is purged.
  std::shared_ptr<FakeRelay> depart(const StreamId& id, MediaMap<int64_t> last_ts) {
    stores(id, "horizontal", meta_body(1280, 720), {legacy_avc_header(7)});
    await(ctl->_connect_to_targets(id));
    auto relay = std::static_pointer_cast<FakeRelay>(support::ControllerProbe::stream_relays(*ctl).at(id).front());
    ctl->_session_for(id).last_ts = std::move(last_ts);
    support::ControllerProbe::stream_relays(*ctl).erase(id);
    support::ControllerProbe::stream_wanted(*ctl).erase(id);
    ctl->_publish_relay_registry();
    EXPECT_TRUE(ctl->_orphan_relay(id, relay));
    purge(id);
    return relay;
  }
  void purge(const StreamId& id) {
    ctl->_session_for(id).metadata = {};
    ctl->_session_for(id).video_init = {};
    ctl->_session_for(id).video_inits = {};
    ctl->_session_for(id).audio_init = {};
    ctl->_session_for(id).audio_init_ex = {};
    ctl->_session_for(id).last_ts.reset();
  }
  void advance(double seconds) { support::advance(ctx_, sleeper_, seconds, 0.25); }
  // Keeps a hand-made relay of the destination for a departed feed.
  std::shared_ptr<WatchedRelay> keep(const StreamId& id, const std::string& key = kKey) {
    auto relay = std::make_shared<WatchedRelay>(kUrl, key, 1, RelayForwarder::DisconnectCallback{},
                                                RelayOptions{&sleeper_, nullptr});
    relay->force_connected(true);
    EXPECT_TRUE(ctl->_orphan_relay(id, relay));
    return relay;
  }
};

TEST_F(OrphanTest, AFeedReturningAt11sAdoptsTheKeptRelay) {
  auto relay = depart("stream_1", {{"video", 4000}, {"audio", 4010}});
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "OBS parti (stream stream_1) — connexion sortante maintenue 12s au cas où OBS revienne"));
  const SharedBytes kept_header = support::ControllerProbe::orphaned_relays(*ctl).at({kUrl, kKey}).video_init;
  ASSERT_TRUE(kept_header);

  advance(11.0);
  relay->sent.clear();
  // The new publisher has sent its metadata, no header yet.
  stores("stream_2", "horizontal", meta_body(1280, 720), {}, false);
  await(ctl->_connect_to_targets("stream_2"));

  // No new connection: the platform sees one publish.
  EXPECT_EQ(relays_.made().size(), 1u);
  EXPECT_EQ(relay->calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(ctl->_relays("stream_2"), std::vector<RelayPtr>{relay});
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "OBS est revenu dans la fenêtre de grâce — réutilisation de la connexion sortante "
                             "existante (stream: stream_2, reprise à 4010ms)"));
  // The timeline continues from the departed feed's last timestamps, anchored afresh.
  EXPECT_EQ(ctl->_session_for("stream_2").last_ts.value(), (MediaMap<int64_t>{{"video", 4000}, {"audio", 4010}}));
  EXPECT_TRUE(ctl->_session_for("stream_2").pts_offsets.value().empty());
  EXPECT_FALSE(ctl->_session_for("stream_2").anchor);
  EXPECT_FALSE(ctl->_session_for("stream_2").last_offset);
  // The new publisher's first frames (its clock starts at 0) go out after them.
  EXPECT_GT(ctl->_get_continuous_timestamp("stream_2", "video", 0), 4010);
  EXPECT_GT(ctl->_get_continuous_timestamp("stream_2", "audio", 0), 4010);
  // Its headers are restored and sent with the new metadata, as to a fresh connection.
  EXPECT_EQ(ctl->_session_view("stream_2").video_init.value(), kept_header);
  EXPECT_EQ(received(*relay),
            (std::vector<std::string>{msg("metadata", *meta_body(1280, 720)), msg("video", legacy_avc_header(7)),
                                      msg("audio", aac_header())}));
  // Its disconnect notification now names the adopting feed.
  relay->force_connected(false);  // a relay reports its loss once it is not connected
  relay->report_disconnect("EOF");
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Relay disconnected (reason=EOF, stream=stream_2, target=rtmp://a.example/live|***2345)"));

  // The expiry was cancelled with the adoption.
  advance(3.0);
  EXPECT_FALSE(logs_.contains_text("OBS n'est pas revenu"));
  EXPECT_FALSE(closed(*relay));
}

TEST_F(OrphanTest, At12sTheExpiryTakesTheEntryOutThenClosesTheRelay) {
  auto relay = keep("stream_1");
  support::ControllerProbe::relaying(*ctl) = true;
  ctl->tiktok_live().session() = tiktok::TikTokSession{"live1", "rtmp://push.example/live", "tk"};
  bool listed_while_closing = true;
  relay->at_disconnect = [&] {
    listed_while_closing = support::ControllerProbe::orphaned_relays(*ctl).contains({kUrl, kKey});
  };

  advance(11.9);
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).contains({kUrl, kKey}));
  EXPECT_FALSE(closed(*relay));
  advance(0.1);
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_TRUE(closed(*relay));
  EXPECT_FALSE(listed_while_closing);
  EXPECT_TRUE(
      logs_.contains(spdlog::level::info, "OBS n'est pas revenu en 12s — fermeture propre de la connexion sortante"));
  // Nothing relays any more: relaying ends, and the TikTok live with it.
  EXPECT_FALSE(support::ControllerProbe::relaying(*ctl));
  EXPECT_FALSE(ctl->tiktok_live().session());

  // A feed that comes back later opens a new relay.
  stores("stream_2", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  await(ctl->_connect_to_targets("stream_2"));
  ASSERT_EQ(relays_.made().size(), 1u);
  EXPECT_EQ(relays_.made()[0]->calls, std::vector<std::string>{"connect"});
}

TEST_F(OrphanTest, TheLastOrphanExpiringLeavesOtherFeedsRelaying) {
  keep("stream_1");
  set_relays("stream_9", {open_relay("rtmp://b.example/live", "other67890")});
  support::ControllerProbe::relaying(*ctl) = true;
  ctl->tiktok_live().session() = tiktok::TikTokSession{"live1", "rtmp://push.example/live", "tk"};
  advance(12.0);
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_TRUE(support::ControllerProbe::relaying(*ctl));
  EXPECT_TRUE(ctl->tiktok_live().session());
}

TEST_F(OrphanTest, TheSameDestinationKeptTwiceClosesTheFirstQuietly) {
  auto first = keep("stream_1");
  advance(5.0);
  auto second = keep("stream_2");
  support::poll(ctx_);
  EXPECT_TRUE(closed(*first));
  EXPECT_FALSE(closed(*second));
  EXPECT_EQ(support::ControllerProbe::orphaned_relays(*ctl).at({kUrl, kKey}).relay, second);

  advance(7.0);  // the first one's grace period: its expiry was cancelled
  EXPECT_FALSE(logs_.contains_text("OBS n'est pas revenu"));
  advance(5.0);
  EXPECT_EQ(logs_.count(spdlog::level::info, "OBS n'est pas revenu en 12s"), 1u);
  EXPECT_TRUE(closed(*second));
}

TEST_F(OrphanTest, AKeptRelayThatDiedIsClosedAndTheDestinationOpensAfresh) {
  auto relay = depart("stream_1", {});
  relay->force_connected(false);  // the platform closed it meanwhile
  stores("stream_2", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  await(ctl->_connect_to_targets("stream_2"));
  support::poll(ctx_);
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "La connexion sortante conservée est morte pendant la fenêtre de grâce — reconnexion "
                             "complète"));
  EXPECT_TRUE(closed(*relay));
  ASSERT_EQ(relays_.made().size(), 2u);
  EXPECT_EQ(ctl->_relays("stream_2"), std::vector<RelayPtr>{relays_.made()[1]});
  EXPECT_TRUE(relays_.made()[1]->is_connected());
  EXPECT_EQ(ctl->_stream_last_ts_of("stream_2"), nullptr);
}

TEST_F(OrphanTest, KeepingAndAdoptingEdgeCases) {
  // A dead connection is refused.
  auto dead = open_relay(kUrl, kKey, false);
  EXPECT_FALSE(ctl->_orphan_relay("stream_1", dead));
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_EQ(ctl->_adopt_orphaned_relay("stream_2", kUrl, kKey), nullptr);

  // A feed that sent nothing: resumes at 0, and the adopting feed's own
  // headers stay where the orphan has none.
  auto relay = keep("stream_1");
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).at({kUrl, kKey}).last_ts.empty());
  const SharedBytes own = shared(legacy_avc_header(9));
  ctl->_session_for("stream_2").video_init = own;
  EXPECT_EQ(ctl->_adopt_orphaned_relay("stream_2", kUrl, "another-key"), nullptr);
  EXPECT_EQ(ctl->_adopt_orphaned_relay("stream_2", kUrl, kKey), relay);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "(stream: stream_2, reprise à 0ms)"));
  EXPECT_EQ(ctl->_session_view("stream_2").video_init.value(), own);
  EXPECT_TRUE(ctl->_session_for("stream_2").last_ts.value().empty());
}

TEST_F(OrphanTest, AStopDuringTheGracePeriodClosesEveryOrphan) {
  auto first = keep("stream_1");
  auto second = keep("stream_2", "other67890");
  advance(5.0);
  await(ctl->stop());
  EXPECT_TRUE(closed(*first));
  EXPECT_TRUE(closed(*second));
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  advance(10.0);
  EXPECT_FALSE(logs_.contains_text("OBS n'est pas revenu"));
}

TEST_F(OrphanTest, AQuietCloseKeepsItsFailureToItself) {
  auto relay = failing(kUrl, kKey, "disconnect");
  await(StreamController::_close_relay_quietly(relay));
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Erreur à la fermeture d'un relais orphelin : boom"));
}

}  // namespace
}  // namespace qh
