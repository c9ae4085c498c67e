// A rename of the settings file that the test holds, on whatever thread the
// save runs, until released.
#pragma once

#include "infra/settings_file.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace qh::support {

class HeldRename {
 public:
  HeldRename() {
    set_settings_file_hooks({.rename = [this](const std::string& from, const std::string& to) {
      {
        std::unique_lock lock(mu_);
        if (hold_next_) {
          hold_next_ = false;
          holding_ = true;
          cv_.notify_all();
          // A guard against a save that holds the test's own thread: the
          // test then fails on `holding()` instead of never ending.
          cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
          holding_ = false;
        }
      }
      return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }});
  }
  ~HeldRename() { set_settings_file_hooks({}); }
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_next_ = true;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace qh::support
