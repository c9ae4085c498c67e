// The script bridge's operations in-process: the table and its refusals, the
// argument checks, the JSON results, a thread per call, and what each
// operation does to the settings, the autostart entry, the controller and the
// local API.
#include "shell/js_api.hpp"
#include "controller/server.hpp"
#include "shell/desktop_app.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_elevation.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// Adds a private XDG_CONFIG_HOME to the controller fixture, so the autostart entry lands under
// dir_/xdg while the settings stay under dir_/Quillhaven. Tests can then check either one without
// the other, and the user's own desktop folder is left alone.
class JsApiTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    env_.emplace(support::ScopedEnv::Vars{{"XDG_CONFIG_HOME", dir_.file("xdg")}});
  }
  // The redirected folder stays in force until the base has finished its teardown; only then is
  // the old environment put back.
  void TearDown() override {
    ControllerFixture::TearDown();
    env_.reset();
  }
  // A missing file reads as "(none)", so a comparison before and after a call also notices a file
  // that appears or vanishes.
  std::string settings_text() { return read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("(none)"); }
  Json get(const std::string& target) {
    auto res = call({.method = "GET", .target = target});
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Json::parse(res.body());
  }
  // The answer of a call on the calling thread: "ok <JSON>" or "err <message>".
  static std::string answer(JsApi& api, std::string_view name, std::string_view arguments) {
    // Both outcomes become one string, so a test compares success, result and error text in a
    // single check.
    try {
      return "ok " + api.call(name, arguments);
    } catch (const std::exception& e) {
      return std::string("err ") + e.what();
    }
  }
  std::optional<support::ScopedEnv> env_;
};

TEST_F(JsApiTest, TheTableHoldsExactlyTheSixOperations) {
  std::vector<std::string> names;
  for (const auto& op : JsApi::OPERATIONS) names.emplace_back(op.name);
  // Vector equality covers the order of the table as well as its names, so moving a row fails here
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"get_startup_enabled", "set_startup_enabled", "install_update",
                                             "ensure_update_task", "dismiss_update", "request_quit"}));
}

TEST_F(JsApiTest, ANameOutsideTheTableIsRefusedAtOnceAndRunsNothing) {
  DesktopApp app;
  JsApi api(app);
  // Near misses of several kinds: members of the C++ classes, properties that script objects
  // inherit, the empty name, a trailing space and a change of case. The lookup therefore has to
  // match the whole name exactly.
  for (const char* name : {"_app", "nothing", "", "__proto__", "constructor", "call", "dispatch",
                           "get_startup_enabled ", "Get_Startup_Enabled", "_exit_app"}) {
    // Empty until the reply comes, which tells "no reply yet" from a refusal. The callback holds a
    // reference to this local, so it has to run before the loop body ends.
    std::optional<std::pair<bool, std::string>> got;
    api.dispatch(name, "[]", [&](bool ok, const std::string& text) { got.emplace(ok, text); });
    // Answered before dispatch returned, without a thread.
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, std::make_pair(false, std::string(UNKNOWN_OPERATION_TEXT))) << name;
    EXPECT_EQ(answer(api, name, "[]"), "err unknown operation") << name;
  }
  EXPECT_FALSE(app._has_threads());
  EXPECT_FALSE(app._exit_started);
}

