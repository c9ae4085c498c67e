// Live reconfiguration of destinations on fake relays: which path each change
// takes (removal, addition, rebuild, nothing), what the feed's other relays
// see, a refused addition, the merged Twitch relay kept for the other feed
// (also through a rebuild), and two reconfigurations that overlap.
#include "relay_fixture.hpp"

#include "relay/relay_test_util.hpp"
#include "support/controller_probe.hpp"

namespace qh {
namespace {

using namespace relay_testing;
using spdlog::level::info;
using spdlog::level::warn;

const std::string kA = "rtmp://a.example/live";
const std::string kB = "rtmp://b.example/live";
const std::string kC = "rtmp://c.example/live";
// Treated apart from the other destinations: with multistream on, a passthrough target here goes
// through one relay shared between feeds, so adding it to a running feed cannot take the plain
// addition path.
const std::string kTwitch = "rtmp://live.twitch.tv/app";

// A test brings a feed up with live_feed, replaces the controller's target list through the probe,
// then runs apply, which compares that list with what the feed was built from. The outcome is read
// from the fake relays' recorded calls, the feed's relay list and the log.
class ReconfigureTest : public RelayTest {
 protected:
  // A live horizontal feed whose relays are open to `targets`.
  void live_feed(const StreamId& id, std::vector<RelayTarget> targets, const std::string& orientation = "horizontal") {
    // The targets must be in place before the connect at the end, which opens relays for whatever
    // is configured then. Metadata and a header are stored first as well, so a relay can be
    // initialised as soon as it opens.
    multistream(std::move(targets));
    feed(id);
    stores(id, orientation, orientation == "horizontal" ? meta_body(1280, 720) : meta_body(720, 1280),
           {legacy_avc_header()});
    await(ctl->_connect_to_targets(id));
  }
  // Searches in creation order, and closed relays stay in that list: after a rebuild, nth 0 is
  // still the oldest relay for the URL, not the current one. The counter drops only on a URL
  // match, because the comparison before it short-circuits. Null when there are too few matches.
  std::shared_ptr<FakeRelay> made(const std::string& url, size_t nth = 0) {
    for (const auto& r : relays_.made()) {
      if (r->server_url() == url && nth-- == 0) return r;
    }
    return nullptr;
  }
  // Counts closed relays too, so a result of 1 proves that a destination was never opened a second
  // time, which a look at the feed's current list could not.
  size_t made_count(const std::string& url) {
    size_t n = 0;
    for (const auto& r : relays_.made()) n += r->server_url() == url ? 1 : 0;
    return n;
  }
  // Keeps the order of the feed's relay list, so the comparisons in the tests check order as well
  // as content.
  std::vector<std::string> urls(const StreamId& id) {
    std::vector<std::string> out;
    for (const auto& r : ctl->_relays(id)) out.push_back(r->server_url());
    return out;
  }
  // Runs the reconfiguration to its end before returning. Tests that need something to happen in
  // the middle of one spawn it as a task instead.
  void apply() { await(ctl->_apply_relay_config_live()); }
  bool await_bool(aio::Awaitable<bool> op) { return relay_test::run_value(ctx_, std::move(op)); }
};

TEST_F(ReconfigureTest, RemovingADestinationClosesOnlyItsRelay) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough")});
  auto a = made(kA), b = made(kB);
  // A copy of the calls so far: equality later means that not one call was added, which is
  // stricter than checking that the relay is still connected.
  const auto a_calls = a->calls;
  // Bringing the feed up writes log lines of its own. Clearing them lets the checks for an absent
  // message speak of the reconfiguration alone.
  logs_.clear();

  support::ControllerProbe::relay_targets(*ctl) = {target(kA, "keya1", "passthrough")};
  apply();
  EXPECT_EQ(b->calls.back(), "disconnect");
  EXPECT_EQ(a->calls, a_calls) << "the remaining relay is not touched";
  EXPECT_TRUE(a->is_connected());
  EXPECT_EQ(urls("stream_1"), std::vector<std::string>{kA});
  // The record of built targets must shrink with the relays, since the next reconfiguration is
  // measured against it. The log line below shows only the last four characters of the key: keyb1
  // appears as ***eyb1.
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1").targets,
            (std::vector<ResolvedTarget>{{kA, "keya1", "passthrough"}}));
  EXPECT_TRUE(logs_.contains(info, "Destination retirée du flux stream_1 : rtmp://b.example/live|***eyb1"));
  EXPECT_FALSE(logs_.contains(info, "Waiting for a keyframe")) << "the feed's video is not held";

