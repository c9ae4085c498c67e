/*
 * Drives HotkeyService against a fake keyboard, with no real key grabs. The fixture builds a
 * service whose trigger records binding ids in Presses; a test starts it, applies rows, then
 * compares the returned status map with what the fake holds registered. Registrations and presses
 * are handled on the service's own thread, so tests wait on the fake or on Presses instead of
 * sleeping. Replacing `keys` works only before make() or started(), because the service takes its
 * platform from it at construction.
 */
#include "hotkeys/hotkeys.hpp"
#include "support/fake_hotkey_backend.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qh::hotkeys {
namespace {

using Json = nlohmann::ordered_json;
using Registered = std::map<int, std::pair<int, int>>;

constexpr int F1 = 0x70, F2 = 0x71;
// The fake reports registrations with MOD_NOREPEAT included, so expected values carry it. Refusals
// are keyed by the plain modifier mask, which is why refuse() gets MOD_CONTROL and not CTRL.
constexpr int CTRL = MOD_CONTROL | MOD_NOREPEAT, SHIFT = MOD_SHIFT | MOD_NOREPEAT;

// The defaults give a row with an empty code, which the service reports as "unbound".
Json row(const std::string& id, const std::string& code = "", std::vector<std::string> mods = {},
         const std::string& label = "") {
  return Json{{"id", id}, {"delay_s", 0}, {"code", code}, {"mods", mods}, {"label", label}};
}

// The binding ids the trigger was called with, in order.
class Presses {
 public:
  void add(const std::string& id) {
    {
      std::lock_guard lock(m_);
      ids_.push_back(id);
    }
    cv_.notify_all();
  }
  // Returns a copy of whatever has arrived once there are n ids or the limit runs out. A missing
  // press therefore shows up as a failed comparison and not as a hang, and the result can hold
  // more than n ids.
  std::vector<std::string> wait_for(size_t n, double limit_s = 10.0) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return ids_.size() >= n; });
    return ids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

class HotkeyServiceTest : public testing::Test {
 protected:
  HotkeyService& make() {
    svc = std::make_unique<HotkeyService>(
        [this](const std::string& id) {
          // `throwing` is read on the service's thread without a lock, so a test sets it before
          // starting the service. The throw comes before add(), so a failing id is never recorded.
          if (id == throwing) throw std::runtime_error("boom");
          presses.add(id);
        },
        keys->platform());
    return *svc;
  }
  HotkeyService& started() {
    make().start();
    return *svc;
  }

  std::shared_ptr<support::FakeHotkeyKeyboard> keys = std::make_shared<support::FakeHotkeyKeyboard>();
  Presses presses;
  std::string throwing = "none";
  // Declared last so that it is destroyed first: its trigger uses `presses` and `throwing`, which
  // must still exist while the service shuts down.
  std::unique_ptr<HotkeyService> svc;
};

TEST_F(HotkeyServiceTest, EachRowGetsItsStatus) {
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::map<std::pair<int, int>, int> refused;  // (vk, mask) -> error
    Json status;
    Registered registered;
    int registrations;
  };
  // Registration ids are row positions counted from 1, and unbound or duplicate rows use up their
  // position too: in the first case "b" is the second row and gets id 2. `registrations` counts
  // attempts, refused ones included: in the third case F1 is tried once and refused, "b" is not
  // tried, and F2 is accepted, which makes 2.
  const Case cases[] = {
      {"a second equal row is a duplicate; ids are positions",
       {row("a"), row("b", "F1", {"ctrl"}), row("c", "F1", {"ctrl"})},
       {},
       {{"a", "unbound"}, {"b", "ok"}, {"c", "duplicate"}},
       {{2, {F1, CTRL}}},
       1},
      {"the same key with other modifiers",
       {row("a", "F1", {"ctrl"}), row("b", "F1", {"shift"})},
       {},
       {{"a", "ok"}, {"b", "ok"}},
       {{1, {F1, CTRL}}, {2, {F1, SHIFT}}},
       2},
      {"a row equal to a refused row is not tried again",
       {row("a", "F1", {"ctrl"}), row("b", "F1", {"ctrl"}), row("c", "F2", {"ctrl"})},
       {{{F1, MOD_CONTROL}, 1409}},
       {{"a", "taken"}, {"b", "duplicate"}, {"c", "ok"}},
       {{3, {F2, CTRL}}},
       2},
      {"a code without a key is unbound",
       {row("a", "Escape", {"ctrl"}), row("b", "NumpadEnter")},
       {},
       {{"a", "unbound"}, {"b", "unbound"}},
       {},
       0},
      {"an empty list", {}, {}, Json::object(), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keyboard for each case starts the registration count at zero and drops the refusals of
    // the case before.
    keys = std::make_shared<support::FakeHotkeyKeyboard>();
    for (const auto& [combo, error] : c.refused) keys->refuse(combo.first, combo.second, error);
    auto& s = started();
    EXPECT_EQ(s.apply(Json(c.rows)), c.status);
    EXPECT_EQ(s.status(), c.status);
    EXPECT_EQ(keys->registered(), c.registered);
    EXPECT_EQ(keys->registrations(), c.registrations);
    s.stop();
  }
}

