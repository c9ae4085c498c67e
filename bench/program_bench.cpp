// The whole program beside nginx-rtmp, on one live-paced stream.
//
// Ours: the program itself, as its console entry runs it (run_main: the
// StreamController built as run_server builds it, the HTTP server, the ingest,
// the delay buffers, the relays, the intake, bypass, dispatch and forwarding),
// in a child process of its own on free loopback ports, with a settings folder
// of its own (APPDATA) that says where to relay:
//  - 1 destination: the custom RTMP server;
//  - more: multistream, every destination in passthrough.
// The delay is asked through the API (POST "/api/set_delay") before the
// publisher connects. The paced raw publisher (60 fps video with audio,
// 8 Mbit/s, a keyframe every 2 s, every frame marked with its number) publishes
// into the ingest; in-process sinks take the relays' streams.
// Peer: the same publisher -> nginx-rtmp with `push` to as many sinks, at the
// same time, so that both meet the same machine.
//
// Our CPU is the child process's, every thread of it and nothing else (the
// publishers and the sinks of both sides run in this process); it is split into
// its loop (the main thread, which runs the event loop), its dispatch threads
// ("MediaSync-Dispatch") and the rest. nginx's is its one process.
//
// Printed per row (1, 4, 20 and 50 destinations, at a delay of 0 and of 3 s):
//  - CPU seconds per delivered GB (bytes the sinks received in the window),
//    ours, nginx-rtmp's and their ratio;
//  - the CPU of the loop, the dispatch threads and the rest, in % of one core,
//    and how often the dispatch threads went to sleep;
//  - added latency: arrival at the sink minus the send, minus the delay (min,
//    median, p99, max);
//  - frames lost per destination after the first keyframe it received (mean
//    and largest over the destinations) and the program's own drop count;
//  - peak resident memory of our process and of nginx's;
//  - heap allocations per ingest message in our process (every operator new
//    of the child in the window, over the messages the publisher sent in it).
//
//   make bench && ./build/bench/bench/program_bench [seconds] [repeats] [ours|nginx|both] [row]
// (a third argument runs one side only, for profiling; a fourth one row only:
// 1-0, 1-3, 4-0, 4-3, 20-0, 20-3, 50-0 or 50-3). With QH_BENCH_PID set, our
// process's id goes to stderr once the window opens (for perf record -p).
// QH_BENCH_KEEP keeps the program's console output (a file named on stderr).
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "live_stream.hpp"
#include "program_child.hpp"
#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/nginx_rtmp.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

using namespace qh;
using namespace qh::bench;

// ---- the allocation counter ---------------------------------------------------------

// Every operator new of the process, counted in a page that the child shares
// with the benchmark (a file both map); null: not counted (the benchmark
// itself). The matching deletes are the library's, which free() what this
// malloc()s.
namespace {
std::atomic<uint64_t>* g_allocs = nullptr;

std::atomic<uint64_t>* map_counter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  void* page = MAP_FAILED;
  if (::ftruncate(fd, sizeof(std::atomic<uint64_t>)) == 0) {
    page = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return page == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(page);
}
}  // namespace

void* operator new(std::size_t n) {
  if (g_allocs) g_allocs->fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kWarmS = 3.0;  // before the window: the relays connect, nginx pushes
constexpr double kStartLimitS = 30.0;
constexpr double kStopLimitS = 20.0;

// ---- the program, from outside ----------------------------------------------------

// The settings file the program reads: where to relay, and nothing else.
void write_settings(const std::string& appdata, const Sinks& sinks, int dests) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (dests == 1) {
    doc["use_custom_rtmp"] = true;
    doc["custom_rtmp_server"] = sinks.url(0);
    doc["custom_stream_key"] = "bench0";
  } else {
    doc["multistream_enabled"] = true;
    auto list = nlohmann::ordered_json::array();
    for (int i = 0; i < dests; ++i) {
      list.push_back({{"id", "sink" + std::to_string(i)},
                      {"name", "sink " + std::to_string(i)},
                      {"url", sinks.url(i)},
                      {"key", "bench" + std::to_string(i)},
                      {"mode", "passthrough"},
                      {"enabled", true}});
    }
    doc["relay_targets"] = std::move(list);
  }
  std::filesystem::create_directories(appdata + "/Quillhaven");
  std::ofstream(appdata + "/Quillhaven/quillhaven_config.json") << doc.dump(2);
}