  // Every destination removed: the record keeps the orientation, nothing relays.
  support::ControllerProbe::relay_targets(*ctl) = {};
  apply();
  EXPECT_EQ(a->calls.back(), "disconnect");
  // The entry stays, with an empty target set. That is what lets the next step count as a pure
  // addition: a feed with no entry at all would be rebuilt.
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1"), (WantedTargets{"horizontal", {}}));
  EXPECT_FALSE(support::ControllerProbe::relaying(*ctl));

  // A later addition takes the addition path.
  logs_.clear();
  support::ControllerProbe::relay_targets(*ctl) = {target(kC, "keyc1", "passthrough")};
  apply();
  EXPECT_EQ(urls("stream_1"), std::vector<std::string>{kC});
  EXPECT_FALSE(logs_.contains(info, "Relay config changed"));
  EXPECT_TRUE(support::ControllerProbe::relaying(*ctl));
}

TEST_F(ReconfigureTest, AddingADestinationOpensItBesideTheRunningOnes) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough")});
  auto a = made(kA);
  const auto a_calls = a->calls;
  logs_.clear();

  support::ControllerProbe::relay_targets(*ctl) = {target(kA, "keya1", "passthrough"),
                                                   target(kB, "keyb1", "passthrough")};
  apply();
  auto b = made(kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->calls, a_calls);
  EXPECT_TRUE(b->is_connected());
  // Initialised: metadata, then the headers.
  ASSERT_EQ(b->sent.size(), 3u);
  EXPECT_EQ(b->sent[0].kind, "metadata");
  EXPECT_EQ(urls("stream_1"), (std::vector<std::string>{kA, kB}));
  EXPECT_TRUE(logs_.contains(info, "Destination ajoutée au flux stream_1 : rtmp://b.example/live|***eyb1"));
  EXPECT_FALSE(logs_.contains(info, "Waiting for a keyframe"));
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1").targets.size(), 2u);
  // Its callback follows the relay: a loss of it is reconnected.
  b->force_connected(false);
  // The report alone is not enough for the check: the reconnect is counted only after the context
  // has been polled.
  b->report_disconnect("EOF");
  support::poll(ctx_);
  EXPECT_EQ(std::count(b->calls.begin(), b->calls.end(), "reconnect"), 1);
}

