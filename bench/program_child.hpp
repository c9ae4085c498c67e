#pragma once
// The whole program in a child process of a benchmark: the benchmark runs its
// own executable again with "--program APPDATA WEB_PORT INGEST_PORT", and that
// run is the program as its console entry runs it.
#include "controller/entry.hpp"

#include <csignal>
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

inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace qh::bench