// The program's status answer, or null when it does not answer.
nlohmann::json status_of(uint16_t web_port) {
  const auto body = support::http_get(web_port, "/api/status");
  if (!body) return nullptr;
  return nlohmann::json::parse(*body, nullptr, false);
}

bool set_delay(uint16_t web_port, int64_t delay_ms) {
  aio::Loop control;
  control.start_thread("control");
  int code = 0;
  try {
    run_on(control, [](uint16_t port, int64_t ms, int* out) -> aio::Awaitable<void> {
      const auto res = co_await support::http_request(port, {.method = "POST",
                                                             .target = "/api/set_delay",
                                                             .headers = {{"Content-Type", "application/json"}},
                                                             .body = nlohmann::json({{"delay_ms", ms}}).dump()});
      *out = res.result_int();
    }(web_port, delay_ms, &code));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set_delay: %s\n", e.what());
  }
  control.stop();
  return code == 200;
}

void show_tail(const std::string& log_path) {
  std::ifstream f(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  const size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
  std::fprintf(stderr, "---- the program's last lines (%s) ----\n", log_path.c_str());
  for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
}

// The CPU of the program's threads between two readings: its loop (the main
// thread), its dispatch threads, the rest (from the process total, so a thread
// that ended in between still counts).
struct ThreadSplit {
  double loop = 0, dispatch = 0, other = 0;
  long dispatch_sleeps = 0;
};

ThreadSplit split(pid_t pid, const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                  double total) {
  ThreadSplit s;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const double used = t.cpu_s - (was == before.end() ? 0.0 : was->second.cpu_s);
    const long slept = t.sleeps - (was == before.end() ? 0 : was->second.sleeps);
    if (tid == pid) {
      s.loop += used;
    } else if (t.name == "MediaSync-Dispa") {
      s.dispatch += used;
      s.dispatch_sleeps += slept;
    }
  }
  s.other = total - s.loop - s.dispatch;
  return s;
}

