// Bursts of short ingest connections against the whole program, three ways:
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
// close-at-once: the same live stream, and beside it `connections` ingest
// connections (default 1000) opened over 1 s, each completing the handshake
// and sending nothing more; 3 s after the last one is in, every one of them
// closes at once. Each size runs in a program of its own, measured in four
// windows: the live stream alone (5 s), the opening and the hold, the close
// until the program has ended every connection and its dispatch thread and
// 5 s more, then on to 30 s after that end. Printed per window: the longest
// loop stall, the stream's largest arrival gap, the slowest GET "/api/status"
// (asked every 100 ms, each timed from its send to its answer; one still
// unanswered at the end of the run is waited for and counts), and the largest
// "[loop-lag]" line of the program's log; then the same over the whole burst
// against the targets (a stall under 100 ms, a gap under 300 ms, a status
// answer under 300 ms); the "[loop-lag]" lines from the close on, with their
// time after it; and the resident memory (as the memory mode reads it) at the
// start, right after the program has ended the connections and 30 s later,
// against the target of being back within 20 MB of the start.
//
// takeover: the same live stream, and beside it handshake-only ingest
// connections that the program takes over when a newer one arrives while they
// have been silent 3 s, in two cases, each in a program of its own:
//  - waves: a wave of `wave` connections (default 600) opened over 1 s and
//    left silent for 3.5 s, then a second wave of as many opened over 1 s;
//    each wave closes 3 s after its last one is in;
//  - threads: `connections` (default 2000) opened from 8 threads at once, each
//    with its own loop and its share of the connections, which it opens one
//    after the other as fast as they complete their handshakes, in two
//    halves: the first half is left silent until the program has logged the
//    handshake of every one of them and the program's silence threshold (3 s)
//    and half a second more have passed since, then the second half comes the
//    same way and takes the first over; the first half closes 3 s after the
//    second is in, each share of the second 3 s after its own last one.
// Printed per case: every "[takeover]" line of the program's log, per
// connection taken over and for the connection taken over most often (target:
// at most one line per connection; "not exercised" when none was taken over,
// "not judged" when a line names no connection in the form read); the opening
// time of the arrivals that take the others over (the second wave's or half's:
// the first connect to the last handshake); the CPU of the program's loop
// thread per arrival over that opening (less what the quiet window's rate
// gives for as long); and the loop stall, the stream's largest gap and the
// slowest status answer over the whole case against the close-at-once
// targets.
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
// ports, settings in a temporary APPDATA, the benchmark's environment:
// MALLOC_ARENA_MAX and the like reach it).
//
//   make bench && ./build/bench/bench/ingest_burst [stall] [connections...]   (default: 100 1000)
//   make bench && ./build/bench/bench/ingest_burst close-at-once [connections...]   (default: 1000)
//   make bench && ./build/bench/bench/ingest_burst takeover [wave] [connections]   (default: 600 2000)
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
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

// Whether the program is back to `descriptors` open descriptors and
// `dispatch_threads` dispatch threads: it has closed a burst's connections
// and ended their delay buffers.
bool back_to(pid_t pid, long descriptors, int dispatch_threads) {
  return open_fds(pid) <= descriptors && threads_named(pid, "MediaSync-Dispa") <= dispatch_threads;
}

