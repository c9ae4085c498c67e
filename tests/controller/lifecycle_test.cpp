// Controller start and stop: the order and the log lines, repeats, a stop right
// after a start, one set of loops per run, overlapping start and stop, a failing
// step, a held ingest port, and stops bounded whatever the peers do.
#include "aio/sync.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_test_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <filesystem>

namespace qh {
namespace {

// A hotkey service that says it is supported and counts what it is asked.
class FakeHotkeys : public hotkeys::HotkeyService {
 public:
  using HotkeyService::HotkeyService;
  bool supported() const override { return true; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

// A relay whose disconnect is held by an event, takes time on a clock, or fails.
class ScriptedRelay : public support::FakeRelay {
 public:
  explicit ScriptedRelay(std::string url)
      : FakeRelay(std::move(url), "key", 1, RelayForwarder::DisconnectCallback{}, RelayOptions{}) {}
  aio::Awaitable<void> disconnect() override {
    calls.push_back("disconnect");
    if (hold) co_await hold->wait();
    if (takes_s > 0) co_await clock->sleep(takes_s);
    if (!failure.empty()) throw std::runtime_error(failure);
    force_connected(false);
  }
  size_t disconnects() const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), "disconnect")); }
  aio::Event* hold = nullptr;
  aio::Clock* clock = nullptr;
  double takes_s = 0;
  std::string failure;
};

class LifecycleTest : public support::ControllerFixture {
 protected:
  ControllerSeams with_hotkeys(ControllerSeams seams = {}) {
    seams.hotkey_factory = [this](hotkeys::HotkeyService::Trigger trigger) {
      auto service = std::make_shared<FakeHotkeys>(std::move(trigger));
      hotkeys_made.push_back(service);
      return service;
    };
    return seams;
  }
  void put_relays(const std::vector<std::shared_ptr<ScriptedRelay>>& relays) {
    std::vector<RelayPtr> list(relays.begin(), relays.end());
    support::ControllerProbe::stream_relays(c()).insert_or_assign("stream_1", list);
    c()._publish_relay_registry();
  }
  struct Loops {
    aio::Task ingest, watchdog, health, freeze, delay_share, stats;
    bool all_done() const {
      return watchdog.done() && health.done() && freeze.done() && delay_share.done() && stats.done() &&
             (!ingest || ingest.done());
    }
    // (The statistics loop of a build that is not installed ends at once.)
    bool none_done() const { return !watchdog.done() && !health.done() && !freeze.done() && !delay_share.done(); }
  };
  Loops loops() {
    return {support::ControllerProbe::ingest_task(c()), support::ControllerProbe::watchdog_task(c()),
            support::ControllerProbe::health_task(c()), support::ControllerProbe::freeze_task(c()),
            c().telemetry().delay_share_task(),         c().telemetry().stats_task()};
  }

  std::vector<std::shared_ptr<FakeHotkeys>> hotkeys_made;
};

