// Bursts of short ingest connections against the whole program, two ways:
//
// stall (the default): a live stream at delay 0 to a custom RTMP destination,
// and beside it a burst of `connections` ingest connections spread over 10 s,
// each completing the RTMP handshake and sending nothing more, held 3 s and
// closed (as a program on the machine that opens many connections to the
// ingest would). Each size runs in a program of its own, first through a quiet
// window of the live stream alone, then through the burst until the program
// has ended every connection of it. Printed per size, for the quiet window and
// the burst:
//  - the longest stall of the program's event loop: how late a timer due every
//    2 ms on that loop ran (the program's own freeze monitor writes its
//    "[loop-lag]" line from 250 ms on);
//  - the live stream's largest arrival gap at its destination (its frames come
//    every 10 to 17 ms);
//  - the slowest answer of GET "/api/status", asked every 500 ms;
//  - the CPU of the program's loop thread: in % of a core in the quiet window,
//    and per connection of the burst (its CPU over the burst less what the
//    quiet window's rate gives for as long).
//
// memory: resident memory of the program across rounds of `connections`
// connections opened at once, each completing the handshake (so that the
// program makes the stream's delay buffer and starts its dispatch thread),
// all closed once all are in; after each round the benchmark waits until the
// program has closed them and ended their dispatch threads, then reads its
// resident memory (before the ingest's hand-back of freed memory, which comes
// a moment later); after the last round it waits `settle` seconds more and
// reads it again. Printed: resident memory (VmRSS) at the start, after each
// round and after the wait, with the program's threads and open descriptors;
// then how the resident memory of the last reading is split over the kinds of
// mapping (the main heap, other anonymous mappings, the files mapped), and
// whether the last reading is within 30 MB of the start.
//
// The program runs in a child process (its console entry on free loopback
// ports, settings in a temporary APPDATA).
//
//   make bench && ./build/bench/bench/ingest_burst [stall] [connections...]   (default: 100 1000)
//   make bench && ./build/bench/bench/ingest_burst memory [rounds] [connections] [settle_s]
// (memory defaults: 4 rounds of 1000, 30 s). QH_BENCH_KEEP keeps the program's log; with
// QH_BENCH_PID set, the program's process id goes to stderr as a burst starts (for perf record -p).
#include "aio/loop.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "live_stream.hpp"
#include "program_child.hpp"
#include "support/net.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/rtmp_test_client.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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


// ---- stall: a live stream beside a burst --------------------------------------------

constexpr double kWarmS = 3.0;     // the relay connects, the stream settles
constexpr double kQuietS = 8.0;    // the live stream alone
constexpr double kSpreadS = 10.0;  // the burst's connections open over this time
constexpr double kHoldS = 3.0;     // each is held this long after its handshake
constexpr double kStatusEveryS = 0.5;
constexpr double kAfterS = 20.0;  // the live stream goes on this long after the burst's last close

struct Ports {
  uint16_t web = 0, ingest = 0;
};

Ports two_ports() {
  Ports p;
  p.web = support::free_port();
  do {
    p.ingest = support::free_port();
  } while (p.ingest == p.web);
  return p;
}

// One connection of the spread burst: opens `at` seconds after `origin`,
// completes the handshake, sends nothing more, holds `hold` seconds, closes.
aio::Awaitable<void> held_connection(uint16_t port, double origin, double at, double hold, int* failed) {
  if (const double wait = origin + at - now_s(); wait > 0) co_await aio::sleep(wait);
  std::unique_ptr<support::RtmpTestClient> client;
  try {
    client = co_await aio::with_timeout(support::RtmpTestClient::connect(port), 30.0);
    co_await aio::with_timeout(client->handshake(), 30.0);
    co_await aio::sleep(hold);
  } catch (const std::exception&) {
    ++*failed;
  }
  if (client) co_await aio::close_bounded(client->stream, 5.0);
}

aio::Awaitable<void> spread_burst(uint16_t port, int connections, int* failed) {
  const double origin = now_s();
  std::vector<aio::Task> tasks;
  for (int i = 0; i < connections; ++i) {
    const double at = kSpreadS * i / connections;
    tasks.push_back(aio::Task::spawn(co_await asio::this_coro::executor, "client",
                                     held_connection(port, origin, at, kHoldS, failed)));
  }
  for (const auto& task : tasks) co_await task.wait();
}

// The program's status answer, or null when it does not answer.
nlohmann::json status_of(uint16_t web_port) {
  const auto body = support::http_get(web_port, "/api/status");
  if (!body) return nullptr;
  return nlohmann::json::parse(*body, nullptr, false);
}