// Waits until `done` says so, or until `until` (on now_s()); whether it said so.
bool wait_until(double until, const std::function<bool()>& done) {
  while (!done()) {
    if (now_s() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void sleep_until(double at) {
  if (const double left = at - now_s(); left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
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

// ---- bursts of connections ------------------------------------------------------------

// `connections` ingest connections opened evenly over `open_s`, each
// completing the handshake and sending nothing more (or, `one_by_one`, each
// opened once the one before has completed its handshake, as fast as they
// go); each closes `hold_s` after its own handshake, or (`together`) they all
// close at once `hold_s` after the last one is in.
struct Burst {
  int connections = 0;
  double open_s = 0, hold_s = 0;
  bool together = true;
  bool one_by_one = false;
  bool until_told = false;  // together, they close when BurstDriver::close() says so, not hold_s after
  // Filled on the clients' loop, in now_s() time.
  int settled = 0, failed = 0;  // connections done with their handshake, and those of them that failed it
  double opened_at = NAN, closed_at = NAN;
  // When every one is in, and when they are all told to close (both read by the driving thread).
  std::atomic<double> all_in_at{NAN}, close_at{NAN};
  aio::Event all_in, close_now;
};

// One connection of the burst through its handshake: the client, or null
// when it failed.
aio::Awaitable<std::unique_ptr<support::RtmpTestClient>> open_one(uint16_t port, Burst* burst) {
  std::unique_ptr<support::RtmpTestClient> client;
  try {
    client = co_await aio::with_timeout(support::RtmpTestClient::connect(port), 30.0);
    co_await aio::with_timeout(client->handshake(), 30.0);
  } catch (const std::exception&) {
    ++burst->failed;
    client.reset();
  }
  if (++burst->settled == burst->connections) {
    burst->all_in_at = now_s();
    burst->all_in.set();
  }
  co_return client;
}

// Holds a connection that is in, then closes it.
aio::Awaitable<void> hold_and_close(std::unique_ptr<support::RtmpTestClient> client, Burst* burst) {
  if (burst->together) {
    co_await burst->close_now.wait();
  } else if (client) {
    co_await aio::sleep(burst->hold_s);
  }
  if (client) co_await aio::close_bounded(client->stream, 5.0);
}

aio::Awaitable<void> connection(uint16_t port, double at, Burst* burst) {
  if (const double wait = at - now_s(); wait > 0) co_await aio::sleep(wait);
  std::unique_ptr<support::RtmpTestClient> client = co_await open_one(port, burst);
  co_await hold_and_close(std::move(client), burst);
}

aio::Awaitable<void> run_burst(uint16_t port, Burst* burst) {
  burst->opened_at = now_s();
  const aio::Executor ex = co_await asio::this_coro::executor;
  std::vector<aio::Task> tasks;
  for (int i = 0; i < burst->connections; ++i) {
    if (burst->one_by_one) {
      std::unique_ptr<support::RtmpTestClient> client = co_await open_one(port, burst);
      tasks.push_back(aio::Task::spawn(ex, "client", hold_and_close(std::move(client), burst)));
      continue;
    }
    const double at = burst->opened_at + burst->open_s * i / burst->connections;
    tasks.push_back(aio::Task::spawn(ex, "client", connection(port, at, burst)));
  }
  if (burst->together && !burst->until_told) {
    co_await burst->all_in.wait();
    if (burst->hold_s > 0) co_await aio::sleep(burst->hold_s);
    burst->close_at = now_s();
    burst->close_now.set();
  }
  for (const auto& task : tasks) co_await task.wait();
  burst->closed_at = now_s();
}

// A burst run from its construction on a loop of its own, driven by a thread
// of its own, so that the caller measures meanwhile.
class BurstDriver {
 public:
  BurstDriver(uint16_t port, Burst& burst) : burst_(burst) {
    clients_.start_thread("clients");
    thread_ = std::thread([this, port, &burst] {
      run_on(clients_, run_burst(port, &burst));
      over_ = true;
    });
  }
  ~BurstDriver() { join(); }
  BurstDriver(const BurstDriver&) = delete;
  BurstDriver& operator=(const BurstDriver&) = delete;
  // Whether every connection of the burst has closed.
  bool over() const { return over_; }
  // Closes the connections of an `until_told` burst (those still to come
  // close as soon as they are in).
  void close() {
    clients_.post([&burst = burst_] {
      burst.close_at = now_s();
      burst.close_now.set();
    });
  }
  // Waits for the end of the burst (the burst's figures are complete then).
  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    clients_.stop();
  }

 private:
  Burst& burst_;
  aio::Loop clients_;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// ---- the program relaying a live stream -----------------------------------------------

constexpr double kWarmS = 3.0;  // the relay connects, the stream settles
// What the program may hold open beyond the descriptors it had before a burst
// once it has ended the burst: the relay the last departure keeps for its
// grace period, and a status request in flight.
constexpr long kSlackDescriptors = 2;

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

// The real codec headers of the live stream; nothing (said on stderr) when
// ffmpeg cannot make them.
std::optional<Codec> live_codec(const support::TempDir& dir) {
  Codec codec = make_codec(dir);
  if (codec.avc_header.empty()) {
    std::fprintf(stderr, "ingest_burst: ffmpeg could not make the codec headers\n");
    return std::nullopt;
  }
  return codec;
}

// The program with the loop probe beside its loop, relaying a live stream
// (60 fps, 8 Mbit/s, published by us) at delay 0 to a custom RTMP destination
// of ours.
class LiveProgram {
 public:
  // Starts the program, then `stream_s` of live stream, and returns kWarmS
  // into it; false (said on stderr) when the program or the stream could not
  // start. `name` names the log that QH_BENCH_KEEP keeps.
  bool start(const Codec& codec, double stream_s, const std::string& name) {
    const std::string appdata = dir_.file("appdata");
    write_settings(appdata, sinks_.url(0));
    const std::string probe_path = dir_.file("probe");
    probe_ = LoopProbe::map(probe_path);
    if (!probe_) {
      std::fprintf(stderr, "ingest_burst: the loop probe's page could not be mapped\n");
      return false;
    }
    log_path_ = std::getenv("QH_BENCH_KEEP") ? "/tmp/ingest_burst-" + name + ".log" : dir_.file("program.log");
    program_ = support::Process::start({self_exe(), "--probed-program", appdata, std::to_string(ports_.web),
                                        std::to_string(ports_.ingest), probe_path},
                                       log_path_);
    const bool running = wait_until(now_s() + 30.0, [&] {
      if (!program_.running()) return true;
      const auto status = status_of(ports_.web);
      return status.is_object() && status.value("is_running", false);
    });
    if (!running || !program_.running()) {
      std::fprintf(stderr, "ingest_burst: the program did not start (log: %s)\n", log_path_.c_str());
      return false;
    }
    plan_ = make_plan(stream_s);
    pub_.codec = &codec;
    pub_.plan = &plan_;
    const auto started = pub_.start_on(ports_.ingest);
    if (!started) {
      std::fprintf(stderr, "ingest_burst: the publisher could not start\n");
      return false;
    }
    stream_end_ = *started + stream_s;
    sleep_until(*started + kWarmS);
    return true;
  }

  // Waits for the stream's last frame, stops the destination and ends the program.
  void end() {
    pub_.finish();
    sinks_.stop();
    program_.signal(SIGTERM);
    if (!program_.wait(20.0)) {
      program_.signal(SIGKILL);
      program_.wait();
    }
  }

  pid_t pid() const { return program_.pid(); }
  const Ports& ports() const { return ports_; }
  LoopProbe& probe() { return *probe_; }
  // When the stream's last frame is due, in now_s() time.
  double stream_end() const { return stream_end_; }
  // The stream's arrivals at its destination (complete after end()).
  const std::vector<Arrival>& arrivals() const { return sinks_.arrivals()[0]; }
  const std::string& log_path() const { return log_path_; }

 private:
  Sinks sinks_{1};
  support::TempDir dir_;
  Ports ports_ = two_ports();
  LoopProbe* probe_ = nullptr;
  std::string log_path_;
  support::Process program_;
  std::vector<Frame> plan_;
  Publisher pub_;
  double stream_end_ = NAN;
};

// GET "/api/status" asked every `every_s` from a thread of its own, each
// request timed from its send to its answer; one that gets none counts for as
// long as it waited (the client gives up after 5 s). The requests follow each
// other: a slow one puts the next off until it is over.
class StatusPoller {
 public:
  StatusPoller(uint16_t web_port, double every_s) : thread_([this, web_port, every_s] { run(web_port, every_s); }) {}
  ~StatusPoller() { stop(); }
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  // Stops asking; the request in flight is waited for, and counts.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The slowest request in flight at any moment of [from, until), in ms (after stop()).
  double slowest_ms(double from, double until) const {
    double slowest = 0;
    for (const Ask& ask : asks_) {
      if (ask.sent < until && ask.sent + ask.took > from) slowest = std::max(slowest, ask.took);
    }
    return slowest * 1000.0;
  }

 private:
  struct Ask {
    double sent = 0, took = 0;
  };
  void run(uint16_t web_port, double every_s) {
    while (!stopping_) {
      const double sent = now_s();
      support::http_get(web_port, "/api/status");
      asks_.push_back({sent, now_s() - sent});
      sleep_until(sent + every_s);
    }
  }

  std::atomic<bool> stopping_{false};
  std::vector<Ask> asks_;  // the thread's alone until stop() has joined it
  std::thread thread_;     // last: it starts once the rest is made
};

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

// A stretch of a run and what the program and its stream showed in it.
struct Window {
  double from = NAN, until = NAN;  // now_s() time
  double stall_ms = NAN, gap_ms = NAN, status_ms = NAN, loop_cpu_s = NAN;
  double loop_lag_ms = 0;  // the largest "[loop-lag]" line written in it (0: none)
  double seconds() const { return until - from; }
};

// The window's arrival gap and slowest status answer, once the stream and the
// status requests are over (its stall is taken from the probe as it closes).
void fill_window(Window& w, const LiveProgram& program, const StatusPoller& status) {
  w.gap_ms = largest_gap_ms(program.arrivals(), w.from, std::min(w.until, program.stream_end()));
  w.status_ms = status.slowest_ms(w.from, w.until);
}

// The live stream alone for `seconds`: the loop's longest stall and its CPU.
Window quiet_window(LiveProgram& program, double seconds) {
  Window w;
  const pid_t pid = program.pid();
  w.from = now_s();
  const double cpu0 = loop_cpu_s(pid);
  program.probe().take_longest_ms();
  sleep_until(w.from + seconds);
  w.stall_ms = program.probe().take_longest_ms();
  w.until = now_s();
  w.loop_cpu_s = loop_cpu_s(pid) - cpu0;
  return w;
}

// ---- stall: a live stream beside a burst --------------------------------------------

constexpr double kQuietS = 8.0;    // the live stream alone
constexpr double kSpreadS = 10.0;  // the burst's connections open over this time
constexpr double kHoldS = 3.0;     // each is held this long after its handshake (close-at-once: after the last)
constexpr double kStatusEveryS = 0.5;
constexpr double kAfterS = 20.0;  // the live stream goes on this long after the burst's last close

struct BurstRun {
  bool ok = false;
  int connections = 0, failed = 0;
  Window quiet, burst;
  double cpu_per_connection_us() const {
    const double rate = quiet.loop_cpu_s / quiet.seconds();
    return (burst.loop_cpu_s - rate * burst.seconds()) / connections * 1e6;
  }
};

BurstRun run_stall(int connections, const Codec& codec) {
  BurstRun r;
  r.connections = connections;
  LiveProgram program;
  // The live stream runs past the burst and the program's clean-up of it.
  if (!program.start(codec, kWarmS + kQuietS + kSpreadS + kHoldS + kAfterS, "stall-" + std::to_string(connections))) {
    return r;
  }
  const pid_t pid = program.pid();
  const long descriptors = open_fds(pid);
  // The status is asked all along, so that the quiet window's rate stands for
  // the same work.
  StatusPoller status(program.ports().web, kStatusEveryS);

  r.quiet = quiet_window(program, kQuietS);

  // The burst, until the program has ended every connection of it (its
  // descriptors and dispatch threads back to the live stream's).
  Burst burst;
  burst.connections = connections;
  burst.open_s = kSpreadS;
  burst.hold_s = kHoldS;
  burst.together = false;
  r.burst.from = now_s();
  const double bc0 = loop_cpu_s(pid);
  if (std::getenv("QH_BENCH_PID")) std::fprintf(stderr, "program pid %d, burst of %d\n", pid, connections);
  BurstDriver driver(program.ports().ingest, burst);
  const bool ended = wait_until(program.stream_end(), [&] {
    return driver.over() && back_to(pid, descriptors + kSlackDescriptors, 1);
  });
  driver.join();
  r.burst.stall_ms = program.probe().take_longest_ms();
  r.burst.until = now_s();
  r.burst.loop_cpu_s = loop_cpu_s(pid) - bc0;
  r.failed = burst.failed;
  if (!ended) {
    std::fprintf(stderr, "ingest_burst: the program had not ended the burst's connections when the stream ended\n");
  }

  status.stop();
  program.end();
  fill_window(r.quiet, program, status);
  fill_window(r.burst, program, status);
  r.ok = true;
  return r;
}

int stall_mode(const std::vector<int>& sizes, const Codec& codec) {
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
                r.quiet.status_ms, r.quiet.loop_cpu_s / r.quiet.seconds() * 100.0);
    std::printf("%6s  %-6s %9.1f ms %9.1f ms %9.1f ms %10.0f us/conn   (%.1f s%s)\n", "", "burst", r.burst.stall_ms,
                r.burst.gap_ms, r.burst.status_ms, r.cpu_per_connection_us(), r.burst.seconds(),
                r.failed ? (", " + std::to_string(r.failed) + " connections failed").c_str() : "");
    std::fflush(stdout);
  }
  if (runs.size() >= 2) {
    std::printf("loop CPU per connection, %d against %d connections: x%.2f\n", runs.back().connections,
                runs.front().connections, runs.back().cpu_per_connection_us() / runs.front().cpu_per_connection_us());
  }
  return 0;
}

// ---- close-at-once: every connection of a burst closed at the same moment -------------

constexpr double kCloseQuietS = 5.0;  // the live stream alone
constexpr double kOpenS = 1.0;        // the connections open over this time
constexpr double kStatusOftenS = 0.1;
constexpr double kEndLimitS = 60.0;  // how long the program may take to end the connections after their close
constexpr double kTailS = 5.0;       // the close's window goes on this long after that end
constexpr double kSettleS = 30.0;    // the last reading, this long after that end
// The targets: the loop never stalls 100 ms, the stream never pauses 300 ms,
// the status always answers within 300 ms, the memory comes back within 20 MB.
constexpr double kStallTargetMs = 100.0, kGapTargetMs = 300.0, kStatusTargetMs = 300.0, kMemoryTargetMb = 20.0;

// A "[loop-lag]" line of the program's log: when it was written, in now_s()
// time, and the lag it tells.
struct LoopLag {
  double at = 0, ms = 0;
};

// The "[loop-lag]" lines of the probed program's log (each line begins with
// the local time to the millisecond).
std::vector<LoopLag> loop_lags(const std::string& log_path) {
  const double wall_minus_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - now_s();
  static const std::regex line_form(R"(^(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+),(\d+) .*\[loop-lag\][^0-9]*(\d+) ms)");
  std::vector<LoopLag> lags;
  std::ifstream in(log_path);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("[loop-lag]") == std::string::npos || !std::regex_search(line, m, line_form)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    tm.tm_isdst = -1;
    const double wall = static_cast<double>(std::mktime(&tm)) + std::stoi(m[7]) / 1000.0;
    lags.push_back({wall - wall_minus_now, std::stod(m[8])});
  }
  return lags;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

bool run_close_at_once(int connections, const Codec& codec) {
  LiveProgram program;
  // The stream outlasts the opening (up to 3 s), the hold, an end of up to
  // 15 s and the wait after it.
  const double stream_s = kWarmS + kCloseQuietS + 3.0 + kHoldS + 15.0 + kSettleS;
  if (!program.start(codec, stream_s, "close-at-once-" + std::to_string(connections))) return false;
  const pid_t pid = program.pid();
  std::printf("\n%d connections\n", connections);
  const long descriptors = open_fds(pid);
  const long start_kb = rss_kb(pid);
  const RssSplit start_split = rss_split(pid);
  report("start", pid);
  StatusPoller status(program.ports().web, kStatusOftenS);

  Window quiet, open, close, after;
  quiet.from = now_s();
  program.probe().take_longest_ms();
  sleep_until(quiet.from + kCloseQuietS);
  quiet.stall_ms = program.probe().take_longest_ms();

  Burst burst;
  burst.connections = connections;
  burst.open_s = kOpenS;
  burst.hold_s = kHoldS;
  burst.together = true;
  quiet.until = open.from = now_s();
  if (std::getenv("QH_BENCH_PID")) std::fprintf(stderr, "program pid %d, burst of %d\n", pid, connections);
  BurstDriver driver(program.ports().ingest, burst);
  wait_until(INFINITY, [&] { return !std::isnan(burst.close_at.load()) || driver.over(); });
  open.stall_ms = program.probe().take_longest_ms();
  open.until = close.from = burst.close_at.load();
  const bool ended = wait_until(close.from + kEndLimitS, [&] {
    return driver.over() && back_to(pid, descriptors + kSlackDescriptors, 1);
  });
  const double end_at = now_s();
  report("right after", pid);
  const RssSplit right_after_split = rss_split(pid);
  sleep_until(end_at + kTailS);
  close.stall_ms = program.probe().take_longest_ms();
  close.until = after.from = now_s();
  sleep_until(end_at + kSettleS);
  after.stall_ms = program.probe().take_longest_ms();
  after.until = now_s();
  const std::string later = std::to_string(static_cast<int>(kSettleS)) + " s after";
  const long end_kb = rss_kb(pid);
  report(later.c_str(), pid);
  const RssSplit end_split = rss_split(pid);

  status.stop();
  driver.join();
  program.end();
  const std::vector<LoopLag> lags = loop_lags(program.log_path());
  Window whole;
  whole.from = open.from;
  whole.until = after.until;
  whole.stall_ms = std::max({open.stall_ms, close.stall_ms, after.stall_ms});
  for (Window* w : {&quiet, &open, &close, &after, &whole}) {
    fill_window(*w, program, status);
    for (const LoopLag& lag : lags) {
      if (lag.at >= w->from && lag.at < w->until) w->loop_lag_ms = std::max(w->loop_lag_ms, lag.ms);
    }
  }

  print_split("at the start", start_split);
  print_split("right after", right_after_split);
  print_split(later.c_str(), end_split);
  const double grown_mb = (end_kb - start_kb) / 1024.0;
  std::printf("memory %s the end against the start: %+.1f MB (target: within %.0f MB: %s)\n", later.c_str(), grown_mb,
              kMemoryTargetMb, verdict(grown_mb <= kMemoryTargetMb));
  std::printf("opened in %.2f s (%d failed); all closed within %.0f ms; the program had ended every connection "
              "and its dispatch thread %.2f s after the close%s\n",
              burst.all_in_at - burst.opened_at, burst.failed, (burst.closed_at - close.from) * 1000.0,
              end_at - close.from, ended ? "" : " (NOT ENDED: it was given up)");
  if (program.stream_end() < after.until) {
    std::printf("(the stream ended %.1f s before the last reading: the gaps stop there)\n",
                after.until - program.stream_end());
  }
  std::printf("%-30s %12s %12s %12s %12s\n", "window", "loop stall", "stream gap", "status", "[loop-lag]");
  const auto row = [](const char* name, const Window& w) {
    char named[64];
    std::snprintf(named, sizeof named, "%s (%.1f s)", name, w.seconds());
    std::printf("%-30s %9.1f ms %9.1f ms %9.1f ms %9.0f ms\n", named, w.stall_ms, w.gap_ms, w.status_ms,
                w.loop_lag_ms);
  };
  row("quiet", quiet);
  row("opening and hold", open);
  row("close to end + 5 s", close);
  row("then to end + 30 s", after);
  row("the whole burst", whole);
  std::printf("targets: loop stall under %.0f ms: %s; stream gap under %.0f ms: %s; status under %.0f ms: %s\n",
              kStallTargetMs, verdict(whole.stall_ms < kStallTargetMs), kGapTargetMs,
              verdict(whole.gap_ms < kGapTargetMs), kStatusTargetMs, verdict(whole.status_ms < kStatusTargetMs));
  std::string after_close;
  for (const LoopLag& lag : lags) {
    if (lag.at < close.from) continue;
    char one[64];
    std::snprintf(one, sizeof one, "%s%.0f ms at %+.1f s", after_close.empty() ? "" : ", ", lag.ms,
                  lag.at - close.from);
    after_close += one;
  }
  std::printf("\"[loop-lag]\" lines from the close on: %s\n", after_close.empty() ? "none" : after_close.c_str());
  std::fflush(stdout);
  return true;
}

int close_at_once_mode(const std::vector<int>& sizes, const Codec& codec) {
  std::printf("A live stream (60 fps, 8 Mbit/s) at delay 0 to a custom RTMP destination; beside it N ingest\n"
              "connections opened over %.0f s, each completing the handshake; %.0f s after the last one is in, all\n"
              "close at once. Load: %s\n",
              kOpenS, kHoldS, load_average().c_str());
  for (int n : sizes) {
    if (!run_close_at_once(n, codec)) return 1;
  }
  return 0;
}

// ---- takeover: silent connections taken over by newer ones ------------------------------

constexpr double kSilentS = 3.5;  // the first wave's silence before the second
constexpr int kOpeningThreads = 8;
// threads: past the program's silence threshold, counted from the moment the
// benchmark has read the last handshake of the first half in its log.
constexpr double kPastThresholdS = StreamController::TAKEOVER_SILENCE_S + 0.5;
constexpr double kHandshakesLoggedS = 30.0;  // how long the program may take to log them

// The lines of the program's log written after it is made that hold `text`,
// read as they come (whole lines only).
class LogTail {
 public:
  LogTail(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    offset_ = ec ? 0 : static_cast<std::streamoff>(size);
  }
  // How many such lines there are so far.
  int count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    const std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t whole = fresh.rfind('\n');
    if (whole == std::string::npos) return count_;
    for (size_t at = 0; at <= whole;) {
      const size_t end = fresh.find('\n', at);
      if (std::string_view(fresh).substr(at, end - at).find(text_) != std::string_view::npos) ++count_;
      at = end + 1;
    }
    offset_ += static_cast<std::streamoff>(whole + 1);
    return count_;
  }

 private:
  std::string path_, text_;
  std::streamoff offset_ = 0;
  int count_ = 0;
};

// Every "[takeover]" line of the program's log, and the connections they
// take over: each by its stream, which is the connection's own (the ingest
// numbers its connections); a line that names none in the form read here
// still counts as a line.
struct Takeovers {
  long lines = 0, unnamed = 0;
  std::map<std::string, int> by_stream;
};

Takeovers takeovers(const std::string& log_path) {
  static const std::regex line_form(R"(\[takeover\].* alors que (stream_\d+) )");
  Takeovers t;
  std::ifstream in(log_path);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("[takeover]") == std::string::npos) continue;
    ++t.lines;
    if (std::regex_search(line, m, line_form)) {
      ++t.by_stream[m[1]];
    } else {
      ++t.unnamed;
    }
  }
  return t;
}

