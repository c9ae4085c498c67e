// The statistics loop against a local fake of the statistics service, on fake
// clocks: when the daily signal, the withdrawal and the session documents
// leave, what they hold, the send itself (token, body bytes, no proxy), the
// flush at stop and the one loop of a quick stop and start. The gate opens
// only toward the local fake.
#include "infra/pyfmt.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_https.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "telemetry/usage_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;

constexpr const char* kPath = "/api/stats";
const std::string kToken(64, 'a');
// 2026-10-13 12:00:00 UTC, and 23:58:30 the same day.
constexpr double kNoon = 1791892800.0;
constexpr double kBeforeMidnight = 1791935910.0;

class StatsLoopTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    auto vars = support::kNoProxyEnv;
    vars.emplace_back("QH_STATS_HOST", "127.0.0.1:" + std::to_string(svc_.port()));
    vars.emplace_back("QH_STATS_TOKEN", kToken);
    env_.emplace(vars);
    svc_.script(kPath, {.status = 200});
  }
  void TearDown() override {
    svc_.release(kPath);
    if (loop_ && !loop_.done()) {
      loop_.cancel();
      EXPECT_TRUE(support::run_until(ctx_, [&] { return loop_.done(); }));
    }
    ControllerFixture::TearDown();
    support::run(ctx_, svc_.stop());
  }

  // A controller on the fake clocks, its loop recorded, running, the language chosen.
  void build(bool gate = true, double wall_start = kNoon) {
    make_on_fake_clocks(gate, wall_start);
    ControllerProbe::event_loop(c()).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
    ControllerProbe::running(c()) = true;
  }
  // Not started: for tests that start it (or serve it) themselves.
  void make_on_fake_clocks(bool gate = true, double wall_start = kNoon) {
    clock_ = std::make_unique<aio::FakeClock>(1000.0, wall_start);
    make({.monotonic = clock_.get(),
          .wall = clock_.get(),
          .sleeper = clock_.get(),
          .tls_context = support::client_context_trusting(ca_),
          .stats_to_local_fake = gate,
          .logged_on_user = [] { return std::string("Zoé"); }});
    ControllerProbe::language(c()).store(UiLanguage::en);
  }
  telemetry::UsageStats& stats() { return c().telemetry().stats(); }
  void start_loop() {
    loop_ = aio::Task::spawn(ctx_.get_executor(), "stats", c()._stats_loop());
    support::poll(ctx_);
  }
  // The documents received so far, in order.
  std::vector<Json> docs() {
    std::vector<Json> out;
    for (const auto& r : svc_.requests()) {
      if (r.target == kPath) out.push_back(Json::parse(r.body));
    }
    return out;
  }
  size_t count() { return svc_.count(kPath); }
  // Runs until `n` documents arrived and the loop sleeps again for `wait` seconds.
  void until(size_t n, double wait = StreamController::STATS_CHECK_S) {
    ASSERT_TRUE(support::run_until(ctx_, [&] {
      return count() >= n && clock_->sleepers() == 1 && std::abs(clock_->next_deadline() - clock_->monotonic() - wait) < 1e-3;
    })) << "documents " << count() << ", sleepers " << clock_->sleepers() << ", next in "
        << clock_->next_deadline() - clock_->monotonic();
    EXPECT_EQ(count(), n);
  }
  void advance(double seconds) { support::advance(ctx_, *clock_, seconds, 0.1); }
  bool is_daily(const Json& doc) { return doc.contains("streamed"); }
  bool is_session(const Json& doc) { return doc.contains("kind"); }
  std::string today() { return telemetry::utc_date(clock_->wall()); }

  support::TestCa ca_;
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
  std::optional<support::ScopedEnv> env_;
  // Outlives the controller (made again by each build()).
  std::unique_ptr<aio::FakeClock> clock_;
  aio::Task loop_;
};

