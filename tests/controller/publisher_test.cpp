// Publisher events through the real ingest, on fake clocks, with fake relays:
// a publisher connecting (and taking over a silent older connection), its key,
// its metadata and its departure, and what each leaves in the controller.
#include "relay_fixture.hpp"

#include "support/controller_probe.hpp"
#include "support/eventually.hpp"
#include "support/held_rename.hpp"
#include "support/rtmp_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <memory>

namespace qh {
namespace {

using namespace relay_testing;
using support::Amf0Out;
using support::RtmpTestClient;

const std::string kUrl = "rtmp://dest.example/live";
const std::string kKey = "destkey12345";
const std::string kSentinel = "live_123456_SENTINELxq9v7Zk";

bool called(const FakeRelay& relay, const std::string& what) {
  return std::find(relay.calls.begin(), relay.calls.end(), what) != relay.calls.end();
}

// A relay whose connect waits on the fake clock, so that a departure can come
// while it is under way.
class SlowRelay : public FakeRelay {
 public:
  SlowRelay(std::string url, std::string key, aio::FakeClock& clock)
      : FakeRelay(std::move(url), std::move(key), 1, {}, RelayOptions{&clock, nullptr}), clock_(clock) {}
  aio::Awaitable<bool> connect() override {
    calls.push_back("connect");
    co_await clock_.sleep(1.0);
    force_connected(true);
    co_return true;
  }
  aio::Awaitable<void> disconnect() override {
    calls.push_back("disconnect");
    co_await clock_.sleep(2.0);
    force_connected(false);
  }

 private:
  aio::FakeClock& clock_;
};

// A destination that is down when the publisher starts: its first connect is
// refused at once; its own reconnection tries at once and then every 2 s of
// the fake clock (five attempts, as a relay does), and connects once `up` is
// true.
class LateRelay : public FakeRelay {
 public:
  LateRelay(std::string url, std::string key, aio::FakeClock& clock, const bool& up)
      : FakeRelay(std::move(url), std::move(key), 1, {}, RelayOptions{&clock, nullptr}), clock_(clock), up_(up) {}
  aio::Awaitable<bool> connect() override {
    calls.push_back("connect");
    force_connected(up_);
    co_return up_;
  }
  aio::Awaitable<bool> reconnect() override {
    calls.push_back("reconnect");
    for (int attempt = 0; attempt < MAX_RECONNECT_ATTEMPTS; ++attempt) {
      if (attempt > 0) co_await clock_.sleep(2.0);
      if (up_) {
        force_connected(true);
        co_return true;
      }
    }
    co_return false;
  }

 private:
  aio::FakeClock& clock_;
  const bool& up_;
};

class PublisherTest : public RelayTest {
 protected:
  void SetUp() override {
    support::ControllerFixture::SetUp();
    ControllerSeams seams{.monotonic = &sleeper_,
                          .hires = &sleeper_,
                          .wall = &sleeper_,
                          .sleeper = &sleeper_,
                          .buffer_dispatch_threads = dispatch_threads_};
    seams.relay_factory = [this, fake = relays_.factory()](std::string url, std::string key, uint32_t stream_id,
                                                           RelayForwarder::DisconnectCallback cb,
                                                           RelayOptions options) -> RelayPtr {
      if (late_relays_) {
        auto relay = std::make_shared<LateRelay>(std::move(url), std::move(key), sleeper_, destination_up_);
        late_made_.push_back(relay);
        return relay;
      }
      if (!slow_relays_) return fake(std::move(url), std::move(key), stream_id, std::move(cb), std::move(options));
      auto relay = std::make_shared<SlowRelay>(std::move(url), std::move(key), sleeper_);
      slow_made_.push_back(relay);
      return relay;
    };
    ctl = &make(std::move(seams));
    support::ControllerProbe::event_loop(*ctl).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
    await(support::ControllerProbe::ingest_server(*ctl)->start());
  }
  void TearDown() override {
    clients_.clear();
    await(support::ControllerProbe::ingest_server(*ctl)->stop());
    for (const auto& [id, buffer] : support::ControllerProbe::stream_buffers(*ctl)) buffer->stop();
    RelayTest::TearDown();
  }

  void custom_rtmp() {
    support::ControllerProbe::use_custom_rtmp(*ctl) = true;
    support::ControllerProbe::custom_rtmp_server(*ctl) = kUrl;
    support::ControllerProbe::custom_stream_key(*ctl) = kKey;
  }
  void twitch_direct() {
    support::ControllerProbe::use_custom_rtmp(*ctl) = false;
    support::ControllerProbe::multistream_enabled(*ctl) = false;
    support::ControllerProbe::ingest_host_setting(*ctl) = "twitch.example";
  }

