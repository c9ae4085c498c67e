// Relay failure and reconnection on virtual time with fake relays: one run per
// (feed, destination) pair, flap damping and its incident, the persistent
// schedule, the cases where nothing is reconnected, giving up, cancellation;
// and the renewal of a TikTok destination whose key the ingest refuses.
//
// This binary stands its own TikTok LIVE operations in for the controller's
// (support/tiktok_fake_seams.hpp, in place of the library's at link time): they
// record their calls and open the live the test queues.
#include "relay_fixture.hpp"

#include "relay/relay_test_util.hpp"
#include "support/controller_probe.hpp"
#include "support/tiktok_fake_seams.hpp"

namespace qh {

namespace {

using namespace relay_testing;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const std::string kDest = "rtmp://a.example/live";
const std::string kTikTok = "rtmp://push.tiktok.example/live";
const std::string kTwitch = "rtmp://live.twitch.tv/app";

// A relay whose connect fails with the ingest's refusal of the publish while it
// publishes under `refused_key`.
class RefusingRelay : public FakeRelay {
 public:
  using FakeRelay::FakeRelay;
  std::string refused_key;
  std::string refusal = "Publish failed";
  aio::Awaitable<bool> connect() override {
    if (broadcast_key() != refused_key) co_return co_await FakeRelay::connect();
    calls.push_back("connect");
    RelayForwarderProbe(*this).set_last_connection_error(refusal);
    co_return false;
  }
};

class RelayFailureTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    tiktok_fake::calls.clear();
    tiktok_fake::next_lives.clear();
    support::ControllerProbe::auto_send_logs(*ctl) = true;
  }

  // A feed's relay as the opening leaves it: in the list, its callback bound
  // to the feed and the identity it had when created.
  std::shared_ptr<FakeRelay> add(const StreamId& id, const std::string& url, const std::string& key = "secret1") {
    auto r = open_relay(url, key);
    bind(id, r);
    return r;
  }
  void bind(const StreamId& id, const RelayPtr& r) {
    const TargetIdentity identity = StreamController::_relay_identity(r->server_url(), r->broadcast_key());
    r->set_on_disconnect(RelayForwarder::PlainCallback(
        [c = ctl, id, identity](const RelayDisconnectReason& reason) { c->_on_relay_disconnect(id, identity, reason); }));
    auto list = ctl->_relays(id);
    list.push_back(r);
    set_relays(id, list);
  }
  // The relay loses its connection and says so, as a real one does.
  static void drop(FakeRelay& r, const std::string& reason = "EOF") {
    r.force_connected(false);
    r.report_disconnect(reason);
  }
  static size_t count(const FakeRelay& r, const std::string& call) {
    return static_cast<size_t>(std::count(r.calls.begin(), r.calls.end(), call));
  }
  size_t incidents(const std::string& kind) {
    size_t n = 0;
    for (const auto& reason : ctl->pending_reasons()) n += reason.rfind(kind + ": ", 0) == 0 ? 1 : 0;
    return n;
  }
  const aio::Task& run_of(const StreamId& id, const std::string& url, const std::string& key = "secret1") {
    return ctl->_find_destination(id, TargetIdentity{url, key})->retry();
  }
  // The wait the controller's sleeping task is in, seconds from now.
  double pending_wait() { return sleeper_.next_deadline() - sleeper_.monotonic(); }
  void poll() { support::poll(ctx_); }
  void advance(double s) { support::advance(ctx_, sleeper_, s, 0.25); }
};

