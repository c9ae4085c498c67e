// The program's entry: everything happens in the shell's process entry.
#include "shell/desktop_app.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  const int code = qh::shell::process_entry(argc, argv);
  // Background threads that do not hold up the end (the server thread, the
  // tray, the watchdog) never run during static destruction.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(code);
}