TEST_F(LifecycleTest, StartsAndStopsInOrderAndRepeatsWithoutDoublingAnything) {
  make(with_hotkeys({.sleeper = &sleeper_}));  // the loops never tick by themselves
  support::LogCapture logs;

  await(c().start());
  const std::string start_line = "Starting Quillhaven server on http://127.0.0.1:" + std::to_string(web_port());
  ASSERT_EQ(logs.count(spdlog::level::info, start_line), 1u) << logs.dump();
  EXPECT_EQ(logs.count(spdlog::level::info, "[config] "), 1u);
  ASSERT_EQ(hotkeys_made.size(), 1u);
  EXPECT_EQ(hotkeys_made[0]->starts, 1);
  EXPECT_EQ(c().hotkey_control().service(), hotkeys_made[0]);
  EXPECT_TRUE(c()._loop().has_value());
  ASSERT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  const Loops first = loops();
  EXPECT_TRUE(first.none_done());

  // A second start while running: nothing logged, nothing created.
  logs.clear();
  await(c().start());
  support::poll(ctx_);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  EXPECT_EQ(hotkeys_made.size(), 1u);
  EXPECT_EQ(c().hotkey_control().service(), hotkeys_made[0]);
  EXPECT_TRUE(loops().none_done());

  // Stop: hotkeys first, every loop of the run ended, the ingest closed.
  await(c().stop());
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  EXPECT_EQ(hotkeys_made[0]->stops, 1);
  EXPECT_EQ(c().hotkey_control().service(), nullptr);
  EXPECT_TRUE(first.all_done()) << "a stop leaves no loop of its run waiting";
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Quillhaven server stopped"));

  // A second stop raises nothing and runs the sequence again.
  await(c().stop());
  EXPECT_EQ(logs.count(spdlog::level::info, "RTMP server stopped"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Quillhaven server stopped"), 2u);

  // A start after a stop builds the run anew.
  logs.clear();
  await(c().start());
  EXPECT_EQ(logs.count(spdlog::level::info, start_line), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "[config] "), 1u);
  ASSERT_EQ(hotkeys_made.size(), 2u);
  EXPECT_EQ(c().hotkey_control().service(), hotkeys_made[1]);
  EXPECT_TRUE(loops().none_done());
  EXPECT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  await(c().stop());
}

TEST_F(LifecycleTest, AFailingHotkeyStartIsLoggedAndTheRestStarts) {
  ControllerSeams seams;
  seams.hotkey_factory = [](hotkeys::HotkeyService::Trigger) -> std::shared_ptr<hotkeys::HotkeyService> {
    throw std::runtime_error("no display");
  };
  make(std::move(seams));
  support::LogCapture logs;
  await(c().start());
  EXPECT_EQ(logs.count(spdlog::level::err, "[hotkeys] démarrage impossible : no display"), 1u) << logs.dump();
  EXPECT_TRUE(loops().none_done());
  EXPECT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  await(c().stop());
}

TEST_F(LifecycleTest, ConfigLineShowsTheForwardingUrlWithoutSecrets) {
  make();
  support::LogCapture logs;
  c()._log_startup_config();
  EXPECT_EQ(
      logs.count(spdlog::level::info,
                 "[config] version=" + std::string(APP_VERSION) + " install=" + c().telemetry().stats().install_id +
                     " buffer=300.0s delay=0ms forward=rtmp://live.twitch.tv/app custom_rtmp=False "
                     "multi_stream=True delay_share=off platform=linux"),
      1u)
      << logs.dump();

  logs.clear();
  support::ControllerProbe::use_custom_rtmp(c()) = true;
  // None of the secrets is hexadecimal: the random install id on the same line is.
  support::ControllerProbe::custom_rtmp_server(c()) = "rtmp://user:secret@media.example:1935/live?token=xyz#frag";
  support::ControllerProbe::delay_ms(c()) = 30000;
  support::ControllerProbe::delay_share_enabled(c()) = true;
  c()._log_startup_config();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find(" delay=30000ms forward=rtmp://media.example:1935/live custom_rtmp=True "),
            std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[0].text.find(" delay_share=on platform=linux"), std::string::npos) << lines[0].text;
  for (const char* secret : {"user", "secret", "token", "xyz", "frag"}) {
    EXPECT_EQ(lines[0].text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(LifecycleTest, StopOnANeverStartedControllerRaisesNothing) {
  make();
  support::LogCapture logs;
  await(c().stop());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "RTMP server stopped"));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Quillhaven server stopped"));
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
  EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u);
}

TEST_F(LifecycleTest, AStopRightAfterStartLeavesNoListenerBehind) {
  make();
  support::LogCapture logs;
  auto start_then_stop = [](StreamController* c) -> aio::Awaitable<void> {
    co_await c->start();  // the ingest task has not run yet
    co_await c->stop();
  };
  await(start_then_stop(&c()));
  EXPECT_FALSE(support::ControllerProbe::ingest_task(c())) << "stop owns and ends the ingest start";
  for (int i = 0; i < 20; ++i) support::poll(ctx_);
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_EQ(support::ControllerProbe::ingest_server(c())->port(), 0);
  EXPECT_EQ(logs.count(spdlog::level::info, "RTMP server started"),
            logs.count(spdlog::level::info, "RTMP server stopped"));
}