TEST_F(RelayFailureTest, OneRunPerPairReinitialisesTheRelayAndIgnoresALateSecondReport) {
  feed("stream_1", "horizontal");
  feed("stream_2", "horizontal");
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header(1)});
  auto r1 = add("stream_1", kDest);
  auto r2 = add("stream_2", kDest);

  // The reader's last-resort report follows the once-only one of the same loss.
  drop(*r1, "EOF");
  r1->report_disconnect("reader_crash: boom");
  poll();
  EXPECT_EQ(count(*r1, "reconnect"), 1u);
  EXPECT_TRUE(logs_.contains(debug, "Reconnection already in progress (stream: stream_1, target: "
                                    "rtmp://a.example/live|***ret1)"));
  EXPECT_TRUE(logs_.contains(warn, "Relay disconnected (reason=EOF, stream=stream_1, target=rtmp://a.example/"
                                   "live|***ret1), scheduling immediate reconnection"));
  EXPECT_TRUE(logs_.contains(warn, "Relay connection lost, attempting to reconnect (stream: stream_1, target: "
                                   "rtmp://a.example/live|***ret1)..."));
  EXPECT_TRUE(logs_.contains(info, "Successfully reconnected (stream: stream_1, target: rtmp://a.example/live|***ret1)"));
  EXPECT_TRUE(support::ControllerProbe::relaying(*ctl));
  // Initialised again: metadata, then the headers.
  EXPECT_EQ(received(*r1), (std::vector<std::string>{received(*r1)[0], msg("video", legacy_avc_header(1)),
                                                     msg("audio", aac_header())}));
  EXPECT_EQ(r1->sent[0].kind, "metadata");

  // A report that comes after the relay is connected again starts nothing.
  logs_.clear();
  r1->report_disconnect("reader_crash: late");
  poll();
  EXPECT_EQ(count(*r1, "reconnect"), 1u);
  EXPECT_FALSE(logs_.contains(warn, "Relay disconnected")) << logs_.dump();

  // The same destination on another feed is a pair of its own.
  // (stream_1's pair fails again within 10 s: its run waits 2 s first.)
  drop(*r2);
  drop(*r1);
  poll();
  EXPECT_EQ(count(*r2, "reconnect"), 1u);
  EXPECT_EQ(count(*r1, "reconnect"), 1u);
  advance(2.0);
  EXPECT_EQ(count(*r1, "reconnect"), 2u);
}

TEST_F(RelayFailureTest, FlapStreaksWaitLongerAndReportAnIncidentFromTheThird) {
  feed("stream_1", "horizontal");
  auto r = add("stream_1", kDest);
  RelayForwarderProbe(*r).set_last_connection_error("Connection closed by server (EOF)");

  // The first failure of a pair: no wait.
  drop(*r);
  poll();
  EXPECT_EQ(count(*r, "reconnect"), 1u);
  EXPECT_EQ(ctl->_find_destination("stream_1", {kDest, "secret1"})->flap()->count, 0);

  // 9.9 s later: streak 1. Each following run starts within 10 s of the
  // previous start (the wait included): 2, 4, 8, 16 s.
  advance(9.9);
  struct Step {
    int streak;
    double wait;
    size_t incidents;
  };
  for (const Step& step : {Step{1, 2, 0}, Step{2, 4, 0}, Step{3, 8, 1}, Step{4, 16, 2}}) {
    SCOPED_TRACE(step.streak);
    drop(*r);
    poll();
    EXPECT_NEAR(pending_wait(), step.wait, 1e-6);
    EXPECT_TRUE(logs_.contains(
        warn, fmt::format("[stream_1] La sortie retombe immédiatement après chaque reconnexion ({} fois de suite) — "
                          "nouvelle tentative dans {:.0f}s. Vérifiez la clé de stream et l'ingest ; dernière erreur : "
                          "Connection closed by server (EOF)",
                          step.streak, step.wait)))
        << logs_.dump();
    EXPECT_EQ(incidents("relay_flap"), step.incidents);
    EXPECT_EQ(count(*r, "reconnect"), size_t(step.streak));
    advance(step.wait);
    EXPECT_EQ(count(*r, "reconnect"), size_t(step.streak + 1));
  }
  EXPECT_EQ(ctl->pending_reasons().back(),
            "relay_flap: stream_1 -> rtmp://a.example/live|***ret1 : 4 rechutes consecutives, derniere erreur "
            "Connection closed by server (EOF)");

  // After a 16 s wait the next run always starts afresh; so does one 10 s later.
  drop(*r);
  poll();
  EXPECT_EQ(ctl->_find_destination("stream_1", {kDest, "secret1"})->flap()->count, 0);
  advance(10.0);
  drop(*r);
  poll();
  EXPECT_EQ(ctl->_find_destination("stream_1", {kDest, "secret1"})->flap()->count, 0);
  EXPECT_EQ(sleeper_.sleepers(), 0u);
}

