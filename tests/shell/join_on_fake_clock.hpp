#pragma once
// Joins an application's threads while its fake clock moves on: a thread may
// read the clock just before one advance and start its wait after it, so the
// clock is moved by `step_s` again and again until every thread has ended.
#include "shell/desktop_app.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace qh::shell {

inline void join_threads_on_fake_clock(DesktopApp& app, ShellWaits& clock, double step_s) {
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    app._join_threads();
    joined = true;
  });
  while (!joined) {
    clock.advance(step_s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  joiner.join();
}

}  // namespace qh::shell