struct TakeoverRun {
  bool ok = false;
  std::string name;
  int connections = 0, failed = 0;
  double opening_s = NAN, loop_cpu_per_arrival_ms = NAN;
  Window quiet, whole;
  long lines = 0, unnamed = 0;  // every "[takeover]" line, and those naming no connection taken over
  size_t taken_over = 0;
  int most_for_one = 0;
};

// The measured opening of a case: its driver calls begin() as the arrivals
// it measures start and end() once they are all in.
struct Opening {
  std::function<void()> begin;
  std::function<void(int arrivals)> end;
};

// One case: `drivers` makes the burst's drivers once the quiet window is over
// (given the program's log) and returns when every connection of them has
// closed.
using Drivers = std::function<void(uint16_t port, const std::string& log_path, const Opening& opening)>;
TakeoverRun run_takeover(const std::string& name, const Codec& codec, int connections, const Drivers& drivers) {
  TakeoverRun r;
  r.name = name;
  r.connections = connections;
  LiveProgram program;
  if (!program.start(codec, kWarmS + kCloseQuietS + 40.0, "takeover-" + name)) return r;
  const pid_t pid = program.pid();
  const long descriptors = open_fds(pid);
  StatusPoller status(program.ports().web, kStatusOftenS);

  r.quiet = quiet_window(program, kCloseQuietS);
  r.whole.from = r.quiet.until;

  double begun_at = NAN, begun_cpu_s = NAN, opening_cpu_s = NAN;
  int arrivals = 0;
  Opening opening;
  opening.begin = [&] {
    begun_at = now_s();
    begun_cpu_s = loop_cpu_s(pid);
  };
  opening.end = [&](int n) {
    r.opening_s = now_s() - begun_at;
    opening_cpu_s = loop_cpu_s(pid) - begun_cpu_s;
    arrivals = n;
  };
  drivers(program.ports().ingest, program.log_path(), opening);
  const bool ended = wait_until(now_s() + kEndLimitS, [&] { return back_to(pid, descriptors + kSlackDescriptors, 1); });
  r.whole.stall_ms = program.probe().take_longest_ms();
  r.whole.until = now_s();
  status.stop();
  program.end();
  fill_window(r.quiet, program, status);
  fill_window(r.whole, program, status);
  if (!ended) std::fprintf(stderr, "ingest_burst: the program had not ended the connections of %s\n", name.c_str());

  const double quiet_rate = r.quiet.loop_cpu_s / r.quiet.seconds();
  r.loop_cpu_per_arrival_ms = (opening_cpu_s - quiet_rate * r.opening_s) / arrivals * 1000.0;
  const Takeovers t = takeovers(program.log_path());
  r.lines = t.lines;
  r.unnamed = t.unnamed;
  r.taken_over = t.by_stream.size();
  for (const auto& [stream, n] : t.by_stream) r.most_for_one = std::max(r.most_for_one, n);
  r.ok = true;
  return r;
}

