#pragma once
// The whole program in a child process of a benchmark: the benchmark runs its
// own executable again with "--program APPDATA WEB_PORT INGEST_PORT", and that
// run is the program as its console entry runs it.
#include "aio/log.hpp"
#include "aio/task.hpp"
#include "controller/entry.hpp"
#include "controller/server.hpp"
#include "platform/fd_limit.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qh::bench {

// The program as its console entry runs it, on the given ports, with its
// settings (and its data-protection key) under `appdata`.
inline int program_main(const std::string& appdata, int web_port, int ingest_port) {
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (appdata + "/data").c_str(), 1);
  std::signal(SIGPIPE, SIG_IGN);
  ControllerConfig config;
  config.web_port = web_port;
  config.ingest_port = ingest_port;
  try {
    run_main(std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program: %s\n", e.what());
    return 1;
  }
  return 0;
}

// How late the program's event loop ran a timer due every LoopProbe::TICK_MS:
// the longest lateness since the benchmark last reset it, in a page that the
// program and the benchmark both map (a file).
struct LoopProbe {
  static constexpr int TICK_MS = 2;
  std::atomic<int64_t> longest_us{0};
  std::atomic<int64_t> ticks{0};

  // The page in `path`, made when absent; null when it cannot be mapped.
  static LoopProbe* map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    void* page = MAP_FAILED;
    if (::ftruncate(fd, sizeof(LoopProbe)) == 0) {
      page = ::mmap(nullptr, sizeof(LoopProbe), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<LoopProbe*>(page);
  }
  void note(int64_t late_us) {
    ticks.fetch_add(1, std::memory_order_relaxed);
    int64_t seen = longest_us.load(std::memory_order_relaxed);
    while (late_us > seen && !longest_us.compare_exchange_weak(seen, late_us, std::memory_order_relaxed)) {
    }
  }
  // The longest lateness since the last call, in ms; starts a new watch.
  double take_longest_ms() { return static_cast<double>(longest_us.exchange(0)) / 1000.0; }
};

// The timer of the probe, on the loop it watches, until cancelled.
inline aio::Awaitable<void> watch_loop(LoopProbe* probe) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  while (true) {
    due += std::chrono::milliseconds(LoopProbe::TICK_MS);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    probe->note(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count());
    if (now > due) due = now;  // a stall is counted once, not again by every tick behind it
  }
}

// The program as its console entry runs it (the controller and the HTTP server
// by run_server on the main thread's loop, everything logged to the console
// from DEBUG on, the descriptor limit raised), with the loop probe in
// `probe_path` beside it on the same loop. SIGTERM ends it.
inline int probed_program_main(const std::string& appdata, int web_port, int ingest_port,
                               const std::string& probe_path) {
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (appdata + "/data").c_str(), 1);
  std::signal(SIGPIPE, SIG_IGN);
  LoopProbe* probe = LoopProbe::map(probe_path);
  if (!probe) {
    std::fprintf(stderr, "program: no probe page at %s\n", probe_path.c_str());
    return 1;
  }
  auto console = log::console_sink();
  console->set_formatter(log::make_formatter("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v"));
  console->set_level(spdlog::level::debug);
  platform::raise_descriptor_limit();

  ControllerConfig config;
  config.web_port = web_port;
  config.ingest_port = ingest_port;
  asio::io_context ctx;
  auto controller = std::make_shared<StreamController>(ctx.get_executor(), std::move(config));
  aio::Task run = aio::Task::spawn(ctx.get_executor(), "run_server", run_server(controller));
  aio::Task watch = aio::Task::spawn(ctx.get_executor(), "loop-probe", watch_loop(probe));
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    watch.cancel();
    run.cancel();
  });
  while (!run.done() && !ctx.stopped()) ctx.run_one();
  signals.cancel();
  watch.cancel();
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
  controller.reset();
  return 0;
}

inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace qh::bench
