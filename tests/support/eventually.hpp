#pragma once
// Polls a condition that another process or thread brings about, until it
// holds or `limit_s` of real time has passed. Only for what runs outside the
// test's control (a child program, a dispatch thread): anything the program
// times itself is tested on a fake clock.
#include <chrono>
#include <functional>
#include <thread>

namespace qh::support {

inline bool eventually(const std::function<bool()>& pred, double limit_s = 10.0, int step_ms = 1) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return pred();
}

}  // namespace qh::support