// Two waves: the first silent for kSilentS once it is in, then the second,
// whose opening is the one measured (its arrivals take the first over).
TakeoverRun run_waves(int wave, const Codec& codec) {
  int failed = 0;
  TakeoverRun r = run_takeover("waves-" + std::to_string(wave), codec, 2 * wave,
                               [&](uint16_t port, const std::string&, const Opening& opening) {
                                 Burst first, second;
                                 for (Burst* b : {&first, &second}) {
                                   b->connections = wave;
                                   b->open_s = kOpenS;
                                   b->hold_s = kHoldS;
                                 }
                                 first.hold_s = kSilentS + kOpenS + kHoldS;  // open until the second wave is in
                                 BurstDriver a(port, first);
                                 wait_until(INFINITY, [&] { return !std::isnan(first.all_in_at.load()) || a.over(); });
                                 sleep_until(first.all_in_at.load() + kSilentS);
                                 opening.begin();
                                 BurstDriver b(port, second);
                                 wait_until(INFINITY, [&] { return !std::isnan(second.all_in_at.load()) || b.over(); });
                                 opening.end(wave);
                                 a.join();
                                 b.join();
                                 failed = first.failed + second.failed;
                               });
  r.failed = failed;
  return r;
}

// `connections` opened from kOpeningThreads threads at once, one after the
// other on each, in two halves: the second comes once the program has had
// every connection of the first silent past its threshold, and its opening is
// the one measured (its arrivals take the first over).
TakeoverRun run_threads(int connections, const Codec& codec) {
  int failed = 0;
  TakeoverRun r = run_takeover(
      "threads-" + std::to_string(connections), codec, connections,
      [&](uint16_t port, const std::string& log_path, const Opening& opening) {
        // A half's shares, one per thread that has a connection to open.
        const auto shares = [](int n, bool until_told) {
          std::vector<std::unique_ptr<Burst>> bursts;
          for (int i = 0; i < kOpeningThreads && i < n; ++i) {
            auto b = std::make_unique<Burst>();
            b->connections = n / kOpeningThreads + (i < n % kOpeningThreads ? 1 : 0);
            b->one_by_one = true;
            b->hold_s = kHoldS;
            b->until_told = until_told;
            bursts.push_back(std::move(b));
          }
          return bursts;
        };
        // Waits until each share is in (or over), then says how many of its
        // connections completed their handshake.
        const auto all_in = [](const std::vector<std::unique_ptr<Burst>>& bursts,
                               const std::vector<std::unique_ptr<BurstDriver>>& drivers) {
          int in = 0;
          for (size_t i = 0; i < bursts.size(); ++i) {
            wait_until(INFINITY, [&] { return !std::isnan(bursts[i]->all_in_at.load()) || drivers[i]->over(); });
            in += bursts[i]->settled - bursts[i]->failed;
          }
          return in;
        };
        const int first_n = connections / 2;
        const auto first = shares(first_n, true);
        const auto second = shares(connections - first_n, false);

        LogTail handshakes(log_path, "Handshake complete with");
        std::vector<std::unique_ptr<BurstDriver>> first_drivers, second_drivers;
        for (auto& b : first) first_drivers.push_back(std::make_unique<BurstDriver>(port, *b));
        const int first_in = all_in(first, first_drivers);
        // The program's silence of a connection runs from its own end of the
        // handshake: the wait starts once its log has the last one.
        if (!wait_until(now_s() + kHandshakesLoggedS, [&] { return handshakes.count() >= first_in; })) {
          std::fprintf(stderr, "ingest_burst: the program logged %d of the first half's %d handshakes\n",
                       handshakes.count(), first_in);
        }
        sleep_until(now_s() + kPastThresholdS);

        opening.begin();
        for (auto& b : second) second_drivers.push_back(std::make_unique<BurstDriver>(port, *b));
        all_in(second, second_drivers);
        opening.end(connections - first_n);
        sleep_until(now_s() + kHoldS);
        for (auto& d : first_drivers) d->close();
        for (auto& d : first_drivers) d->join();
        for (auto& d : second_drivers) d->join();
        for (const auto* half : {&first, &second}) {
          for (const auto& b : *half) failed += b->failed;
        }
      });
  r.failed = failed;
  return r;
}

