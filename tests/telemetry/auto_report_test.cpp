// The automatic report: a WARNING arms it, it leaves 20 s later with the
// reasons of its window, a 600 s cooldown follows, and stop sends what is
// pending at once. On the fixture's fake clock against the fake log service.
#include "log_service_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qh {
namespace {

using support::ControllerProbe;

// Tests share one shape: make_reporting builds the controller, record_loop gives it a loop to arm
// sends on, warn logs, and wait_s moves the fake clock. Without record_loop a warning is recorded
// but arms nothing. The service answers 204 unless a test scripts something else.
class AutoReportTest : public support::LogServiceFixture {
 protected:
  void SetUp() override {
    LogServiceFixture::SetUp();
    svc_.script(support::kLogsPath, {.status = 204});
  }
  // The reasons listed by report `i`, without the trigger line.
  std::vector<std::string> listed(size_t i) {
    // `at` sits on the newline before the next reason, so the first round already skips the
    // trigger line. A block without a newline gives an empty list; the last line, with no newline
    // after it, is taken to the end of the text.
    std::vector<std::string> out;
    const std::string incident = incident_of(body(i));
    size_t at = incident.find('\n');
    while (at != std::string::npos) {
      const size_t next = incident.find('\n', at + 1);
      out.push_back(incident.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
    return out;
  }
  bool armed() { return c().telemetry().incidents().send_armed(); }
};

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

TEST_F(AutoReportTest, WarningsOfOneWindowLeaveTogetherTwentySecondsAfterTheFirst) {
  make_reporting();
  record_loop();
  warn("first problem");
  // 15 + 4.5 = 19.5 s after the first warning nothing has left; the last 0.5 s reaches 20. The
  // second warning does not restart the window, or the report would wait until 35 s.
  wait_s(15);
  warn("second problem");
  wait_s(4.5);
  EXPECT_EQ(uploads(), 0u) << "nothing before 20 s";
  wait_s(0.5);
  ASSERT_TRUE(await_uploads(1));
  const std::string report = body(0);
  EXPECT_TRUE(incident_of(report).starts_with("trigger: window elapsed | 2 warning(s) in this window\n")) << report;
  const auto reasons = listed(0);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_TRUE(reasons[0].starts_with("  - ") && ends_with(reasons[0], "WARNING server               first problem"))
      << reasons[0];
  EXPECT_TRUE(ends_with(reasons[1], "second problem")) << reasons[1];
  // The ring goes whole, and stays: the automatic report never empties it.
  EXPECT_NE(report.find("\n--- Logs ---\n"), std::string::npos);
  EXPECT_NE(ControllerProbe::ring_log(c())->snapshot().find("second problem"), std::string::npos);
  EXPECT_TRUE(c().pending_reasons().empty());
  wait_s(60);
  EXPECT_EQ(uploads(), 1u) << "one report only";
}

TEST_F(AutoReportTest, FortyFiveWarningsGiveTheFirstFortyInOrder) {
  make_reporting();
  record_loop();
  // The 45 warnings fall in one window. The list stops at 40 and keeps the oldest, so numbers 40
  // to 44 are dropped and the trigger line counts 40, not 45.
  for (int i = 0; i < 45; ++i) warn("problem #" + std::to_string(i) + ".");
  wait_s(20);
  ASSERT_TRUE(await_uploads(1));
  EXPECT_TRUE(incident_of(body(0)).starts_with("trigger: window elapsed | 40 warning(s) in this window\n"));
  const auto reasons = listed(0);
  ASSERT_EQ(reasons.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(ends_with(reasons[i], "problem #" + std::to_string(i) + ".")) << i;
}

TEST_F(AutoReportTest, CooldownKeepsReasonsForTheFirstReportAfterIt) {
  make_reporting();
  record_loop();
  warn("opening");
  wait_s(20);
  ASSERT_TRUE(await_uploads(1));  // the flush began at 20 s
  // The cooldown runs from the start of the flush, not from the end of the upload: 100 + 499.5 =
  // 599.5 s is still inside, and 0.5 s more ends it. A reason held meanwhile does not arm a send
  // when the cooldown ends; it takes a new warning to do so, and that report carries all three.
  wait_s(100);
  warn("during the cooldown");
  EXPECT_EQ(c().pending_reasons().size(), 1u) << "recorded";
  EXPECT_FALSE(armed()) << "but arms nothing";
  wait_s(499.5);  // 599.5 s after the flush began
  warn("still cooling");
  EXPECT_FALSE(armed());
  wait_s(0.5);  // exactly 600 s: the cooldown is over
  warn("after the cooldown");
  EXPECT_TRUE(armed());
  wait_s(20);
  ASSERT_TRUE(await_uploads(2));
  const auto reasons = listed(1);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_TRUE(ends_with(reasons[0], "during the cooldown"));
  EXPECT_TRUE(ends_with(reasons[2], "after the cooldown"));
}

TEST_F(AutoReportTest, TheAutomaticUploadsOwnWarningIsNotRecordedButAManualOnesIs) {
  // Holding the answer keeps the automatic upload in flight, so a warning can be logged while
  // in_auto_log_path is set. The 500 then makes the upload log a warning of its own once released.
  svc_.script(support::kLogsPath, {.mode = support::FakeHttpsService::Mode::hold, .status = 500});
  make_reporting();
  record_loop();
  warn("trigger");
  wait_s(20);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return uploads() == 1; }));
  EXPECT_TRUE(c().telemetry().incidents().in_auto_log_path);
  warn("while uploading");
  svc_.release(support::kLogsPath);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return !c().telemetry().incidents().in_auto_log_path; }));
  EXPECT_EQ(c().telemetry().incidents().last_log_upload_error, "HTTP 500");
  EXPECT_TRUE(c().pending_reasons().empty()) << "neither the warning nor 'Log upload returned HTTP 500'";

  // The same failure on the manual path is a problem like any other.
  bool sent = true;
  // The controller and the result go in as parameters because the lambda captures nothing; `sent`
  // starts true so that only a real false from the upload passes.
  await([](StreamController& ctl, bool& out) -> aio::Awaitable<void> { out = co_await ctl._upload_logs("x"); }(c(),
                                                                                                               sent));
  EXPECT_FALSE(sent);
  const auto reasons = c().pending_reasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(ends_with(reasons[0], "WARNING server               Log upload returned HTTP 500")) << reasons[0];
}