TEST_F(JsApiTest, ArgumentsTheOperationDoesNotTakeAreRefusedAndChangeNothing) {
  DesktopApp app;
  JsApi api(app);
  // Writes the settings once with startup off, so there is a known text to compare with and no
  // autostart entry. A refused case that slipped through with a true value would change one or
  // both.
  EXPECT_EQ(answer(api, "set_startup_enabled", "[false]"), "ok null");
  const std::string before = settings_text();
  struct Case {
    const char* name;
    const char* arguments;
  };
  // Wrong type, too few, too many, nested, not a list, malformed JSON and empty text all get the
  // same message. Operations without parameters refuse even one argument, and null does not count
  // as an empty list.
  for (const Case& c :
       {Case{"set_startup_enabled", R"(["yes"])"}, Case{"set_startup_enabled", "[]"},
        Case{"set_startup_enabled", "[[true]]"}, Case{"set_startup_enabled", "[1]"},
        Case{"set_startup_enabled", "[null]"}, Case{"set_startup_enabled", "[true, true]"},
        Case{"set_startup_enabled", "true"}, Case{"set_startup_enabled", R"({"0": true})"},
        Case{"set_startup_enabled", "[tru"}, Case{"set_startup_enabled", ""}, Case{"get_startup_enabled", "[false]"},
        Case{"get_startup_enabled", "null"}, Case{"dismiss_update", "[1]"}, Case{"install_update", "[true]"},
        Case{"ensure_update_task", "[{}]"}, Case{"request_quit", "[0]"}}) {
    EXPECT_EQ(answer(api, c.name, c.arguments), "err invalid argument") << c.name << " " << c.arguments;
  }
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
  EXPECT_FALSE(app._exit_started);
}

TEST_F(JsApiTest, StartupStateIsTheEntryAndAFailedCheckIsFalseWithItsLine) {
  DesktopApp app;
  JsApi api(app);
  EXPECT_EQ(answer(api, "get_startup_enabled", "[]"), "ok false");
  EXPECT_EQ(answer(api, "set_startup_enabled", "[true]"), "ok null");
  EXPECT_EQ(Json::parse(settings_text())["startup_enabled"], true);
  EXPECT_EQ(answer(api, "get_startup_enabled", "[]"), "ok true");
  // The stored setting still says true at this point, so the false that follows can only come from
  // looking for the entry itself.
  fs::remove(autostart_entry_path());
  EXPECT_EQ(answer(api, "get_startup_enabled", "[]"), "ok false");
  EXPECT_EQ(answer(api, "set_startup_enabled", "[false]"), "ok null");
  EXPECT_EQ(Json::parse(settings_text())["startup_enabled"], false);

  // A folder on the way that loops: false, and the check's own ERROR line.
  fs::create_directory_symlink(dir_.file("loop-b"), dir_.file("loop-a"));
  // With the second link each name leads to the other, so resolving a path through them ends in an
  // error and not in a plain "does not exist".
  fs::create_directory_symlink(dir_.file("loop-a"), dir_.file("loop-b"));
  // Laid over the fixture's own value and undone when the test body ends, before TearDown restores
  // the outer one.
  support::ScopedEnv looping({{"XDG_CONFIG_HOME", dir_.file("loop-a")}});
  support::LogCapture logs;
  EXPECT_EQ(answer(api, "get_startup_enabled", "[]"), "ok false");
  EXPECT_EQ(logs.count(spdlog::level::err, "Startup check failed: "), 1u) << logs.dump();
}