Measure run_program(int dests, int64_t delay_ms, double seconds, const Codec& codec) {
  Measure m;
  const double delay_s = static_cast<double>(delay_ms) / 1000.0;
  Sinks sinks(dests);
  support::TempDir dir;
  const std::string appdata = dir.file("appdata");
  write_settings(appdata, sinks, dests);
  const uint16_t web_port = support::free_port();
  uint16_t ingest_port = support::free_port();
  while (ingest_port == web_port) ingest_port = support::free_port();

  const std::string allocs_path = dir.file("allocs");
  std::atomic<uint64_t>* allocs = map_counter(allocs_path);
  const std::string log_path = std::getenv("QH_BENCH_KEEP")
                                   ? "/tmp/program_bench." + std::to_string(::getpid()) + "." + std::to_string(dests) +
                                         "-" + std::to_string(delay_ms / 1000) + ".log"
                                   : dir.file("program.log");
  auto child = support::Process::start(
      {self_exe(), "--program", appdata, std::to_string(web_port), std::to_string(ingest_port), allocs_path}, log_path);
  auto failed = [&](const char* what) {
    std::fprintf(stderr, "%d destination(s), delay %.0f s: %s\n", dests, delay_s, what);
    show_tail(log_path);
    return m;
  };
  bool running = false;
  for (const double until = now_s() + kStartLimitS; !running && now_s() < until && child.running();) {
    const auto status = status_of(web_port);
    running = status.is_object() && status.value("is_running", false);
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!running) return failed("the program did not start");
  if (delay_ms > 0 && !set_delay(web_port, delay_ms)) return failed("the delay could not be set");

  // The publisher goes on for a delay past the window: a departing stream's
  // buffer is dropped with what it still holds, which is no loss of the relay.
  const auto plan = make_plan(kWarmS + delay_s + seconds + delay_s + 0.3);
  Publisher pub;
  pub.codec = &codec;
  pub.plan = &plan;
  const auto started = pub.start_on(ingest_port);
  if (!started) return failed("the publisher could not start");
  const double start = *started;

  // The window: after the warm-up and the delay, while frames go in and out.
  const double from = start + kWarmS + delay_s;
  std::this_thread::sleep_for(std::chrono::duration<double>(from - now_s()));
  if (std::getenv("QH_BENCH_PID")) std::fprintf(stderr, "program pid %d\n", child.pid());
  const auto threads0 = threads_of(child.pid());
  const uint64_t a0 = allocs ? allocs->load() : 0;
  const double c0 = process_cpu_s(child.pid()), s0 = sinks.cpu();
  const int64_t b0 = sinks.bytes();
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto threads1 = threads_of(child.pid());
  const uint64_t a1 = allocs ? allocs->load() : 0;
  const double c1 = process_cpu_s(child.pid()), s1 = sinks.cpu();
  const int64_t b1 = sinks.bytes();
  const double t1 = now_s();

  if (!pub.finish()) return failed("the publisher failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto status = status_of(web_port);
  m.peak_rss_kb = peak_rss_kb(child.pid());
  child.signal(SIGTERM);
  if (!child.wait(kStopLimitS)) {
    std::fprintf(stderr, "the program did not stop within %.0f s of SIGTERM\n", kStopLimitS);
    child.signal(SIGKILL);
    child.wait();
  }
  sinks.stop();
  if (status.is_object()) m.program_dropped = status.value("packets_dropped", int64_t{-1});

  m.cpu_s = c1 - c0;
  m.sink_cpu_s = s1 - s0;
  const ThreadSplit s = split(child.pid(), threads0, threads1, m.cpu_s);
  m.loop_cpu_s = s.loop;
  m.dispatch_cpu_s = s.dispatch;
  m.other_cpu_s = s.other;
  m.dispatch_wakes = s.dispatch_sleeps;
  m.window_s = t1 - t0;
  m.gb = static_cast<double>(b1 - b0) / 1e9;
  collect_delivery(pub, sinks, delay_s, start + kWarmS, start + kWarmS + delay_s + seconds, m);
  // The messages the publisher sent in the window: its frames, each one ingest message.
  size_t messages = 0;
  for (const Frame& f : plan) messages += (start + f.at >= t0 && start + f.at < t1) ? 1 : 0;
  if (allocs && messages > 0) m.allocs_per_message = static_cast<double>(a1 - a0) / static_cast<double>(messages);
  if (allocs) ::munmap(allocs, sizeof(std::atomic<uint64_t>));
  m.ok = true;
  return m;
}

// ---- report -----------------------------------------------------------------------

struct Row {
  int dests = 0;
  int64_t delay_ms = 0;
  Measure ours, nginx;
  std::string name() const { return std::to_string(dests) + "-" + std::to_string(delay_ms / 1000); }
};

double per_core(double cpu, const Measure& m) { return m.window_s > 0 ? cpu / m.window_s * 100.0 : NAN; }

void print_spread(const Spread& s) { std::printf(" %7.3f %7.3f %7.3f %8.3f", s.min, s.median, s.p99, s.max); }

void print_table(const std::vector<Row>& rows) {
  std::printf(
      "\nCPU per delivered GB (ours: the program's process; nginx: its process), %% of one core per thread;\n"
      "our heap allocations per ingest message\n");
  std::printf("%5s %5s | %9s %9s %6s | %7s %9s %7s %12s | %8s %8s | %10s\n", "dests", "delay", "ours s/GB", "nginx",
              "ratio", "loop %", "dispatch%", "other %", "disp sleep/s", "MB ours", "MB nginx", "allocs/msg");
  for (const auto& r : rows) {
    const Measure& o = r.ours;
    std::printf("%5d %4.0fs | %9.2f %9.2f %6.2f | %7.1f %9.2f %7.2f %12.0f | %8.1f %8.1f | %10.2f\n", r.dests,
                static_cast<double>(r.delay_ms) / 1000.0, o.cpu_per_gb(), r.nginx.cpu_per_gb(),
                o.cpu_per_gb() / r.nginx.cpu_per_gb(), per_core(o.loop_cpu_s, o), per_core(o.dispatch_cpu_s, o),
                per_core(o.other_cpu_s, o), o.window_s > 0 ? static_cast<double>(o.dispatch_wakes) / o.window_s : NAN,
                o.gb * 1000.0, r.nginx.gb * 1000.0, o.allocs_per_message);
  }
  std::printf("\nAdded latency, ms (arrival at the sink - send - delay): min median p99 max\n");
  std::printf("%5s %5s | %-32s | %-32s | %s\n", "dests", "delay", "ours", "nginx", "arrived ours/nginx");
  for (const auto& r : rows) {
    std::printf("%5d %4.0fs |", r.dests, static_cast<double>(r.delay_ms) / 1000.0);
    print_spread(r.ours.latency_ms);
    std::printf(" |");
    print_spread(r.nginx.latency_ms);
    std::printf(" | %zu/%zu %zu/%zu\n", r.ours.arrived, r.ours.expected, r.nginx.arrived, r.nginx.expected);
  }
  std::printf(
      "\nFrames lost per destination after its first keyframe (mean, largest, destinations losing any);\n"
      "the program's own drop count; peak resident memory; the sinks' thread (near 100 %%, it holds up frames)\n");
  std::printf("%5s %5s | %-24s %8s | %-24s | %9s %9s | %s\n", "dests", "delay", "ours lost mean/max/dests", "dropped",
              "nginx lost mean/max/dests", "ours MB", "nginx MB", "sinks % ours/nginx");
  for (const auto& r : rows) {
    std::printf("%5d %4.0fs | %9.1f %6zu %7zu %8lld | %9.1f %6zu %7zu | %9.1f %9.1f | %5.1f %5.1f\n", r.dests,
                static_cast<double>(r.delay_ms) / 1000.0, r.ours.lost_mean, r.ours.lost_max, r.ours.dests_losing,
                static_cast<long long>(r.ours.program_dropped), r.nginx.lost_mean, r.nginx.lost_max,
                r.nginx.dests_losing, static_cast<double>(r.ours.peak_rss_kb) / 1024.0,
                static_cast<double>(r.nginx.peak_rss_kb) / 1024.0, per_core(r.ours.sink_cpu_s, r.ours),
                per_core(r.nginx.sink_cpu_s, r.nginx));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--program") {
    g_allocs = map_counter(argv[5]);
    return program_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  const Args args = parse_args(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  log::console_sink()->set_level(spdlog::level::warn);

  support::TempDir dir;
  const auto codec = stream_codec(dir, args);
  if (!codec) return 1;
  std::printf(
      "ours: the program in a child process (its console entry on free ports, settings in a temporary\n"
      "APPDATA); its CPU is that process's alone: the publishers and sinks of both sides run in this one.\n");
  std::printf("load average at start: %s\n", load_average().c_str());
  std::fflush(stdout);

  bool ok = true;
  for (int rep = 0; rep < args.repeats; ++rep) {
    std::vector<Row> rows;
    for (int dests : {1, 4, 20, 50}) {
      for (int64_t delay_ms : {int64_t{0}, int64_t{3000}}) {
        Row r;
        r.dests = dests;
        r.delay_ms = delay_ms;
        if (!args.only_row.empty() && args.only_row != r.name()) continue;
        ok = side_by_side(
                 args, [&] { return run_program(dests, delay_ms, args.seconds, *codec); },
                 [&] { return run_nginx(dests, args.seconds, *codec, kWarmS + delay_ms / 1000.0); }, r.ours, r.nginx) &&
             ok;
        std::printf(
            "  run: %d destination(s), delay %.0f s: ours %.2f, nginx %.2f CPU s/GB, ours %.2f allocs/msg (load %s)\n",
            dests, static_cast<double>(delay_ms) / 1000.0, r.ours.cpu_per_gb(), r.nginx.cpu_per_gb(),
            r.ours.allocs_per_message, load_average().c_str());
        std::fflush(stdout);
        rows.push_back(std::move(r));
      }
    }
    std::printf("\n==== repeat %d of %d ====", rep + 1, args.repeats);
    print_table(rows);
    std::printf("load average at end: %s\n", load_average().c_str());
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