// The settings file the program reads: the custom RTMP destination, nothing else.
void write_settings(const std::string& appdata, const std::string& url) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["use_custom_rtmp"] = true;
  doc["custom_rtmp_server"] = url;
  doc["custom_stream_key"] = "bench0";
  std::filesystem::create_directories(appdata + "/Quillhaven");
  std::ofstream(appdata + "/Quillhaven/quillhaven_config.json") << doc.dump(2);
}

// The largest gap between two consecutive arrivals in [from, until).
double largest_gap_ms(const std::vector<Arrival>& arrivals, double from, double until) {
  std::vector<double> at;
  for (const Arrival& a : arrivals) {
    if (a.at >= from && a.at < until) at.push_back(a.at);
  }
  std::sort(at.begin(), at.end());
  double gap = at.empty() ? (until - from) : std::max(at.front() - from, until - at.back());
  for (size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
  return gap * 1000.0;
}

// CPU seconds of the program's loop (its main thread) so far.
double loop_cpu_s(pid_t pid) {
  const auto threads = threads_of(pid);
  const auto it = threads.find(pid);
  return it == threads.end() ? NAN : it->second.cpu_s;
}

// Asks for the status every kStatusEveryS until `until` (or until `done`
// says so); the slowest answer, in ms (a missing answer counts as its limit).
double slowest_status_ms(uint16_t web_port, double until, const std::function<bool()>& done = {}) {
  double slowest = 0;
  while (now_s() < until && !(done && done())) {
    const double asked = now_s();
    status_of(web_port);
    slowest = std::max(slowest, (now_s() - asked) * 1000.0);
    const double next = asked + kStatusEveryS;
    if (next > now_s()) std::this_thread::sleep_for(std::chrono::duration<double>(next - now_s()));
  }
  return slowest;
}

struct Window {
  double stall_ms = NAN, gap_ms = NAN, status_ms = NAN, loop_cpu_s = NAN, seconds = NAN;
};

struct BurstRun {
  bool ok = false;
  int connections = 0, failed = 0;
  Window quiet, burst;
  double cpu_per_connection_us() const {
    const double rate = quiet.loop_cpu_s / quiet.seconds;
    return (burst.loop_cpu_s - rate * burst.seconds) / connections * 1e6;
  }
};

BurstRun run_stall(int connections, const Codec& codec) {
  BurstRun r;
  r.connections = connections;
  Sinks sinks(1);
  support::TempDir dir;
  const std::string appdata = dir.file("appdata");
  write_settings(appdata, sinks.url(0));
  const Ports ports = two_ports();
  const std::string probe_path = dir.file("probe");
  LoopProbe* probe = LoopProbe::map(probe_path);
  if (!probe) return r;
  const std::string log_path =
      std::getenv("QH_BENCH_KEEP") ? "/tmp/ingest_burst-stall-" + std::to_string(connections) + ".log"
                                   : dir.file("program.log");
  auto program = support::Process::start({self_exe(), "--probed-program", appdata, std::to_string(ports.web),
                                          std::to_string(ports.ingest), probe_path},
                                         log_path);
  const pid_t pid = program.pid();
  bool running = false;
  for (const double until = now_s() + 30.0; !running && now_s() < until && program.running();) {
    const auto status = status_of(ports.web);
    running = status.is_object() && status.value("is_running", false);
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!running) {
    std::fprintf(stderr, "ingest_burst: the program did not start (log: %s)\n", log_path.c_str());
    return r;
  }

  // The live stream runs past the burst and the program's clean-up of it.
  const double stream_s = kWarmS + kQuietS + kSpreadS + kHoldS + kAfterS;
  const auto plan = make_plan(stream_s);
  Publisher pub;
  pub.codec = &codec;
  pub.plan = &plan;
  const auto started = pub.start_on(ports.ingest);
  if (!started) {
    std::fprintf(stderr, "ingest_burst: the publisher could not start\n");
    return r;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(*started + kWarmS - now_s()));
  const long descriptors = open_fds(pid);

  // The live stream alone.
  const double q0 = now_s(), qc0 = loop_cpu_s(pid);
  probe->take_longest_ms();
  r.quiet.status_ms = slowest_status_ms(ports.web, q0 + kQuietS);
  r.quiet.stall_ms = probe->take_longest_ms();
  const double q1 = now_s(), qc1 = loop_cpu_s(pid);
  r.quiet.seconds = q1 - q0;
  r.quiet.loop_cpu_s = qc1 - qc0;

  // The burst, until the program has ended every connection of it (its
  // descriptors and dispatch threads back to the live stream's).
  aio::Loop clients;
  clients.start_thread("clients");
  std::atomic<bool> burst_over{false};
  const double b0 = now_s(), bc0 = loop_cpu_s(pid);
  if (std::getenv("QH_BENCH_PID")) std::fprintf(stderr, "program pid %d, burst of %d\n", pid, connections);
  std::thread driver([&] {
    run_on(clients, spread_burst(ports.ingest, connections, &r.failed));
    burst_over = true;
  });
  // The status is asked all along, as in the quiet window, so that the
  // quiet window's rate stands for the same work.
  // Over once the ingest connections are closed and their dispatch threads
  // ended; the relay the last departure keeps for its grace period (one
  // descriptor) may still be open.
  r.burst.status_ms = slowest_status_ms(ports.web, *started + stream_s, [&] {
    return burst_over.load() && open_fds(pid) <= descriptors + 1 && threads_named(pid, "MediaSync-Dispa") <= 1;
  });
  driver.join();
  clients.stop();
  r.burst.stall_ms = probe->take_longest_ms();
  const double b1 = now_s(), bc1 = loop_cpu_s(pid);
  r.burst.seconds = b1 - b0;
  r.burst.loop_cpu_s = bc1 - bc0;
  if (b1 >= *started + stream_s) {
    std::fprintf(stderr, "ingest_burst: the program had not ended the burst's connections when the stream ended\n");
  }

  pub.finish();
  sinks.stop();
  r.quiet.gap_ms = largest_gap_ms(sinks.arrivals()[0], q0, q1);
  r.burst.gap_ms = largest_gap_ms(sinks.arrivals()[0], b0, b1);
  program.signal(SIGTERM);
  if (!program.wait(20.0)) {
    program.signal(SIGKILL);
    program.wait();
  }
  r.ok = true;
  return r;
}

int stall_mode(const std::vector<int>& sizes) {
  support::TempDir dir;
  const Codec codec = make_codec(dir);
  if (codec.avc_header.empty()) {
    std::fprintf(stderr, "ingest_burst: ffmpeg could not make the codec headers\n");
    return 1;
  }
  std::printf("A live stream (60 fps, 8 Mbit/s) at delay 0 to a custom RTMP destination; beside it a burst of N ingest\n"
              "connections over %.0f s, each completing the handshake, held %.0f s and closed. Load: %s\n",
              kSpreadS, kHoldS, load_average().c_str());
  std::printf("%6s  %-6s %12s %12s %12s %16s\n", "N", "window", "loop stall", "stream gap", "status", "loop CPU");
  std::vector<BurstRun> runs;
  for (int n : sizes) {
    const BurstRun r = run_stall(n, codec);
    if (!r.ok) return 1;
    runs.push_back(r);
    std::printf("%6d  %-6s %9.1f ms %9.1f ms %9.1f ms %13.1f %%\n", n, "quiet", r.quiet.stall_ms, r.quiet.gap_ms,
                r.quiet.status_ms, r.quiet.loop_cpu_s / r.quiet.seconds * 100.0);
    std::printf("%6s  %-6s %9.1f ms %9.1f ms %9.1f ms %10.0f us/conn   (%.1f s%s)\n", "", "burst", r.burst.stall_ms,
                r.burst.gap_ms, r.burst.status_ms, r.cpu_per_connection_us(), r.burst.seconds,
                r.failed ? (", " + std::to_string(r.failed) + " connections failed").c_str() : "");
    std::fflush(stdout);
  }
  if (runs.size() >= 2) {
    std::printf("loop CPU per connection, %d against %d connections: x%.2f\n", runs.back().connections,
                runs.front().connections, runs.back().cpu_per_connection_us() / runs.front().cpu_per_connection_us());
  }
  return 0;
}

int memory_mode(int argc, char** argv) {
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1000;
  const double settle_s = argc > 4 ? std::atof(argv[4]) : 30.0;
  support::TempDir dir;
  const std::string appdata = dir.file("appdata");
  std::filesystem::create_directories(appdata + "/Quillhaven");
  const Ports ports = two_ports();
  const std::string log_path = std::getenv("QH_BENCH_KEEP") ? "/tmp/ingest_burst-program.log" : dir.file("program.log");
  auto program = support::Process::start(
      {self_exe(), "--program", appdata, std::to_string(ports.web), std::to_string(ports.ingest)}, log_path);
  if (!support::wait_for_port(ports.web, 30.0) || !support::wait_for_port(ports.ingest, 30.0)) {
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
    run_on(clients, burst(ports.ingest, connections, &round));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--program") {
    return program_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 6 && std::string(argv[1]) == "--probed-program") {
    return probed_program_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The clients' descriptors, all open at once.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::string mode = argc > 1 ? argv[1] : "stall";
  if (mode == "memory") return memory_mode(argc, argv);
  std::vector<int> sizes;
  for (int i = mode == "stall" ? 2 : 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  return stall_mode(sizes);
}