  // A publisher that completed its handshake; returns its stream id once the
  // controller's connect handler has run (up to its first wait, when it takes
  // over an older connection: `takeover` then waits for the old departure).
  StreamId connect(const std::optional<StreamId>& takeover = std::nullopt) {
    const StreamId id = "stream_" + std::to_string(++streams_);
    auto body = [](uint16_t port, std::unique_ptr<RtmpTestClient>* out) -> aio::Awaitable<void> {
      *out = co_await RtmpTestClient::connect(port);
      co_await (*out)->handshake();
    };
    std::unique_ptr<RtmpTestClient> client;
    await(body(ingest_port(), &client));
    clients_[id] = std::move(client);
    EXPECT_TRUE(support::run_until(ctx_, [&] { return ctl->_session_view(id).connected.has_value(); }));
    if (takeover) EXPECT_TRUE(support::run_until(ctx_, [&] { return departed(*takeover); }));
    support::poll(ctx_);
    return id;
  }
  // Publishers that complete their handshakes together, as a burst of
  // arrivals does; returns their stream ids once every one is connected.
  std::vector<StreamId> connect_together(size_t n) {
    auto body = [](uint16_t port, std::unique_ptr<RtmpTestClient>* out) -> aio::Awaitable<void> {
      auto client = co_await RtmpTestClient::connect(port);
      co_await client->handshake();
      *out = std::move(client);
    };
    std::vector<std::unique_ptr<RtmpTestClient>> arrived(n);
    std::vector<StreamId> ids;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back("stream_" + std::to_string(++streams_));
      asio::co_spawn(ctx_, body(ingest_port(), &arrived[i]), asio::detached);
    }
    EXPECT_TRUE(support::run_until(ctx_, [&] {
      return std::all_of(arrived.begin(), arrived.end(), [](const auto& c) { return c != nullptr; }) &&
             std::all_of(ids.begin(), ids.end(),
                         [&](const StreamId& id) { return ctl->_session_view(id).connected.has_value(); });
    }));
    for (size_t i = 0; i < n; ++i) clients_[ids[i]] = std::move(arrived[i]);
    support::poll(ctx_);
    return ids;
  }
  void publish(const StreamId& id, const std::string& key) {
    auto body = [](RtmpTestClient* client, std::string key) -> aio::Awaitable<void> {
      co_await client->publish("live", key);
    };
    await(body(clients_.at(id).get(), key));
  }
  void send_metadata(const StreamId& id, int64_t width, int64_t height) {
    const SharedBytes body = meta_body(width, height);
    await(clients_.at(id)->send_message(4, 18, 1, 0, *body));
    EXPECT_TRUE(support::run_until(ctx_, [&] {
      const std::optional<SharedBytes>& stored = ctl->_session_view(id).metadata;
      return stored && *stored && **stored == *body;
    }));
    support::poll(ctx_);
  }
  // The publisher leaves: with FCUnpublish first when `clean`, else by
  // dropping its socket. Returns once the departure has run to its end.
  void leave(const StreamId& id, bool clean) {
    if (clean) {
      const Bytes unpublish = Amf0Out().str("FCUnpublish").num(6).null().str("k").bytes;
      await(clients_.at(id)->send_message(3, 20, 0, 0, unpublish));
      EXPECT_TRUE(support::run_until(ctx_, [&] { return logs_.contains_text("FCUnpublish received"); }));
    }
    clients_.at(id)->stream->abort();
    EXPECT_TRUE(support::run_until(ctx_, [&] { return departed(id); }));
  }
  bool departed(const StreamId& id) {
    return support::ControllerProbe::disconnected_streams(*ctl).contains(id) && ctl->_session(id) == nullptr;
  }
  std::vector<std::shared_ptr<FakeRelay>> made() { return relays_.made(); }

  std::map<StreamId, std::unique_ptr<RtmpTestClient>> clients_;
  // Whether the buffers run their own dispatch threads (else the test drives them).
  bool dispatch_threads_ = false;
  int streams_ = 0;
  bool slow_relays_ = false;
  std::vector<std::shared_ptr<SlowRelay>> slow_made_;
  bool late_relays_ = false;
  bool destination_up_ = false;
  std::vector<std::shared_ptr<LateRelay>> late_made_;
};

// The buffers with dispatch threads of their own, as in the program.
class PublisherThreadsTest : public PublisherTest {
 protected:
  PublisherThreadsTest() { dispatch_threads_ = true; }
};

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, CustomRtmpOpensTheRelayAtTheConnectionBeforeAnyKeyOrMetadata) {
  custom_rtmp();
  const StreamId id = connect();
  EXPECT_TRUE(support::ControllerProbe::connected(*ctl).load());
  EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), DelayMode::live);
  EXPECT_EQ(ctl->telemetry().stats().streamed_on, "2023-11-14");
  EXPECT_EQ(support::ControllerProbe::started_at(*ctl), 1'700'000'000.0);
  ASSERT_TRUE(support::ControllerProbe::stream_buffers(*ctl).contains(id));
  EXPECT_TRUE(support::ControllerProbe::stream_buffers(*ctl).at(id)->is_running());
  ASSERT_EQ(made().size(), 1u) << "the relay task ran before any key or metadata";
  EXPECT_EQ(made()[0]->server_url(), kUrl);
  EXPECT_TRUE(made()[0]->is_connected());
  EXPECT_FALSE(support::ControllerProbe::stream_relay_tasks(*ctl).contains(id))
      << "the finished task removed its own entry";

  // The publisher's key is not the destination's in this mode.
  publish(id, kSentinel);
  EXPECT_TRUE(
      logs_.contains(spdlog::level::info,
                     "OBS stream key received (ignored because custom RTMP mode is enabled) (stream: " + id + ")"));
  EXPECT_FALSE(ctl->_session_view(id).obs_key.has_value());
  EXPECT_EQ(made().size(), 1u);
}

TEST_F(PublisherTest, ARequestedDelayMakesTheConnectionBuildIt) {
  support::ControllerProbe::delay_ms(*ctl).store(20000);
  connect();
  EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), DelayMode::building_delay);
}

// ---------------------------------------------------------------------------
// Takeover of a silent connection
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, ASilentConnectionIsTakenOverOnceAndItsRelayPassesToTheNewStream) {
  custom_rtmp();
  const StreamId first = connect();
  publish(first, "obs");
  ASSERT_EQ(made().size(), 1u);
  const auto relay = made()[0];

  // 2.9 s of silence: left alone.
  support::advance(ctx_, sleeper_, 2.9, 0.1);
  const StreamId second = connect();
  EXPECT_FALSE(support::ControllerProbe::disconnected_streams(*ctl).contains(first));
  EXPECT_FALSE(logs_.contains_text("[takeover]"));
  leave(second, true);

  // 3.0 s (its last chunk came with the publish): taken over.
  support::advance(ctx_, sleeper_, 0.1, 0.1);
  logs_.clear();
  const size_t relays_before = made().size();
  const StreamId third = connect(first);
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "[takeover] OBS a ouvert une nouvelle connexion (" + third + ") alors que " + first +
                                 " ne reçoit plus rien depuis 3 s : ancienne connexion fermée, ses sorties passent "
                                 "à la nouvelle"));
  EXPECT_TRUE(departed(first));
  EXPECT_TRUE(support::run_until(ctx_, [&] {
    return support::ControllerProbe::ingest_server(*ctl)->find(first) == nullptr;
  })) << "the old socket was aborted";
  EXPECT_EQ(logs_.count(spdlog::level::info, "OBS disconnected (stream: " + first + ")"), 1u)
      << "the ingest's own report of the old connection is ignored";

  // The relay was kept for the grace period, then adopted by the new stream.
  EXPECT_EQ(made().size(), relays_before) << "no new publish to the destination";
  ASSERT_TRUE(support::ControllerProbe::stream_relays(*ctl).contains(third));
  EXPECT_EQ(support::ControllerProbe::stream_relays(*ctl).at(third).front(), relay);
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_FALSE(called(*relay, "disconnect"));
}

