// GET "/api/status" of the whole program under load, beside nginx serving a
// static JSON document of the same size, in the same run.
//
// Ours: the program in a child process (its console entry on free loopback
// ports, settings in a temporary APPDATA) while ffmpeg publishes into its ingest
// and it relays to one nginx-rtmp destination. Peer: a second nginx, idle but
// for its HTTP server, serving a JSON file as long as our status answer.
//
// The load, the same for both, one after the other: 4 pollers, each one request
// every 500 ms, for the whole window, and every second of it a burst of 200
// concurrent clients (one request per connection, as the pages and curl make them).
//
// Printed per side: requests answered, failures, p50 and p99 latency, answers per
// CPU-second of the serving process (ours: every thread of the program, which
// also runs the media path; nginx: its one process), and the ratios. Ours also
// with the CPU of the media path alone taken off: the program's CPU over a window
// of the same length without requests, measured just before. For ours
// also the event loop's lag as the freeze monitor logs it ("[loop-lag]" lines,
// written for a lag of 250 ms or more): how many, and the largest.
//
//   make bench && ./build/bench/bench/http_api [seconds]
#include "aio/log.hpp"
#include "aio/loop.hpp"
#include "aio/task.hpp"
#include "live_stream.hpp"
#include "program_child.hpp"
#include "support/ffmpeg.hpp"
#include "support/http_client.hpp"
#include "support/net.hpp"
#include "support/nginx_rtmp.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace qh;
using namespace qh::bench;

