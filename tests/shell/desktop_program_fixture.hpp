#pragma once
// The desktop program as a child on an X server of the test's own, without a
// session bus unless a test starts one, serving a fixture page whose script
// reports to a loopback origin of the test:
//   "<time> load <visibility>"               each load of the page;
//   "<time> visibility <visibility>"         each change of document.visibilityState;
//   "<time> background <arg> <visibility>"   each call of window.__qhSetBackground(arg);
//   "<time> leave <visibility>"              just before its own script, right
//                                            after each load, sends the page to
//                                            a second loopback origin.
// The page holds a focused link to that second origin. Links that leave
// the page reach a fake browser, the default one for xdg-open (the user's
// http handler, and $BROWSER), which records the address.
// These runs bind the fixed ports 3000 and 1935.
#include "infra/runtime_helpers.hpp"
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/page_origin.hpp"
#include "support/scoped_env.hpp"
#include "support/web_clients.hpp"
#include "support/x_windows.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qh::shell::fixture {

inline bool wait_until(const std::function<bool()>& done, double limit_s = 30.0) {
  return support::eventually(done, limit_s, 20);
}

// The map state of the top-level window titled `title`: -1 when there is none.
// (Windows come and go meanwhile: see support::XWindows.)
inline int window_state(const std::string& display, const std::string& title) {
  support::XWindows xw(display);
  int state = -1;
  for (const uint32_t w : xw.titled(title)) state = xw.map_state(w).value_or(state);
  return state;
}

// Asks the window titled `title` to close, as a window manager's close does.
inline void close_window(const std::string& display, const std::string& title) {
  support::XWindows xw(display);
  ASSERT_TRUE(xw.ok());
  for (const uint32_t w : xw.titled(title)) xw.ask_to_close(w);
}

// 127.0.0.1:port held by the test while it lives (listening, so that no
// other bind takes it, even one that reuses addresses). Answering, it stands
// for another program's web server: every connection gets a 200 page.
struct TakenPort {
  explicit TakenPort(uint16_t port, bool answering = false) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past connections in TIME_WAIT
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    if (answering) server = std::thread([this] { answer(); });
  }
  ~TakenPort() {
    stop = true;
    if (server.joinable()) server.join();
    ::close(fd);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<int> connections{0};

 private:
  void answer() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++connections;
      char buf[1024];
      pollfd q{peer, POLLIN, 0};
      if (::poll(&q, 1, 1000) > 0) (void)!::recv(peer, buf, sizeof buf, 0);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
          "other program";
      (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }
  std::atomic<bool> stop{false};
  std::thread server;
};

// One report of the fixture page.
struct PageEvent {
  double at = 0;           // the page's clock, in ms
  std::string kind;        // "load", "visibility" or "background"
  std::string arg;         // the hook's argument; empty for the others
  std::string visibility;  // document.visibilityState then
};

class DesktopProgram : public ::testing::Test {
 protected:
  DesktopProgram()
      : env_({{"APPDATA", tmp.file("appdata")},
              {"XDG_CONFIG_HOME", tmp.file("xdg")},
              {"XDG_DATA_HOME", tmp.file("data")},
              {"XDG_CACHE_HOME", tmp.file("cache")},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"HOME", tmp.file("home")},
              {"DISPLAY", x.display()},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"XDG_ACTIVATION_TOKEN", std::nullopt},
              {"DESKTOP_STARTUP_ID", std::nullopt},
              // No session bus: never the developer's, and none started.
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus")},
              {"NO_AT_BRIDGE", "1"},
              {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
              {"UBSAN_OPTIONS",
               "print_stacktrace=1:halt_on_error=1:suppressions=" QH_TEST_SUPPORT_DIR "/ubsan_webkit.supp"},
              {FRONTEND_DIR_ENV, tmp.file("web")},
              // xdg-open, without a desktop of its own, asks the user's
              // defaults of XDG_DATA_HOME, then $BROWSER.
              {"BROWSER", tmp.file("browser")},
              {"XDG_CURRENT_DESKTOP", std::nullopt},
              {"DESKTOP_SESSION", std::nullopt},
              {"KDE_FULL_SESSION", std::nullopt},
              {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
              {"MATE_DESKTOP_SESSION_ID", std::nullopt},
              {"LXQT_SESSION_CONFIG", std::nullopt}}) {
    std::filesystem::create_directories(tmp.file("appdata"));
    std::filesystem::create_directories(tmp.file("web"));
    support::write_file(tmp.file("web") + "/index.html", page());
    support::write_file(tmp.file("browser"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_path() + "'\n");
    ::chmod(tmp.file("browser").c_str(), 0755);
    std::filesystem::create_directories(tmp.file("data/applications"));
    support::write_file(tmp.file("data/applications/defaults.list"),
                        "[Default Applications]\nx-scheme-handler/http=quillhaven-test-browser.desktop\n");
    support::write_file(tmp.file("data/applications/quillhaven-test-browser.desktop"),
                        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + tmp.file("browser") + " %u\n");
  }

  std::string lock() const { return tmp.file("appdata") + "/Quillhaven/quillhaven.lock"; }

  struct Child {
    support::Process process;
    std::string out_path, err_path;
    std::string out() const { return support::read_file(out_path).value_or(""); }
    std::string err() const { return support::read_file(err_path).value_or(""); }
  };
  Child start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QH_TEST_PROGRAM};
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