TEST_F(PublisherTest, AHandshakeOnlyConnectionIsJudgedByItsHandshakeTime) {
  const StreamId first = connect();  // never sends a chunk
  support::advance(ctx_, sleeper_, 3.0, 0.1);
  connect(first);
  EXPECT_TRUE(logs_.contains_text("[takeover]"));
}

// Arrivals that come together while silent connections are being taken over
// take each one over once: a connection taken over, or whose departure waits
// for its turn, is never judged silent again.
TEST_F(PublisherTest, ArrivalsTogetherTakeEachSilentConnectionOverOnce) {
  std::vector<StreamId> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect());
  support::advance(ctx_, sleeper_, 3.0, 0.1);
  logs_.clear();
  const std::vector<StreamId> arrivals = connect_together(6);
  const auto& ingest = support::ControllerProbe::ingest_server(*ctl);
  EXPECT_TRUE(support::run_until(ctx_, [&] {
    return std::all_of(silent.begin(), silent.end(), [&](const StreamId& id) { return departed(id); }) &&
           ingest->connections().size() == arrivals.size();
  }));
  for (const StreamId& old : silent) {
    EXPECT_EQ(logs_.count(spdlog::level::info, " alors que " + old + " ne reçoit plus rien"), 1u)
        << old << " was taken over more than once";
    EXPECT_EQ(logs_.count(spdlog::level::info, "OBS disconnected (stream: " + old + ")"), 1u) << old;
  }
  for (const StreamId& id : arrivals) {
    EXPECT_EQ(logs_.count(spdlog::level::info, " alors que " + id + " "), 0u) << id << " was taken over";
    EXPECT_FALSE(departed(id)) << id;
  }
}

// Two takeovers that begin in the same pass of the loop: the second meets the
// connection that the first has just taken over, whose socket is aborted but
// whose end the ingest has not seen yet. Its reading has stopped: it is left
// to the first.
TEST_F(PublisherTest, ASecondTakeoverLeavesAConnectionAlreadyTakenOver) {
  const StreamId silent = connect();
  support::advance(ctx_, sleeper_, 3.0, 0.1);
  logs_.clear();
  int done = 0;
  auto takeover = [](StreamController* ctl, StreamId arrival, int* done) -> aio::Awaitable<void> {
    co_await ctl->_take_over_silent_connections(std::move(arrival));
    ++*done;
  };
  asio::co_spawn(ctx_, takeover(ctl, "stream_98", &done), asio::detached);
  asio::co_spawn(ctx_, takeover(ctl, "stream_99", &done), asio::detached);
  EXPECT_TRUE(support::run_until(ctx_, [&] { return done == 2 && departed(silent); }));
  EXPECT_EQ(logs_.count(spdlog::level::info, " alors que " + silent + " ne reçoit plus rien"), 1u) << logs_.dump();
}

// Twitch direct: only one buffer runs. When the holder of the started-buffer
// mark is the silent connection taken over, the new stream's buffer starts
// after the takeover instead of staying unstarted for good.
TEST_F(PublisherTest, TwitchDirectRunsOneBufferAndTheTakeoverOfItsHolderStartsTheNewOne) {
  twitch_direct();
  const StreamId first = connect();
  publish(first, "live_1_abc");
  EXPECT_EQ(support::ControllerProbe::twitch_buffer_started_for(*ctl), first);

  const StreamId second = connect();
  EXPECT_TRUE(support::ControllerProbe::stream_buffers(*ctl).contains(second));
  EXPECT_FALSE(support::ControllerProbe::stream_buffers(*ctl).at(second)->is_running());
  EXPECT_EQ(support::ControllerProbe::twitch_buffer_started_for(*ctl), first);
  leave(second, true);

  support::advance(ctx_, sleeper_, 3.0, 0.1);
  const StreamId third = connect(first);
  EXPECT_TRUE(logs_.contains(
      spdlog::level::info,
      "Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: " + third + ")"));
  EXPECT_TRUE(departed(first));
  EXPECT_EQ(support::ControllerProbe::twitch_buffer_started_for(*ctl), third);
  ASSERT_EQ(support::ControllerProbe::stream_buffers(*ctl).size(), 1u);
  EXPECT_TRUE(support::ControllerProbe::stream_buffers(*ctl).at(third)->is_running());
}