TEST_F(StatsLoopTest, ClosedGateSendsNothing) {
  build(false);
  support::LogCapture logs;
  stats().consent = true;
  stats().consent_terms = 2;
  start_loop();
  EXPECT_TRUE(loop_.done());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "stats: instance non installee (dev/tests), envoi desactive"));
  c()._stats_session_note_connected();
  advance(60);
  support::run(ctx_, c()._flush_stats_session_on_stop());
  EXPECT_EQ(count(), 0u);
}

TEST_F(StatsLoopTest, TheGateOpensOnlyTowardALoopbackHost) {
  env_.reset();
  support::ScopedEnv remote({{"QH_STATS_HOST", "stats.example"}});
  build(true);
  support::LogCapture logs;
  start_loop();
  EXPECT_TRUE(loop_.done());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "stats: instance non installee (dev/tests), envoi desactive"));
}

TEST_F(StatsLoopTest, FirstSignalAfterThirtySecondsWithTokenAndExactBody) {
  build();
  stats().consent = true;
  stats().consent_terms = 2;
  start_loop();
  advance(29.5);
  EXPECT_EQ(count(), 0u);
  advance(0.5);
  until(1);
  const auto req = svc_.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("X-QH-Token"), kToken);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  const Json doc = Json::parse(req.body);
  EXPECT_EQ(req.body, pyfmt::json_dumps(doc));
  EXPECT_NE(req.body.find(R"({"v": 1, "sid": ")"), std::string::npos) << req.body;
  EXPECT_NE(req.body.find(R"("user": "Zo\u00e9")"), std::string::npos) << req.body;
  EXPECT_EQ(doc["streamed"], false);
  EXPECT_EQ(stats().last_day, "2026-10-13");
  EXPECT_EQ(stats().last_version, ControllerProbe::version(c()));
  ControllerProbe::settings_saves(c()).wait_idle();  // the loop's save does not wait for the disk
  const Json file = Json::parse(support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("{}"));
  EXPECT_EQ(file["stats_last_day"], "2026-10-13");
  advance(299);
  EXPECT_EQ(count(), 1u) << "not due again the same day";
}

TEST_F(StatsLoopTest, AWakeSendsTheFirstSignalAtOnce) {
  build();
  start_loop();
  advance(5);
  c()._wake_stats();
  until(1);
  EXPECT_EQ(docs()[0]["consent"], false);
}

TEST_F(StatsLoopTest, FailedSendsAreRetriedEveryCheckWithoutWarning) {
  build();
  support::LogCapture logs;
  svc_.script(kPath, {.status = 503});
  start_loop();
  advance(30);
  until(1);
  advance(299.5);
  EXPECT_EQ(count(), 1u);
  advance(0.5);
  until(2);
  svc_.script(kPath, {.mode = FakeHttpsService::Mode::close});
  advance(300);
  until(3);
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "stats: envoi impossible ("));
  svc_.script(kPath, {.status = 204});
  advance(300);
  until(4);
  EXPECT_EQ(stats().last_day, "") << "only 200 is accepted";
  svc_.script(kPath, {.status = 200});
  advance(300);
  until(5);
  EXPECT_EQ(stats().last_day, today());
  for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
}

// One send: exactly 200 accepted, other answers refused without a line, a
// failed or silent service given up after 10 s with one DEBUG line.
TEST_F(StatsLoopTest, OneSendAcceptsOnly200WithinTenSeconds) {
  build();
  support::LogCapture logs;
  auto send = [&] {
    auto result = std::make_shared<std::optional<bool>>();
    auto body = [](StreamController& ctl, std::shared_ptr<std::optional<bool>> out) -> aio::Awaitable<void> {
      *out = co_await ctl._send_stats(Json{{"v", 1}});
    };
    aio::Task task = aio::Task::spawn(ctx_.get_executor(), "send", body(c(), result));
    return std::pair{task, result};
  };
  for (auto [status, accepted] : {std::pair{200, true}, std::pair{201, false}, std::pair{204, false},
                                  std::pair{404, false}, std::pair{500, false}}) {
    svc_.script(kPath, {.status = status, .body = "{}"});
    auto [task, result] = send();
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    EXPECT_EQ(*result, accepted) << status;
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();

  svc_.script(kPath, {.mode = FakeHttpsService::Mode::hold});
  auto [task, result] = send();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPath) == 6; }));
  advance(9.9);
  EXPECT_FALSE(task.done());
  advance(0.2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
  EXPECT_EQ(*result, false);
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "stats: envoi impossible (timeout)")) << logs.dump();
  for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
}

