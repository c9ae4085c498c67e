// Relay routing on the controller: the relay registry and destination
// identities, configured-entry lookups, destination ids, feed orientation, the
// single legacy destination, and the per-feed Twitch key readers.
#include "controller/server.hpp"

#include "software/destination_urls.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_relay.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

namespace qh {
namespace {

using support::FakeRelay;
using SC = StreamController;

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    c = std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }
  void TearDown() override {
    c.reset();
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }

  std::shared_ptr<FakeRelay> relay(const std::string& url, const std::string& key) {
    return std::static_pointer_cast<FakeRelay>(c->_new_relay(url, key, 1, {}));
  }
  // Stores a feed's list the way the relay writers do, then republishes.
  void set_relays(const StreamId& id, std::vector<RelayPtr> list) {
    support::ControllerProbe::stream_relays(*c).insert_or_assign(id, std::move(list));
    c->_publish_relay_registry();
  }
  void drop_relays(const StreamId& id) {
    support::ControllerProbe::stream_relays(*c).erase(id);
    c->_publish_relay_registry();
  }

  support::TempDir dir_;
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::FakeRelayFactory relays_;
  std::unique_ptr<StreamController> c;

 private:
  std::optional<std::string> saved_appdata_;
};

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, SafeIdentityMasksTheWholeKey) {
  struct Case {
    std::string url;
    std::string key;
    std::string safe;
  } cases[] = {
      {"rtmp://a.example/app", "", "rtmp://a.example/app|<aucune>"},
      {"rtmp://a.example/app", "abcd", "rtmp://a.example/app|****"},
      {"rtmp://a.example/app", "abcde", "rtmp://a.example/app|***bcde"},
      {"rtmp://a.example/app", "live_123456789_secretpart", "rtmp://a.example/app|***part"},
      // A key that holds "|" is masked whole: what stands before its own "|"
      // never reaches the log.
      {"rtmp://a.example/app", "secretsecret|tail1", "rtmp://a.example/app|***ail1"},
      {"rtmp://a.example/app", "x|y", "rtmp://a.example/app|****"},
      // User info and query of the URL stay out of the log too.
      {"rtmp://user:pw@a.example/app?token=zzz", "abcdefgh", "rtmp://a.example/app|***efgh"},
  };
  for (const auto& tc : cases) {
    const auto id = SC::_relay_identity(tc.url, tc.key);
    EXPECT_EQ(id.url, tc.url);
    EXPECT_EQ(id.key, tc.key);
    EXPECT_EQ(SC::_safe_identity(id), tc.safe) << tc.key;
  }
  // Url and key are held apart: two destinations whose joined text would be
  // the same are two identities.
  EXPECT_NE(SC::_relay_identity("rtmp://a|b", "c"), SC::_relay_identity("rtmp://a", "b|c"));
  EXPECT_EQ(SC::_relay_identity("rtmp://a", "k"), SC::_relay_identity("rtmp://a", "k"));
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, RegistryListsFeedsInOrderAndAMergedRelayUnderEachFeed) {
  auto r1 = relay("rtmp://one.example/app", "k1");
  auto merged = relay("rtmp://ingest.global-contribute.live-video.net/app", "v1_obs");
  auto r2 = relay("rtmp://two.example/app", "k2");
  set_relays("stream_1", {r1, merged});
  set_relays("stream_2", {merged, r2});

  EXPECT_EQ(c->_all_relays(), (std::vector<RelayPtr>{r1, merged, merged, r2}));
  EXPECT_EQ(c->_relays("stream_2"), (std::vector<RelayPtr>{merged, r2}));
  EXPECT_TRUE(c->_relays("stream_9").empty());
  EXPECT_FALSE(c->_any_relay_connected());
  EXPECT_FALSE(c->_has_connected_relay("stream_1"));

  merged->force_connected(true);
  EXPECT_TRUE(c->_any_relay_connected());
  EXPECT_TRUE(c->_has_connected_relay("stream_1"));
  EXPECT_TRUE(c->_has_connected_relay("stream_2"));
  EXPECT_EQ(c->_connected_relays("stream_2"), (std::vector<RelayPtr>{merged}));
  r2->force_connected(true);
  EXPECT_EQ(c->_connected_relays("stream_2"), (std::vector<RelayPtr>{merged, r2}));
  EXPECT_TRUE(c->_connected_relays("stream_9").empty());
  EXPECT_FALSE(c->_has_connected_relay("stream_9"));

  // Replacing a feed's list keeps its place; removing and adding it again moves it last.
  set_relays("stream_1", {r1});
  EXPECT_EQ(c->_all_relays(), (std::vector<RelayPtr>{r1, merged, r2}));
  drop_relays("stream_1");
  set_relays("stream_1", {r1});
  EXPECT_EQ(c->_all_relays(), (std::vector<RelayPtr>{merged, r2, r1}));

  // An empty list counts as no relays.
  set_relays("stream_2", {});
  EXPECT_FALSE(c->_has_connected_relay("stream_2"));
  EXPECT_TRUE(c->_connected_relays("stream_2").empty());
  EXPECT_EQ(c->_all_relays(), (std::vector<RelayPtr>{r1}));
  EXPECT_FALSE(c->_any_relay_connected());
}

