// Resident memory of the whole program across bursts of short ingest
// connections.
//
// The program runs in a child process (its console entry on free loopback
// ports, settings in a temporary APPDATA, nothing to relay). Each round opens
// `connections` ingest connections at once; each completes the RTMP handshake
// (so that the program makes the stream's delay buffer and starts its dispatch
// thread), and once all have, they all close. After each round the benchmark
// waits until the program has closed them and ended their dispatch threads,
// then reads its resident memory (before the ingest's hand-back of freed
// memory, which comes a moment later); after the last round it waits `settle`
// seconds more and reads it again.
//
// Printed: resident memory (VmRSS) at the start, after each round and after the
// wait, with the program's threads and open descriptors; then how the resident
// memory of the last reading is split over the kinds of mapping (the main heap,
// other anonymous mappings, the files mapped), and whether the last reading is
// within 30 MB of the start.
//
//   make bench && ./build/bench/bench/ingest_burst [rounds] [connections] [settle_s]
// (defaults: 4 rounds of 1000, 30 s). QH_BENCH_KEEP keeps the program's log.
#include "aio/loop.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "live_stream.hpp"
#include "program_child.hpp"
#include "support/net.hpp"
#include "support/rtmp_test_client.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qh;
using namespace qh::bench;

namespace {

// A field of /proc/PID/status ("VmRSS", "Threads"), as its first number.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

long rss_kb(pid_t pid) { return status_field(pid, "VmRSS"); }
long threads(pid_t pid) { return status_field(pid, "Threads"); }

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Resident kB by kind of mapping, from /proc/PID/smaps.
struct RssSplit {
  long heap = 0, anonymous = 0, files = 0, other = 0;
  long anonymous_mappings = 0;  // anonymous mappings holding resident pages
};

RssSplit rss_split(pid_t pid) {
  RssSplit split;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      // A mapping's first line: range perms offset dev inode [path]
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path == "[heap]") {
        kind = "heap";
      } else if (path.empty()) {
        kind = "anonymous";
      } else if (path[0] == '/') {
        kind = "files";
      } else {
        kind = "other";
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::atol(line.c_str() + 4);
      if (kind == "heap") split.heap += kb;
      if (kind == "anonymous") {
        split.anonymous += kb;
        if (kb > 0) ++split.anonymous_mappings;
      }
      if (kind == "files") split.files += kb;
      if (kind == "other") split.other += kb;
    }
  }
  return split;
}

// One round: `connections` connections at once, each completing the
// handshake; once every one has, they all close.
struct Round {
  int handshakes = 0, failed = 0;
  aio::Event all_in;
};

aio::Awaitable<void> connection(uint16_t port, int connections, Round* round) {
  std::unique_ptr<support::RtmpTestClient> client;
  try {
    client = co_await aio::with_timeout(support::RtmpTestClient::connect(port), 30.0);
    co_await aio::with_timeout(client->handshake(), 30.0);
  } catch (const std::exception&) {
    ++round->failed;
  }
  if (++round->handshakes == connections) round->all_in.set();
  co_await round->all_in.wait();
  if (client) co_await aio::close_bounded(client->stream, 5.0);
}

aio::Awaitable<void> burst(uint16_t port, int connections, Round* round) {
  std::vector<aio::Task> tasks;
  for (int i = 0; i < connections; ++i) {
    tasks.push_back(aio::Task::spawn(co_await asio::this_coro::executor, "client", connection(port, connections, round)));
  }
  for (const auto& task : tasks) co_await task.wait();
}

// The program's threads of the given (cut) name.
int threads_named(pid_t pid, const std::string& comm) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name) && name == comm) ++n;
  }
  return n;
}

// Waits until the program has closed the round's connections and ended their
// dispatch threads.
void wait_for_the_end(pid_t pid, long descriptors, double limit_s) {
  const double until = now_s() + limit_s;
  while ((open_fds(pid) > descriptors || threads_named(pid, "MediaSync-Dispa") > 0) && now_s() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void print_split(const char* when, const RssSplit& split) {
  std::printf("resident %-12s main heap %5.1f MB, other anonymous %5.1f MB (%ld mappings), files %5.1f MB, "
              "other %.1f MB\n",
              when, split.heap / 1024.0, split.anonymous / 1024.0, split.anonymous_mappings, split.files / 1024.0,
              split.other / 1024.0);
}

void report(const char* when, pid_t pid) {
  std::printf("%-26s RSS %7.1f MB  threads %4ld  descriptors %4ld\n", when, rss_kb(pid) / 1024.0, threads(pid),
              open_fds(pid));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--program") {
    return program_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const double settle_s = argc > 3 ? std::atof(argv[3]) : 30.0;
  std::signal(SIGPIPE, SIG_IGN);
  // The clients' descriptors, all open at once.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  support::TempDir dir;
  const std::string appdata = dir.file("appdata");
  std::filesystem::create_directories(appdata + "/Quillhaven");
  const uint16_t web_port = support::free_port();
  uint16_t ingest_port = support::free_port();
  while (ingest_port == web_port) ingest_port = support::free_port();
  const std::string log_path = std::getenv("QH_BENCH_KEEP") ? "/tmp/ingest_burst-program.log" : dir.file("program.log");
  auto program = support::Process::start(
      {self_exe(), "--program", appdata, std::to_string(web_port), std::to_string(ingest_port)}, log_path);
  if (!support::wait_for_port(web_port, 30.0) || !support::wait_for_port(ingest_port, 30.0)) {
    std::fprintf(stderr, "ingest_burst: the program did not come up (log: %s)\n", log_path.c_str());
    return 1;
  }
  const pid_t pid = program.pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start's own work settles
  std::printf("%d rounds of %d ingest connections at once, each completing the RTMP handshake and closing\n", rounds,
              connections);
  const long start_kb = rss_kb(pid);
  const long start_fds = open_fds(pid);
  const RssSplit start_split = rss_split(pid);
  report("start", pid);

  aio::Loop clients;
  clients.start_thread("clients");
  for (int i = 1; i <= rounds; ++i) {
    Round round;
    run_on(clients, burst(ingest_port, connections, &round));
    wait_for_the_end(pid, start_fds, 60.0);
    const std::string when =
        "after round " + std::to_string(i) + (round.failed ? " (" + std::to_string(round.failed) + " failed)" : "");
    report(when.c_str(), pid);
  }
  clients.stop();
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  const std::string when = std::to_string(static_cast<int>(settle_s)) + " s after the last";
  report(when.c_str(), pid);
  const long end_kb = rss_kb(pid);
  print_split("at the start", start_split);
  print_split("at the end", rss_split(pid));
  const double grown_mb = (end_kb - start_kb) / 1024.0;
  std::printf("kept after the bursts: %+.1f MB (%s 30 MB)\n", grown_mb, grown_mb <= 30.0 ? "within" : "beyond");
  program.signal();
  program.wait(10.0);
  return 0;
}