TEST_F(StatsLoopTest, ANewUtcDaySendsANewSignal) {
  build(true, kBeforeMidnight);
  start_loop();
  advance(30);  // 23:59:00
  until(1);
  EXPECT_EQ(stats().last_day, "2026-10-13");
  advance(300);  // 00:04:00
  until(2);
  EXPECT_EQ(stats().last_day, "2026-10-14");
}

TEST_F(StatsLoopTest, AStreamSendsASecondSignalOnceADay) {
  build();
  start_loop();
  advance(30);
  until(1);
  EXPECT_EQ(docs()[0]["streamed"], false);
  auto connect = [&] {
    ControllerProbe::connected(c()) = true;
    stats().streamed_on = today();
    c()._stats_session_note_connected();
  };
  connect();
  until(3);  // the daily signal, then the session's start
  EXPECT_TRUE(is_daily(docs()[1]));
  EXPECT_EQ(docs()[1]["streamed"], true);
  EXPECT_TRUE(is_session(docs()[2]));
  EXPECT_EQ(stats().stream_day, today());

  ControllerProbe::connected(c()) = false;
  c()._stats_session_note_idle();
  until(3, StreamController::STATS_SESSION_GAP_S);
  advance(200);
  connect();
  advance(600);
  size_t daily = 0;
  for (const auto& doc : docs()) daily += is_daily(doc);
  EXPECT_EQ(daily, 2u) << "a reconnect the same day sends no third";
}

TEST_F(StatsLoopTest, ANewVersionSendsANewSignal) {
  build();
  start_loop();
  advance(30);
  until(1);
  ControllerProbe::version(c()) = "99.1";
  advance(300);
  until(2);
  EXPECT_EQ(docs()[1]["ver"], "99.1");
  EXPECT_EQ(stats().last_version, "99.1");
}

TEST_F(StatsLoopTest, TheWithdrawalLeavesAtOnceUntilAccepted) {
  build();
  start_loop();
  advance(30);
  until(1);
  svc_.script(kPath, {.status = 500});
  c()._set_stats_enabled(false);
  until(2);
  EXPECT_EQ(docs()[1].dump(),
            Json({{"v", 1}, {"sid", stats().id}, {"ver", ControllerProbe::version(c())}, {"lang", ""}, {"withdraw", true}})
                .dump());
  advance(300);
  until(3);
  svc_.script(kPath, {.status = 200});
  advance(300);
  until(4);
  EXPECT_FALSE(stats().withdraw_pending);
  ControllerProbe::settings_saves(c()).wait_idle();
  const Json file = Json::parse(support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("{}"));
  EXPECT_EQ(file["stats_withdraw_pending"], false);
  // Off: nothing more, sessions included.
  c()._stats_session_note_connected();
  advance(900);
  EXPECT_EQ(count(), 4u);
}

TEST_F(StatsLoopTest, SwitchingBackOnBeforeTheWithdrawalLeftSendsNone) {
  build();
  start_loop();
  advance(30);
  until(1);
  c()._set_stats_enabled(false);
  c()._set_stats_enabled(true);
  advance(900);
  for (const auto& doc : docs()) EXPECT_FALSE(doc.contains("withdraw"));
}