TEST_F(AutoReportTest, SwitchedOffNothingIsRecordedAndNothingLeavesEvenAtStop) {
  make_reporting();
  record_loop();
  // The switch covers both roads, logged warnings and direct incidents. The 30 s wait outlasts the
  // 20 s window, and the flush at stop must not get round the switch either.
  ControllerProbe::auto_send_logs(c()) = false;
  warn("ignored");
  c()._report_incident("relay_flap", "ignored too");
  EXPECT_TRUE(c().pending_reasons().empty());
  EXPECT_FALSE(armed());
  wait_s(30);
  await(c()._flush_auto_logs_on_stop());
  support::poll(ctx_);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(AutoReportTest, WarningsBeforeStartLeaveWithTheFirstReportAfterIt) {
  make_reporting();
  warn("before start 1");
  warn("before start 2");
  EXPECT_EQ(c().pending_reasons().size(), 2u);
  EXPECT_FALSE(armed()) << "no loop yet";
  // Having a loop does not arm the two older reasons by itself. The incident that follows does,
  // and the report lists reasons in the order they came, not only the one that armed it.
  record_loop();
  c()._report_incident("ingest_stalled", "stream_1 muet");  // an incident takes the same road
  wait_s(20);
  ASSERT_TRUE(await_uploads(1));
  const auto reasons = listed(0);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_TRUE(ends_with(reasons[0], "before start 1"));
  // An incident's line is just its kind and detail, so it can be compared whole, where a warning's
  // line is checked at its ends.
  EXPECT_EQ(reasons[2], "  - ingest_stalled: stream_1 muet");
}

TEST_F(AutoReportTest, ABlankRingConsumesTheReasonsAndStartsTheCooldown) {
  make_reporting();
  record_loop();
  warn("gone with the ring");
  // The window stays armed and the reason stays pending, but there is no log left to send. The
  // flush at 20 s must still drop the reason and start the cooldown without an upload.
  ControllerProbe::ring_log(c())->clear();
  wait_s(20);
  support::poll(ctx_);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(c().pending_reasons().empty());
  // Exact equality holds because the fake clock has not moved since the flush.
  EXPECT_EQ(c().telemetry().incidents().last_incident_sent(), sleeper_.wall());
  warn("in the cooldown");
  EXPECT_FALSE(armed());
}

TEST_F(AutoReportTest, StopSendsAnArmedWindowAtOnceAndWhatTheCooldownHeld) {
  make_reporting();
  record_loop();
  warn("last minute");
  ASSERT_TRUE(armed());
  await(c()._flush_auto_logs_on_stop());
  ASSERT_EQ(uploads(), 1u) << "at once, without the 20 s";
  EXPECT_TRUE(incident_of(body(0)).starts_with("trigger: app closing | 1 warning(s) in this window\n"));
  wait_s(30);
  EXPECT_EQ(uploads(), 1u) << "the window was cancelled";

  // The cooldown stops a warning from arming a send, but not the flush at stop, which looks at the
  // pending reasons. The third flush finds none and sends nothing.
  warn("in the cooldown");
  EXPECT_FALSE(armed());
  await(c()._flush_auto_logs_on_stop());
  ASSERT_EQ(uploads(), 2u);
  EXPECT_TRUE(ends_with(listed(1).at(0), "in the cooldown"));

  await(c()._flush_auto_logs_on_stop());
  EXPECT_EQ(uploads(), 2u) << "nothing pending, nothing sent";
}

TEST_F(AutoReportTest, TheControllersStopFlushesThePendingReport) {
  make_reporting();
  serve();
  warn("before the stop");
  auto res = call({.method = "POST", .target = "/api/stop"});
  EXPECT_EQ(res.result_int(), 200) << res.body();
  // No further wait is needed: the stop request is answered only after the pending report has
  // reached the service.
  ASSERT_EQ(uploads(), 1u);
  EXPECT_TRUE(incident_of(body(0)).starts_with("trigger: app closing | "));
}

TEST_F(AutoReportTest, WithoutALogServiceNothingIsArmedAndNothingLeaves) {
  make_reporting(false);
  record_loop();
  warn("kept here");
  EXPECT_EQ(c().pending_reasons().size(), 1u);
  EXPECT_FALSE(armed());
  await(c()._flush_auto_logs_on_stop());
  // With nowhere to send, the flush must leave the reason in place rather than consume it.
  EXPECT_EQ(c().pending_reasons().size(), 1u);
  EXPECT_EQ(svc_.accepted(), 0u);
}

// Eight threads log WARNINGs while the loop flushes and stops: no deadlock
// between the ring's lock and the reasons' lock, and one send at a time.
TEST_F(AutoReportTest, ManyLoggingThreadsWhileTheLoopFlushesAndStops) {
  make_reporting();
  record_loop();
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  // A failed ASSERT returns from the test early, and destroying a joinable std::thread ends the
  // process. Declared after `go` and `threads`, this guard is destroyed before them; it clears
  // `go` first, or join would wait forever.
  struct Join {
    std::atomic<bool>& go;
    std::vector<std::thread>& threads;
    ~Join() {
      go = false;
      for (auto& th : threads) th.join();
    }
  } join{go, threads};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run; `go` is shared by
    // reference.
    threads.emplace_back([&go, t] {
      auto logger = log::get("worker");
      for (int i = 0; go.load(); ++i) {
        logger->warn("thread {} problem {}", t, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  size_t most_sleeping = 0;
  // A round waits for a warning to arm the window, moves 40 x 0.5 = 20 s to its end, lets the
  // upload finish, then waits out the 600 s cooldown so the next round can arm again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(support::run_until(ctx_, [&] { return armed(); })) << "round " << round;
    for (int step = 0; step < 40; ++step) {  // the 20 s window
      support::advance(ctx_, sleeper_, 0.5, 0.5);
      most_sleeping = std::max(most_sleeping, sleeper_.sleepers());
    }
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return uploads() >= size_t(round + 1) && !c().telemetry().incidents().in_auto_log_path; }))
        << "round " << round << ": " << uploads() << " uploads";
    wait_s(600);
  }
  await(c()._flush_auto_logs_on_stop());
  // The threads are told to end but joined only at scope exit, so a few may still log during these
  // checks. The pending list is therefore held to its cap of 40 rather than expected empty.
  go = false;
  // At most one deferred send sleeps at any time (an upload's own time limit
  // sleeps only while no send is armed).
  EXPECT_LE(most_sleeping, 1u);
  EXPECT_GE(uploads(), 4u) << "three windows and the stop";
  EXPECT_LE(c().pending_reasons().size(), 40u);
}

}  // namespace
}  // namespace qh
