// The watch of the session's end, in-process: this process's own signals,
// blocked in every thread as the process entry blocks them, reach the
// handling the application hands in, an early one included, and no longer
// reach an application that has gone.
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace qh::shell {
namespace {

// Whether every thread of this process blocks `sig` (SigBlk of each task).
bool blocked_everywhere(int sig) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream status(support::read_file(task.path().string() + "/status").value_or(""));
    bool found = false;
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      found = true;
      if (((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) == 0) return false;
    }
    if (!found) return false;
  }
  return true;
}

class SessionEnd : public ::testing::Test {
 protected:
  SessionEnd() {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &old_mask_);
    block_session_signals();
  }
  ~SessionEnd() override { ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  SessionEndWatch::Handling recorder() {
    return [this](const std::string& signal) {
      std::lock_guard lock(mu_);
      seen_.push_back(signal);
    };
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  sigset_t old_mask_{};
};

TEST_F(SessionEnd, EveryEndReachesTheHandlingOfTheApplicationThatRuns) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) ASSERT_TRUE(blocked_everywhere(sig)) << sig;
  support::LogCapture logs;
  const int app = 0;
  {
    SessionEndWatch watch;
    EXPECT_EQ(SessionEndWatch::current(), &watch);
    // An end before any application hands in its handling: taken, and kept
    // for the first one handed in.
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(support::eventually([&] {
      return logs.contains(spdlog::level::info, "Session ending (SIGHUP), ending at once");
    })) << logs.dump();
    EXPECT_EQ(watch.ended(), "SIGHUP");
    watch.handle(&app, recorder());
    ASSERT_TRUE(support::eventually([&] { return seen() == std::vector<std::string>{"SIGHUP"}; }));
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(support::eventually([&] { return seen() == std::vector<std::string>{"SIGHUP", "SIGTERM"}; }));
    // A handling that another owner forgets stays; its own owner's goes.
    const int other = 0;
    watch.forget(&other);
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(support::eventually([&] { return seen() == std::vector<std::string>{"SIGHUP", "SIGTERM", "SIGINT"}; }));
    watch.forget(&app);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(support::eventually([&] { return logs.count(spdlog::level::info, "Session ending (SIGTERM)") == 1; }))
        << logs.dump();
    EXPECT_EQ(seen().size(), 3u);
    EXPECT_EQ(watch.ended(), "SIGHUP");  // the first end
  }
  EXPECT_EQ(SessionEndWatch::current(), nullptr);
}

// A signal that comes as the watch is stopped (the start hands the signals
// over to the console) is not lost: whether the watch's thread read it before
// the stop or at it, stop() returns with it in ended(). Repeated, as the two
// meet only now and then.
TEST_F(SessionEnd, ASignalAsTheWatchStopsIsKeptForWhoStopsIt) {
  for (int trial = 0; trial < 300; ++trial) {
    const int sig = std::array{SIGTERM, SIGHUP, SIGINT}[trial % 3];
    SessionEndWatch watch;
    ::kill(::getpid(), sig);
    watch.stop();
    ASSERT_EQ(watch.ended(), std::string("SIG") + ::sigabbrev_np(sig)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace qh::shell