namespace {

constexpr int kPollers = 4;
constexpr double kPollEveryS = 0.5;
constexpr int kBurst = 200;
constexpr double kBurstEveryS = 1.0;

struct Load {
  std::vector<double> latencies_ms;
  int failures = 0;
  double cpu_s = 0;
};

aio::Awaitable<void> one_request(uint16_t port, std::string target, Load* load) {
  const double start = now_s();
  try {
    const auto res = co_await support::http_request(port, {.target = target, .timeout = 10.0});
    if (res.result_int() == 200) {
      load->latencies_ms.push_back((now_s() - start) * 1000.0);
    } else {
      ++load->failures;
    }
  } catch (const std::exception&) {
    ++load->failures;
  }
}

aio::Awaitable<void> poller(uint16_t port, std::string target, double until, Load* load) {
  auto& clock = aio::system_clock();
  while (now_s() < until) {
    co_await one_request(port, target, load);
    co_await clock.sleep(kPollEveryS);
  }
}

aio::Awaitable<void> drive(aio::Executor ex, uint16_t port, std::string target, double seconds, Load* load) {
  const double until = now_s() + seconds;
  std::vector<aio::Task> pollers;
  for (int i = 0; i < kPollers; ++i) pollers.push_back(aio::Task::spawn(ex, "poller", poller(port, target, until, load)));
  auto& clock = aio::system_clock();
  while (now_s() < until) {
    std::vector<aio::Task> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(aio::Task::spawn(ex, "burst", one_request(port, target, load)));
    for (auto& t : burst) co_await t.wait();
    co_await clock.sleep(kBurstEveryS);
  }
  for (auto& t : pollers) co_await t.wait();
}

Load measure(aio::Loop& clients, pid_t server_pid, uint16_t port, const std::string& target, double seconds) {
  Load load;
  const double cpu_before = process_cpu_s(server_pid);
  run_on(clients, drive(clients.executor(), port, target, seconds, &load));
  load.cpu_s = process_cpu_s(server_pid) - cpu_before;
  std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
  return load;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const auto i = static_cast<size_t>(std::min<double>(static_cast<double>(sorted.size() - 1),
                                                     std::floor(p * static_cast<double>(sorted.size()))));
  return sorted[i];
}

double per_cpu_s(const Load& l) { return static_cast<double>(l.latencies_ms.size()) / l.cpu_s; }

void print(const char* name, const Load& l) {
  std::printf("%-6s answered %6zu  failed %4d  p50 %7.2f ms  p99 %7.2f ms  CPU %6.3f s  answers/CPU-s %9.0f\n", name,
              l.latencies_ms.size(), l.failures, percentile(l.latencies_ms, 0.5), percentile(l.latencies_ms, 0.99),
              l.cpu_s, per_cpu_s(l));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--program") {
    return program_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::signal(SIGPIPE, SIG_IGN);
  log::console_sink()->set_level(spdlog::level::warn);
  if (!support::ffmpeg_available()) {
    std::fprintf(stderr, "http_api: ffmpeg is needed (scripts/install-deps.sh)\n");
    return 1;
  }

  support::TempDir dir;
  support::NginxRtmp destination({});
  std::filesystem::create_directories(dir.file("static"));
  support::NginxRtmp peer({.http_root = dir.file("static")});

  // The program, relaying to the destination.
  const std::string appdata = dir.file("appdata");
  std::filesystem::create_directories(appdata + "/Quillhaven");
  std::ofstream(appdata + "/Quillhaven/quillhaven_config.json")
      << nlohmann::json{{"use_custom_rtmp", true},
                        {"custom_rtmp_server", destination.url()},
                        {"custom_stream_key", "bench"}}
             .dump(2);
  const uint16_t web_port = support::free_port();
  uint16_t ingest_port = support::free_port();
  while (ingest_port == web_port) ingest_port = support::free_port();
  const std::string log_path = dir.file("program.log");
  auto program = support::Process::start(
      {self_exe(), "--program", appdata, std::to_string(web_port), std::to_string(ingest_port)}, log_path);
  if (!support::wait_for_port(web_port, 30.0) || !support::wait_for_port(ingest_port, 30.0)) {
    std::fprintf(stderr, "http_api: the program did not come up (log: %s)\n", log_path.c_str());
    return 1;
  }
  auto publisher = support::start_ffmpeg_publisher(
      "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/bench", {.seconds = seconds * 2 + 30.0});
  bool relayed = false;
  for (int i = 0; i < 200 && !relayed; ++i) {
    relayed = destination.is_publishing("bench");
    if (!relayed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!relayed) {
    std::fprintf(stderr, "http_api: the stream did not reach the destination (log: %s)\n", log_path.c_str());
    return 1;
  }

  // The peer's document: as long as our status answer, in JSON.
  const auto status = support::http_get(web_port, "/api/status").value_or("{}");
  std::string doc = nlohmann::json{{"pad", ""}}.dump();
  doc = nlohmann::json{{"pad", std::string(status.size() > doc.size() ? status.size() - doc.size() : 0, 'x')}}.dump();
  std::ofstream(dir.file("static/status.json")) << doc;

  aio::Loop clients;
  clients.start_thread("clients");
  std::printf("load: %d pollers every %.0f ms and a burst of %d concurrent clients every %.0f s, for %.0f s per side;\n"
              "ours relays a live ffmpeg stream to one nginx-rtmp destination meanwhile. Answer: %zu bytes (nginx: %zu)\n",
              kPollers, kPollEveryS * 1000, kBurst, kBurstEveryS, seconds, status.size(), doc.size());
  std::printf("load average at start: %s\n", load_average().c_str());
  const double idle_before = process_cpu_s(program.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double media_cpu_s = process_cpu_s(program.pid()) - idle_before;
  const Load ours = measure(clients, program.pid(), web_port, "/api/status", seconds);
  const Load theirs = measure(clients, peer.pid(), peer.http_port(), "/files/status.json", seconds);
  clients.stop();

  print("ours", ours);
  print("nginx", theirs);
  std::printf("ratios ours/nginx: p50 %.2f  p99 %.2f  answers per CPU-second %.3f\n",
              percentile(ours.latencies_ms, 0.5) / percentile(theirs.latencies_ms, 0.5),
              percentile(ours.latencies_ms, 0.99) / percentile(theirs.latencies_ms, 0.99),
              per_cpu_s(ours) / per_cpu_s(theirs));
  Load ours_http = ours;
  ours_http.cpu_s = std::max(1e-6, ours.cpu_s - media_cpu_s);
  std::printf("ours without the media path's CPU (%.3f s over an equal window without requests): answers/CPU-s %.0f,"
              " ratio to nginx %.3f\n",
              media_cpu_s, per_cpu_s(ours_http), per_cpu_s(ours_http) / per_cpu_s(theirs));

  // The freeze monitor's lines over the whole run.
  std::ifstream log(log_path);
  const std::regex lag_re(R"(\[loop-lag\][^0-9]*([0-9]+) ms)");
  int lags = 0;
  long worst = 0;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, lag_re)) {
      ++lags;
      worst = std::max(worst, std::stol(m[1]));
    }
  }
  std::printf("event loop lag (freeze monitor, lags of 250 ms or more): %d, largest %ld ms\n", lags, worst);

  publisher.signal(SIGTERM);
  publisher.wait(5.0);
  program.signal(SIGTERM);
  if (!program.wait(20.0)) program.signal(SIGKILL);
  return 0;
}