// ---------------------------------------------------------------------------
// Opening a stream's relays without its metadata
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, StartRelayIfIdleOpensOnlyWhatNothingServes) {
  // Multistream, no configuration, an existing entry: nothing, silently.
  multistream({target(kUrl, kKey, "horizontal")});
  ctl->_start_relay_if_idle("stream_1");
  support::ControllerProbe::multistream_enabled(*ctl) = false;
  support::ControllerProbe::relay_targets(*ctl).clear();
  support::ControllerProbe::use_custom_rtmp(*ctl) = true;  // without a server: no configuration
  ctl->_start_relay_if_idle("stream_1");
  custom_rtmp();
  set_relays("stream_1", {open_relay(kUrl, kKey, false)});
  ctl->_start_relay_if_idle("stream_1");
  EXPECT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).empty());
  EXPECT_FALSE(logs_.contains_text("Skipping")) << logs_.dump();
  EXPECT_FALSE(logs_.contains_text("Relay connect")) << logs_.dump();

  // One task per stream while it runs; a finished one is replaced.
  ctl->_start_relay_if_idle("stream_2");
  ctl->_start_relay_if_idle("stream_2");
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Relay connect already in progress for stream_2, skipping"));
  EXPECT_EQ(support::ControllerProbe::stream_relay_tasks(*ctl).size(), 1u);
  support::poll(ctx_);
  EXPECT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).empty());

  // Twitch direct: another stream's relays or pending task block a second one.
  twitch_direct();
  support::ControllerProbe::stream_key(*ctl) = "live_1_abc";
  ctl->_start_relay_if_idle("stream_3");
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Skipping additional relay in Twitch direct mode (existing relays: ['stream_1', "
                             "'stream_2'], pending tasks: [])"));
  EXPECT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).empty());

  // Without a loop.
  support::ControllerProbe::stream_relays(*ctl).clear();
  ctl->_publish_relay_registry();
  support::ControllerProbe::event_loop(*ctl).store(nullptr);
  ctl->_start_relay_if_idle("stream_3");
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Cannot schedule relay connect: no event loop"));
  EXPECT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).empty());
}

TEST_F(PublisherTest, ATaskEndingRemovesItsEntryOnlyWhileTheEntryIsItself) {
  custom_rtmp();
  ctl->_start_relay_if_idle("stream_1");
  // A newer task took the entry before the first one ran.
  aio::Task newer = aio::Task::spawn(ctx_.get_executor(), "newer", sleeper_.sleep(100.0));
  support::ControllerProbe::stream_relay_tasks(*ctl).insert_or_assign("stream_1", newer);
  support::poll(ctx_);
  ASSERT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).contains("stream_1"));
  EXPECT_EQ(support::ControllerProbe::stream_relay_tasks(*ctl).at("stream_1").name(), "newer");
  newer.cancel();
  support::poll(ctx_);
}

// A destination that is down when the publisher starts and comes up 1 s
// later. Whichever event opened the stream's relays (the connection, the key
// or the metadata), a later event that opens them again while the first
// failure is being retried must not make a second relay for the destination:
// the one relay is retried once, comes back, and is the one the media path
// sends to.
TEST_F(PublisherTest, ADestinationThatComesUpLateIsRetriedOnceAndItsRelayCarriesTheStream) {
  struct Case {
    const char* opening;
    std::function<void()> mode;
  };
  const std::vector<Case> cases = {
      {"custom RTMP (opened at the connection)", [this] { custom_rtmp(); }},
      {"multistream (opened by the metadata)", [this] { multistream({target(kUrl, kKey, "horizontal")}); }},
      {"Twitch direct (opened by the key)", [this] { twitch_direct(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opening);
    c.mode();
    late_relays_ = true;
    destination_up_ = false;
    late_made_.clear();
    logs_.clear();

    // Steps as a publisher makes them: connection, publish, metadata, then
    // metadata again with a new picture size, while the destination is down.
    const StreamId id = connect();
    publish(id, "live_1_abc");
    send_metadata(id, 1920, 1080);
    send_metadata(id, 1280, 720);
    support::advance(ctx_, sleeper_, 0.5, 0.1);
    EXPECT_EQ(logs_.count(spdlog::level::warn, "Failed to connect target "), 1u) << logs_.dump();

    // The destination comes up; the relay's own next attempt connects.
    destination_up_ = true;
    support::advance(ctx_, sleeper_, 2.5, 0.1);

    EXPECT_EQ(late_made_.size(), 1u) << "one relay for the one destination";
    EXPECT_EQ(logs_.count(spdlog::level::warn, "Relay connection lost, attempting to reconnect"), 1u)
        << "one retry schedule";
    const std::vector<RelayPtr> registered = ctl->_relays(id);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered[0]->is_connected()) << "the relay the media path sends to is the one that reconnected";
    EXPECT_TRUE(ctl->_has_connected_relay(id));
    EXPECT_TRUE(support::ControllerProbe::relaying(*ctl));
    for (const auto& relay : late_made_) {
      if (relay != registered[0]) EXPECT_FALSE(relay->is_connected()) << "a connected relay that nothing owns";
    }
    const auto& init = std::static_pointer_cast<FakeRelay>(registered[0])->sent;
    EXPECT_TRUE(std::any_of(init.begin(), init.end(), [](const auto& s) { return s.kind == "metadata"; }));

    leave(id, true);
  }
}

// ---------------------------------------------------------------------------
// Stream key
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, TheKeyIsStoredPerStreamAndOnlyItsShapeIsLogged) {
  twitch_direct();
  await(ctl->_on_key_received("stream_1", kSentinel));
  await(ctl->_on_key_received("stream_2", "live_2_other"));
  EXPECT_EQ(support::ControllerProbe::stream_key(*ctl), "live_2_other");
  EXPECT_EQ(ctl->_session_view("stream_1").obs_key.value(), kSentinel);
  EXPECT_EQ(ctl->_session_view("stream_2").obs_key.value(), "live_2_other");
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Stream key received from OBS (stream: stream_1)"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "[stream_1] Forme de la cle OBS : "));
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.text.find("SENTINEL"), std::string::npos) << line.text;
}

TEST_F(PublisherTest, AChangedKeyRebuildsOnlyWhenNoRelayPublishesUnderIt) {
  twitch_direct();
  support::ControllerProbe::stream_key(*ctl) = "live_1_old";
  set_relays("stream_1", {open_relay("rtmp://twitch.example/app", "live_1_new")});
  await(ctl->_on_key_received("stream_1", "live_1_new"));
  EXPECT_FALSE(logs_.contains_text("La clé de stream a changé"));

  await(ctl->_on_key_received("stream_1", "live_1_newer"));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "[stream_1] La clé de stream a changé depuis l'ouverture de la sortie — reconstruction "
                             "du relais (sinon le flux part sous l'ancienne clé)."));
}