TEST_F(RoutingTest, RelayIsFoundUnderItsCurrentIdentityOnlyInItsFeed) {
  auto r = relay("rtmp://old.example/app", "old-key");
  auto other = relay("rtmp://old.example/app", "other-key");
  set_relays("stream_1", {other, r});
  const auto old_id = SC::_relay_identity("rtmp://old.example/app", "old-key");
  EXPECT_EQ(c->_relay_target_key(r), old_id);
  EXPECT_EQ(c->_relay_by_target_key("stream_1", old_id), r);
  EXPECT_EQ(c->_relay_by_target_key("stream_2", old_id), nullptr);  // no entry for that feed

  r->retarget("rtmp://new.example/app", "new-key");
  const auto new_id = SC::_relay_identity("rtmp://new.example/app", "new-key");
  EXPECT_EQ(c->_relay_by_target_key("stream_1", new_id), r);
  EXPECT_EQ(c->_relay_by_target_key("stream_1", old_id), nullptr);

  // A relay kept after its publisher left is in no feed's list.
  drop_relays("stream_1");
  support::ControllerProbe::orphaned_relays(*c).insert_or_assign(new_id, OrphanedRelay{r});
  EXPECT_EQ(c->_relay_by_target_key("stream_1", new_id), nullptr);
}

// ---------------------------------------------------------------------------
// Configured destinations
// ---------------------------------------------------------------------------

RelayTarget target(std::string id, std::string url, std::string key, std::string mode = "horizontal",
                   bool enabled = true, std::string provider = "") {
  RelayTarget t;
  t.id = std::move(id);
  t.url = std::move(url);
  t.key = std::move(key);
  t.mode = std::move(mode);
  t.enabled = enabled;
  t.provider = std::move(provider);
  return t;
}