TEST_F(ReconfigureTest, AnyOtherChangeRebuildsTheFeed) {
  struct Case {
    std::string name;
    std::vector<RelayTarget> next;
  };
  // The feed starts from A/keya1 and B/keyb1 each time. The first four cases both remove and add
  // an entry, since URL, key and mode are all part of a resolved target: passthrough to horizontal
  // on B is one target gone and another new. The last case only adds, yet ends in a rebuild
  // because of the shared Twitch relay.
  for (const Case& c : {Case{"replaced", {target(kA, "keya1", "passthrough"), target(kC, "keyc1", "passthrough")}},
                        Case{"URL changed", {target(kA, "keya1", "passthrough"), target(kC, "keyb1", "passthrough")}},
                        Case{"key changed", {target(kA, "keya1", "passthrough"), target(kB, "keyb2", "passthrough")}},
                        Case{"mode changed", {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "horizontal")}},
                        Case{"Twitch passthrough added in multistream",
                             {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough"),
                              target(kTwitch, "live_123456_abcdefgh", "passthrough")}}}) {
    SCOPED_TRACE(c.name);
    live_feed("stream_1", {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough")});
    // Holding the old relays keeps them alive through the rebuild, so a new relay cannot reuse an
    // old address and the pointer comparison below is reliable.
    const auto before = ctl->_relays("stream_1");
    logs_.clear();
    support::ControllerProbe::relay_targets(*ctl) = c.next;
    apply();
    EXPECT_TRUE(logs_.contains(info, "Relay config changed — rebuilding relays (stream: stream_1)")) << logs_.dump();
    for (const auto& r : before) EXPECT_EQ(std::static_pointer_cast<FakeRelay>(r)->calls.back(), "disconnect");
    // This includes A, whose target is the same before and after: a rebuild does not spare
    // unchanged destinations.
    for (const auto& r : ctl->_relays("stream_1")) {
      EXPECT_TRUE(std::find(before.begin(), before.end(), r) == before.end()) << "every relay opened afresh";
    }
    EXPECT_TRUE(logs_.contains(info, "[stream_1] Waiting for a keyframe"));
    // Clean slate for the next case.
    support::ControllerProbe::stream_relays(*ctl).clear();
    support::ControllerProbe::stream_wanted(*ctl).clear();
    support::ControllerProbe::merged_twitch(*ctl).clear();
    ctl->_publish_relay_registry();
  }
}

TEST_F(ReconfigureTest, OnlyInMultistreamIsATwitchPassthroughAdditionLeftToTheRebuild) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough")});
  const std::set<ResolvedTarget> added{{kTwitch, "live_123456_abcdefgh", "passthrough"}};
  // False means the addition was not made here and the feed must be rebuilt. It has to be returned
  // before anything is opened, hence the count of zero below.
  EXPECT_FALSE(await_bool(ctl->_attach_added_targets("stream_1", "horizontal", added)));
  EXPECT_EQ(made_count(kTwitch), 0u);
  // The same target set is passed again, so the changed answer comes from this switch alone:
  // outside multistream the Twitch target is an ordinary addition.
  support::ControllerProbe::multistream_enabled(*ctl) = false;
  EXPECT_TRUE(await_bool(ctl->_attach_added_targets("stream_1", "horizontal", added)));
  EXPECT_TRUE(made(kTwitch)->is_connected());
  // Never opened twice on a feed.
  EXPECT_TRUE(await_bool(ctl->_attach_added_targets("stream_1", "horizontal", added)));
  EXPECT_EQ(made_count(kTwitch), 1u);
}

TEST_F(ReconfigureTest, AFeedWithoutAPublisherIsLeftAlone) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough")});
  // Only the publisher flag is dropped; the relays opened earlier remain. The new list would
  // otherwise force a rebuild from A to B, so an untouched A and no relay for B show that the feed
  // was skipped.
  ctl->_session_for("stream_1").connected.set(false);
  auto a = made(kA);
  const auto calls = a->calls;
  support::ControllerProbe::relay_targets(*ctl) = {target(kB, "keyb1", "passthrough")};
  apply();
  EXPECT_EQ(a->calls, calls);
  EXPECT_EQ(urls("stream_1"), std::vector<std::string>{kA});
  EXPECT_EQ(made_count(kB), 0u);
}

