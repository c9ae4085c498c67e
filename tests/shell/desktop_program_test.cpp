// The desktop program as a child on an X server of the test's own, without a
// session bus: the window and its title, a minimized start and the show of a
// second start, the ends by SIGTERM and SIGHUP and by the loss of the display,
// the console road without a display, and the tray image.
// These runs bind the fixed ports 3000 and 1935.
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRAM = QH_TEST_PROGRAM;

bool wait_until(const std::function<bool()>& done, double limit_s = 30.0) {
  return support::eventually(done, limit_s, 20);
}

// The map state of the top-level window titled `title`: -1 when there is none.
int window_state(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return -1;
  int state = -1;
  Window root = DefaultRootWindow(dpy);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name) {
          XWindowAttributes a{};
          if (XGetWindowAttributes(dpy, children[i], &a)) state = a.map_state;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return state;
}

// Asks the window titled `title` to close, as a window manager's close does.
void close_window(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_TRUE(dpy);
  Window root = DefaultRootWindow(dpy);
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(dpy, root, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      if (title == name) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = children[i];
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, children[i], False, NoEventMask, &ev);
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

class DesktopProgram : public ::testing::Test {
 protected:
  DesktopProgram()
      : env_({{"APPDATA", tmp.file("appdata")},
              {"XDG_CONFIG_HOME", tmp.file("xdg")},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"HOME", tmp.file("home")},
              {"DISPLAY", x.display()},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"XDG_ACTIVATION_TOKEN", std::nullopt},
              {"DESKTOP_STARTUP_ID", std::nullopt},
              // No session bus: never the developer's, and none started.
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus")},
              {"NO_AT_BRIDGE", "1"},
              {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}}) {
    fs::create_directories(tmp.file("appdata"));
  }
  std::string lock() const { return tmp.file("appdata") + "/Quillhaven/quillhaven.lock"; }
  struct Child {
    support::Process process;
    std::string out_path, err_path;
    std::string out() const { return support::read_file(out_path).value_or(""); }
    std::string err() const { return support::read_file(err_path).value_or(""); }
  };
  Child start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string id = std::to_string(runs_++);
    Child c{{}, tmp.file("out" + id), tmp.file("err" + id)};
    c.process = support::Process::start(argv, c.out_path, c.err_path);
    return c;
  }
  int end_of(Child& c, double limit_s = 8.0) {
    const auto code = c.process.wait(limit_s);
    EXPECT_TRUE(code) << "did not end in time: " << c.err();
    return code.value_or(-1);
  }
  int state() const { return window_state(x.display(), APP_TITLE); }

  support::TempDir tmp;
  support::Xvfb x{"1280x1024x24"};
  support::ScopedEnv env_;
  int runs_ = 0;
};

TEST_F(DesktopProgram, TheWindowShowsAndASignalEndsTheProgramInOrder) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    auto child = start({});
    ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
    EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
    child.process.signal(sig);
    EXPECT_EQ(end_of(child), 0);
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    const std::string log = child.err();
    EXPECT_NE(log.find("Windows session ending (" + name + "), initiating shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("Quillhaven server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Server error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Exit watchdog"), std::string::npos) << log;
    // Without a watcher on a bus, the tray's line is INFO and comes once.
    EXPECT_NE(log.find("INFO - Tray icon facility not available - tray icon disabled"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(DesktopProgram, AMinimizedStartStaysHiddenUntilASecondStartShowsIt) {
  auto first = start({"--minimized"});
  ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << first.err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(lock()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the page loads meanwhile
  EXPECT_NE(state(), IsViewable);
  auto second = start({});
  EXPECT_EQ(end_of(second, 20.0), 0) << second.err();
  EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << first.err();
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
  EXPECT_NE(child.err().find("INFO - Windows session ended (display connection lost), forcing exit"),
            std::string::npos)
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
  const std::string banner = "\n" + rule("╔", "╗") + text("Quillhaven Server", 20) + rule("╠", "╣") +
                             text("HTTP Server:  http://127.0.0.1:3000", 2) +
                             text("RTMP Server:  rtmp://127.0.0.1:1935/live", 2) + text("", 0) +
                             text("Open http://127.0.0.1:3000 in your browser", 2) +
                             text("Configure OBS to stream to: rtmp://127.0.0.1:1935/live", 2) + rule("╚", "╝") +
                             std::string(8, ' ') + "\n";
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(":97")}) {
    support::ScopedEnv env({{"DISPLAY", display}});
    auto child = start({});
    ASSERT_TRUE(support::wait_for_port(3000, 30.0)) << child.err();
    ASSERT_TRUE(wait_until([&] { return child.out().find("╝") != std::string::npos; }));
    child.process.signal(SIGINT);
    EXPECT_EQ(end_of(child, 20.0), 0);
    const std::string out = child.out();
    EXPECT_NE(out.find(banner), std::string::npos) << out;
    EXPECT_NE(out.find("\nShutting down..."), std::string::npos) << out;
    EXPECT_EQ(child.err().find("Tray icon"), std::string::npos);
  }
}

// A session bus of the test's own with a fake StatusNotifierWatcher on it.
TEST_F(DesktopProgram, TheTrayItemAndItsMenu) {
  const std::string bus = tmp.file("bus");
  support::Process daemon =
      support::Process::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus});
  ASSERT_TRUE(wait_until([&] { return fs::exists(bus); }, 10.0));
  support::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}});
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
  EXPECT_TRUE(std::string(seen["icon_name"]).starts_with("/")) << seen.dump();
  EXPECT_EQ(child.err().find("Tray icon facility not available"), std::string::npos);

  // A close hides the window; Show brings it back; Quit ends the program.
  close_window(x.display(), APP_TITLE);
  EXPECT_TRUE(wait_until([&] { return state() != IsViewable; })) << child.err();
  std::ofstream(click) << "Show";
  EXPECT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
  std::ofstream(click) << "Quit";
  EXPECT_EQ(end_of(child), 0) << child.err();
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(child.err().find("Exit watchdog"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace qh::shell