TEST_F(RoutingTest, ConfiguredEntryOfARelay) {
  const std::string twitch = "rtmp://ingest.global-contribute.live-video.net/app";
  support::ControllerProbe::relay_targets(*c) = {
      target("off", "rtmp://a.example/app", "ka", "horizontal", /*enabled=*/false),
      target("tt", "", "", "vertical", true, "tiktok"),
      target("tw-off", twitch, "own-key-1", "passthrough", /*enabled=*/false),
      target("tw-h", twitch, "own-key-2", "horizontal"),
      target("tw", twitch, "own-key-3", "passthrough"),
  };

  // An exact match counts disabled entries too.
  auto r = relay("rtmp://a.example/app", "ka");
  EXPECT_EQ(c->_target_entry_for_relay(r)->id, "off");
  EXPECT_EQ(c->_relay_config_entry(r)->id, "off");
  EXPECT_FALSE(c->_target_entry_for_relay(relay("rtmp://a.example/app", "KA")));  // case matters

  // TikTok: the session's pair, nothing while no live is open.
  auto tiktok = relay("rtmp://push.tiktok.example/live", "tk-key");
  EXPECT_EQ(c->_resolved_target(support::ControllerProbe::relay_targets(*c)[1]),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(c->_target_entry_for_relay(tiktok));
  c->tiktok_live().session() = tiktok::TikTokSession{"live-1", "rtmp://push.tiktok.example/live", "tk-key"};
  EXPECT_EQ(c->_target_entry_for_relay(tiktok)->id, "tt");
  tiktok->retarget("rtmp://push.tiktok.example/live", "tk-key-2");  // a renewed live, not yet in the session
  EXPECT_FALSE(c->_target_entry_for_relay(tiktok));
  EXPECT_EQ(c->_resolved_target(support::ControllerProbe::relay_targets(*c)[0]),
            (std::pair<std::string, std::string>{"rtmp://a.example/app", "ka"}));

  // The shared dual-format relay publishes under the publisher's key: only the
  // fallback finds it, at the first enabled passthrough entry of its URL.
  auto dual = relay(twitch, "v1_publisher_key");
  EXPECT_FALSE(c->_target_entry_for_relay(dual));
  EXPECT_EQ(c->_relay_config_entry(dual)->id, "tw");
  EXPECT_FALSE(c->_relay_config_entry(relay("rtmp://b.example/app", "v1_publisher_key")));
}

TEST_F(RoutingTest, UniqueTargetId) {
  const std::string id32(32, 'a');
  const std::vector<RelayTarget> existing = {target("taken", "u", "k"), target("", "u", "k"),
                                             target("Ab_-9", "u", "k")};
  EXPECT_EQ(SC::_unique_target_id(id32, existing), id32);
  EXPECT_EQ(SC::_unique_target_id("Zz09_-", existing), "Zz09_-");

  const Json replaced[] = {std::string(33, 'a'), "a.b", "a b", "", "taken", "Ab_-9", 12, nullptr, Json::array(),
                           "\xc3\xa9t\xc3\xa9",  "ok\n"};
  const std::regex hex8("[0-9a-f]{8}");
  for (const auto& wanted : replaced) {
    const auto id = SC::_unique_target_id(wanted, existing);
    EXPECT_TRUE(std::regex_match(id, hex8)) << wanted.dump() << " -> " << id;
  }

  // Each fresh id is used by no entry accepted before it in the same pass.
  std::vector<RelayTarget> accepted;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = SC::_unique_target_id(nullptr, accepted);
    EXPECT_TRUE(seen.insert(id).second) << id;
    accepted.push_back(target(id, "u", "k"));
  }
}

// ---------------------------------------------------------------------------
// Orientation and the outbound stream id
// ---------------------------------------------------------------------------

// Publishers on a real ingest that announce their picture size, so that the
// ingest's connections carry it as the controller reads it.
class OrientationTest : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    IngestConfig cfg;
    cfg.bind_port = 0;
    server_ = IngestServer::create(ctx_.get_executor(), cfg, {}, clock_);
    support::run(ctx_, server_->start());
    support::ControllerProbe::ingest_server(*c) = server_;
  }
  void TearDown() override {
    clients_.clear();
    support::run(ctx_, server_->stop());
    support::run_until(
        ctx_, [this] { return server_->connections().empty(); }, 5);
    RoutingTest::TearDown();
  }

  // A publisher whose metadata gives width x height; returns its stream id.
  StreamId publish(double width, double height) {
    const size_t before = server_->connections().size();
    auto body = [&]() -> aio::Awaitable<void> {
      auto client = co_await support::RtmpTestClient::connect(server_->port());
      co_await client->handshake();
      Bytes meta = support::Amf0Out().str("@setDataFrame").str("onMetaData").bytes;
      support::append(meta, Bytes{0x08, 0, 0, 0, 2, 0, 5, 'w', 'i', 'd', 't', 'h'});
      support::append(meta, support::Amf0Out().num(width).bytes);
      support::append(meta, Bytes{0, 6, 'h', 'e', 'i', 'g', 'h', 't'});
      support::append(meta, support::Amf0Out().num(height).bytes);
      support::append(meta, Bytes{0, 0, 9});
      co_await client->send_message(5, 18, 1, 0, meta);
      clients_.push_back(std::move(client));
    };
    support::run(ctx_, body());
    EXPECT_TRUE(support::run_until(ctx_, [&] {
      const auto& conns = server_->connections();
      return conns.size() == before + 1 && conns.back()->stats().packets_received >= 1;
    }));
    return server_->connections().back()->stream_id();
  }

  std::shared_ptr<IngestServer> server_;
  std::vector<std::unique_ptr<support::RtmpTestClient>> clients_;
};