int takeover_mode(int wave, int connections, const Codec& codec) {
  std::printf("A live stream (60 fps, 8 Mbit/s) at delay 0 to a custom RTMP destination; beside it handshake-only\n"
              "ingest connections, which newer ones take over once they have been silent 3 s. Load: %s\n",
              load_average().c_str());
  std::printf("%-14s %6s %10s %10s %10s %10s %12s %11s %11s %11s\n", "case", "conns", "[takeover]", "per taken",
              "most (one)", "opening", "loop CPU", "loop stall", "stream gap", "status");
  for (int c = 0; c < 2; ++c) {
    const TakeoverRun r = c == 0 ? run_waves(wave, codec) : run_threads(connections, codec);
    if (!r.ok) return 1;
    const double per_taken = r.taken_over ? static_cast<double>(r.lines) / r.taken_over : 0.0;
    // Nothing taken over is no case of the target; a line that names no
    // connection leaves the count per connection unknown.
    std::string one_line = verdict(r.most_for_one <= 1);
    if (r.lines == 0) one_line = "not exercised (nothing was taken over)";
    if (r.unnamed > 0) one_line = "not judged (" + std::to_string(r.unnamed) + " lines name no connection)";
    std::printf("%-14s %6d %10ld %10.2f %10d %8.2f s %6.2f ms/arr %8.1f ms %8.1f ms %8.1f ms%s\n", r.name.c_str(),
                r.connections, r.lines, per_taken, r.most_for_one, r.opening_s, r.loop_cpu_per_arrival_ms,
                r.whole.stall_ms, r.whole.gap_ms, r.whole.status_ms,
                r.failed ? (" (" + std::to_string(r.failed) + " failed)").c_str() : "");
    std::printf("%-14s targets: at most one line per connection: %s; loop stall under %.0f ms: %s; stream gap under "
                "%.0f ms: %s; status under %.0f ms: %s\n",
                "", one_line.c_str(), kStallTargetMs, verdict(r.whole.stall_ms < kStallTargetMs),
                kGapTargetMs, verdict(r.whole.gap_ms < kGapTargetMs), kStatusTargetMs,
                verdict(r.whole.status_ms < kStatusTargetMs));
    std::fflush(stdout);
  }
  return 0;
}

