// DesktopApp in-process, with fakes of the window, the tray, the page, the
// processes and the controller's stop, on a fake clock: close and show with
// background mode, the memory trim, the orderly exit and its watchdog, the
// UI-thread guard and the readiness wait.
#include "shell/desktop_app.hpp"
#include "shell/join_on_fake_clock.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

namespace qh::shell {
namespace {

// Runs a DesktopApp whose operations are replaced by fakes that append a word to `events`, so a
// test can compare what happened and in which order. Background entries and watchdogs run on
// threads of the app; a test joins them, or waits for them on the fake clock, before it reads the
// result.
class Desktop : public ::testing::Test {
 protected:
  Desktop()
      : env_({{"APPDATA", tmp.file("appdata")}, {"XDG_CONFIG_HOME", tmp.file("xdg")}, {"HOME", tmp.file("home")}}) {
    app = std::make_unique<DesktopApp>(false);
    // The app keeps a plain pointer, so `clock` is declared before `app` and outlives it.
    app->waits = &clock;
    // A marker that is only non-null, meaning that a window exists. The fakes never dereference
    // it.
    app->window = reinterpret_cast<void*>(0x1);
    auto& o = app->ops;
    o.show_window = [this] { record("show"); };
    o.hide_window = [this] { record("hide"); };
    o.set_rendering = [this](bool on) {
      record(on ? "render:true" : "render:false");
      // Taken only after record() has returned: record() locks the same non-recursive mutex, and
      // nesting the two would deadlock.
      std::lock_guard lock(mu);
      rendering = on;
    };
    o.run_script = [this](const std::string& script) {
      // Only the argument is read from the script here; the next check compares the whole text, so
      // any other script fails.
      const bool background = script.find("(true)") != std::string::npos;
      EXPECT_EQ(script, std::string("window.__qhSetBackground && window.__qhSetBackground(") +
                            (background ? "true" : "false") + ")");
      // Called without holding `mu`, so a test can block in here while other threads go on
      // recording.
      if (on_script) on_script(background);
      record(background ? "page:true" : "page:false");
      std::lock_guard lock(mu);
      page_background = background;
    };
    o.set_cache_background = [this](bool b) { record(b ? "cache:background" : "cache:default"); };
    o.destroy_window = [this] { record("destroy"); };
    o.stop_tray = [this] { record("stop-tray"); };
    // A request without a token is recorded as "-", which keeps it apart from one that carries a
    // token.
    o.force_foreground = [this](const std::optional<std::string>& token) {
      record("foreground:" + token.value_or("-"));
    };
    o.process_table = [this] { return rows; };
    o.trim_own_heap = [this] { record("trim-own"); };
    o.advise_cold = [this](int pid) {
      record("advise:" + std::to_string(pid));
      // Answers in the manner of an errno value: zero for success, EPERM for the pids a test has
      // put in `refused`.
      return refused.contains(pid) ? EPERM : 0;
    };
    // Either completes at once on the calling thread, or never calls `done`, which stands for a
    // stop that hangs.
    o.start_controller_stop = [this](std::function<void()> done) {
      record("stop-controller");
      if (stop_completes) done();
    };
    // Only records the code and returns, so the code after an exit call goes on running, unlike
    // with the real operation.
    o.exit_process = [this](int code) { record("exit:" + std::to_string(code)); };
  }
  // Lets any watchdog reach its end while the threads are joined.
  ~Desktop() override { join_threads_on_fake_clock(*app, clock, 100); }
  void record(const std::string& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  // Empties the list as it reads it, so each check sees only the events since the one before.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  // Leaves the list as it is, for a look while threads are still running.
  size_t count(const std::string& event) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  // Waits (in real time, bounded) until `n` threads wait on the fake clock.
  void await_waiters(int n) {
    // Polls for about five seconds at most. A test calls this before it advances the clock, so
    // that the step counts against a wait that has already begun.
    for (int i = 0; i < 5000 && clock.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_GE(clock.waiting(), n);
  }

  support::TempDir tmp;
  support::ScopedEnv env_;
  ShellWaits clock{true};
  std::unique_ptr<DesktopApp> app;
  // Guards `events`, `rendering` and `page_background`, which the fakes write from several
  // threads. Tests read the two flags without it, once the threads that write them are joined.
  std::mutex mu;
  std::vector<std::string> events;
  bool rendering = true;
  bool page_background = false;
  std::function<void(bool)> on_script;
  std::vector<DesktopApp::ProcessRow> rows;
  std::set<int> refused;
  bool stop_completes = true;
};

TEST_F(Desktop, ACloseHidesAndStartsOneEntryUnlessTheProgramEnds) {
  // A generation other than zero shows that a close starts its entry with the current number and
  // not with a fixed one.
  app->_show_gen = 7;
  EXPECT_FALSE(app->_on_close());
  // The entry into background mode runs on a thread of the app, so the events are complete only
  // after the join.
  app->_join_threads();
  EXPECT_EQ(taken(), (std::vector<std::string>{"hide", "page:true", "render:false", "trim-own", "cache:background"}));
  EXPECT_FALSE(rendering);

  // Round 0 sets the quitting flag and round 1 the session's end. Either one alone must let the
  // close through, with nothing hidden and no entry started.
  for (const int which : {0, 1}) {
    DesktopApp& a = *app;
    (which == 0 ? a._is_quitting : a._session_ending) = true;
    EXPECT_TRUE(a._on_close());
    a._join_threads();
    EXPECT_TRUE(taken().empty());
    a._is_quitting = false;
    a._session_ending = false;
  }
}

// A close that comes before the page's load has finished (or a reload while in
// the tray): the load leaves the window in the tray and tells the new page;
// after a show, a load shows the window again.
TEST_F(Desktop, ALoadAfterACloseLeavesTheWindowInTheTray) {
  EXPECT_FALSE(app->_on_close());
  app->_join_threads();
  // Drops the events of the close, so that the next check sees the load alone.
  taken();
  app->_on_loaded();
  app->_join_threads();
  // There is no "hide" here, as the close has already hidden the window, but the new page has to
  // be told again.
  EXPECT_EQ(taken(), (std::vector<std::string>{"page:true", "render:false", "trim-own", "cache:background"}));
  app->_on_show_window();
  taken();
  app->_on_loaded();
  EXPECT_EQ(taken(), (std::vector<std::string>{"show", "foreground:-"}));
}

TEST_F(Desktop, AStaleEntryDoesNothing) {
  app->_show_gen = 4;
  // The entry was started under generation 3 and the count is now 4, so a show has come in between
  // and the entry must give up before its first step.
  app->_enter_background(3);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(rendering);
}

TEST_F(Desktop, AShowWhileAnEntryHoldsTheLockEndsShown) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool in_entry = false;
  bool release = false;
  // Holds the entry in the middle of its work, inside the page script. The show's own script
  // passes false and returns at once, otherwise the show would block here too.
  on_script = [&](bool background) {
    if (!background) return;
    std::unique_lock lock(gate_mu);
    in_entry = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return release; });
  };
  // Zero is the generation of a fresh app, so this entry is current and goes ahead.
  std::thread entry([&] { app->_enter_background(0); });
  {
    std::unique_lock lock(gate_mu);
    // The show may start only once the entry is known to be inside the script; otherwise it could
    // come first and make the entry stale.
    gate_cv.wait(lock, [&] { return in_entry; });
  }
  std::thread show([&] { app->_on_show_window(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the show meets the held lock
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  entry.join();
  show.join();
  // The entry finishes its steps and the show then undoes them, so both flags end as for a visible
  // window.
  EXPECT_TRUE(rendering);
  EXPECT_FALSE(page_background);
  // One show raises the generation by exactly one, here from 0 to 1.
  EXPECT_EQ(app->_show_gen.load(), 1u);
}

TEST_F(Desktop, ACloseFollowedAtOnceByShowEndsShown) {
  // The show can land before, during or after the entry's thread. Repeating it gives the different
  // orders a chance, and the end state must be the same in each.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(app->_on_close());
    app->_on_show_window();
    app->_join_threads();
    EXPECT_TRUE(rendering);
    EXPECT_FALSE(page_background);
    const auto seen = taken();
    // Events of the entry may or may not be among these, depending on the timing, so only the show
    // is counted.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "show"), 1);
  }
}

TEST_F(Desktop, ShowRequestsBeforeTheWindowWhileQuittingAndDuringAMinimizedStart) {
  app->window = nullptr;
  app->_on_show_window();
  EXPECT_TRUE(taken().empty());

  app->_start_minimized = true;
  app->_is_quitting = true;
  // While quitting, the request must not even clear the minimized flag.
  app->_on_show_request(std::string("tok-1"));
  EXPECT_TRUE(app->_start_minimized);
  EXPECT_TRUE(taken().empty());
  app->_is_quitting = false;

  // Before the window exists: the flag clears, so that the load shows it.
  app->_on_show_request(std::string("tok-2"));
  EXPECT_FALSE(app->_start_minimized);
  EXPECT_TRUE(taken().empty());
  app->window = reinterpret_cast<void*>(0x1);
  // The load carries out the request made earlier, so the token kept since then, tok-2, must
  // appear here.
  app->_on_loaded();
  app->_join_threads();
  EXPECT_EQ(taken(), (std::vector<std::string>{"show", "foreground:tok-2"}));

  // A minimized load enters background mode and brings nothing forward.
  app->_start_minimized = true;
  app->_on_loaded();
  app->_join_threads();
  EXPECT_EQ(taken(), (std::vector<std::string>{"page:true", "render:false", "trim-own", "cache:background"}));

  // A show request on a live window shows it and brings it forward with its token.
  app->_on_show_request(std::string("tok-3"));
  // Rendering and the cache come back before the window is shown, and the page is told afterwards.
  // No join is needed, because a show does its work on the calling thread.
  EXPECT_EQ(taken(),
            (std::vector<std::string>{"render:true", "cache:default", "show", "page:false", "foreground:tok-3"}));
}

TEST_F(Desktop, TheTrimTakesTheOwnProcessThenTheWebProcessesInOrderSilently) {
  const int self = static_cast<int>(::getpid());
  // 900 is a direct child. 250 is reached only through the network process 300, which is itself
  // not advised. 400 has the right name but belongs to another parent, so it is left out.
  rows = {{900, self, "WebKitWebProcess"},
          {300, self, "WebKitNetworkProcess"},
          {250, 300, "WebKitWebProcess"},
          {400, 1, "WebKitWebProcess"},
          {self, 1, "quillhaven"}};
  // The refusal comes for the first pid advised, which proves that the trim goes on to 900 and
  // logs nothing.
  refused = {250};
  support::LogCapture logs;
  app->_trim_webview_memory();
  EXPECT_EQ(taken(), (std::vector<std::string>{"trim-own", "cache:background", "advise:250", "advise:900"}));
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();

  // A process table that fails: the own process only.
  app->ops.process_table = []() -> std::vector<DesktopApp::ProcessRow> { throw std::runtime_error("no /proc"); };
  app->_trim_webview_memory();
  EXPECT_EQ(taken(), (std::vector<std::string>{"trim-own", "cache:background"}));
}

TEST(DesktopTrim, TheRealAdviceReachesALiveChildAndSkipsAnExitedOne) {
  // The real operations, without a settings file.
  support::TempDir tmp;
  support::ScopedEnv env(
      {{"APPDATA", tmp.file("appdata")}, {"XDG_CONFIG_HOME", tmp.file("x")}, {"HOME", tmp.file("h")}});
  DesktopApp app(false);
  auto forked = support::Process::fork_child();  // killed with the test, however it ends
  if (forked.pid() == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t child = forked.pid();
  const int result = app.ops.advise_cold(child);
  // Root may advise any process, so only success will do. Another user may be refused, which is
  // accepted as well.
  if (::geteuid() == 0) {
    EXPECT_EQ(result, 0);
  } else {
    EXPECT_TRUE(result == 0 || result == EPERM) << result;
  }
  forked.signal(SIGKILL);
  forked.wait();
  // After the wait the child is reaped and its pid names no process, so the call must report an
  // error instead of success.
  EXPECT_NE(app.ops.advise_cold(child), 0);
}

// Checks the search for descendants of process 1 by name, on tables that a live system can hardly
// be made to show.
TEST(DesktopDescendants, TheWalk) {
  using Rows = std::vector<DesktopApp::ProcessRow>;
  const std::string name = "WebKitWebProcess";
  struct Case {
    const char* what;
    Rows rows;
    std::vector<int> want;
  };
  // The rules behind the cases: the name must match in full but in any case, processes of other
  // names are still walked through, the root is never in the result, and each pid appears once. In
  // the cycle, 1 leads to 40, 40 to 41 and 41 back to 1, where the walk has to stop.
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"a chain, rows in order", {{10, 1, name}, {11, 10, name}}, {10, 11}},
      {"a chain, rows reversed", {{11, 10, name}, {10, 1, name}}, {10, 11}},
      {"through a worker, any case", {{20, 1, "worker"}, {21, 20, "webkitwebprocess"}}, {21}},
      {"outside the tree", {{30, 2, name}}, {}},
      {"a longer name", {{31, 1, "xWebKitWebProcess"}}, {}},
      {"the root's own name", {{1, 0, name}, {32, 1, "other"}}, {}},
      {"a cycle through the root", {{1, 41, name}, {40, 1, name}, {41, 40, name}}, {40, 41}},
      {"a self-parent", {{50, 50, name}, {51, 1, name}, {51, 51, name}}, {51}},
      {"an empty name", {{60, 1, ""}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopApp::_descendants(c.rows, 1, name), c.want) << c.what;
  }
  // An empty name matches nothing, not even a row whose own name is empty.
  EXPECT_TRUE(DesktopApp::_descendants({{60, 1, ""}}, 1, "").empty());
}

// A controller that is never touched: the stop is faked.
std::shared_ptr<StreamController> stand_in_controller() {
  static int anchor = 0;
  // The pointer is non-null but shares ownership with an empty shared_ptr, so nothing is ever
  // deleted through it. The static int only provides an address that stays valid.
  return std::shared_ptr<StreamController>(std::shared_ptr<int>(), reinterpret_cast<StreamController*>(&anchor));
}

TEST_F(Desktop, AQuitTwiceOrAQuitAndASessionEndStopsOnce) {
  auto loop = std::make_shared<boost::asio::io_context>();
  app->server_loop = loop;
  app->controller = stand_in_controller();
  // Another non-null marker: the tray counts as present, so the exit has to stop it.
  app->tray_icon = reinterpret_cast<void*>(0x2);
  support::LogCapture logs;
  app->_exit_app();
  EXPECT_TRUE(app->_is_quitting);
  EXPECT_TRUE(loop->stopped());
  // The tray and the window go first and the controller's stop follows.
  EXPECT_EQ(taken(), (std::vector<std::string>{"stop-tray", "destroy", "stop-controller"}));
  app->_exit_app();
  app->on_session_ending("SIGTERM");
  // The session's end still leaves its mark and its log line, although the exit under way is not
  // started again.
  EXPECT_TRUE(app->_session_ending);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Windows session ending (SIGTERM), initiating shutdown"));
  // One watchdog: the server thread never ended, so it runs to its deadline.
  app->_server_done = false;
  await_waiters(1);
  // The two steps enclose the deadline: at 7.9 s nothing has happened, at 8.1 s the watchdog has
  // to fire.
  clock.advance(7.9);
  EXPECT_EQ(count("exit:0"), 0u);
  clock.advance(0.2);
  // The join makes sure that the watchdog has recorded its exit before the list is read. A single
  // "exit:0" also shows that the later calls started no second watchdog.
  app->_join_threads();
  EXPECT_EQ(taken(), (std::vector<std::string>{"exit:0"}));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Exit watchdog: shutdown did not complete in time, forcing exit"), 1u);
}

TEST_F(Desktop, AQuitBeforeTheControllerStillStopsTheLoop) {
  auto loop = std::make_shared<boost::asio::io_context>();
  app->server_loop = loop;
  // No window, tray or controller exists at this point, so the loop is all there is to stop and
  // none of the fakes may be called.
  app->window = nullptr;
  app->_exit_app();
  EXPECT_TRUE(loop->stopped());
  EXPECT_TRUE(taken().empty());
}

TEST_F(Desktop, AStopHeldPastThreeSecondsIsLeftThere) {
  auto loop = std::make_shared<boost::asio::io_context>();
  app->server_loop = loop;
  app->controller = stand_in_controller();
  // The fake never reports completion, so only the time limit can let the exit go on.
  stop_completes = false;
  std::atomic<bool> returned{false};
  // Runs on a thread of its own, because _exit_app blocks until the stop completes or the time is
  // up, and the test has to move the clock meanwhile.
  std::thread quit([&] {
    app->_exit_app();
    returned = true;
  });
  await_waiters(1);
  clock.advance(2.9);
  // Real time for the thread to return too early, if it were going to; without it the next check
  // could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  EXPECT_FALSE(loop->stopped());
  // Brings the total to 3.0 s. The loop must then be stopped even though the controller never
  // finished.
  clock.advance(0.1);
  quit.join();
  EXPECT_TRUE(loop->stopped());
}

TEST_F(Desktop, TheUiGuardLogsAndGoesOnOrEndsWhileQuitting) {
  support::LogCapture logs;
  // The first argument is the value to return when the function throws, so the caller always gets
  // a result.
  const bool result = app->_ui_guard(false, []() -> bool { throw std::runtime_error("form disposed"); });
  EXPECT_FALSE(result);
  EXPECT_EQ(logs.count(spdlog::level::err, "Unhandled .NET exception on UI thread: form disposed"), 1u);
  EXPECT_TRUE(taken().empty());
  app->_session_ending = true;
  // With an exit under way the same exception ends the process instead. The fake exit returns, so
  // the test can go on and look at the record.
  app->_ui_guard(0, []() -> int { throw std::runtime_error("again"); });
  EXPECT_EQ(taken(), (std::vector<std::string>{"exit:0"}));
}

TEST(DesktopDeath, TheRealEndsExitWithCodeZero) {
  // In this style the child starts the test program afresh instead of going on from a fork of a
  // process that may have threads. In the first case below, code 3 would mean that the guard
  // returned instead of ending the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  support::TempDir tmp;
  support::ScopedEnv env(
      {{"APPDATA", tmp.file("appdata")}, {"XDG_CONFIG_HOME", tmp.file("x")}, {"HOME", tmp.file("h")}});
  // A UI-thread exception while quitting.
  EXPECT_EXIT(
      {
        DesktopApp app(false);
        app._is_quitting = true;
        app._ui_guard(0, []() -> int { throw std::runtime_error("x"); });
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  // The watchdog, with the main thread held past the deadline.
  EXPECT_EXIT(
      {
        ShellWaits clock(true);
        DesktopApp app(false);
        app.waits = &clock;
        app._exit_app();
        for (;;) {
          // This loop never ends by itself, so an exit with code 0 can come only from the
          // watchdog. Small steps with short sleeps let its thread start waiting and then see the
          // time pass.
          clock.advance(0.5);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      ::testing::ExitedWithCode(0), "WARNING.*Exit watchdog: shutdown did not complete in time, forcing exit");
  // A wait for the UI thread from the UI thread.
  EXPECT_DEATH(
      {
        DesktopApp app(false);
        app._ui_thread = std::this_thread::get_id();
        app._ui_wait([](std::function<void()> fn) { fn(); }, [] {});
      },
      "");
}

// The web port taken between the check and the bind: the error is logged, the
// start learns it in words for the user, and nothing else runs (the start
// shows the box and ends without a window).
TEST_F(Desktop, AServerThatCannotBindTellsTheStartWhichPortAndWhy) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one at the bind, and getsockname reads back
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Listening keeps the port truly in use, so the server's own bind has to fail.
  ASSERT_EQ(::listen(fd, 4), 0);
  const int port = ntohs(a.sin_port);
  set_shell_seams({.web_port = port});
  support::LogCapture logs;
  // Called directly on the test's thread; it returns because the bind fails, with its flags
  // already set.
  app->_run_server_async();
  EXPECT_TRUE(app->_server_failed);
  EXPECT_TRUE(app->_server_done);
  EXPECT_FALSE(app->_server_serving);
  EXPECT_EQ(logs.count(spdlog::level::err, "Server error: "), 1u) << logs.dump();
  // The test program holds the port itself, so the message must give its own name and pid as the
  // owner.
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(app->_server_failure_text.starts_with("Port " + std::to_string(port) + " is already in use by \"" + own +
                                                    "\" (PID " + std::to_string(::getpid()) + ")."))
      << app->_server_failure_text;
  // Done without ever serving is an answer, so the wait returns false at once. The failure alone
  // neither begins an exit nor leaves a thread behind.
  EXPECT_FALSE(app->_wait_for_server_ready(10));
  EXPECT_FALSE(app->_is_quitting);
  EXPECT_FALSE(app->_has_threads());
  set_shell_seams({});
  ::close(fd);
}

TEST_F(Desktop, AFailedServerMakesTheStartAnEscapedError) {
  // The seam takes the place of the whole run and only marks the server as failed, which must turn
  // into exit code 1.
  set_shell_seams({.web_port = 0, .run = [](DesktopApp& a) { a._server_failed = true; }});
  EXPECT_EQ(process_entry(std::vector<std::string>{}), 1);
  set_shell_seams({});
  // The failed start must not leave its lock file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("appdata") + "/Quillhaven/quillhaven.lock"));
}

// The start waits for the server thread's own word, never for an answer on
// the port.
TEST_F(Desktop, TheReadinessWait) {
  struct Case {
    const char* what;
    bool serving, done, quitting, ready;
  };
  // The last case settles the precedence: an exit under way wins even over a server that is
  // already serving.
  for (const Case& c : std::vector<Case>{{"serving", true, false, false, true},
                                         {"failed before serving", false, true, false, false},
                                         {"an exit under way", false, false, true, false},
                                         {"serving, then an exit", true, false, true, false}}) {
    app->_server_serving = c.serving;
    app->_server_done = c.done;
    app->_is_quitting = c.quitting;
    support::LogCapture logs;
    const double before = clock.now();
    EXPECT_EQ(app->_wait_for_server_ready(10), c.ready) << c.what;
    // The answer must come from the flags alone, without any time passing on the clock.
    EXPECT_EQ(clock.now(), before) << c.what;
    EXPECT_TRUE(logs.lines().empty()) << c.what << logs.dump();
  }

  // No word within 10 s: one WARNING line, and the wait goes on.
  app->_server_serving = false;
  app->_server_done = false;
  app->_is_quitting = false;
  support::LogCapture logs;
  std::atomic<bool> done{false};
  bool ready = false;
  std::thread waiter([&] {
    ready = app->_wait_for_server_ready(10);
    done = true;
  });
  // The wait must have begun before the clock moves, so that the ten seconds are counted from its
  // start.
  await_waiters(1);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  clock.advance(10);
  // The waiter logs on its own thread some moments after the clock has moved, so the line is
  // polled for in real time.
  EXPECT_TRUE(support::eventually([&] {
    return logs.count(spdlog::level::warn, "Server did not become ready within 10 seconds") == 1u;
  })) << logs.dump();
  EXPECT_FALSE(done);  // only the server's word ends it
  app->_server_serving = true;
  // The test sets the flag directly, so it must also wake the waiter, which would otherwise not
  // look at the flag again.
  clock.notify();
  waiter.join();
  EXPECT_TRUE(ready);
  // Still the one warning: the end of the wait adds no second line.
  EXPECT_EQ(logs.lines().size(), 1u) << logs.dump();
}

}  // namespace
}  // namespace qh::shell

namespace qh::shell {
namespace {

// Threads of the application that have ended are joined at the next start
// of one, and only running ones keep the application alive.
TEST(DesktopThreads, FinishedOnesAreReapedAndOnlyRunningOnesCount) {
  DesktopApp app;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) app._spawn([&] { ++ran; });
  ASSERT_TRUE(support::eventually([&] { return ran == 20; }));
  // The counter only says that the bodies have run. A thread counts as ended slightly later, so
  // this is polled as well.
  EXPECT_TRUE(support::eventually([&] { return !app._has_threads(); }));
  std::atomic<bool> release{false};
  app._spawn([&] {
    while (!release) std::this_thread::yield();
  });
  // This thread cannot end before `release` is set, so the check does not depend on timing.
  EXPECT_TRUE(app._has_threads());
  release = true;
  EXPECT_TRUE(support::eventually([&] { return !app._has_threads(); }));
}

}  // namespace
}  // namespace qh::shell