TEST_F(OrientationTest, PictureSizeThenCacheThenConnectionOrder) {
  const auto wide = publish(1920, 1080);
  const auto tall = publish(1080, 1920);
  const auto square = publish(1080, 1080);
  struct Case {
    StreamId id;
    int index;
    std::string orientation;
  } cases[] = {{wide, 1, "horizontal"}, {tall, 2, "vertical"}, {square, 2, "vertical"}};
  for (const auto& tc : cases) {
    EXPECT_EQ(c->_resolve_stream_index(tc.id), tc.index) << tc.id;
    EXPECT_EQ(c->_detect_stream_orientation(tc.id), tc.orientation) << tc.id;
    // What was derived is cached for the feed.
    EXPECT_EQ(c->_session_view(tc.id).orientation.value(), tc.orientation);
  }

  // The cache wins over the connection's picture size.
  c->_session_for(wide).orientation = "vertical";
  EXPECT_EQ(c->_resolve_stream_index(wide), 2);

  // No picture size: the position among the buffers; a feed without one counts as first.
  for (const char* id : {"stream_a", "stream_b", "stream_c"})
    support::ControllerProbe::stream_buffers(*c).insert_or_assign(id, nullptr);
  EXPECT_EQ(c->_resolve_stream_index("stream_a"), 1);
  EXPECT_EQ(c->_resolve_stream_index("stream_b"), 2);
  EXPECT_EQ(c->_resolve_stream_index("stream_c"), 2);
  EXPECT_EQ(c->_resolve_stream_index("stream_z"), 1);
  EXPECT_EQ(c->_detect_stream_orientation("stream_b"), "vertical");
  EXPECT_FALSE(
      c->_session_view("stream_a").orientation.has_value());  // nothing derived, nothing cached
  // A buffer created later can change the answer.
  support::ControllerProbe::stream_buffers(*c).erase("stream_a");
  EXPECT_EQ(c->_resolve_stream_index("stream_b"), 1);

  // The user's swap exchanges detected and fallback orientations alike.
  support::ControllerProbe::relay_swap_orientation(*c) = true;
  for (auto& [id, session] : support::ControllerProbe::sessions(*c)) session->orientation.reset();
  EXPECT_EQ(c->_resolve_stream_index(tall), 1);
  EXPECT_EQ(c->_detect_stream_orientation(square), "horizontal");
  EXPECT_EQ(c->_session_view(square).orientation.value(),
            "vertical");  // the cache holds what was detected
  EXPECT_EQ(c->_resolve_stream_index("stream_b"), 2);
  EXPECT_EQ(c->_detect_stream_orientation("stream_z"), "vertical");
}

TEST_F(OrientationTest, PictureSizeNeedsBothDimensions) {
  const auto no_height = publish(1920, 0);
  ASSERT_EQ(server_->find(no_height)->video_width(), 1920);
  support::ControllerProbe::stream_buffers(*c).insert_or_assign("stream_x", nullptr);
  support::ControllerProbe::stream_buffers(*c).insert_or_assign(no_height, nullptr);
  EXPECT_EQ(c->_resolve_stream_index(no_height), 2);  // connection order
  EXPECT_FALSE(c->_session_view(no_height).orientation.has_value());
}