TEST_F(LifecycleTest, AStartDuringAStopWaitsForItAndTheControllerEndsRunning) {
  make();
  aio::Event hold;
  auto relay = std::make_shared<ScriptedRelay>("rtmp://a.example/app");
  relay->hold = &hold;
  put_relays({relay});
  support::LogCapture logs;
  await(c().start());

  auto stopping = aio::Task::spawn(ctx_.get_executor(), "stop", c().stop());
  ASSERT_TRUE(support::run_until(ctx_, [&] { return relay->disconnects() == 1; })) << "the stop reached the relays";
  auto starting = aio::Task::spawn(ctx_.get_executor(), "start", c().start());
  support::poll(ctx_);
  EXPECT_FALSE(starting.done()) << "the start waits for the stop";
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  EXPECT_EQ(logs.count(spdlog::level::info, "Starting Quillhaven server"), 1u);

  hold.set();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stopping.done() && starting.done(); }));
  EXPECT_EQ(stopping.exception(), nullptr);
  EXPECT_EQ(starting.exception(), nullptr);
  EXPECT_TRUE(support::ControllerProbe::running(c()).load()) << "fully running: the start came after the stop";
  EXPECT_EQ(logs.count(spdlog::level::info, "Starting Quillhaven server"), 2u);
  EXPECT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  relay->hold = nullptr;
  await(c().stop());
}

TEST_F(LifecycleTest, AFailingStepStillClosesEverythingAndIsAnsweredWith500) {
  aio::FakeClock& sleeper = sleeper_;
  make({.sleeper = &sleeper});
  auto broken = std::make_shared<ScriptedRelay>("rtmp://a.example/app");
  broken->failure = "relay exploded";
  auto second = std::make_shared<ScriptedRelay>("rtmp://b.example/app");
  auto orphan = std::make_shared<ScriptedRelay>("rtmp://c.example/app");
  put_relays({broken, second});
  OrphanedRelay record;
  record.relay = orphan;
  record.expiry = aio::Task::spawn(ctx_.get_executor(), "expiry", sleeper.sleep(12.0));
  support::ControllerProbe::orphaned_relays(c()).insert_or_assign(TargetIdentity{"rtmp://c.example/app", "key"},
                                                                  record);
  serve();
  support::LogCapture logs;

  const auto res = call({.method = "POST", .target = "/api/stop"});
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(Json::parse(res.body()), Json({{"success", false}, {"error", "relay exploded"}}));
  EXPECT_EQ(logs.count(spdlog::level::err, "Error stopping: relay exploded"), 1u) << logs.dump();
  // Everything after the failing step ran all the same.
  EXPECT_EQ(second->disconnects(), 1u);
  EXPECT_EQ(orphan->disconnects(), 1u);
  EXPECT_TRUE(record.expiry.done());
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(c()).empty());
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Quillhaven server stopped"));
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());

  // A later failure beside the first is logged, not lost.
  logs.clear();
  second->failure = "second failure";
  EXPECT_EQ(call({.method = "POST", .target = "/api/stop"}).result_int(), 500);
  EXPECT_EQ(logs.count(spdlog::level::err, "Error stopping: relay exploded"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::err, "second failure"), 1u) << logs.dump();

  broken->failure.clear();
  second->failure.clear();
  EXPECT_EQ(call({.method = "POST", .target = "/api/start"}).result_int(), 200);
  EXPECT_TRUE(support::ControllerProbe::running(c()).load());
}

