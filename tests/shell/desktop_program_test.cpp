// The desktop program as a child on an X server of the test's own, without a
// session bus: the window, its title and its page, a minimized start and the
// show of a second start, the ends by SIGTERM and SIGHUP and by the loss of the
// display, the console road without a display, and the tray item with its menu.
// These runs bind the fixed ports 3000 and 1935.
#include "shell/desktop_program_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using fixture::DesktopProgram;
using fixture::wait_until;

TEST_F(DesktopProgram, TheWindowShowsAndASignalEndsTheProgramInOrder) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    const int loads_before = page_loads();
    auto child = start({});
    ASSERT_TRUE(wait_until(status_ok)) << child.err();
    // The window titled as the program shows the page, visible.
    EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
    EXPECT_TRUE(wait_until([&] { return page_loads() == loads_before + 1 && page_visibility() == "visible"; }))
        << page_dump();
    child.process.signal(sig);
    EXPECT_EQ(end_of(child), 0);
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    const std::string log = child.err();
    EXPECT_NE(log.find("Windows session ending (" + name + "), initiating shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Quillhaven server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Server error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exit watchdog"), std::string::npos) << log;
    // Without a watcher on a bus, the tray's line is INFO and comes once.
    EXPECT_EQ(count_of(log, "Tray icon facility not available"), 1u) << log;
    EXPECT_NE(log.find("INFO - Tray icon facility not available - tray icon disabled"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(DesktopProgram, AMinimizedStartStaysHiddenUntilASecondStartShowsIt) {
  auto first = start({"--minimized"});
  ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << first.err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(lock()); }));
  // The page loads hidden and is put to sleep once the load is done.
  ASSERT_TRUE(wait_until([&] { return background_calls() == std::vector<std::string>{"true"}; })) << page_dump();
  EXPECT_TRUE(wait_until([&] { return page_visibility() == "hidden"; })) << page_dump();
  EXPECT_EQ(page_loads(), 1) << page_dump();
  EXPECT_NE(state(), IsViewable);
  // The window's own web process, found by the trim's walk, takes the advice
  // (root may advise any process; others only with CAP_SYS_NICE).
  const auto web =
      DesktopApp::_descendants(DesktopApp::_process_table(), first.process.pid(), DesktopApp::WEBVIEW_PROCESS_NAME);
  EXPECT_FALSE(web.empty());
  if (::geteuid() == 0) {
    DesktopApp real_ops(false);
    for (const int pid : web) EXPECT_EQ(real_ops.ops.advise_cold(pid), 0) << pid;
  }
  auto second = start({});
  EXPECT_EQ(end_of(second, 20.0), 0) << second.err();
  EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << first.err();
  EXPECT_TRUE(wait_until([&] {
    return background_calls() == std::vector<std::string>{"true", "false"} && page_visibility() == "visible";
  })) << page_dump();
  EXPECT_EQ(page_loads(), 1) << page_dump();
  first.process.signal(SIGTERM);
  EXPECT_EQ(end_of(first), 0);
}

TEST_F(DesktopProgram, AMinimizedStartAfterAnInstallByHandShowsTheWindow) {
  const std::string settings = tmp.file("appdata") + "/Quillhaven/quillhaven_config.json";
  const std::string landed = std::string("Detected successful update to ") + APP_VERSION;
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic" : "by hand");
    fs::create_directories(fs::path(settings).parent_path());
    support::write_file(settings,
                        nlohmann::json({{"last_update_attempt", APP_VERSION}, {"last_update_auto", automatic}}).dump());
    auto child = start({"--minimized"});
    ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
    if (automatic) {
      ASSERT_TRUE(wait_until([&] { return child.err().find(landed + " (automatique)") != std::string::npos; }))
          << child.err();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the page loads meanwhile
      EXPECT_NE(state(), IsViewable) << "an automatic install leaves the start in the tray";
    } else {
      EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
      EXPECT_NE(child.err().find(landed), std::string::npos) << child.err();
      EXPECT_EQ(child.err().find("(automatique)"), std::string::npos) << child.err();
    }
    const auto doc = nlohmann::json::parse(support::read_file(settings).value_or("{}"));
    EXPECT_FALSE(doc.contains("last_update_attempt")) << doc.dump();
    EXPECT_FALSE(doc.contains("last_update_auto")) << doc.dump();
    child.process.signal(SIGTERM);
    EXPECT_EQ(end_of(child), 0) << child.err();
  }
}