// ---- memory: rounds of connections at once --------------------------------------------

int memory_mode(int rounds, int connections, double settle_s) {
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
    Burst round;
    round.connections = connections;
    run_on(clients, run_burst(ports.ingest, &round));
    // The program has closed the round's connections and ended their dispatch threads.
    wait_until(now_s() + 60.0, [&] { return back_to(pid, start_fds, 0); });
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

// A whole number of at least 1 from the command line, or nothing (said on stderr).
std::optional<int> count_arg(const char* arg) {
  char* end = nullptr;
  const long n = std::strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || n < 1 || n > 100000) {
    std::fprintf(stderr, "ingest_burst: \"%s\" is not a count from 1 to 100000 (modes: stall, close-at-once, takeover, "
                 "memory)\n",
                 arg);
    return std::nullopt;
  }
  return static_cast<int>(n);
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
  const bool named = mode == "stall" || mode == "close-at-once" || mode == "takeover" || mode == "memory";
  std::vector<int> counts;
  for (int i = named ? 2 : 1; i < argc; ++i) {
    if (mode == "memory" && i == 4) break;  // the settle time, read below
    const std::optional<int> n = count_arg(argv[i]);
    if (!n) return 2;
    counts.push_back(*n);
  }
  if (mode == "memory") {
    char* end = nullptr;
    const double settle_s = argc > 4 ? std::strtod(argv[4], &end) : 30.0;
    if (argc > 4 && (end == argv[4] || *end != '\0' || !(settle_s >= 0))) {
      std::fprintf(stderr, "ingest_burst: \"%s\" is not a number of seconds\n", argv[4]);
      return 2;
    }
    return memory_mode(counts.size() > 0 ? counts[0] : 4, counts.size() > 1 ? counts[1] : 1000, settle_s);
  }
  support::TempDir dir;
  const std::optional<Codec> codec = live_codec(dir);
  if (!codec) return 1;
  if (mode == "takeover") {
    return takeover_mode(counts.size() > 0 ? counts[0] : 600, counts.size() > 1 ? counts[1] : 2000, *codec);
  }
  if (mode == "close-at-once") return close_at_once_mode(counts.empty() ? std::vector<int>{1000} : counts, *codec);
  if (counts.empty()) counts = {100, 1000};
  return stall_mode(counts, *codec);
}
