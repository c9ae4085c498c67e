// Process entry: runs the controller's console entry (the HTTP server on
// 127.0.0.1:3000 and the RTMP ingest on 127.0.0.1:1935, headless) until SIGINT
// or SIGTERM, which stop the controller and close both ports before the exit.
#include "controller/server.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  CLI::App app{"Quillhaven: a stream delay between your broadcasting software and the platforms"};
  bool minimized = false;
  app.add_flag("--minimized", minimized, "Start without opening the user interface");
  CLI11_PARSE(app, argc, argv);

  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    qh::main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillhaven: %s\n", e.what());
    return 1;
  }
  return 0;
}