TEST_F(PublisherTest, AnEnhancedKeyGivesItsTrackMapInEveryMode) {
  custom_rtmp();
  const std::string json = R"({"t":[{"w":1280,"h":720},{"w":1920,"h":1080}],"v":2})";
  std::string hex;
  for (unsigned char c : json) hex += fmt::format("{:02x}", c);
  await(ctl->_on_key_received("stream_1", "v1_123456789_abcdefABCDEF_" + hex));
  EXPECT_EQ(ctl->_session_view("stream_1").tracks, (OrderedMap<int, Resolution>{{0, {1280, 720}}, {1, {1920, 1080}}}));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Enhanced Broadcasting track map (stream: stream_1): t0=1280x720, t1=1920x1080"));
  EXPECT_FALSE(ctl->_session_view("stream_1").obs_key.has_value());
  // A later key without a map leaves the map in place.
  await(ctl->_on_key_received("stream_1", "plain"));
  EXPECT_EQ(ctl->_session_view("stream_1").tracks.size(), 2u);
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, MetadataIsCheckedStoredOrientedAndOpensTheRelaysOnce) {
  multistream({target(kUrl, kKey, "vertical")});
  const StreamId id = connect();
  publish(id, "obs");
  EXPECT_TRUE(made().empty()) << "multistream opens from the metadata";

  await(ctl->_on_meta_received(id, shared(Bytes(9, 1)), 0));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Invalid metadata received: 9 bytes (stream: " + id + ")"));
  await(ctl->_on_meta_received(id, nullptr, 0));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Invalid metadata received: 0 bytes (stream: " + id + ")"));

  send_metadata(id, 1080, 1080);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Stream " + id + " orientation: vertical (1080x1080)"));
  EXPECT_EQ(ctl->_session_view(id).orientation.value(), "vertical");
  ASSERT_TRUE(support::run_until(ctx_, [&] { return made().size() == 1u && made()[0]->is_connected(); }));
  support::poll(ctx_);

  // The same bytes again: nothing at all.
  logs_.clear();
  await(ctl->_on_meta_received(id, ctl->_session_view(id).metadata.value(), 0));
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();

  // New metadata while a relay is connected: sent, no second task.
  const size_t before = made()[0]->sent.size();
  send_metadata(id, 1920, 1080);
  EXPECT_EQ(ctl->_session_view(id).orientation.value(), "horizontal");
  EXPECT_EQ(made().size(), 1u);
  EXPECT_GT(made()[0]->sent.size(), before);
  EXPECT_EQ(made()[0]->sent.back().kind, "metadata");
}

TEST_F(PublisherTest, MetadataInTwitchDirectModeOpensNothingForASecondStream) {
  twitch_direct();
  support::ControllerProbe::stream_key(*ctl) = "live_1_abc";
  set_relays("stream_9", {open_relay("rtmp://twitch.example/app", "live_1_abc", false)});
  const StreamId id = connect();
  send_metadata(id, 1920, 1080);
  EXPECT_TRUE(
      logs_.contains(spdlog::level::info, "Skipping additional relay connection in Twitch direct mode (stream: " + id +
                                              ", existing relays: ['stream_9'])"));
  EXPECT_FALSE(support::ControllerProbe::stream_relay_tasks(*ctl).contains(id));
}

// ---------------------------------------------------------------------------
// Departure
// ---------------------------------------------------------------------------

TEST_F(PublisherTest, ACleanStopClosesEveryRelayAtOnceAndReturnsToZeroDelay) {
  multistream({target(kUrl, kKey, "horizontal"), target("rtmp://other.example/live", "k2", "horizontal")});
  const StreamId id = connect();
  publish(id, "obs");
  send_metadata(id, 1920, 1080);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return support::ControllerProbe::relaying(*ctl); }));
  support::ControllerProbe::delay_ms(*ctl).store(30000);
  support::ControllerProbe::mode(*ctl).store(DelayMode::delayed);

  leave(id, true);
  EXPECT_EQ(logs_.count(spdlog::level::info,
                        "Arrêt volontaire d'OBS (stream " + id + ") — fermeture immédiate de la connexion sortante"),
            2u);
  for (const auto& relay : made()) EXPECT_TRUE(called(*relay, "disconnect"));
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), DelayMode::disconnected);
  EXPECT_FALSE(support::ControllerProbe::connected(*ctl).load());
  EXPECT_FALSE(support::ControllerProbe::relaying(*ctl));
  EXPECT_FALSE(support::ControllerProbe::started_at(*ctl));
  support::ControllerProbe::settings_saves(*ctl).wait_idle();  // the departure's save does not wait for the disk
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Server config saved to "));
  EXPECT_TRUE(support::ControllerProbe::stream_buffers(*ctl).empty());
}

// On purpose: the requested delay falls to 0 at the last departure even
// though the relay is held for a returning publisher.
TEST_F(PublisherTest, AnUncleanDepartureKeepsConnectedRelaysAndClosesTheOthers) {
  multistream({target(kUrl, kKey, "horizontal"), target("rtmp://refused.example/live", "k2", "horizontal")});
  relays_.refuse("rtmp://refused.example/live");
  const StreamId id = connect();
  send_metadata(id, 1920, 1080);
  ASSERT_TRUE(support::run_until(ctx_, [&] {
    return made().size() == 2u && !support::ControllerProbe::stream_relay_tasks(*ctl).contains(id);
  })) << logs_.dump();
  support::ControllerProbe::delay_ms(*ctl).store(30000);

  leave(id, false);
  EXPECT_FALSE(logs_.contains_text("Arrêt volontaire"));
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).contains({kUrl, kKey}));
  EXPECT_FALSE(called(*made()[0], "disconnect"));
  EXPECT_TRUE(called(*made()[1], "disconnect")) << "a relay that is not connected is closed at once";
  EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), DelayMode::disconnected);
}

