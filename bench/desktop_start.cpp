// The desktop program's start: from exec to the first 200 of GET "/api/status"
// and to the first load of its page in the window, on an X server of the
// benchmark's own, without a session bus. The page is a fixture front-end
// (QH_FRONTEND_DIR) whose script reports its load to a loopback origin here.
// Binds the fixed ports 3000 and 1935: run it alone.
//   ./build/bench/bench/desktop_start [passes]
#include "support/net.hpp"
#include "support/page_origin.hpp"
#include "support/xvfb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One GET "/api/status" on 127.0.0.1:3000: true for a 200 status line.
bool status_200() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A probe waits at most 200 ms for data, so a server that accepts but does not answer cannot
  // hold up run_pass's loop, which also watches for the page load.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16] = {};
      // "HTTP/1.1 200" is 12 bytes. MSG_WAITALL keeps a split status line from being read short; a
      // timeout or an early close gives fewer bytes and counts as not ready.
      const ssize_t n = ::recv(fd, buf, 12, MSG_WAITALL);
      ok = n == 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// Milliseconds from just before the child's start; -1 means the event was not seen, and main
// leaves it out of the medians.
struct Pass {
  double status_ms = -1;
  double load_ms = -1;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Pass run_pass(const std::string& display) {
  qh::support::TempDir tmp;
  qh::support::PageOrigin reports;
  std::filesystem::create_directories(tmp.file("web"));
  // The unnamed stream closes at the end of this statement, so the page is complete on disk before
  // the child starts. no-cors lets the script send its report to another origin without that
  // origin's consent.
  std::ofstream(tmp.file("web/index.html"))
      << "<!doctype html><html><body>start<script>fetch('" << reports.url()
      << "/report?load', {mode: 'no-cors', cache: 'no-store'});</script></body></html>\n";
  const std::vector<std::pair<const char*, std::string>> env{
      {"APPDATA", tmp.file("appdata")},
      {"XDG_CONFIG_HOME", tmp.file("xdg")},
      {"XDG_DATA_HOME", tmp.file("data")},
      {"XDG_CACHE_HOME", tmp.file("cache")},
      {"HOME", tmp.file("home")},
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus")},
      {"NO_AT_BRIDGE", "1"},
      {"QH_FRONTEND_DIR", tmp.file("web")}};
  // start() is handed no environment, so the variables are set in the benchmark's own process, and
  // each pass overwrites those of the one before.
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    ::unsetenv(name);
  }
  std::filesystem::create_directories(tmp.file("appdata"));

  Pass pass;
  // Taken before the child is started, so creating the process is part of both times.
  const auto t0 = Clock::now();
  auto child = qh::support::Process::start({QH_BENCH_PROGRAM}, tmp.file("out"), tmp.file("err"));
  const auto deadline = t0 + std::chrono::seconds(60);
  // Ends when both times are known, after 60 s, or as soon as the child exits; whatever is still
  // missing stays -1.
  while ((pass.status_ms < 0 || pass.load_ms < 0) && Clock::now() < deadline && child.running()) {
    if (pass.status_ms < 0 && status_200()) pass.status_ms = ms_since(t0);
    if (pass.load_ms < 0 && !reports.reports().empty()) pass.load_ms = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.signal(SIGTERM);
  // The ports are fixed, so a child still running 15 s after SIGTERM is killed to make way for the
  // next pass.
  if (!child.wait(15.0)) child.signal(SIGKILL);
  return pass;
}

// Sorts its own copy. An even count gives the upper middle value: for 10, 20, 30, 40 the index is
// 4 / 2 = 2, hence 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one pass.
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A server already listening there would answer status_200() in the child's place.
  if (qh::support::accepts_connections(3000)) {
    std::fprintf(stderr, "port 3000 is taken: run the benchmark alone\n");
    return 1;
  }
  // One X server serves all passes, so its own start is in none of the times.
  qh::support::Xvfb x("1280x1024x24");
  std::vector<double> status, load;
  std::printf("%-6s %16s %16s\n", "pass", "status 200 (ms)", "page load (ms)");
  for (int i = 0; i < passes; ++i) {
    const Pass p = run_pass(x.display());
    std::printf("%-6d %16.1f %16.1f\n", i + 1, p.status_ms, p.load_ms);
    // Each time is judged separately, so a pass without a page load still counts for the status
    // median.
    if (p.status_ms >= 0) status.push_back(p.status_ms);
    if (p.load_ms >= 0) load.push_back(p.load_ms);
    // Lets the ports' last connections leave before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("median %16.1f %16.1f\n", median(status), median(load));
  std::printf("the program's readiness wait: one GET per 0.1 s pause, each within 1 s\n");
  return 0;
}