TEST_F(JsApiTest, EachCallRunsOnAThreadOfItsOwnAndAFailureReachesThePage) {
  DesktopApp app;
  JsApi api(app);
  // A registration that waits until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::promise<std::pair<bool, std::string>> held;
  std::promise<std::thread::id> held_thread;
  app._update_seams.frozen = [&] {
    // Reports the worker's id before blocking, so the test can read it while the call is still
    // held. A promise takes one value, so this call may ask the seam only once.
    held_thread.set_value(std::this_thread::get_id());
    std::unique_lock lock(mu);
    // The predicate covers a release that comes before the wait begins, as well as spurious
    // wake-ups.
    cv.wait(lock, [&] { return released; });
    return false;
  };
  api.dispatch("ensure_update_task", "[]", [&](bool ok, const std::string& text) { held.set_value({ok, text}); });
  // Getting the id also waits until the first call is inside the seam, so the calls below really
  // run beside a blocked one.
  EXPECT_NE(held_thread.get_future().get(), std::this_thread::get_id());

  // Beside it: an answer, and a failure with the error's text (a settings
  // folder that cannot be made).
  fs::remove_all(dir_.file("Quillhaven"));
  // A plain file under the folder's name makes creating the settings folder fail.
  write_file(dir_.file("Quillhaven"), "in the way");
  std::promise<std::pair<bool, std::string>> beside, failed;
  api.dispatch("get_startup_enabled", "[]", [&](bool ok, const std::string& text) { beside.set_value({ok, text}); });
  api.dispatch("set_startup_enabled", "[true]", [&](bool ok, const std::string& text) {
    failed.set_value({ok, text});
  });
  // Both answers are awaited while the first call is still held; if calls shared one thread, this
  // would never return.
  EXPECT_EQ(beside.get_future().get(), std::make_pair(true, std::string("false")));
  const auto [ok, text] = failed.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find(dir_.file("Quillhaven")), std::string::npos) << text;
  // When the settings cannot be saved, the autostart entry is not written either, so the two do
  // not drift apart.
  EXPECT_FALSE(fs::exists(autostart_entry_path()));

  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The seam answered false, which gives mode "dev" with no elevation asked.
  EXPECT_EQ(held.get_future().get(), std::make_pair(true, std::string(R"({"mode":"dev","elevation":"none"})")));
  // The workers use the mutex, the condition and the promises by reference, so they must end
  // before these locals are destroyed.
  app._join_threads();
}

TEST_F(JsApiTest, CallsAtOnceBesideAThreadThatPublishesOffers) {
  make();
  serve();
  DesktopApp app;
  app.controller = controller_;
  JsApi api(app);
  update::UpdateInfo info;
  info.version = "9.9.9";
  std::atomic<bool> stop{false};
  // Publishes to both holders of an offer, the application and the controller, as fast as it can,
  // so the calls below meet an offer that keeps changing.
  std::thread publisher([&] {
    while (!stop) {
      auto offer = std::make_shared<const update::UpdateInfo>(info);
      app.set_pending_update(offer);
      c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::offer_record(info)));
    }
  });
  // Startup is switched on and off in the same round, so the settings and the entry are written by
  // competing threads.
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"dismiss_update", "[]"},     {"get_startup_enabled", "[]"},      {"set_startup_enabled", "[true]"},
      {"ensure_update_task", "[]"}, {"set_startup_enabled", "[false]"}, {"install_update", "[]"},
  };
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> replies;
  for (int round = 0; round < 4; ++round) {
    for (const auto& [name, arguments] : calls) {
      // Replies arrive on the calls' own threads, hence the lock around the shared list.
      api.dispatch(name, arguments, [&](bool ok, const std::string& text) {
        std::lock_guard lock(mu);
        replies.emplace_back(ok, text);
      });
    }
  }
  // Keeps the controller's loop turning while waiting for 4 rounds of 6 calls, 24 replies in all.
  ASSERT_TRUE(support::run_until(
      ctx_,
      [&] {
        std::lock_guard lock(mu);
        return replies.size() == 4 * calls.size();
      },
      30.0));
  // The publisher has to stop before the final dismissal, or it could put the offer back. Once the
  // workers are joined too, the replies can be read without the lock.
  stop = true;
  publisher.join();
  app._join_threads();
  for (const auto& [ok, text] : replies) EXPECT_TRUE(ok) << text;
  // The last word on the offer is the dismissal's.
  app._handle_dismiss_update();
  EXPECT_TRUE(get("/api/status")["update_available"].is_null());
}