TEST_F(RelayFailureTest, PersistentAttemptsFollowTheRelaysScheduleUntilThePublisherLeaves) {
  feed("stream_1", "horizontal");
  feed("stream_2", "horizontal");
  auto r = add("stream_1", kDest);
  auto other = add("stream_2", "rtmp://b.example/live");
  r->connect_result = false;
  support::ControllerProbe::relaying(*ctl) = true;

  drop(*r);
  poll();
  EXPECT_TRUE(logs_.contains(warn, "Reconnection failed after 5 attempts (stream: stream_1, target: "
                                   "rtmp://a.example/live|***ret1). Will retry in 30s as long as OBS stays connected."));
  for (double wait : {1.0, 1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 17.0859375, 25.62890625, 30.0, 30.0}) {
    EXPECT_NEAR(pending_wait(), wait, 1e-6);
    advance(wait);
  }
  EXPECT_TRUE(logs_.contains(info, "Persistent reconnection attempt for stream stream_1 target "
                                   "rtmp://a.example/live|***ret1 (network may have returned, next delay 2s)"));
  EXPECT_EQ(count(*r, "teardown"), 11u);
  EXPECT_EQ(count(*r, "connect"), 11u);

  // While the relay says it retries quickly: 2 s each.
  RelayForwarderProbe(*r).set_network_unreachable(true);
  EXPECT_NEAR(pending_wait(), 30.0, 1e-6);
  advance(30.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(pending_wait(), 2.0, 1e-6);
    advance(2.0);
  }

  // The publisher leaves: at its next wake the run gives the destination up.
  ctl->_session_for("stream_1").connected.reset();
  advance(2.0);
  EXPECT_TRUE(run_of("stream_1", kDest).done());
  EXPECT_FALSE(support::ControllerProbe::stream_relays(*ctl).contains("stream_1"));
  EXPECT_TRUE(support::ControllerProbe::relaying(*ctl)) << "another feed's relay is still connected";

  // The last connected relay's destination given up: nothing relays any more.
  other->connect_result = false;
  drop(*other);
  poll();
  ctl->_session_for("stream_2").connected.reset();
  advance(1.0);
  EXPECT_FALSE(support::ControllerProbe::stream_relays(*ctl).contains("stream_2"));
  EXPECT_FALSE(support::ControllerProbe::relaying(*ctl));
}

TEST_F(RelayFailureTest, APersistentAttemptSucceedsAndInitialisesTheRelay) {
  feed("stream_1", "horizontal");
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header(1)});
  auto r = add("stream_1", kDest);
  r->connect_result = false;
  drop(*r);
  poll();
  advance(1.0);
  r->connect_result = true;
  advance(1.5);
  EXPECT_TRUE(logs_.contains(info, "Persistent reconnection succeeded (stream: stream_1, target: "
                                   "rtmp://a.example/live|***ret1)"));
  EXPECT_TRUE(run_of("stream_1", kDest).done());
  EXPECT_EQ(r->sent.size(), 3u);
  EXPECT_TRUE(support::ControllerProbe::relaying(*ctl));
}

TEST_F(RelayFailureTest, NothingIsReconnectedForAnOrphanOrAnUnknownDestination) {
  feed("stream_1", "horizontal");
  auto kept = relay(kDest, "secret1");
  const TargetIdentity identity{kDest, "secret1"};
  support::ControllerProbe::orphaned_relays(*ctl).insert_or_assign(identity, OrphanedRelay{.relay = kept});

  await(ctl->_handle_connection_failure("stream_1", identity));
  poll();
  EXPECT_TRUE(logs_.contains(info, "Sortie en attente du retour d'OBS fermée par l'ingest (rtmp://a.example/"
                                   "live|***ret1) — pas de reconnexion, OBS n'est plus là"));
  await(ctl->_handle_connection_failure("stream_1", TargetIdentity{"rtmp://c.example/live", "nokey1"}));
  poll();
  EXPECT_TRUE(logs_.contains(err, "No forwarder instance available for reconnection (stream: stream_1, target: "
                                  "rtmp://c.example/live|***key1)"));
  EXPECT_TRUE(kept->calls.empty());
  support::ControllerProbe::orphaned_relays(*ctl).clear();
}