TEST_F(DesktopProgram, TheDisplaysLossEndsTheProgramWithCodeZero) {
  auto child = start({});
  ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
  ASSERT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
  x.kill();
  EXPECT_EQ(end_of(child), 0);
  EXPECT_NE(child.err().find("INFO - Windows session ended (display connection lost), forcing exit"), std::string::npos)
      << child.err();
}

TEST_F(DesktopProgram, WithoutADisplayTheServerRunsBehindItsBanner) {
  auto rule = [](const char* l, const char* r) {
    std::string s = l;
    for (int i = 0; i < 62; ++i) s += "═";
    return s + r + "\n";
  };
  auto text = [](const std::string& t, int indent) {
    return "║" + std::string(indent, ' ') + t + std::string(62 - indent - t.size(), ' ') + "║\n";
  };
  const std::string banner =
      "\n" + rule("╔", "╗") + text("Quillhaven Server", 20) + rule("╠", "╣") +
      text("HTTP Server:  http://127.0.0.1:3000", 2) + text("RTMP Server:  rtmp://127.0.0.1:1935/live", 2) +
      text("", 0) + text("Open http://127.0.0.1:3000 in your browser", 2) +
      text("Configure OBS to stream to: rtmp://127.0.0.1:1935/live", 2) + rule("╚", "╝") + std::string(8, ' ') + "\n";
  struct Case {
    std::optional<std::string> display;
    std::string says;
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, "No display is available"}, {":97", "The display cannot be opened"}}) {
    support::ScopedEnv env({{"DISPLAY", c.display}});
    auto child = start({});
    ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
    ASSERT_TRUE(wait_until([&] { return child.out().find("╝") != std::string::npos; }));
    child.process.signal(SIGINT);
    EXPECT_EQ(end_of(child, 20.0), 0);
    const std::string out = child.out();
    EXPECT_NE(out.find(banner), std::string::npos) << out;
    EXPECT_NE(out.find("\nShutting down..."), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find(": running the server only.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("not installed"), std::string::npos) << out;  // the module is there
    EXPECT_EQ(child.err().find("Tray icon"), std::string::npos);
  }
}

// The web port taken between the start's probe and the server's bind (a gate
// of development builds holds the bind) by another program's web server: no
// window ever, nothing asked of that server, the box says which port and why
// in plain words; once it is closed, the end with code 1 and the lock released.
TEST_F(DesktopProgram, APortTakenAfterTheProbeEndsTheProgramWithCodeOneAndNoWindow) {
  const std::string gate = tmp.file("bind-gate");
  support::ScopedEnv env({{"QH_TEST_BIND_GATE", gate}});
  auto child = start({});
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate); })) << child.err();
  fixture::TakenPort taken(3000, true);
  fs::remove(gate);
  ASSERT_TRUE(wait_until([&] { return fixture::window_state(x.display(), MESSAGE_BOX_TITLE) == IsViewable; }))
      << child.err();
  EXPECT_TRUE(child.process.running());
  EXPECT_EQ(state(), -1) << "a window was made";
  fixture::close_window(x.display(), MESSAGE_BOX_TITLE);
  EXPECT_EQ(end_of(child), 1) << child.err();
  EXPECT_EQ(state(), -1) << "a window was made";
  EXPECT_EQ(taken.connections, 0);
  EXPECT_EQ(page_loads(), 0) << page_dump();
  const std::string err = child.err();
  const std::string own = fs::read_symlink("/proc/self/exe").filename().string();
  // The box's text, also on stderr: the port, its holder and what to do.
  const std::string plain = "\nPort 3000 is already in use by \"" + own + "\" (PID " + std::to_string(::getpid()) +
                            ").\n\nQuillhaven needs this port for its interface";
  EXPECT_NE(err.find(plain), std::string::npos) << err;
  EXPECT_NE(err.find(" - ERROR - Server error: "), std::string::npos) << err;  // the log keeps the details
  EXPECT_EQ(err.find("Exit watchdog"), std::string::npos) << err;
  EXPECT_EQ(err.find("Tray icon"), std::string::npos) << err;  // nothing after the server started
  EXPECT_FALSE(fs::exists(lock()));
}

