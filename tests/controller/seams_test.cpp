// What the controller's core relies on from subsystems that land later:
// the telemetry loops end with the controller, wakes are safe from any thread,
// no hotkey service without support, no TikTok live to end.
#include "controller/server.hpp"

#include "infra/runtime_helpers.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qh {
namespace {

// Drives a StreamController's background loops, stop-time flushes and hotkey start and stop by
// hand. make() builds a controller on the fixture's io_context with the fake clock in its time
// seams, so a loop moves on only when a test polls the context or advances the clock. Each test
// owns its controllers as locals, so they are gone before the context and clock they point to.
// APPDATA names a temporary directory during a test and gets its former state back afterwards.
class ControllerSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since the setenv below may invalidate the pointer; an empty optional means
    // the variable was unset, which differs from set but empty.
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  std::unique_ptr<StreamController> make(ControllerSeams seams = {}) {
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    return std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }

  support::TempDir dir_;
  asio::io_context ctx_;
  aio::FakeClock clock_;

 private:
  std::optional<std::string> saved_appdata_;
};

TEST_F(ControllerSeamsTest, DelayShareLoopEndsAtItsNextLookAtRunning) {
  auto c = make();
  c->_wake_delay_share();  // no wake event yet: nothing happens
  support::ControllerProbe::running(*c) = true;
  auto task = aio::Task::spawn(ctx_.get_executor(), "delay-share", c->_delay_share_loop());
  support::poll(ctx_);
  ASSERT_NE(c->telemetry().delay_share().wake_event, nullptr);

  // The join completes the wake before the loop is polled again, so the check below cannot run
  // ahead of it.
  std::thread([&] { c->_wake_delay_share(); }).join();  // woken from another thread: looks again, goes on
  support::poll(ctx_);
  EXPECT_FALSE(task.done());

  // Clearing the flag wakes nothing by itself; the clock has to pass the poll interval before the
  // loop reads it again.
  support::ControllerProbe::running(*c) = false;
  support::advance(ctx_, clock_, StreamController::DELAY_POLL_S, 0.1);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.cancelled());
}

TEST_F(ControllerSeamsTest, StatsLoopEndsAtOnceWhereSendingIsNotAllowed) {
  ASSERT_FALSE(_stats_sending_allowed()) << "tests run an unpackaged build";
  auto c = make();
  support::LogCapture logs;
  support::ControllerProbe::running(*c) = true;
  auto task = aio::Task::spawn(ctx_.get_executor(), "stats", c->_stats_loop());
  // Running is still true here, so the task's end comes from the sending check and not from a
  // stopped controller.
  support::poll(ctx_);
  EXPECT_TRUE(task.done());
  EXPECT_NE(c->telemetry().stats_wake(), nullptr);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "stats: instance non installee (dev/tests), envoi desactive"));
}

TEST_F(ControllerSeamsTest, StopFlushesFindNothingToSend) {
  auto c = make();
  log::get("ctl_seam")->warn("a noted problem");
  support::ControllerProbe::delay_share_enabled(*c) = true;
  c->telemetry().delay_share().last_ms = 5000;
  // Starts as true so that the false expected below must come from _push_delay.
  bool pushed = true;
  // The coroutine takes its state as parameters, which are kept in its frame, while captures would
  // live in the lambda object.
  support::run(ctx_, [](StreamController& ctl, bool& pushed) -> aio::Awaitable<void> {
    pushed = co_await ctl._push_delay(0, 1.0);
    co_await ctl._flush_delay_share_on_stop();
    co_await ctl._flush_stats_session_on_stop();
    co_await ctl._flush_auto_logs_on_stop();
    co_await ctl._end_tiktok_session("OBS deconnecte");
    co_await ctl._provision_tiktok_if_needed();
  }(*c, pushed));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(c->telemetry().delay_share().last_ms, 0);
  // The warning logged above is still pending, so the log flush did not consume it.
  EXPECT_EQ(c->pending_reasons().size(), 1u);
  EXPECT_FALSE(c->tiktok_live().session().has_value());
}

TEST_F(ControllerSeamsTest, HotkeysStartOnlyWithASupportingService) {
  auto plain = make();
  plain->_start_hotkeys();
  EXPECT_EQ(plain->hotkey_control().service(), nullptr);
  plain->_stop_hotkeys();

  struct Supported : hotkeys::HotkeyService {
    using HotkeyService::HotkeyService;
    bool supported() const override { return true; }
    void start() override { events.push_back("start"); }
    Json apply(const Json& bindings, std::optional<bool> paused, double) override {
      // An empty optional does not equal false, so the suffix appears only when false is passed
      // explicitly.
      events.push_back("apply " + bindings.dump() + (paused == false ? " unpaused" : ""));
      return Json::object();
    }
    void stop() override { events.push_back("stop"); }
    std::vector<std::string> events;
  };
  // Shared with the controller, so the recorded events can still be read after it drops the
  // service.
  std::shared_ptr<Supported> made;
  ControllerSeams seams;
  seams.hotkey_factory = [&](hotkeys::HotkeyService::Trigger trigger) {
    made = std::make_shared<Supported>(std::move(trigger));
    return made;
  };
  auto c = make(std::move(seams));
  support::ControllerProbe::hotkeys_cfg(*c) = Json{{"bindings", Json::array()}};
  c->_start_hotkeys();
  c->_start_hotkeys();  // already running: nothing more
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(c->hotkey_control().service(), made);
  c->_stop_hotkeys();
  EXPECT_EQ(c->hotkey_control().service(), nullptr);
  // The empty bindings array dumps as "[]". A single start and apply show that the second
  // _start_hotkeys call had no effect.
  EXPECT_EQ(made->events, (std::vector<std::string>{"start", "apply [] unpaused", "stop"}));
}

}  // namespace
}  // namespace qh