TEST_F(RelayFailureTest, ACancelledRunStopsAtItsWaitWithoutALine) {
  feed("stream_1", "horizontal");
  auto r = add("stream_1", kDest);
  r->connect_result = false;
  drop(*r);
  poll();
  ASSERT_EQ(sleeper_.sleepers(), 1u);
  logs_.clear();
  // What the publisher's departure does with the feed's runs.
  const aio::Task task = ctl->_take_retries("stream_1").at(0);
  task.cancel();
  poll();
  EXPECT_TRUE(task.cancelled());
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
  EXPECT_EQ(ctl->_relays("stream_1").size(), 1u) << "giving up does not run";
}

TEST_F(RelayFailureTest, TheSharedRelayOfAGroupWhoseBoundFeedLeftIsReconnectedForTheOtherFeed) {
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1920, 1080), {legacy_avc_header(1)});
  stores("stream_2", "vertical", meta_body(1080, 1920), {legacy_avc_header(2)});
  feed("stream_1");
  feed("stream_2");
  await(ctl->_connect_to_targets("stream_1"));
  await(ctl->_connect_to_targets("stream_2"));
  auto shared_relay = relays_.made().at(0);
  auto group = support::ControllerProbe::merged_twitch(*ctl).at(TargetIdentity{kTwitch, "live_123456_abcdefgh"});

  // stream_1 (the feed the callback names) leaves; the group keeps the relay.
  ctl->_session_for("stream_1").connected.reset();
  support::ControllerProbe::stream_relays(*ctl).erase("stream_1");
  ctl->_publish_relay_registry();
  group->streams.erase("stream_1");

  drop(*shared_relay);
  poll();
  EXPECT_EQ(count(*shared_relay, "reconnect"), 1u);
  EXPECT_TRUE(logs_.contains(info, "Successfully reconnected (stream: stream_2, target: "
                                   "rtmp://live.twitch.tv/app|***efgh)"))
      << logs_.dump();
  EXPECT_FALSE(logs_.contains(err, "No forwarder instance available"));
}

TEST_F(RelayFailureTest, ADualFormatFeedUnderAPlainTwitchKeyGetsTheHintOncePerPublish) {
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
  feed("stream_1", "horizontal");
  declared("stream_1", {{0, {1920, 1080}}, {1, {1080, 1920}}});
  auto r = add("stream_1", kTwitch, "live_123456_abcdefgh");
  const std::string hint = "[stream_1] Twitch coupe la sortie parce que le flux est en double format";

  drop(*r);
  poll();
  drop(*r);
  advance(2.0);
  EXPECT_EQ(logs_.count(warn, hint), 1u);
  EXPECT_EQ(logs_.count(warn, "Relay disconnected (reason=EOF, stream=stream_1"), 2u);
  // Another destination of the feed gets no hint; a new publish may get it again.
  auto other = add("stream_1", kDest);
  drop(*other);
  ctl->_session_for("stream_1").enhanced_key_warned = false;
  advance(10.0);
  drop(*r);
  poll();
  EXPECT_EQ(logs_.count(warn, hint), 2u);
}

// ---------------------------------------------------------------------------
// TikTok destination renewal
// ---------------------------------------------------------------------------