// The delay a killed publisher left with: requested again when it comes back
// within the grace period and takes its relay back (built up like any raise),
// while the reset to 0 holds once the grace period has ended.
TEST_F(PublisherTest, APublisherBackWithinTheGracePeriodGetsItsDelayAgain) {
  struct Case {
    double back_after_s;
    bool zero_chosen_meanwhile;
    bool adopted;
    int64_t delay_ms;
    DelayMode mode;
  };
  const std::vector<Case> cases = {
      {3.0, false, true, 5000, DelayMode::building_delay},
      {20.0, false, false, 0, DelayMode::live},
      // The streamer asked for no delay while the publisher was away: that choice stands.
      {3.0, true, true, 0, DelayMode::live},
  };
  custom_rtmp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back_after_s);
    const StreamId first = connect();
    publish(first, "obs");
    ASSERT_EQ(ctl->_relays(first).size(), 1u);
    const RelayPtr relay = ctl->_relays(first).front();
    await([](StreamController* ctl) -> aio::Awaitable<void> { co_await ctl->_select_delay(5000); }(ctl));
    ASSERT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 5000);

    leave(first, false);
    EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 0) << "the last departure resets the delay";
    EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), DelayMode::disconnected);
    ASSERT_EQ(support::ControllerProbe::orphaned_relays(*ctl).size(), 1u);

    if (c.zero_chosen_meanwhile) {
      await([](StreamController* ctl) -> aio::Awaitable<void> { co_await ctl->_select_delay(0); }(ctl));
    }
    support::advance(ctx_, sleeper_, c.back_after_s, 0.5);
    const StreamId back = connect();
    ASSERT_TRUE(
        support::run_until(ctx_, [&] { return !support::ControllerProbe::stream_relay_tasks(*ctl).contains(back); }));
    ASSERT_EQ(ctl->_relays(back).size(), 1u);
    EXPECT_EQ(ctl->_relays(back).front() == relay, c.adopted);
    EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), c.delay_ms);
    EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), c.mode);
    EXPECT_EQ(support::ControllerProbe::stream_buffers(*ctl).at(back)->is_buffering(), c.delay_ms > 0)
        << "the buffer builds it";

    leave(back, true);
  }
}

TEST_F(PublisherTest, OneOfTwoStreamsLeavingKeepsTheControllerState) {
  custom_rtmp();
  const StreamId first = connect();
  support::advance(ctx_, sleeper_, 1.0, 0.5);
  const StreamId second = connect();
  support::ControllerProbe::delay_ms(*ctl).store(5000);
  leave(second, true);
  EXPECT_TRUE(support::ControllerProbe::connected(*ctl).load());
  EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 5000);
  EXPECT_EQ(support::ControllerProbe::started_at(*ctl), 1'700'000'000.0);
  support::ControllerProbe::settings_saves(*ctl).wait_idle();  // a save would be queued, not waited for
  EXPECT_FALSE(logs_.contains_text("Server config saved"));
  EXPECT_TRUE(ctl->_session_view(first).connected.has_value());
}

// After connect, key, metadata, media and reconnection tasks for two
// destinations, nothing of the stream is left and every task of it ended. A
// connect under way when the publisher leaves never completes: the relay task
// ends before the relays are closed, so no published connection is left that
// nothing owns.
TEST_F(PublisherTest, ADepartureLeavesNothingOfTheStreamAndEndsEveryTaskFirst) {
  const std::string url2 = "rtmp://other.example/live";
  multistream({target(kUrl, kKey, "horizontal"), target(url2, "k2", "horizontal")});
  slow_relays_ = true;
  const StreamId id = connect();
  publish(id, kSentinel);
  send_metadata(id, 1920, 1080);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return slow_made_.size() == 2u; }));
  ASSERT_TRUE(support::ControllerProbe::stream_relay_tasks(*ctl).contains(id)) << "the first connect is under way";
  const aio::Task relay_task = support::ControllerProbe::stream_relay_tasks(*ctl).at(id);

  // What media and relay management leave for the stream.
  const TargetIdentity t1{kUrl, kKey}, t2{url2, "k2"};
  stores(id, "horizontal", nullptr, {legacy_avc_header()});
  ctl->_session_for(id).audio_init_ex.insert_or_assign(1, shared(vod_audio_header()));
  StreamSession& session = ctl->_session_for(id);
  session.last_ts = MediaMap<int64_t>{{"video", 40}};
  {
    std::lock_guard lock(support::ControllerProbe::delay_mu(*ctl));
    session.pts_offsets = MediaMap<int64_t>{{"video", 3}};
    session.standby_live_gap = true;
    session.pending_live = true;
  }
  session.last_offset = MediaMap<int64_t>{{"video", 3}};
  session.anchor = StreamAnchor{};
  session.relay_started_at = 1.0;
  session.sent_epoch = SentEpoch{1, {{"video", 2}}};
  session.vod_drop_logged = session.opus_restream_warned = true;
  measured(id, 0, 1920, 1080);
  session.init_sent = true;
  session.twitch_key_logged = session.twitch_unused_logged = session.enhanced_key_warned = true;
  session.track_choice_logged.insert({"horizontal", 0});
  std::vector<aio::Task> retries;
  for (const TargetIdentity& t : {t1, t2}) {
    Destination& destination = ctl->_destination(id, t);
    destination.set_announced(Resolution{1920, 1080});
    destination.set_failures(3);
    destination.set_flap(FlapRecord{1.0, 1});
    destination.note_extraction_once();
    retries.push_back(aio::Task::spawn(ctx_.get_executor(), "retry", sleeper_.sleep(100.0)));
    destination.set_retry(retries.back());
  }

  clients_.at(id)->stream->abort();
  support::advance(ctx_, sleeper_, 10.0, 0.1);
  ASSERT_TRUE(departed(id));

  EXPECT_TRUE(relay_task.done() && relay_task.cancelled());
  for (const auto& task : retries) EXPECT_TRUE(task.done() && task.cancelled());
  for (const auto& relay : slow_made_) {
    EXPECT_FALSE(relay->is_connected()) << relay->server_url() << " was left published with no owner";
    EXPECT_TRUE(called(*relay, "disconnect"));
  }
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());

  // Frames the dispatch thread posted before the buffer stopped run after the
  // departure ended: they record nothing of the stream either.
  Packet late{.data = shared(legacy_avc_header()), .pts = 80, .keyframe = true};
  await(ctl->_forward_video(id, late, false));
  late.data = shared(vod_audio_header());
  await(ctl->_forward_audio(id, late, false));
  // So do a late metadata message and a late routing decision: no session is
  // made again to hold their caches and notes.
  await(ctl->_on_meta_received(id, meta_body(1920, 1080), 0));
  ctl->_log_extracted_track_choice(id, "horizontal", 0);
  EXPECT_EQ(ctl->_session(id), nullptr);

  EXPECT_EQ(support::ControllerProbe::holding(*ctl, id), std::vector<std::string>{});
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.text.find("SENTINEL"), std::string::npos) << line.text;
}