// Another program on the ingest port: the start fails whole, naming the
// holder, the API answers the failure, and a start once the port is free
// brings the ingest up.
TEST_F(LifecycleTest, AHeldIngestPortFailsTheStartUntilThePortIsFree) {
  make(with_hotkeys());
  auto holder = std::make_unique<asio::io_context>();
  auto held = std::make_unique<asio::ip::tcp::acceptor>(
      *holder, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), ingest_port()});
  support::LogCapture logs;
  serve(false);
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const std::string reason = "Address already in use: port " + std::to_string(ingest_port()) + " held by " + own +
                             " (pid=" + std::to_string(::getpid()) + ")";
  ASSERT_TRUE(support::run_until(ctx_, [&] { return logs.contains(spdlog::level::err, "RTMP server error: "); }));
  EXPECT_EQ(logs.count(spdlog::level::err, "RTMP server error: " + reason), 1u) << logs.dump();
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());
  EXPECT_FALSE(logs.contains(spdlog::level::info, "Starting Quillhaven server")) << "nothing started";
  EXPECT_TRUE(hotkeys_made.empty());
  EXPECT_FALSE(loops().watchdog) << "no monitor started";
  EXPECT_FALSE(run_.done()) << "the HTTP server serves on";

  auto status = call({.method = "GET", .target = "/api/status"});
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_EQ(Json::parse(status.body())["is_running"], false);

  // Still held: the API's start answers the failure, logged once.
  logs.clear();
  auto res = call({.method = "POST", .target = "/api/start"});
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(Json::parse(res.body()), Json({{"success", false}, {"error", reason}}));
  EXPECT_EQ(logs.count(spdlog::level::err, ""), 1u) << logs.dump();
  EXPECT_FALSE(support::ControllerProbe::running(c()).load());

  // Freed: the next start is the normal one.
  held.reset();
  holder.reset();
  logs.clear();
  res = call({.method = "POST", .target = "/api/start"});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(Json::parse(res.body()), Json({{"success", true}, {"message", "Stream processing started"}}));
  EXPECT_TRUE(support::run_until(ctx_, [&] { return ingest_listening(); }));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "RTMP server started on rtmp://127.0.0.1:"));
  EXPECT_FALSE(logs.contains(spdlog::level::err, "")) << logs.dump();
  EXPECT_EQ(hotkeys_made.size(), 1u);
  status = call({.method = "GET", .target = "/api/status"});
  EXPECT_EQ(Json::parse(status.body())["is_running"], true);
  EXPECT_EQ(call({.method = "POST", .target = "/api/stop"}).result_int(), 200);
}

TEST_F(LifecycleTest, RelaysCloseOneAfterAnotherEachWithinItsOwnBound) {
  aio::FakeClock& sleeper = sleeper_;
  make({.sleeper = &sleeper});
  auto slow = std::make_shared<ScriptedRelay>("rtmp://a.example/app");
  slow->clock = &sleeper;
  slow->takes_s = 3.0;  // a destination that does not answer its graceful close
  auto next = std::make_shared<ScriptedRelay>("rtmp://b.example/app");
  put_relays({slow, next});
  await(c().start());

  auto stopping = aio::Task::spawn(ctx_.get_executor(), "stop", c().stop());
  ASSERT_TRUE(support::run_until(ctx_, [&] { return slow->disconnects() == 1; }));
  support::advance(ctx_, sleeper, 2.9, 0.1);
  EXPECT_EQ(next->disconnects(), 0u) << "never two at once";
  support::advance(ctx_, sleeper, 0.2, 0.1);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stopping.done(); }));
  EXPECT_EQ(next->disconnects(), 1u);
  EXPECT_EQ(stopping.exception(), nullptr);
}