TEST_F(StatsLoopTest, WithoutALanguageOnlyAPendingWithdrawalLeaves) {
  build();
  ControllerProbe::language(c()).store(UiLanguage::none);
  c()._stats_session_note_connected();
  stats().enabled = false;
  stats().withdraw_pending = true;
  start_loop();
  advance(30);
  until(1);
  EXPECT_TRUE(docs()[0].contains("withdraw"));
  stats().enabled = true;
  c()._wake_stats();
  advance(900);
  EXPECT_EQ(count(), 1u) << "no signal and no session document";
  support::run(ctx_, c()._flush_stats_session_on_stop());
  EXPECT_EQ(count(), 1u);
}

TEST_F(StatsLoopTest, AReconnectWithinTheGapKeepsOneSessionEndedAtTheDeparture) {
  build();
  start_loop();
  advance(30);
  until(1);
  const double t0 = clock_->wall();
  c()._stats_session_note_connected();
  until(2);
  EXPECT_EQ(docs()[1]["dur"], nullptr);
  EXPECT_EQ(docs()[1]["start"], "2026-10-13T12:00");
  advance(600);
  c()._stats_session_note_idle();
  until(2, StreamController::STATS_SESSION_GAP_S);
  advance(100);
  c()._stats_session_note_connected();
  until(2);
  advance(1200);
  const double departure = clock_->wall();
  c()._stats_session_note_idle();
  advance(119.5);
  EXPECT_EQ(count(), 2u);
  advance(0.5);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 3; }));
  const Json end = docs()[2];
  EXPECT_EQ(end["start"], docs()[1]["start"]);
  EXPECT_EQ(end["dur"], pyfmt::py_round((departure - t0) / 60.0)) << "the gap is not counted";
  EXPECT_EQ(end["dur"], 32);
  (void)t0;
}

TEST_F(StatsLoopTest, StopFlushesTheOpenSession) {
  build();
  c()._stats_session_note_connected();
  const double t0 = clock_->wall();
  advance(3600);
  support::run(ctx_, c()._flush_stats_session_on_stop());
  ASSERT_EQ(count(), 1u);
  EXPECT_EQ(docs()[0]["dur"], 60);
  EXPECT_FALSE(stats().session_start);
  EXPECT_FALSE(stats().session_end) << "accepted";

  // During a gap: the end is the departure.
  c()._stats_session_note_connected();
  advance(600);
  c()._stats_session_note_idle();
  advance(100);
  support::run(ctx_, c()._flush_stats_session_on_stop());
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(docs()[1]["dur"], 10);
  (void)t0;

  // Counting off: nothing, and the session stays open.
  c()._stats_session_note_connected();
  stats().enabled = false;
  support::run(ctx_, c()._flush_stats_session_on_stop());
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(stats().session_start);
}

// The flush of a real stop is bounded to 1 s: a service that never answers
// does not hold the stop.
TEST_F(StatsLoopTest, StopBoundsTheFinalSendToOneSecond) {
  make_on_fake_clocks();
  await(c().start());
  c()._stats_session_note_connected();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 2 && stats().session_start_sent; }));
  svc_.script(kPath, {.mode = FakeHttpsService::Mode::hold});
  support::LogCapture logs;
  advance(600);
  aio::Task stop = aio::Task::spawn(ctx_.get_executor(), "stop", c().stop());
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 3; }));
  EXPECT_FALSE(stop.done());
  advance(1.0);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stop.done(); }));
  EXPECT_EQ(docs()[2]["dur"], 10);
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "stats: fin de session non envoyee (TimeoutError)")) << logs.dump();
  EXPECT_TRUE(c().telemetry().stats_task().done());
}

// Stop ends the loop it started, so a quick stop and start run one loop only.
TEST_F(StatsLoopTest, AQuickStopAndStartRunOneLoop) {
  make_on_fake_clocks();
  await(c().start());
  advance(30);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 1 && !stats().last_day.empty(); }));
  await(c().stop());
  await(c().start());
  stats().last_day.clear();
  advance(30);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 2; }));
  advance(600);
  EXPECT_EQ(count(), 2u) << "no duplicate document";
  await(c().stop());
}