TEST_F(RoutingTest, OutboundStreamIdIsOneInTwitchDirectMode) {
  EXPECT_EQ(c->_outbound_rtmp_stream_id("stream_1", "vertical"), 1u);
  EXPECT_EQ(c->_outbound_rtmp_stream_id("stream_1", "horizontal"), 1u);
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  EXPECT_EQ(c->_outbound_rtmp_stream_id("stream_1", "vertical"), 2u);
  EXPECT_EQ(c->_outbound_rtmp_stream_id("stream_1", "horizontal"), 1u);
  support::ControllerProbe::use_custom_rtmp(*c) = false;
  support::ControllerProbe::multistream_enabled(*c) = true;
  EXPECT_EQ(c->_outbound_rtmp_stream_id("stream_1", "vertical"), 2u);
}

// ---------------------------------------------------------------------------
// The single legacy destination
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, LegacyDestinationUrlsAndKey) {
  support::ControllerProbe::services(*c).twitch_ingest_host = "ingest.test";
  struct IngestCase {
    std::string setting;
    std::string url;
  } ingest[] = {
      {"", "rtmp://ingest.test/app"},
      {"fra05.contribute.live-video.net", "rtmp://fra05.contribute.live-video.net/app"},
      {"rtmp://fra05.contribute.live-video.net/app", "rtmp://fra05.contribute.live-video.net/app"},
      {"fra05.contribute.live-video.net/app", "rtmp://fra05.contribute.live-video.net/app"},
      {"rtmp://host.test", "rtmp://host.test/app"},
  };
  for (const auto& tc : ingest) {
    support::ControllerProbe::ingest_host_setting(*c) = tc.setting;
    EXPECT_EQ(c->_ingest_url(), tc.url) << tc.setting;
  }
  support::ControllerProbe::ingest_host_setting(*c).clear();

  struct CustomCase {
    std::string server;
    std::string url;
  } custom[] = {
      {"relay.example/live", "rtmp://relay.example/live"},
      {"rtmps://relay.example:443/live", "rtmps://relay.example:443/live"},
      {"rtmp://relay.example/live", "rtmp://relay.example/live"},
      {" \t relay.example/live \n", "rtmp://relay.example/live"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& tc : custom) {
    support::ControllerProbe::custom_rtmp_server(*c) = tc.server;
    EXPECT_EQ(c->_custom_rtmp_url(), tc.url) << tc.server;
  }

  // Custom RTMP off: Twitch under the publisher's key, whatever the custom key holds.
  support::ControllerProbe::custom_rtmp_server(*c) = "relay.example/live";
  support::ControllerProbe::custom_stream_key(*c) = "custom-key";
  support::ControllerProbe::stream_key(*c) = "live_123_publisher";
  EXPECT_EQ(c->_forward_server_url(), "rtmp://ingest.test/app");
  EXPECT_EQ(c->_forward_stream_key(), "live_123_publisher");
  // Custom RTMP on: the custom server and key (trimmed).
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  support::ControllerProbe::custom_stream_key(*c) = "  custom-key ";
  EXPECT_EQ(c->_forward_server_url(), "rtmp://relay.example/live");
  EXPECT_EQ(c->_forward_stream_key(), "custom-key");
  // Custom RTMP on without a server: no destination at all. The custom key is
  // never offered to the Twitch ingest, a service the user did not name for it.
  for (const char* server : {"  ", ""}) {
    support::ControllerProbe::custom_rtmp_server(*c) = server;
    EXPECT_EQ(c->_forward_server_url(), "") << '"' << server << '"';
    EXPECT_FALSE(c->_has_forwarding_config());
    EXPECT_TRUE(c->_effective_relay_targets("stream_1", "horizontal").empty());
  }
}

TEST_F(RoutingTest, RestreamUrlFollowsTheFeedOrientation) {
  struct Case {
    std::string url;
    std::string orientation;
    std::string out;
  } cases[] = {
      {"rtmp://live.restream.io/live", "vertical", "rtmp://live.restream.io/vertical"},
      {"rtmp://live.restream.io/live", "horizontal", "rtmp://live.restream.io/horizontal"},
      {"rtmp://live.restream.io/live/x/live/", "horizontal", "rtmp://live.restream.io/horizontal/x/horizontal/"},
      {"rtmp://live.restream.io/vertical", "horizontal", "rtmp://live.restream.io/horizontal"},
      {"rtmp://live.restream.io/vertical/x", "horizontal", "rtmp://live.restream.io/horizontal/x"},
      {"rtmp://live.restream.io/horizontal", "vertical", "rtmp://live.restream.io/vertical"},
      {"rtmp://live.restream.io/horizontal/x", "vertical", "rtmp://live.restream.io/vertical/x"},
      {"rtmp://live.restream.io/live/x", "vertical", "rtmp://live.restream.io/vertical/x"},
      // The rules about the other orientation's path come before those about "live".
      {"rtmp://live.restream.io/horizontal/live", "vertical", "rtmp://live.restream.io/vertical/live"},
      {"rtmp://live.restream.io/vertical/live", "horizontal", "rtmp://live.restream.io/vertical/horizontal"},
      {"rtmp://live.restream.io/app", "vertical", "rtmp://live.restream.io/app"},
      {"rtmp://live.restream.io/horizontal", "horizontal", "rtmp://live.restream.io/horizontal"},
      // Any other service, or the domain without its dot, is left alone.
      {"rtmp://live.other.example/live", "vertical", "rtmp://live.other.example/live"},
      {"rtmp://restream.io/live", "vertical", "rtmp://restream.io/live"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c->_adjust_url_for_orientation(tc.url, tc.orientation), tc.out) << tc.url << " " << tc.orientation;
  }
}

TEST_F(RoutingTest, UrlPredicatesFollowTheDomainSettings) {
  EXPECT_TRUE(SC::_is_twitch_url("rtmp://ingest.global-contribute.live-video.net/app"));
  EXPECT_FALSE(SC::_is_twitch_url("rtmps://fa723fc1b171.global-contribute.live-video.net/app"));
  EXPECT_FALSE(SC::_is_twitch_url(""));
  EXPECT_TRUE(SC::_is_restream_vertical("rtmp://live.restream.io/live", "vertical"));
  EXPECT_FALSE(SC::_is_restream_vertical("rtmp://live.restream.io/live", "horizontal"));

  const auto saved = *destination_urls::domains();
  auto local = saved;
  local.twitch_web = "127.0.0.1";
  local.restream = "relay.test";
  destination_urls::set_domains(local);
  EXPECT_TRUE(SC::_is_twitch_url("rtmp://127.0.0.1:1936/app"));
  EXPECT_EQ(c->_adjust_url_for_orientation("rtmp://a.relay.test/live", "vertical"), "rtmp://a.relay.test/vertical");
  EXPECT_EQ(c->_adjust_url_for_orientation("rtmp://live.restream.io/live", "vertical"), "rtmp://live.restream.io/live");
  destination_urls::set_domains(saved);
}

// ---------------------------------------------------------------------------
// Per-feed key readers
// ---------------------------------------------------------------------------

TEST_F(RoutingTest, EnhancedKeyOfTheFeedOrOfAnotherConnectedFeed) {
  const std::string enhanced = "v1_123_abc_7b7d";
  c->_session_for("stream_1").obs_key.set("live_123_main");
  c->_session_for("stream_2").obs_key.set(enhanced);
  c->_session_for("stream_1").connected.set(true);
  c->_session_for("stream_2").connected.set(true);
  EXPECT_EQ(c->_enhanced_obs_key("stream_2"), enhanced);
  EXPECT_EQ(c->_enhanced_obs_key("stream_1"), enhanced);
  EXPECT_EQ(c->_enhanced_obs_key("stream_3"), enhanced);  // a feed without a key

  // Connected is the entry's value, not its presence.
  c->_session_for("stream_2").connected.set(false);
  EXPECT_EQ(c->_enhanced_obs_key("stream_1"), "");
  c->_session_for("stream_2").connected.set(true);
  c->_session_for("stream_2").connected.reset();  // the second publisher left
  EXPECT_EQ(c->_enhanced_obs_key("stream_1"), "");
  // Its own Enhanced key serves a feed whatever its state.
  EXPECT_EQ(c->_enhanced_obs_key("stream_2"), enhanced);

  // The first connected Enhanced feed in key order wins.
  c->_session_for("stream_3").obs_key.set("v2_third");
  c->_session_for("stream_4").obs_key.set("v3_fourth");
  c->_session_for("stream_4").connected.set(true);
  c->_session_for("stream_3").connected.set(true);
  EXPECT_EQ(c->_enhanced_obs_key("stream_1"), "v2_third");
}

TEST_F(RoutingTest, RelayInTwitchTestOnlyUnderTheFeedsOwnKey) {
  const std::string key = "live_123456_abcdef?bandwidthtest=true";
  c->_session_for("stream_1").obs_key.set(key);
  EXPECT_TRUE(c->_relay_in_twitch_test("stream_1", relay("rtmp://t.example/app", key)));
  EXPECT_FALSE(
      c->_relay_in_twitch_test("stream_1", relay("rtmp://t.example/app", "live_123456_abcdeF?bandwidthtest=true")));
  EXPECT_FALSE(c->_relay_in_twitch_test("stream_2", relay("rtmp://t.example/app", key)));  // no key for the feed
  c->_session_for("stream_1").obs_key.set("live_123456_abcdef");
  EXPECT_FALSE(c->_relay_in_twitch_test("stream_1", relay("rtmp://t.example/app", "live_123456_abcdef")));
  c->_session_for("stream_1").obs_key.set("");
  EXPECT_FALSE(c->_relay_in_twitch_test("stream_1", relay("rtmp://t.example/app", "")));
}

// ---------------------------------------------------------------------------
// The dispatch threads' view of the registry
// ---------------------------------------------------------------------------

// Dispatch threads read their feed's registration and the connected flags for
// every frame while the loop adds, replaces and removes relays and relays
// connect and drop. Each list the loop publishes is a prefix of `pool`, and the
// feed's wanted record always names as many destinations as its list holds
// relays: a reader must only ever see such a whole list. (The walks over every
// feed are the loop's own.) Run under ThreadSanitizer as well.
TEST_F(RoutingTest, DispatchThreadsReadTheRegistryWhileTheLoopChangesIt) {
  std::vector<std::shared_ptr<FakeRelay>> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(relay("rtmp://r" + std::to_string(i) + ".example/app", "k"));
  auto is_prefix = [&](const std::vector<RelayPtr>& list) {
    if (list.size() > pool.size()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] != pool[i]) return false;
    }
    return true;
  };

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto list = c->_relays("stream_1");
        const auto connected = c->_connected_relays("stream_1");
        const bool any = c->_has_connected_relay("stream_1");
        const auto registration = c->_relay_registration("stream_1");
        bool whole = is_prefix(list) && connected.size() <= pool.size();
        for (const auto& r : connected) whole = whole && std::find(pool.begin(), pool.end(), r) != pool.end();
        (void)any;
        if (registration) {
          const auto& relays = registration->relays;
          const auto& wanted = registration->wanted;
          whole = whole && relays.has_value() == wanted.has_value();
          if (relays && wanted) whole = whole && is_prefix(*relays) && relays->size() == wanted->targets.size();
        }
        if (!whole) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }

  // The loop's side: the writers change the maps, then republish.
  for (int i = 0; i < 3000 || reads.load() < 1000; ++i) {
    const size_t n = static_cast<size_t>(i % 7);
    if (n == 0) {
      support::ControllerProbe::stream_relays(*c).erase("stream_1");
      support::ControllerProbe::stream_wanted(*c).erase("stream_1");
    } else {
      std::vector<RelayPtr> list(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
      WantedTargets wanted{"horizontal", {}};
      for (const auto& r : list) wanted.targets.push_back({r->server_url(), r->broadcast_key(), "passthrough"});
      support::ControllerProbe::stream_relays(*c).insert_or_assign("stream_1", std::move(list));
      support::ControllerProbe::stream_wanted(*c).insert_or_assign("stream_1", std::move(wanted));
    }
    support::ControllerProbe::stream_relays(*c).insert_or_assign("stream_2",
                                                                 {pool[static_cast<size_t>(i) % pool.size()]});
    c->_publish_relay_registry();
    pool[static_cast<size_t>(i * 5) % pool.size()]->force_connected(i % 3 != 0);
    if (i > 100000) break;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qh