TEST_F(HotkeyServiceTest, AnApplyReleasesWhatThePreviousOneRegistered) {
  auto& s = started();
  s.apply(Json::array({row("a", "F1", {"ctrl"}), row("b", "F2", {"ctrl"})}));
  EXPECT_EQ(s.apply(Json::array({row("b", "F2", {"ctrl"})})), Json({{"b", "ok"}}));
  // "b" was registered under id 2 and is now the first row, so the same combination has to
  // reappear under id 1. A press reported with the old id would otherwise point at the wrong row.
  EXPECT_EQ(keys->registered(), (Registered{{1, {F2, CTRL}}}));
  EXPECT_EQ(s.apply(Json::array()), Json::object());
  EXPECT_TRUE(keys->registered().empty());
}

TEST_F(HotkeyServiceTest, CharacterKeysFollowTheLayout) {
  keys->set_layout(support::FakeHotkeyKeyboard::azerty());
  auto& s = started();
  // KeyQ carries A; the key right of L carries M, so that M there and the QWERTY
  // fallback of KeyM (a key the layout does not name) are the same combination.
  EXPECT_EQ(
      s.apply(Json::array({row("a", "KeyQ", {"ctrl"}), row("m", "Semicolon", {"ctrl"}), row("k", "KeyM", {"ctrl"})})),
      Json({{"a", "ok"}, {"m", "ok"}, {"k", "duplicate"}}));
  EXPECT_EQ(keys->registered(), (Registered{{1, {'A', CTRL}}, {2, {'M', CTRL}}}));
}

TEST_F(HotkeyServiceTest, PausingHoldsEveryRowBackAndKeepsItsState) {
  auto& s = started();
  const Json rows = Json::array({row("a", "F1", {"ctrl"}), row("b"), row("c", "F1", {"ctrl"})});
  s.apply(rows, false);
  // Pausing changes only rows that were "ok". The unbound and duplicate rows keep their status, so
  // the user still sees why they would not fire after resuming.
  EXPECT_EQ(s.pause(true), Json({{"a", "paused"}, {"b", "unbound"}, {"c", "duplicate"}}));
  EXPECT_TRUE(keys->registered().empty());
  // An apply without a paused state keeps the pause.
  const Json more = Json::array({row("a", "F1", {"ctrl"}), row("d", "F2", {"shift"})});
  EXPECT_EQ(s.apply(more), Json({{"a", "paused"}, {"d", "paused"}}));
  EXPECT_TRUE(keys->registered().empty());
  // Resuming registers the last list again.
  EXPECT_EQ(s.pause(false), Json({{"a", "ok"}, {"d", "ok"}}));
  EXPECT_EQ(keys->registered(), (Registered{{1, {F1, CTRL}}, {2, {F2, SHIFT}}}));
}

TEST_F(HotkeyServiceTest, WithoutAThreadRowsAreUnsupportedAndThePauseStays) {
  auto& s = make();
  const Json rows = Json::array({row("a", "F1", {"ctrl"}), row("b")});
  const Json unsupported = {{"a", "unsupported"}, {"b", "unbound"}};
  s.stop();  // no thread: nothing happens
  // With no thread to register anything, a row with a usable key is "unsupported", while a row
  // without a key stays "unbound". The backend is not even opened.
  EXPECT_EQ(s.apply(rows, false), unsupported);
  EXPECT_EQ(keys->opens(), 0);

  s.start();
  s.start();  // already running
  EXPECT_EQ(keys->opens(), 1);
  EXPECT_EQ(s.apply(rows, true), Json({{"a", "paused"}, {"b", "unbound"}}));
  s.apply(rows, false);
  EXPECT_EQ(s.status(), Json({{"a", "ok"}, {"b", "unbound"}}));
  s.stop();
  EXPECT_TRUE(keys->wait_closed());
  EXPECT_TRUE(keys->registered().empty());
  EXPECT_EQ(s.status(), Json({{"a", "ok"}, {"b", "unbound"}}));  // the last map stays
  EXPECT_EQ(s.apply(rows, true), unsupported);                   // paused has no effect here
  s.stop();

  s.start();
  EXPECT_EQ(keys->opens(), 2);
  // No paused state is passed, so the last one that took effect counts. That was the `false` given
  // while the thread ran; the `true` given after stop() was not kept, or "a" would be "paused"
  // here.
  EXPECT_EQ(s.apply(rows), Json({{"a", "ok"}, {"b", "unbound"}}));
}

TEST_F(HotkeyServiceTest, PressesReachTheTriggerByBindingId) {
  support::LogCapture logs;
  throwing = "a";
  auto& s = started();
  s.apply(Json::array({row("a", "F1", {"ctrl"}), row("b", "F2", {"ctrl"}), row("c")}));
  keys->press(3);  // a row without a key: nothing registered under 3
  keys->press(9);
  keys->press(1);  // its trigger throws: logged, and the thread goes on
  keys->press(2);
  // Presses are taken in order, so once "b" has arrived the throwing trigger of "a" has already
  // run and its log line can be checked. A list of just "b" also shows that ids 3 and 9 led to no
  // trigger.
  EXPECT_EQ(presses.wait_for(1), std::vector<std::string>{"b"});
  EXPECT_EQ(logs.count(spdlog::level::err, "[hotkeys] action en échec : boom"), 1u) << logs.dump();
  keys->press(2);
  EXPECT_EQ(presses.wait_for(2), (std::vector<std::string>{"b", "b"}));
}