// A session end while the start still waits for the server, before the window
// exists (the server's bind held at the gate): the same orderly end, without
// the watchdog.
TEST_F(DesktopProgram, ASessionEndBeforeTheWindowEndsTheProgramInOrder) {
  const std::string gate = tmp.file("bind-gate");
  support::ScopedEnv env({{"QH_TEST_BIND_GATE", gate}});
  auto child = start({});
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate); })) << child.err();
  child.process.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return child.err().find("initiating shutdown") != std::string::npos; })) << child.err();
  fs::remove(gate);
  EXPECT_EQ(end_of(child), 0) << child.err();
  const std::string err = child.err();
  EXPECT_EQ(err.find("Exit watchdog"), std::string::npos) << err;
  EXPECT_EQ(err.find("Server error"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(lock()));
}

// A signal at each step of the start, with a tray host on a session bus: once
// the lock is taken, while the server is held at its bind, once the server
// serves (the tray item and the window on their way), once the item is there;
// then a sweep of moments over the first 0.3 s, wherever they land. Each ends
// the program in order: exit code 0, one INFO line naming the signal, no
// watchdog, the lock file and the show socket removed. Only a signal in the
// first milliseconds, before the program takes its signals over, ends it by
// the signal's default action (128 + the signal), with nothing of its own made.
TEST_F(DesktopProgram, ASignalAtEachStepOfTheStartEndsTheProgramInOrder) {
  support::Process daemon = session_bus();
  const std::string item = tmp.file("item.json");
  support::Process watcher = support::Process::start(
      {"/usr/bin/python3", std::string(QH_TEST_SUPPORT_DIR) + "/fake_sni_watcher.py", item, tmp.file("click")}, "",
      tmp.file("watcher.err"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(item + ".ready"); }, 15.0))
      << support::read_file(tmp.file("watcher.err")).value_or("");
  const std::string show_socket = tmp.file("appdata") + "/Quillhaven/show.sock";
  const std::string gate = tmp.file("bind-gate");

  struct Step {
    std::string name;
    std::function<bool()> reached;  // null: after `delay_ms` from the start
    int delay_ms = 0;
    bool gated = false;             // the server's bind held until the signal is taken
  };
  std::vector<Step> steps = {
      {"the lock taken", [&] { return fs::exists(lock()); }},
      {"the server held at its bind", [&] { return fs::exists(gate); }, 0, true},
      {"the server serving", status_ok},
      {"the tray item there", [&] { return fs::exists(item); }},
  };
  for (const int ms : {0, 10, 20, 40, 60, 80, 100, 130, 160, 200, 250, 300}) {
    steps.push_back({"after " + std::to_string(ms) + " ms", nullptr, ms});
  }
  int runs = 0;
  for (const auto& step : steps) {
    const int sig = runs++ % 2 ? SIGHUP : SIGTERM;
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    const std::string label = step.name + ", " + name;
    fs::remove(item);
    support::ScopedEnv env({{"QH_TEST_BIND_GATE", step.gated ? std::optional<std::string>(gate) : std::nullopt}});
    auto child = start({});
    if (step.reached) {
      ASSERT_TRUE(wait_until(step.reached)) << label << "\n" << child.err();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
    }
    child.process.signal(sig);
    if (step.gated) {
      ASSERT_TRUE(wait_until([&] { return child.err().find("initiating shutdown") != std::string::npos; }))
          << label << "\n" << child.err();
      fs::remove(gate);
    }
    const int code = end_of(child, 30.0);
    const std::string err = child.err();
    EXPECT_FALSE(fs::exists(lock())) << label << "\n" << err;
    EXPECT_FALSE(fs::exists(show_socket)) << label << "\n" << err;
    if (code == 128 + sig && !step.reached) {
      EXPECT_EQ(err.find(" - INFO - "), std::string::npos) << label << ": ended by the signal after its start\n" << err;
      continue;
    }
    EXPECT_EQ(code, 0) << label << "\n" << err;
    EXPECT_EQ(count_of(err, "Session ending (" + name + ")") + count_of(err, "Windows session ending (" + name + ")"),
              1u)
        << label << "\n" << err;
    EXPECT_EQ(err.find("Exit watchdog"), std::string::npos) << label << "\n" << err;
    EXPECT_EQ(err.find("Server error"), std::string::npos) << label << "\n" << err;
  }
}

