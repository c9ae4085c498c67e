// Process entry: runs the event loop on the server thread until SIGINT/SIGTERM.
#include "aio/log.hpp"
#include "aio/loop.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <pthread.h>

int main(int argc, char** argv) {
  CLI::App app{"Quillhaven: a stream delay between your broadcasting software and the platforms"};
  bool minimized = false;
  app.add_flag("--minimized", minimized, "Start without opening the user interface");
  CLI11_PARSE(app, argc, argv);

  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // SIGINT and SIGTERM are taken by sigwait on this thread; every other thread
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto log = qh::log::get("desktop_app");
  qh::aio::Loop loop;
  loop.start_thread("server");
  log->info("Quillhaven started (pid {})", static_cast<long>(getpid()));

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log->info("Stopping on signal {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
  loop.stop();
  log->info("Quillhaven stopped");
  return 0;
}