// A bare TCP connection that never completes the handshake (a port scanner,
// the broadcasting software checking the port) was never a publisher: the
// streamer's delay, the mode and the settings stay as they were, no departure
// is recorded, and nothing logged arms the automatic report.
TEST_F(PublisherTest, AConnectionThatNeverCompletesItsHandshakeChangesNothing) {
  struct Case {
    const char* what;
    size_t bytes_sent;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"closes at once", 0, false},
      {"closes within C1", 100, false},
      {"resets after C0", 1, true},
  };
  custom_rtmp();
  support::ControllerProbe::delay_ms(*ctl).store(20000);
  const DelayMode mode = support::ControllerProbe::mode(*ctl).load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    auto probe = [](uint16_t port, Case c) -> aio::Awaitable<void> {
      auto client = co_await RtmpTestClient::connect(port);
      if (c.bytes_sent > 0) co_await client->send(Bytes(c.bytes_sent, 3));
      if (c.reset) {
        client->stream->abort();
      } else {
        client->stream->close();
      }
    };
    await(probe(ingest_port(), c));
    ASSERT_TRUE(support::run_until(ctx_, [&] { return logs_.contains_text("Connection closed: "); }));
    EXPECT_EQ(support::ControllerProbe::delay_ms(*ctl).load(), 20000);
    EXPECT_EQ(support::ControllerProbe::mode(*ctl).load(), mode);
    support::ControllerProbe::settings_saves(*ctl).wait_idle();  // a save would be queued, not waited for
    EXPECT_FALSE(logs_.contains_text("Server config saved"));
    EXPECT_FALSE(logs_.contains_text("OBS disconnected"));
    EXPECT_TRUE(support::ControllerProbe::disconnected_streams(*ctl).empty());
    EXPECT_TRUE(made().empty());
    for (const auto& line : logs_.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
  }
}

// Short connections that only complete the handshake (each opening its relay)
// leave nothing once they are gone: no connection, socket or task of the
// ingest, no record, buffer, relay or task of the controller. Only the departed
// ids stay, which turn away work that arrives late for them.
TEST_F(PublisherTest, ShortConnectionsLeaveNothingBehindOnceClosed) {
  custom_rtmp();
  constexpr int kConnections = 6;
  std::vector<StreamId> ids;
  std::vector<std::weak_ptr<IngestConnection>> connections;
  std::vector<std::weak_ptr<aio::Stream>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    ids.push_back(connect());
    const IngestConnectionPtr conn = support::ControllerProbe::ingest_server(*ctl)->find(ids.back());
    ASSERT_TRUE(conn);
    connections.push_back(conn);
    sockets.push_back(conn->stream());
  }
  ASSERT_EQ(made().size(), size_t(kConnections)) << "each connection opened its relay";
  for (const StreamId& id : ids) {
    leave(id, false);
    clients_.erase(id);
  }
  support::advance(ctx_, sleeper_, 20.0, 0.5);  // past the grace period of the last relay
  support::poll(ctx_);

  EXPECT_TRUE(support::ControllerProbe::ingest_server(*ctl)->connections().empty());
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(connections[i].expired()) << "the connection is still held";
    EXPECT_TRUE(sockets[i].expired()) << "its socket is still held";
    EXPECT_EQ(support::ControllerProbe::holding(*ctl, ids[i]), std::vector<std::string>{});
  }
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(*ctl).empty());
  for (const auto& relay : made()) EXPECT_FALSE(relay->is_connected());
  for (const aio::Task& task : support::ControllerProbe::submitted_sends(*ctl)) EXPECT_TRUE(task.done());
  EXPECT_EQ(support::ControllerProbe::disconnected_streams(*ctl).size(), size_t(kConnections));
}

// What one connection's arrival and departure cost the relay registry (feed
// entries written by its publications and destination syncs) is the same
// beside 100 open streams and beside 1,000: only the feed that changed is
// written, never every feed again.
TEST_F(PublisherTest, OneConnectionsRegistryWorkDoesNotGrowWithTheStreamsOpen) {
  custom_rtmp();
  int fillers = 0;
  auto open_streams = [&](int total) {
    for (; fillers < total; ++fillers) {
      const StreamId id = "open_" + std::to_string(fillers);
      feed(id);
      support::ControllerProbe::stream_relays(*ctl).insert_or_assign(
          id, {open_relay("rtmp://busy.example/live", "key" + std::to_string(fillers))});
    }
    ctl->_publish_relay_registry();
  };
  auto one_connection = [&] {
    const uint64_t before = support::ControllerProbe::registry_feed_writes(*ctl);
    const StreamId id = connect();
    EXPECT_TRUE(support::run_until(ctx_, [&] {
      return !support::ControllerProbe::stream_relay_tasks(*ctl).contains(id) && ctl->_has_connected_relay(id);
    }));
    publish(id, "obs");
    leave(id, true);
    support::poll(ctx_);
    return support::ControllerProbe::registry_feed_writes(*ctl) - before;
  };

  open_streams(100);
  const uint64_t beside_100 = one_connection();
  open_streams(1000);
  const uint64_t beside_1000 = one_connection();
  EXPECT_GT(beside_100, 0u);
  EXPECT_EQ(beside_1000, beside_100) << "feed entries written for one connection beside 1,000 open streams, and "
                                        "beside 100";
}