// A session bus without a StatusNotifierWatcher: the tray's line once, at INFO
// (no diagnostic report armed); the program runs without an item, a close
// hides the window and a second start brings it back.
TEST_F(DesktopProgram, WithoutATrayHostTheWindowStillHidesAndComesBack) {
  support::Process daemon = session_bus();
  auto child = start({});
  ASSERT_TRUE(wait_until(status_ok)) << child.err();
  ASSERT_TRUE(wait_until([&] { return state() == IsViewable && page_visibility() == "visible"; })) << page_dump();
  fixture::close_window(x.display(), APP_TITLE);
  EXPECT_TRUE(wait_until([&] {
    return state() != IsViewable && last_background_call() == "true" && page_visibility() == "hidden";
  })) << page_dump()
      << child.err();
  ASSERT_TRUE(child.process.running()) << child.err();
  auto second = start({});
  EXPECT_EQ(end_of(second, 20.0), 0) << second.err() << "\nfirst:\n" << child.err();
  EXPECT_TRUE(wait_until([&] {
    return state() == IsViewable && last_background_call() == "false" && page_visibility() == "visible";
  })) << page_dump();
  child.process.signal(SIGTERM);
  EXPECT_EQ(end_of(child), 0);
  const std::string log = child.err();
  EXPECT_EQ(count_of(log, "Tray icon facility not available"), 1u) << log;
  EXPECT_NE(log.find("INFO - Tray icon facility not available - tray icon disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find(" - WARNING - "), std::string::npos) << log;
}

// A session bus of the test's own with a fake StatusNotifierWatcher on it.
TEST_F(DesktopProgram, TheTrayItemAndItsMenu) {
  support::Process daemon = session_bus();
  const std::string item = tmp.file("item.json");
  const std::string click = tmp.file("click");
  support::Process watcher = support::Process::start(
      {"/usr/bin/python3", std::string(QH_TEST_SUPPORT_DIR) + "/fake_sni_watcher.py", item, click}, "",
      tmp.file("watcher.err"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(item + ".ready"); }, 15.0))
      << support::read_file(tmp.file("watcher.err")).value_or("");

  auto child = start({});
  ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
  ASSERT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(item); }, 15.0))
      << support::read_file(tmp.file("watcher.err")).value_or("");
  const auto seen = nlohmann::json::parse(support::read_file(item).value_or("{}"));
  EXPECT_EQ(seen["id"], "Quillhaven");
  EXPECT_EQ(seen["title"], APP_TITLE);
  ASSERT_EQ(seen["menu"].size(), 3u) << seen.dump();
  EXPECT_EQ(seen["menu"][0]["label"], "Show");
  EXPECT_EQ(seen["menu"][1]["type"], "separator");
  EXPECT_EQ(seen["menu"][2]["label"], "Quit");
  // The image is a file of the shell's own, named by its absolute path.
  const std::string icon = seen["icon_name"];
  EXPECT_TRUE(icon.starts_with("/")) << seen.dump();
  // A PNG in a folder of the program's own.
  EXPECT_EQ(support::read_file(icon).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n") << icon;
  EXPECT_EQ(support::mode_of(fs::path(icon).parent_path().string()), 0700) << icon;
  EXPECT_EQ(child.err().find("Tray icon facility not available"), std::string::npos);

  // A close hides the window; Show brings it back; Quit ends the program.
  fixture::close_window(x.display(), APP_TITLE);
  EXPECT_TRUE(wait_until([&] { return state() != IsViewable; })) << child.err();
  EXPECT_TRUE(wait_until([&] { return last_background_call() == "true" && page_visibility() == "hidden"; }))
      << page_dump();
  std::ofstream(click) << "Show";
  EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
  EXPECT_TRUE(wait_until([&] { return last_background_call() == "false" && page_visibility() == "visible"; }))
      << page_dump();
  std::ofstream(click) << "Quit";
  EXPECT_EQ(end_of(child), 0) << child.err();
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(child.err().find("Exit watchdog"), std::string::npos) << child.err();
}