class TikTokRenewalTest : public RelayFailureTest {
 protected:
  void SetUp() override {
    RelayFailureTest::SetUp();
    RelayTarget tiktok = target("", "", "vertical", "TikTok");
    tiktok.provider = "tiktok";
    multistream({target(kDest, "secret1", "horizontal"), tiktok});
    ctl->tiktok_live().session() = tiktok::TikTokSession{"live-1", kTikTok, "oldkey1"};
    feed("stream_1", "horizontal");
  }
  // The feed's relay to the TikTok live, refusing the old key.
  std::shared_ptr<RefusingRelay> tiktok_relay(std::string refusal = "Publish failed") {
    auto r = std::make_shared<RefusingRelay>(kTikTok, "oldkey1", 1, RelayForwarder::DisconnectCallback{},
                                             RelayOptions{&sleeper_, nullptr});
    r->refused_key = "oldkey1";
    r->refusal = std::move(refusal);
    bind("stream_1", r);
    return r;
  }
  bool connect_once(const RelayPtr& r) {
    return relay_test::run_value(ctx_, ctl->_connect_relay_once("stream_1", r));
  }
};

TEST_F(TikTokRenewalTest, ARefusedPublishOpensANewLiveAndTheNextConnectUsesIt) {
  auto r = tiktok_relay();
  support::ControllerProbe::stream_wanted(*ctl).insert_or_assign(
      "stream_1",
      WantedTargets{
          "horizontal",
          {{kDest, "secret1", "horizontal"}, {kTikTok, "oldkey1", "vertical"}, {kTikTok, "oldkey1", "passthrough"}}});
  tiktok_fake::next_lives.push_back({"live-2", "rtmp://push2.tiktok.example/live", "newkey2"});

  EXPECT_TRUE(connect_once(r));
  EXPECT_EQ(r->calls, (std::vector<std::string>{"teardown", "connect", "teardown", "retarget", "connect"}));
  EXPECT_EQ(tiktok_fake::calls, (std::vector<std::string>{"end: live fermé par TikTok", "provision"}));
  EXPECT_EQ(r->server_url(), "rtmp://push2.tiktok.example/live");
  EXPECT_EQ(r->broadcast_key(), "newkey2");
  EXPECT_TRUE(r->is_connected());
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1").targets,
            (std::vector<ResolvedTarget>{{kDest, "secret1", "horizontal"},
                                         {"rtmp://push2.tiktok.example/live", "newkey2", "vertical"},
                                         {"rtmp://push2.tiktok.example/live", "newkey2", "passthrough"}}));
  EXPECT_TRUE(logs_.contains(warn, "[stream_1] TikTok refuse la clé du live en cours : il a fermé ce live de son "
                                   "côté. Ouverture d'une nouvelle session."));

  // Its next loss is reported under the new identity, and found.
  drop(*r);
  poll();
  EXPECT_TRUE(logs_.contains(info, "Successfully reconnected (stream: stream_1, target: "
                                   "rtmp://push2.tiktok.example/live|***key2)"))
      << logs_.dump();
  EXPECT_FALSE(logs_.contains(err, "No forwarder instance available"));
}

TEST_F(TikTokRenewalTest, ARunOnTheTikTokRelayRenewsInsideItsFirstAttempt) {
  auto r = tiktok_relay();
  tiktok_fake::next_lives.push_back({"live-2", "rtmp://push2.tiktok.example/live", "newkey2"});
  drop(*r);
  poll();
  EXPECT_EQ(count(*r, "reconnect"), 0u) << "connected by the renewed attempt";
  EXPECT_TRUE(logs_.contains(info, "Successfully reconnected (stream: stream_1, target: "
                                   "rtmp://push2.tiktok.example/live|***key2)"));
}