// A relay-opening task and a reconnection still under way when the stop comes
// (each ends 1 s after its cancellation, as a connect within its own bound
// does) have ended before any relay is closed, and the stop waits for them.
TEST_F(LifecycleTest, StopEndsTheRelayTasksBeforeItClosesTheRelays) {
  aio::FakeClock& sleeper = sleeper_;
  make({.sleeper = &sleeper});
  auto relay = std::make_shared<ScriptedRelay>("rtmp://a.example/app");
  put_relays({relay});
  await(c().start());

  std::vector<std::string> order;
  auto connecting = [](aio::FakeClock* clock, std::vector<std::string>* order, ScriptedRelay* relay,
                       std::string name) -> aio::Awaitable<void> {
    try {
      co_await clock->sleep(100.0);
    } catch (const aio::Cancelled&) {
    }
    // The cancellation is taken: the rest of the connect, then its end.
    co_await clock->sleep(1.0);
    order->push_back(name + (relay->disconnects() == 0 ? " ended before the close" : " ended after the close"));
  };
  const aio::Task opening = aio::Task::spawn(ctx_.get_executor(), "relay-open",
                                             connecting(&sleeper, &order, relay.get(), "opening"));
  const aio::Task retry = aio::Task::spawn(ctx_.get_executor(), "retry",
                                           connecting(&sleeper, &order, relay.get(), "retry"));
  support::ControllerProbe::stream_relay_tasks(c()).insert_or_assign("stream_1", opening);
  c()._destination("stream_1", TargetIdentity{"rtmp://a.example/app", "key"}).set_retry(retry);
  support::poll(ctx_);

  auto stopping = aio::Task::spawn(ctx_.get_executor(), "stop", c().stop());
  support::advance(ctx_, sleeper, 0.5, 0.1);
  EXPECT_FALSE(stopping.done()) << "the stop waits for the tasks it cancelled";
  EXPECT_EQ(relay->disconnects(), 0u);
  support::advance(ctx_, sleeper, 1.0, 0.1);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stopping.done(); }));
  EXPECT_THAT(order, ::testing::UnorderedElementsAre("opening ended before the close", "retry ended before the close"));
  EXPECT_EQ(relay->disconnects(), 1u);
  EXPECT_TRUE(opening.done() && retry.done());
}

// Writes commands whose replies the client never reads, until the ingest's
// answers back up in its own buffer.
aio::Awaitable<void> flood(uint16_t port, std::unique_ptr<support::RtmpTestClient>* out) {
  auto client = co_await support::RtmpTestClient::connect(port);
  co_await client->handshake();
  co_await client->publish("live", "key");
  boost::system::error_code ec;
  client->stream->socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
  support::Amf0Out command;
  command.str("createStream").num(9).null();
  const Bytes one = client->encode(3, 20, 0, 0, command.bytes);
  Bytes many;
  for (int i = 0; i < 4000; ++i) support::append(many, one);
  for (int i = 0; i < 50; ++i) client->stream->write(std::span<const uint8_t>(many));
  *out = std::move(client);
}

TEST_F(LifecycleTest, StopIsBoundedWithAPublisherThatStopsReading) {
  make();
  serve();
  std::unique_ptr<support::RtmpTestClient> client;
  await(flood(ingest_port(), &client));
  // The ingest's answers pile up: the publisher reads none of them.
  ASSERT_TRUE(support::run_until(
      ctx_,
      [&] {
        const auto& conns = support::ControllerProbe::ingest_server(c())->connections();
        return !conns.empty() && conns.front()->stream()->write_buffer_size() > aio::Stream::kDefaultHighWater;
      },
      20.0));

  // Within the sum of its bounds (the safety limit of the run is far above it).
  await(c().stop(), 20.0);
  EXPECT_FALSE(support::accepts_connections(ingest_port()));
  EXPECT_TRUE(support::ControllerProbe::ingest_server(c())->connections().empty());
  bool closed = false;
  auto reads_to_end = [](support::RtmpTestClient* client, bool* closed) -> aio::Awaitable<void> {
    *closed = co_await client->closed_by_peer(10.0);
  };
  await(reads_to_end(client.get(), &closed));
  EXPECT_TRUE(closed) << "the publisher's connection is closed";
  // The HTTP API keeps answering.
  EXPECT_EQ(call({.method = "POST", .target = "/api/start"}).result_int(), 200);
}

}  // namespace
}  // namespace qh