TEST_F(StatsLoopTest, NoDocumentHoldsAKeyAUrlOrAHost) {
  auto proxy = std::make_unique<support::FakeConnectProxy>(ctx_.get_executor());
  support::ScopedEnv through_proxy({{"https_proxy", proxy->url()}, {"HTTPS_PROXY", proxy->url()}});
  build();
  stats().consent = true;
  stats().consent_terms = 2;
  ControllerProbe::multistream_enabled(c()) = true;
  ControllerProbe::relay_targets(c()) = {
      RelayTarget{.name = "SentinelName", .url = "rtmp://live.twitch.tv/SentinelApp", .key = "live_4242_SentinelA"},
      RelayTarget{.url = "rtmp://sentinel-host.example/app", .key = "SentinelB"},
  };
  ControllerProbe::use_custom_rtmp(c()) = true;
  ControllerProbe::custom_rtmp_server(c()) = "rtmp://live.twitch.tv/SentinelCustom";
  ControllerProbe::custom_stream_key(c()) = "live_777_SentinelC";
  ControllerProbe::stream_key(c()) = "live_999_SentinelD";
  ControllerProbe::custom_stream_keys(c()).insert_or_assign("1", "live_555_SentinelE");
  c()._note_twitch_key("live_999_SentinelD");
  start_loop();
  advance(30);
  until(1);
  c()._stats_session_note_connected();
  until(2);
  c()._stats_session_note_idle();
  advance(120);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == 3; }));
  for (const auto& r : svc_.requests()) {
    for (const char* needle : {"Sentinel", "sentinel", "://", "twitch.tv", "rtmp", "example"}) {
      EXPECT_EQ(r.body.find(needle), std::string::npos) << needle << " in " << r.body;
    }
  }
  EXPECT_EQ(docs()[0]["details"]["twitch"], Json({"999", "4242", "777"}));
  for (size_t i = 1; i < 3; ++i) {
    for (const char* key : {"install", "user", "details"}) EXPECT_FALSE(docs()[i].contains(key));
  }
  EXPECT_TRUE(proxy->targets().empty()) << "the statistics never go through the proxy";
  support::run(ctx_, proxy->stop());
}

// ffmpeg publishes to the ingest: the session's start leaves at once through
// the wake; it leaves, and 120 s later the end arrives, timed at the departure.
// With the gate closed the same run sends nothing.
TEST_F(StatsLoopTest, EndToEndAPublisherIsReportedAsOneSession) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  for (bool gate : {true, false}) {
    SCOPED_TRACE(gate ? "gate open" : "gate closed");
    make_on_fake_clocks(gate);
    stats().consent = true;
    stats().consent_terms = 2;
    serve();
    const size_t before = count();
    auto publisher = support::start_ffmpeg_publisher(
        "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/obs_key", {.seconds = 2},
        dir_.file("ffmpeg.log"));
    ASSERT_TRUE(support::run_until(ctx_, [&] { return ControllerProbe::connected(c()).load(); }, 30.0));
    const double t0 = clock_->wall();
    if (gate) {
      ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == before + 2; }, 30.0)) << "no clock moved";
      EXPECT_TRUE(docs()[before].contains("streamed"));
      EXPECT_EQ(docs()[before + 1]["dur"], nullptr);
      EXPECT_EQ(docs()[before + 1]["start"], telemetry::utc_slot(t0));
    }
    ASSERT_TRUE(support::run_until(ctx_, [&] { return !ControllerProbe::connected(c()).load(); }, 30.0));
    publisher.wait(20);
    advance(120);
    if (gate) {
      ASSERT_TRUE(support::run_until(ctx_, [&] { return count() == before + 3; }, 30.0));
      EXPECT_EQ(docs()[before + 2]["dur"], 0) << "the 120 s gap is not counted";
      EXPECT_EQ(docs()[before + 2]["start"], docs()[before + 1]["start"]);
    } else {
      advance(300);
      EXPECT_EQ(count(), before);
    }
    end_serving();
    controller_.reset();
  }
}

}  // namespace
}  // namespace qh