TEST_F(TikTokRenewalTest, OnlyARefusedPublishOnTheTikTokDestinationRenews) {
  struct Case {
    std::string name;
    std::string url;
    std::string error;
    bool renews;
  };
  for (const Case& c : {Case{"another destination", kDest, "Publish failed", false},
                        Case{"ghost refusal", kTikTok, "Previous session not yet closed by the ingest", false},
                        Case{"handshake", kTikTok, "Handshake failed", false},
                        Case{"capitals", kTikTok, "PUBLISH FAILED", true}}) {
    SCOPED_TRACE(c.name);
    tiktok_fake::calls.clear();
    ctl->tiktok_live().session() = tiktok::TikTokSession{"live-1", kTikTok, "oldkey1"};
    tiktok_fake::next_lives = {{"live-2", "rtmp://push2.tiktok.example/live", "newkey2"}};
    auto r = std::make_shared<RefusingRelay>(c.url, c.url == kDest ? "secret1" : "oldkey1", 1,
                                             RelayForwarder::DisconnectCallback{}, RelayOptions{&sleeper_, nullptr});
    r->refused_key = r->broadcast_key();
    r->refusal = c.error;
    EXPECT_EQ(connect_once(r), c.renews);
    EXPECT_EQ(tiktok_fake::calls.empty(), !c.renews);
    EXPECT_EQ(r->broadcast_key() == "newkey2", c.renews);
  }
}

TEST_F(TikTokRenewalTest, AFailedProvisioningKeepsTheOldDestinationAndRenewsNoMore) {
  auto r = tiktok_relay();
  EXPECT_FALSE(connect_once(r));
  EXPECT_EQ(tiktok_fake::calls, (std::vector<std::string>{"end: live fermé par TikTok", "provision"}));
  EXPECT_EQ(r->server_url(), kTikTok);
  EXPECT_EQ(r->broadcast_key(), "oldkey1");
  // No live open: the relay no longer counts as the TikTok destination.
  tiktok_fake::calls.clear();
  EXPECT_FALSE(connect_once(r));
  EXPECT_TRUE(tiktok_fake::calls.empty());
}

TEST_F(TikTokRenewalTest, WithoutAWantedRecordTheRelayIsStillRetargeted) {
  auto r = tiktok_relay();
  tiktok_fake::next_lives.push_back({"live-2", "rtmp://push2.tiktok.example/live", "newkey2"});
  RelayForwarderProbe(*r).set_last_connection_error("Publish failed");
  EXPECT_TRUE(relay_test::run_value(ctx_, ctl->_renew_tiktok_relay("stream_1", r)));
  EXPECT_EQ(r->broadcast_key(), "newkey2");
  EXPECT_FALSE(support::ControllerProbe::stream_wanted(*ctl).contains("stream_1"));
}

// Live reconfiguration with the TikTok destination: enabling it opens the
// live first and adds the destination beside the others; disabling it closes
// its relay and, after the last feed, ends the live.
TEST_F(RelayFailureTest, EnablingAndDisablingTheTikTokDestinationWhileLive) {
  RelayTarget tiktok = target("", "", "passthrough", "TikTok");
  tiktok.provider = "tiktok";
  tiktok.enabled = false;
  multistream({target(kDest, "secret1", "passthrough"), tiktok});
  feed("stream_1");
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  await(ctl->_connect_to_targets("stream_1"));
  ASSERT_EQ(relays_.made().size(), 1u);
  auto other = relays_.made()[0];
  const auto other_calls = other->calls;
  tiktok_fake::calls.clear();
  tiktok_fake::next_lives.push_back({"live-1", kTikTok, "tiktokkey1"});

  support::ControllerProbe::relay_targets(*ctl)[1].enabled = true;
  await(ctl->_apply_relay_config_live());
  EXPECT_EQ(tiktok_fake::calls, std::vector<std::string>{"provision"});
  ASSERT_EQ(relays_.made().size(), 2u);
  EXPECT_TRUE(relays_.made()[1]->is_connected());
  EXPECT_TRUE(logs_.contains(info, "Destination ajoutée au flux stream_1 : rtmp://push.tiktok.example/live|***key1"));
  EXPECT_EQ(other->calls, other_calls);

  support::ControllerProbe::relay_targets(*ctl)[1].enabled = false;
  await(ctl->_apply_relay_config_live());
  EXPECT_EQ(relays_.made()[1]->calls.back(), "disconnect");
  EXPECT_EQ(tiktok_fake::calls,
            (std::vector<std::string>{"provision", "provision", "end: destination TikTok désactivée"}));
  EXPECT_FALSE(ctl->tiktok_live().session());
  EXPECT_EQ(other->calls, other_calls);
}

}  // namespace
}  // namespace qh