TEST_F(HotkeyServiceTest, ARefusalIsTakenWithOneInfoLine) {
  support::LogCapture logs;
  keys->refuse(F1, MOD_CONTROL, 1409);
  keys->refuse(F2, 0, 5);
  auto& s = started();
  EXPECT_EQ(s.apply(Json::array({row("a", "F1", {"ctrl"}, "Ctrl+F1"), row("b", "F2")})),
            Json({{"a", "taken"}, {"b", "taken"}}));
  EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys] Ctrl+F1 refusé par Windows (erreur 1409)"), 1u) << logs.dump();
  // This row has an empty label, so the log line names it by its code; the row above is named by
  // its label.
  EXPECT_EQ(logs.count(spdlog::level::info, "[hotkeys] F2 refusé par Windows (erreur 5)"), 1u) << logs.dump();
  EXPECT_EQ(logs.count(spdlog::level::info, "refusé"), 2u);
}

TEST_F(HotkeyServiceTest, AnApplyThatTimesOutReturnsTheCurrentMapAndPublishesLater) {
  auto& s = started();
  const Json first = s.apply(Json::array({row("a", "F1", {"ctrl"})}));
  keys->hold_registrations(true);
  // A limit of 0 seconds makes apply() give up at once. The request is not withdrawn: the thread
  // still carries it out and publishes the result later.
  EXPECT_EQ(s.apply(Json::array({row("b", "F2", {"ctrl"})}), std::nullopt, 0.0), first);
  ASSERT_TRUE(keys->wait_holding());
  EXPECT_EQ(s.status(), first);
  // Read while the thread is held inside a registration, so the count cannot move. Waiting for an
  // idle state beyond this count means the late apply has finished and its map is published.
  const int waits = keys->waits();  // the thread is inside the late apply
  keys->hold_registrations(false);
  ASSERT_TRUE(keys->wait_idle_after(waits));
  EXPECT_EQ(s.status(), Json({{"b", "ok"}}));
}

TEST_F(HotkeyServiceTest, AThreadThatEndedIsNoticed) {
  const Json rows = Json::array({row("a", "F1", {"ctrl"}), row("b")});
  const Json unsupported = {{"a", "unsupported"}, {"b", "unbound"}};
  {
    SCOPED_TRACE("the connection is lost while it runs");
    auto& s = started();
    EXPECT_EQ(s.apply(rows), Json({{"a", "ok"}, {"b", "unbound"}}));
    keys->lose_connection();
    ASSERT_TRUE(keys->wait_closed());
    // At once: waiting out its time-out would return the stale map.
    EXPECT_EQ(s.apply(rows, std::nullopt, 30), unsupported);
    EXPECT_EQ(s.status(), unsupported);
    s.stop();
  }
  {
    SCOPED_TRACE("the connection is lost with an apply behind it");
    keys = std::make_shared<support::FakeHotkeyKeyboard>();
    auto& s = started();
    // Here the loss and the apply may overlap: the thread can end before or after the request is
    // handed over. Both orders must give the same answer.
    keys->lose_connection();
    EXPECT_EQ(s.apply(rows, std::nullopt, 30), unsupported);
  }
  {
    SCOPED_TRACE("no connection can be made");
    keys = std::make_shared<support::FakeHotkeyKeyboard>();
    // Set before started(), because starting the service is what opens the connection.
    keys->fail_open();
    auto& s = started();
    EXPECT_EQ(s.apply(rows, std::nullopt, 30), unsupported);
    s.stop();
  }
}

TEST_F(HotkeyServiceTest, AppliesAndPausesFromTwoThreadsWhilePressesArrive) {
  auto& s = started();
  const Json rows = Json::array({row("a", "F1", {"ctrl"}), row("b", "F2", {"ctrl"})});
  s.apply(rows, false);
  std::thread applier([&] {
    for (int i = 0; i < 100; ++i) s.apply(rows);
  });
  std::thread pauser([&] {
    // Even rounds pause and odd rounds resume. The applier passes no paused state, so it runs
    // under whichever state the pauser set last. Results inside the loops depend on timing and are
    // not checked.
    for (int i = 0; i < 100; ++i) s.pause(i % 2 == 0);
  });
  std::thread presser([&] {
    for (int i = 0; i < 500; ++i) {
      keys->press(1 + i % 2);
      (void)s.status();
    }
  });
  applier.join();
  pauser.join();
  presser.join();
  // An explicit resume after the joins settles the state, so the final map does not depend on how
  // the threads interleaved.
  EXPECT_EQ(s.pause(false), Json({{"a", "ok"}, {"b", "ok"}}));
}

}  // namespace
}  // namespace qh::hotkeys