  // Starts a session bus of the test's own (owned by its pid) and makes it
  // the one the program's children see, until the test's end.
  support::Process session_bus() {
    const std::string bus = tmp.file("bus");
    auto daemon = support::Process::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus});
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(bus); }, 10.0));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);  // env_ puts the old value back
    return daemon;
  }

  // GET "/api/status" of the running program answers 200.
  static bool status_ok() {
    try {
      return support::Curl().run({.url = "http://127.0.0.1:3000/api/status", .timeout_s = 2.0}).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The page's reports so far, in the page's own order.
  std::vector<PageEvent> page_events() {
    std::vector<PageEvent> events;
    for (const std::string& report : reports_to.reports()) {
      std::istringstream in(report);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.size() < 3) continue;
      PageEvent e;
      e.at = std::stod(words[0]);
      e.kind = words[1];
      e.visibility = words.back();
      if (words.size() == 4) e.arg = words[2];
      events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(), [](const PageEvent& a, const PageEvent& b) { return a.at < b.at; });
    return events;
  }
  int page_loads() {
    const auto events = page_events();
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "load"; }));
  }
  // document.visibilityState as the page last reported it; empty before any report.
  std::string page_visibility() {
    const auto events = page_events();
    return events.empty() ? "" : events.back().visibility;
  }
  // The arguments of the hook's calls, in order.
  std::vector<std::string> background_calls() {
    std::vector<std::string> args;
    for (const auto& e : page_events()) {
      if (e.kind == "background") args.push_back(e.arg);
    }
    return args;
  }
  // How many times `text` occurs in `log`.
  static size_t count_of(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // The argument of the hook's last call; empty before any. (A close that comes
  // before the first load has finished tells the page twice.)
  std::string last_background_call() {
    const auto calls = background_calls();
    return calls.empty() ? "" : calls.back();
  }
  std::string page_dump() {
    std::string out;
    for (const auto& r : reports_to.reports()) out += r + "\n";
    return out;
  }

  // The addresses the fake browser was given, one a line.
  std::string opened_path() const { return tmp.file("opened"); }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(support::read_file(opened_path()).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  support::TempDir tmp;
  support::PageOrigin reports_to;
  support::PageOrigin other{"<html><body>other origin</body></html>"};
  support::Xvfb x{"1280x1024x24"};
  support::ScopedEnv env_;
  int runs_ = 0;

 private:
  std::string page() const {
    return "<!doctype html>\n<html><head><meta charset='utf-8'><title>fixture page</title></head><body>\n"
           "<a id='out' href='" +
           other.url() +
           "/x'>out</a>\n"
           "<script>\n"
           "(function () {\n"
           "  function report(what) {\n"
           "    var at = (performance.timeOrigin + performance.now()).toFixed(3);\n"
           "    fetch('" +
           reports_to.url() +
           "/report?' + encodeURIComponent(at + ' ' + what),\n"
           "          {mode: 'no-cors', cache: 'no-store'}).catch(function () {});\n"
           "  }\n"
           "  window.__qhSetBackground = function (b) {\n"
           "    report('background ' + b + ' ' + document.visibilityState);\n"
           "  };\n"
           "  document.addEventListener('visibilitychange', function () {\n"
           "    report('visibility ' + document.visibilityState);\n"
           "  });\n"
           "  report('load ' + document.visibilityState);\n"
           "  setTimeout(function () {\n"
           "    report('leave ' + document.visibilityState);\n"
           "    location.href = '" +
           other.url() +
           "/scripted';\n"
           "  }, 0);\n"
           "  document.getElementById('out').focus();\n"
           "})();\n"
           "</script></body></html>\n";
  }
};

}  // namespace qh::shell::fixture
