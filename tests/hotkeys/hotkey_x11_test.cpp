// The hotkey service over the X11 backend, on an X server of the test's own.
#include "hotkeys/hotkey_control.hpp"
#include "hotkeys/hotkeys.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace qh::hotkeys {
namespace {

using Json = nlohmann::ordered_json;

// The control bit of an X modifier state, which differs from the service's own modifier mask,
// where ctrl is 2.
constexpr unsigned kXControlMask = 1u << 2;

Json row(const std::string& id, const std::string& code, std::vector<std::string> mods = {}) {
  return Json{{"id", id}, {"delay_s", 0}, {"code", code}, {"mods", mods}, {"label", ""}};
}

class X11HotkeysTest : public testing::Test {
 protected:
  void SetUp() override {
    // DISPLAY has to point at the test's server before the service is made, because the platform
    // is chosen from it.
    env.emplace(support::ScopedEnv::Vars{{"DISPLAY", x.display()}});
    svc = make_platform_service([this](const std::string& id) {
      {
        std::lock_guard lock(m);
        ids.push_back(id);
      }
      cv.notify_all();
    });
    ASSERT_TRUE(svc->supported());
    svc->start();
  }
  void TearDown() override {
    // Stopped before DISPLAY is restored and while `m`, `cv` and `ids` still exist, since the
    // trigger uses them from the service's thread.
    svc->stop();
    svc.reset();
    env.reset();
  }
  // The binding ids the trigger was called with, once there are `n` (bounded wait).
  std::vector<std::string> presses(size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() >= n; });
    return ids;
  }

  support::Xvfb x;
  std::optional<support::ScopedEnv> env;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ids;
  std::shared_ptr<HotkeyService> svc;
};

TEST_F(X11HotkeysTest, ACombinationFiresOnceEvenWhenHeldAndWithTheLocksOn) {
  ASSERT_EQ(svc->apply(Json::array({row("a", "F1", {"ctrl"}), row("b", "F3", {"ctrl", "shift"})})),
            Json({{"a", "ok"}, {"b", "ok"}}));
  support::XKeys keys(x.display());
  keys.press({"Control_L", "F1"});
  EXPECT_EQ(presses(1), std::vector<std::string>{"a"});

  // Held: a second press without a release between them.
  keys.down("Control_L");
  keys.down("F1");
  keys.down("F1");
  keys.up("F1");
  keys.up("Control_L");
  keys.press({"Control_L", "Shift_L", "F3"});  // comes after, on the same path
  // "b" was pressed last, so a second firing of the held key would stand before it and break the
  // list. Waiting for "b" thus proves that the repeat was dropped, without a sleep.
  EXPECT_EQ(presses(3), (std::vector<std::string>{"a", "a", "b"}));

  // X counts Num Lock and Caps Lock as modifiers of a key press, so a grab for Control alone would
  // not match once they are on. The combination must fire regardless.
  keys.press({"Num_Lock"});
  keys.press({"Caps_Lock"});
  ASSERT_TRUE(keys.num_lock());
  keys.press({"Control_L", "F1"});
  EXPECT_EQ(presses(4), (std::vector<std::string>{"a", "a", "b", "a"}));
}

TEST_F(X11HotkeysTest, ACombinationAnotherClientHoldsIsTaken) {
  support::XKeys other(x.display());
  // An X key grab belongs to one client for a given key and modifier set. The service is refused
  // ctrl+F2 but still gets alt+F2.
  other.grab("F2", kXControlMask);
  support::LogCapture logs;
  EXPECT_EQ(svc->apply(Json::array({row("a", "F2", {"ctrl"}), row("b", "F2", {"alt"})})),
            Json({{"a", "taken"}, {"b", "ok"}}));
  EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys] F2 refusé par Windows (erreur 10)"), 1u) << logs.dump();
}

TEST_F(X11HotkeysTest, APausedCombinationReachesNoTrigger) {
  svc->apply(Json::array({row("a", "F1", {"ctrl"}), row("b", "F3", {"ctrl"})}), false);
  EXPECT_EQ(svc->pause(true), Json({{"a", "paused"}, {"b", "paused"}}));
  support::XKeys keys(x.display());
  keys.press({"Control_L", "F1"});  // handled by the server before the grabs come back
  EXPECT_EQ(svc->pause(false), Json({{"a", "ok"}, {"b", "ok"}}));
  keys.press({"Control_L", "F3"});
  // F3 is pressed after resuming, so a leaked F1 would show up as an "a" ahead of this "b".
  EXPECT_EQ(presses(1), std::vector<std::string>{"b"});
}