// The window lookups of the tests read windows of other clients, which may go
// at any time: one that vanished between the list and the read is absent, and
// never ends the test process.
TEST(WindowLookups, WindowsThatComeAndGoMeanwhileAreAbsentNotFatal) {
  support::Xvfb x;
  std::atomic<bool> stop{false};
  std::atomic<int> gone{0};
  // Connected before the lookups start: libXau's connect is not thread-safe.
  xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  // A rolling set of titled windows: one made and the oldest destroyed at each
  // step, so that windows vanish all the time while some twenty stay up for
  // the lookups to meet. Each step waits for the server (a round trip), so the
  // churn never runs ahead of what the lookups can see.
  std::thread churn([&] {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::string title = "coming and going";
    std::deque<xcb_window_t> up;
    while (!stop) {
      const xcb_window_t w = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(title.size()), title.data());
      xcb_map_window(c, w);
      up.push_back(w);
      if (up.size() > 20) {
        xcb_destroy_window(c, up.front());
        up.pop_front();
        ++gone;
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const xcb_window_t w : up) xcb_destroy_window(c, w);
    xcb_flush(c);
  });
  // At least 100 lookups, and on until they have met windows while others
  // vanished: bounded by a count and a deadline far beyond need, so that a
  // slow or busy machine only takes longer.
  int seen = 0;
  int lookups = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (lookups < 100 || ((seen == 0 || gone < 100) && lookups < 100000 &&
                           std::chrono::steady_clock::now() < deadline)) {
    if (fixture::window_state(x.display(), "coming and going") == IsViewable) ++seen;
    fixture::close_window(x.display(), "coming and going");
    ++lookups;
  }
  stop = true;
  churn.join();
  xcb_disconnect(c);
  EXPECT_GT(seen, 0) << lookups << " lookups";  // the lookups did meet the windows
  EXPECT_GE(gone, 100) << lookups << " lookups";  // while windows vanished meanwhile
}

// Whatever way a test process ends, what it started ends with it: here one that
// starts an X server and the program on it, then ends with _exit, running no
// destructor.
TEST_F(DesktopProgram, WhatATestProcessStartsEndsWithIt) {
  int row_pipe[2];
  ASSERT_EQ(::pipe(row_pipe), 0);
  auto test = support::Process::fork_child();
  if (test.pid() == 0) {
    ::close(row_pipe[0]);
    support::Xvfb own;
    ::setenv("DISPLAY", own.display().c_str(), 1);
    auto child = start({});
    const int row[3] = {own.pid(), child.process.pid(), wait_until(status_ok) ? 1 : 0};
    (void)!::write(row_pipe[1], row, sizeof row);
    ::_exit(0);
  }
  ::close(row_pipe[1]);
  int row[3] = {0, 0, 0};
  const bool read_all = ::read(row_pipe[0], row, sizeof row) == static_cast<ssize_t>(sizeof row);
  ::close(row_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test.pid(), &status, 0), test.pid());
  ASSERT_TRUE(read_all);
  EXPECT_EQ(row[2], 1) << "the program did not come up";
  // Ended: gone, or a zombie that its new parent has not reaped yet.
  const auto ended = [](int pid) {
    const auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  };
  EXPECT_TRUE(wait_until([&] { return ended(row[0]); }, 10.0)) << "Xvfb still runs";
  EXPECT_TRUE(wait_until([&] { return ended(row[1]); }, 10.0)) << "the program still runs";
  EXPECT_TRUE(wait_until([] { return !support::accepts_connections(3000); }, 10.0));
  // Whatever the outcome, nothing of it is left for the next test.
  for (const int pid : {row[0], row[1]}) {
    if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace qh::shell