TEST_F(JsApiTest, EnsureUpdateTaskStoresTheFreshModeWhereTheApiReportsIt) {
  if (!support::running_as_root()) GTEST_SKIP() << "the installation tree must be chowned to root";
  make();
  serve();
  support::FakeElevation fake;
  struct Case {
    const char* name;
    bool frozen;
    std::string program;
    const char* pkexec_status;
    const char* answer;
    const char* reported;  // install_mode on GET /api/auto_update afterwards
  };
  // The order of the rows matters, since they share one fake and one controller: the last row
  // finds the task left by the accepted prompt, so it reaches "system_task" without a new one. In
  // the first row the page hears "user" while the API reports "dev".
  const std::vector<Case> cases = {
      {"per-user install", true, fake.tree.at("home/user/quillhaven"), "0", R"({"mode":"user","elevation":"none"})",
       "dev"},
      {"not installed", false, fake.exe, "0", R"({"mode":"dev","elevation":"none"})", "dev"},
      {"prompt declined", true, fake.exe, "126", R"({"mode":"uac","elevation":"refused"})", "uac"},
      {"prompt accepted", true, fake.exe, "0", R"({"mode":"system_task","elevation":"granted"})", "system_task"},
      {"task already there", true, fake.exe, "0", R"({"mode":"system_task","elevation":"none"})", "system_task"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    // A new application for each row, so no mode remembered from the row before can supply the
    // answer.
    DesktopApp app;
    app.controller = controller_;
    fake.attach(app, c.frozen, c.program);
    fake.set_pkexec_status(c.pkexec_status);
    JsApi api(app);
    // The call runs beside the loop that answers the API.
    auto result = std::async(std::launch::async, [&] { return answer(api, "ensure_update_task", "[]"); });
    // The zero wait only looks whether the call has finished, leaving this thread free to run the
    // loop.
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30.0));
    EXPECT_EQ(result.get(), std::string("ok ") + c.answer) << c.name;
    EXPECT_EQ(get("/api/auto_update")["install_mode"], c.reported) << c.name;
    // Any elevation other than "none" means one more pkexec run. The expected totals over the rows
    // are 0, 0, 1, 2 and 2.
    if (std::string(c.answer).find("\"none\"") == std::string::npos) ++calls;
    EXPECT_EQ(fake.pkexec_calls(), calls) << c.name;
  }

  // Before the controller exists: the same answer, no field written.
  fake.forget_task();
  DesktopApp early;
  fake.attach(early, true, fake.exe);
  JsApi api(early);
  EXPECT_EQ(answer(api, "ensure_update_task", "[]"), R"(ok {"mode":"system_task","elevation":"granted"})");
  EXPECT_EQ(get("/api/auto_update")["install_mode"], "system_task");
  // With the task forgotten, elevation must be asked for again, and this time it fails.
  fake.forget_task();
  fake.set_pkexec_status("1");
  EXPECT_EQ(answer(api, "ensure_update_task", "[]"), R"(ok {"mode":"uac","elevation":"refused"})");
  // This is the telling check: the answer was "uac", yet the API keeps the "system_task" of the
  // last row. The earlier check could not show it, as both values were the same there.
  EXPECT_EQ(get("/api/auto_update")["install_mode"], "system_task");
}

TEST_F(JsApiTest, DismissClearsTheOfferEverywhereAndInstallAnswersNull) {
  make();
  serve();
  DesktopApp app;
  app.controller = controller_;
  update::UpdateInfo info;
  info.version = "9.9.9";
  // The offer is held twice, by the application and by the controller, and the dismissal has to
  // clear both.
  app.set_pending_update(std::make_shared<const update::UpdateInfo>(info));
  c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::offer_record(info)));
  EXPECT_EQ(get("/api/status")["update_available"]["version"], "9.9.9");
  JsApi api(app);
  EXPECT_EQ(answer(api, "dismiss_update", "[]"), "ok null");
  EXPECT_EQ(app.pending_update(), nullptr);
  EXPECT_TRUE(get("/api/status")["update_available"].is_null());
  // The offer has just been dismissed, so this covers an install request with nothing pending: it
  // answers null and raises no error.
  EXPECT_EQ(answer(api, "install_update", "[]"), "ok null");
}

}  // namespace
}  // namespace qh::shell