TEST_F(X11HotkeysTest, ScanCodesMapUnderTheDefaultLayout) {
  auto backend = platform::x11_hotkey_platform().open();
  // Scan codes of letters and digits give their character, such as 0x1E (KeyA) giving 'A'. The
  // others here give 0, the answer that makes vk_for_code fall back to its QWERTY table.
  const std::pair<int, int> cases[] = {
      {0x10, 'Q'}, {0x1E, 'A'}, {0x2C, 'Z'}, {0x02, '1'}, {0x0B, '0'}, {0x0C, 0}, {0x39, 0}, {0x3B, 0}, {0, 0},
  };
  for (const auto& [scan, vk] : cases) EXPECT_EQ(backend->map_scan(scan), vk) << scan;
}

TEST_F(X11HotkeysTest, ALostServerEndsTheHotkeysButNotTheProcess) {
  const Json rows = Json::array({row("a", "F1", {"ctrl"})});
  ASSERT_EQ(svc->apply(rows), Json({{"a", "ok"}}));
  x.kill();
  EXPECT_EQ(svc->apply(rows, std::nullopt, 30), Json({{"a", "unsupported"}}));
  // The first call may still race with the thread noticing the loss; this one meets a service
  // whose hotkeys have already ended. Both must answer the same.
  EXPECT_EQ(svc->apply(rows, std::nullopt, 30), Json({{"a", "unsupported"}}));
}

TEST_F(X11HotkeysTest, AppliesAndPausesFromTwoThreadsWhilePressesArrive) {
  const Json rows = Json::array({row("a", "F1", {"ctrl"}), row("b", "F2", {"ctrl"})});
  svc->apply(rows, false);
  std::thread applier([&] {
    for (int i = 0; i < 20; ++i) svc->apply(rows);
  });
  std::thread pauser([&] {
    for (int i = 0; i < 20; ++i) svc->pause(i % 2 == 0);
  });
  {
    support::XKeys keys(x.display());
    for (int i = 0; i < 20; ++i) keys.press({"Control_L", i % 2 ? "F1" : "F2"});
  }
  applier.join();
  pauser.join();
  // Whatever state the pauser left, this settles it as resumed before the last press is checked.
  EXPECT_EQ(svc->pause(false), Json({{"a", "ok"}, {"b", "ok"}}));
  support::XKeys keys(x.display());
  // How many presses fired during the mix depends on the pauses, so the count is taken here and
  // only one more is asked for.
  const size_t before = presses(0).size();
  keys.press({"Control_L", "F2"});
  EXPECT_EQ(presses(before + 1).back(), "b");
}

TEST_F(X11HotkeysTest, TheComponentRunsThePlatformServiceWithTheSavedBindings) {
  // The fixture's service is not needed here, and the component runs its own. TearDown stops it a
  // second time, which does nothing without a thread.
  svc->stop();
  support::LogCapture logs;
  HotkeyControl control;  // no factory: the platform's service
  control.start(
      [this](const std::string& id) {
        {
          std::lock_guard lock(m);
          ids.push_back(id);
        }
        cv.notify_all();
      },
      Json{{"sound", true}, {"bindings", Json::array({row("a", "F4", {"ctrl"})})}});
  ASSERT_NE(control.service(), nullptr);
  // Checked right after start() with no waiting: the saved bindings are already applied when it
  // returns.
  EXPECT_EQ(control.service()->status(), Json({{"a", "ok"}})) << logs.dump();
  {
    support::XKeys keys(x.display());
    keys.press({"Control_L", "F4"});
  }
  EXPECT_EQ(presses(1), std::vector<std::string>{"a"});
  control.stop();
  EXPECT_EQ(control.service(), nullptr);
}

TEST(X11HotkeysWithoutDisplay, AreUnsupportedAndNeverStart) {
  // An empty optional removes the variable. This test does not use the fixture, which would start
  // a server and set DISPLAY.
  support::ScopedEnv env({{"DISPLAY", std::nullopt}});
  auto svc = make_platform_service([](const std::string&) {});
  EXPECT_FALSE(svc->supported());
  svc->start();
  EXPECT_EQ(svc->apply(Json::array({row("a", "F1", {"ctrl"})})), Json({{"a", "unsupported"}}));
  svc->stop();

  HotkeyControl control;
  control.start([](const std::string&) {}, Json{{"bindings", Json::array({row("a", "F1", {"ctrl"})})}});
  // Where hotkeys are unsupported the component keeps no service at all, so callers have to check
  // service() for null even after start().
  EXPECT_EQ(control.service(), nullptr);
}

}  // namespace
}  // namespace qh::hotkeys