// The last publisher's departure saves the delay it leaves with off the loop:
// while that save waits on the disk the departure ends and the loop goes on;
// the save still lands.
TEST_F(PublisherTest, TheLastDepartureSavesWithoutHoldingTheLoop) {
  custom_rtmp();
  const StreamId id = connect();
  support::HeldRename held;
  leave(id, false);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return held.holding(); })) << "the departure's save reaches its rename";
  EXPECT_TRUE(departed(id)) << "the departure ended while its save was held";
  held.release();
  support::ControllerProbe::settings_saves(*ctl).wait_idle();
  EXPECT_FALSE(held.holding());
}

TEST_F(PublisherTest, ASecondReportOfTheSameStreamChangesNothing) {
  custom_rtmp();
  const StreamId id = connect();
  leave(id, true);
  // The first departure's save (off the loop) has logged before the second report.
  support::ControllerProbe::settings_saves(*ctl).wait_idle();
  logs_.clear();
  await(ctl->_on_disconnected(id, nullptr));
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

// A dispatch thread held inside its send callback (here on the lock behind
// which released frames go to the loop) while its stream departs, or while the
// controller stops: the loop goes on without waiting for the thread to end,
// nothing the thread still held reaches a destination, and the thread is
// joined off the loop once it ends.
TEST_F(PublisherThreadsTest, TheLoopNeverWaitsForADispatchThreadToEnd) {
  custom_rtmp();
  for (const bool controller_stop : {false, true}) {
    SCOPED_TRACE(controller_stop ? "the controller stops" : "the publisher departs");
    logs_.clear();
    const StreamId id = connect();
    publish(id, "obs");
    ASSERT_TRUE(support::run_until(ctx_, [&] {
      const auto* relays = ctl->_relay_list(id);
      return relays && relays->size() == 1u && relays->front()->is_connected();
    }));
    const auto relay = std::dynamic_pointer_cast<FakeRelay>(ctl->_relay_list(id)->front());
    ASSERT_TRUE(relay);
    const BufferPtr buffer = support::ControllerProbe::stream_buffers(*ctl).at(id);
    ASSERT_TRUE(buffer->is_running());

    std::unique_lock held(support::ControllerProbe::release_order_mu(*ctl));
    const int64_t released_before = support::ControllerProbe::tx_count(*ctl).load();
    buffer->enqueue_video(Packet{.data = shared(legacy_avc_header()), .pts = 0, .keyframe = true});
    ASSERT_TRUE(support::eventually([&] { return support::ControllerProbe::tx_count(*ctl).load() > released_before; }));

    std::optional<aio::Task> stopping;
    if (controller_stop) {
      stopping = aio::Task::spawn(ctx_.get_executor(), "stop", ctl->stop());
    } else {
      clients_.at(id)->stream->abort();
    }
    // The loop has gone past the buffer's stop while the thread is still held.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return departed(id) && !buffer->is_running(); })) << logs_.dump();
    EXPECT_FALSE(logs_.contains_text("did not end within")) << "the loop waited for the thread";

    held.unlock();
    support::ControllerProbe::thread_joins(*ctl).wait_idle();
    if (stopping) ASSERT_TRUE(support::run_until(ctx_, [&] { return stopping->done(); }));
    support::poll(ctx_);
    for (const auto& sent : relay->sent) EXPECT_NE(sent.kind, "video") << "a frame of a departed stream went out";
    EXPECT_FALSE(logs_.contains_text("did not end within"));
    if (stopping) EXPECT_TRUE(logs_.contains_text("Quillhaven server stopped"));
  }
}

// A stream id connecting anew while its departure still closes the relays
// (ids are unique per connection: the probe stands in for the reuse): the
// relays made for it meanwhile stay with the feed, and its frames reach them.
TEST_F(PublisherTest, RelaysMadeForTheSameIdDuringItsDepartureStillCarryItsFrames) {
  custom_rtmp();
  slow_relays_ = true;
  const StreamId id = connect();
  support::advance(ctx_, sleeper_, 1.5, 0.5);  // the slow connect completes
  ASSERT_TRUE(ctl->_relay_list(id) && ctl->_relay_list(id)->front()->is_connected());

  const Bytes unpublish = Amf0Out().str("FCUnpublish").num(6).null().str("k").bytes;
  await(clients_.at(id)->send_message(3, 20, 0, 0, unpublish));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return logs_.contains_text("FCUnpublish received"); }));
  clients_.at(id)->stream->abort();
  // The departure waits in the relay's disconnect (2 s of the fake clock).
  ASSERT_TRUE(support::run_until(ctx_, [&] { return logs_.contains_text("Arrêt volontaire d'OBS"); }));

  support::ControllerProbe::disconnected_streams(*ctl).erase(id);
  auto fresh = std::make_shared<FakeRelay>(kUrl, kKey, 1, RelayForwarder::DisconnectCallback{},
                                           RelayOptions{&sleeper_, nullptr});
  fresh->force_connected(true);
  support::ControllerProbe::stream_relays(*ctl).insert_or_assign(id, {fresh});
  ctl->_publish_relay_registry(id);

  support::advance(ctx_, sleeper_, 3.0, 0.5);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return logs_.contains_text("Connection closed: "); }));
  ASSERT_TRUE(ctl->_relay_list(id));
  EXPECT_EQ(ctl->_relay_list(id)->front(), fresh);

  await(ctl->_forward_video(id, Packet{.data = shared(legacy_avc_header()), .pts = 0, .keyframe = true}, false));
  const bool reached = std::any_of(fresh->sent.begin(), fresh->sent.end(), [](const auto& s) { return s.kind == "video"; });
  EXPECT_TRUE(reached) << "the feed's frames no longer reach its relay";
}

}  // namespace
}  // namespace qh