TEST_F(ReconfigureTest, ARefusedAdditionIsRetriedInTheBackgroundAndTheNextStillOpens) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough")});
  // The refused destination sits between one already running and one still to open, so that C
  // connecting proves the loop went on after the failure.
  relays_.refuse(kB);
  logs_.clear();
  support::ControllerProbe::relay_targets(*ctl) = {
      target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough"), target(kC, "keyc1", "passthrough")};
  apply();
  EXPECT_TRUE(logs_.contains(warn,
                             "Failed to connect target rtmp://b.example/live|***eyb1 (stream: stream_1) — "
                             "scheduling retry"));
  EXPECT_TRUE(made(kC)->is_connected());
  // The refused relay keeps its place in the list while unconnected, and its target is in the
  // record too: the destination counts as attached, and its retry is what brings it up.
  EXPECT_EQ(urls("stream_1"), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1").targets.size(), 3u);
  support::poll(ctx_);
  // The test keeps its own handle on the retry, so it can still ask whether the task ended after
  // the destination's bookkeeping is gone.
  const aio::Task run = ctl->_destination("stream_1", {kB, "keyb1"}).retry();
  ASSERT_TRUE(run);
  EXPECT_EQ(logs_.count(warn,
                        "Relay connection lost, attempting to reconnect (stream: stream_1, target: "
                        "rtmp://b.example/live|***eyb1)"),
            1u);
  EXPECT_EQ(std::count(made(kB)->calls.begin(), made(kB)->calls.end(), "reconnect"), 1);

  // Removed while its retry runs: the retry is cancelled, its bookkeeping dropped.
  support::ControllerProbe::relay_targets(*ctl) = {target(kA, "keya1", "passthrough"),
                                                   target(kC, "keyc1", "passthrough")};
  apply();
  support::poll(ctx_);
  // Either outcome is accepted: no entry for the destination, or an entry that holds no retry. The
  // poll before it gives the cancelled task a chance to finish.
  const Destination* removed = ctl->_find_destination("stream_1", {kB, "keyb1"});
  EXPECT_FALSE(removed && removed->retry());
  EXPECT_TRUE(run.done());
  EXPECT_EQ(urls("stream_1"), (std::vector<std::string>{kA, kC}));
}

// Two live feeds, one horizontal and one vertical, with the same Twitch target. Both end up on a
// single relay, held by one group that lists the two streams as members.
class MergedReconfigureTest : public ReconfigureTest {
 protected:
  void SetUp() override {
    ReconfigureTest::SetUp();
    multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
    for (const auto& [id, orientation] : {std::pair{"stream_1", "horizontal"}, std::pair{"stream_2", "vertical"}}) {
      feed(id);
      stores(id, orientation, std::string(orientation) == "horizontal" ? meta_body(1920, 1080) : meta_body(1080, 1920),
             {legacy_avc_header()});
      await(ctl->_connect_to_targets(id));
    }
    shared = made(kTwitch);
    // The group is held by shared pointer, so its member list can still be read after the
    // controller drops it, and a later comparison can tell whether it is the same group or a new
    // one.
    group = support::ControllerProbe::merged_twitch(*ctl).at(identity);
    ASSERT_EQ(group->streams.size(), 2u);
  }
  // URL and key without the mode: this is what groups are looked up by. The set below adds the
  // mode, as the detach call expects.
  const TargetIdentity identity{kTwitch, "live_123456_abcdefgh"};
  const std::set<ResolvedTarget> twitch{{kTwitch, "live_123456_abcdefgh", "passthrough"}};
  std::shared_ptr<FakeRelay> shared;
  std::shared_ptr<MergedTwitchGroup> group;
};

TEST_F(MergedReconfigureTest, RemovingTheSharedDestinationFromOneFeedKeepsItForTheOther) {
  await_bool(ctl->_detach_removed_targets("stream_1", twitch));
  EXPECT_TRUE(logs_.contains(info, "Flux stream_1 détaché du relay Twitch partagé (flux restants : ['stream_2'])"));
  EXPECT_FALSE(logs_.contains(info, "Destination retirée du flux stream_1"));
  EXPECT_TRUE(shared->is_connected());
  EXPECT_EQ(group->streams.keys(), std::vector<StreamId>{"stream_2"});
  // The feed no longer lists the relay although the relay itself stays connected for the other
  // feed.
  EXPECT_TRUE(ctl->_relays("stream_1").empty());

  // With stream_2 gone the group has no member left, so this time the connection is closed and the
  // group erased.
  await_bool(ctl->_detach_removed_targets("stream_2", twitch));
  EXPECT_EQ(shared->calls.back(), "disconnect");
  EXPECT_FALSE(support::ControllerProbe::merged_twitch(*ctl).contains(identity));
}

TEST_F(MergedReconfigureTest, ARebuildOfOneFeedKeepsTheSharedConnectionAndJoinsItAgain) {
  // No built record: the feed is rebuilt.
  support::ControllerProbe::stream_wanted(*ctl).erase("stream_1");
  ctl->_publish_relay_registry();
  apply();
  EXPECT_TRUE(logs_.contains(info, "Relay config changed — rebuilding relays (stream: stream_1)"));
  EXPECT_EQ(std::count(shared->calls.begin(), shared->calls.end(), "disconnect"), 0);
  EXPECT_TRUE(shared->is_connected());
  EXPECT_EQ(relays_.made().size(), 1u);
  // Same group object, same relay and two members again: stream_1 rejoined what was there instead
  // of opening a second connection with the same key.
  EXPECT_EQ(support::ControllerProbe::merged_twitch(*ctl).at(identity), group);
  EXPECT_EQ(group->streams.size(), 2u);
  EXPECT_EQ(ctl->_relays("stream_1"), std::vector<RelayPtr>{shared});
}

TEST_F(ReconfigureTest, TwoOverlappingReconfigurationsLeaveOneRelayPerDestination) {
  live_feed("stream_1", {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough")});
  // Set only after the feed is up, so the delay falls on the closes of the rebuild and leaves the
  // second reconfiguration time to start while the first is waiting.
  for (const auto& r : relays_.made()) r->op_delay_s = 1.0;  // closes take a second
  support::ControllerProbe::relay_targets(*ctl) = {target(kA, "keya1", "passthrough"),
                                                   target(kB, "keyb2", "passthrough")};
  auto first = aio::Task::spawn(ctx_.get_executor(), "save-1", ctl->_apply_relay_config_live());
  auto second = aio::Task::spawn(ctx_.get_executor(), "save-2", ctl->_apply_relay_config_live());
  support::advance(ctx_, sleeper_, 10.0, 0.25);
  ASSERT_TRUE(first.done() && second.done());
  // One rebuild for two calls: the second must find the feed already built from the new list. Two
  // rebuilds could each open a relay for the same destination.
  EXPECT_EQ(logs_.count(info, "Relay config changed — rebuilding relays (stream: stream_1)"), 1u);
  EXPECT_EQ(urls("stream_1"), (std::vector<std::string>{kA, kB}));
  // Exactly one connected relay per destination, all of them in the list.
  size_t connected = 0;
  // Goes through every relay ever made, not just the feed's list, so a relay left open but no
  // longer listed would raise the count above 2.
  for (const auto& r : relays_.made()) connected += r->is_connected() ? 1 : 0;
  EXPECT_EQ(connected, 2u);
}

// A publisher that leaves while a reconfiguration rebuilds or extends its
// feed: the departure closes what the feed had, and the reconfiguration opens
// nothing more for it once it is gone.
TEST_F(ReconfigureTest, APublisherLeavingDuringAReconfigurationLeavesNoRelayOpen) {
  const std::string kD = "rtmp://d.example/live";
  struct Case {
    std::string name;
    std::vector<RelayTarget> next;
  };
  for (const Case& c : {Case{"rebuild", {target(kA, "keya1", "passthrough"), target(kB, "keyb2", "passthrough")}},
                        Case{"additions",
                             {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough"),
                              target(kC, "keyc1", "passthrough"), target(kD, "keyd1", "passthrough")}}}) {
    SCOPED_TRACE(c.name);
    // The previous case ended with this stream's departure, and its delays are still set. Both are
    // reset so that the feed comes up at once and as a fresh one.
    support::ControllerProbe::disconnected_streams(*ctl).clear();
    for (const std::string& url : {kA, kB, kC, kD}) relays_.slow(url, 0.0);
    // Index of this case's first relay: the final loop starts there and leaves out those of the
    // case before.
    const size_t before = relays_.made().size();
    live_feed("stream_1", {target(kA, "keya1", "passthrough"), target(kB, "keyb1", "passthrough")});
    // Every connect and close from now on takes a second.
    for (const auto& r : relays_.made()) r->op_delay_s = 1.0;
    for (const std::string& url : {kA, kB, kC, kD}) relays_.slow(url, 1.0);

    support::ControllerProbe::relay_targets(*ctl) = c.next;
    auto reconfiguration = aio::Task::spawn(ctx_.get_executor(), "save", ctl->_apply_relay_config_live());
    // Half of the one-second delay, so the reconfiguration is suspended in its first slow
    // operation when the publisher leaves.
    support::advance(ctx_, sleeper_, 0.5, 0.25);
    ASSERT_FALSE(reconfiguration.done()) << "the departure comes while the reconfiguration waits";
    auto departure = aio::Task::spawn(ctx_.get_executor(), "departure", ctl->_on_disconnected("stream_1", nullptr));
    // Far longer than the one-second operations of both tasks need, even one after another, so
    // whatever the reconfiguration would still open has been opened by the time of the checks.
    support::advance(ctx_, sleeper_, 30.0, 0.25);
    ASSERT_TRUE(reconfiguration.done() && departure.done());

    const auto made = relays_.made();
    // Covers relays in no list as well, such as one whose connect finished after the departure had
    // already closed the feed's others.
    for (size_t i = before; i < made.size(); ++i) {
      EXPECT_FALSE(made[i]->is_connected()) << made[i]->server_url() << " left open";
    }
    EXPECT_TRUE(ctl->_relays("stream_1").empty());
    EXPECT_EQ(support::ControllerProbe::holding(*ctl, "stream_1"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qh
