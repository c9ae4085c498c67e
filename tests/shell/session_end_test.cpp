// The watch of the session's end, in-process: this process's own signals,
// blocked in every thread as the process entry blocks them, reach the
// handling the application hands in, an early one included, and no longer
// reach an application that has gone; a hang-up or an interrupt ignored since
// the start is left alone.
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace qh::shell {
namespace {

// How many threads of this process block `sig` (SigBlk of each task), and
// how many threads there are. The program's code blocks the session's signals
// alone: a thread that blocks any other is not one it set up (a sanitizer's
// own thread, or one that glibc is creating, which blocks them all for a
// moment), and is left out of both counts.
std::pair<int, int> threads_blocking(int sig) {
  constexpr uint64_t kSession = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  int blocking = 0;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream status(support::read_file(task.path().string() + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & ~kSession) != 0) break;
      ++threads;
      if (((mask >> (sig - 1)) & 1) != 0) ++blocking;
    }
  }
  return {blocking, threads};
}
bool blocked_everywhere(int sig) {
  const auto [blocking, threads] = threads_blocking(sig);
  return blocking == threads;
}
bool blocked_anywhere(int sig) { return threads_blocking(sig).first > 0; }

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
    // for the first one handed in, whose own line is the end's one line.
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(support::eventually([&] { return watch.ended() == "SIGHUP"; }));
    watch.handle(&app, recorder());
    ASSERT_TRUE(support::eventually([&] { return seen() == std::vector<std::string>{"SIGHUP"}; }));
    EXPECT_FALSE(logs.contains_text("Session ending (SIGHUP)")) << logs.dump();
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
  EXPECT_EQ(logs.count(spdlog::level::info, "Session ending (SIGTERM)"), 1u) << "the stop tells it no second time";
}

// An end that no handling ever takes (a box was up, or the server-only mode
// had not begun to serve): its one line comes as the watch stops, once.
TEST_F(SessionEnd, AnEndThatNoHandlingTakesIsToldOnceAtTheStop) {
  support::LogCapture logs;
  {
    SessionEndWatch watch;
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(support::eventually([&] { return watch.ended() == "SIGTERM"; }));
    EXPECT_FALSE(logs.contains_text("Session ending")) << "an application may still take it";
    watch.stop();
    EXPECT_EQ(logs.count(spdlog::level::info, "Session ending (SIGTERM), ending at once"), 1u) << logs.dump();
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "Session ending"), 1u) << logs.dump();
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

// A hang-up or an interrupt that the process was started with ignored
// (nohup) is no end of the session: the start blocks it nowhere (3; a thread
// being started blocks every signal for a moment, so the state that lasts is
// the one looked for), it stays ignored (4), and the watch never takes it, so
// that the first end is the SIGTERM that follows (5); the one that was not
// ignored is blocked and taken as before (6). Each row runs in a child of its
// own, where both dispositions are set before anything of the program reads
// them; hence no fixture, whose start would read them first.
TEST(SessionEndStartedIgnoring, AnIgnoredHangUpOrInterruptIsNeitherBlockedNorTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::vector<int>& ignored : std::vector<std::vector<int>>{{SIGHUP}, {SIGINT}, {SIGHUP, SIGINT}}) {
    SCOPED_TRACE(std::string("SIG") + ::sigabbrev_np(ignored.front()) + (ignored.size() > 1 ? " and more" : ""));
    EXPECT_EXIT(
        {
          const auto was_ignored = [&](int sig) { return std::find(ignored.begin(), ignored.end(), sig) != ignored.end(); };
          for (const int sig : {SIGHUP, SIGINT}) std::signal(sig, was_ignored(sig) ? SIG_IGN : SIG_DFL);
          block_session_signals();
          SessionEndWatch watch;
          for (const int sig : {SIGHUP, SIGINT}) {
            if (was_ignored(sig) && !support::eventually([&] { return !blocked_anywhere(sig); })) std::_Exit(3);
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            if (was_ignored(sig) && now.sa_handler != SIG_IGN) std::_Exit(4);
            if (!was_ignored(sig) && !blocked_everywhere(sig)) std::_Exit(6);
          }
          for (const int sig : ignored) ::kill(::getpid(), sig);
          ::kill(::getpid(), SIGTERM);
          if (!support::eventually([&] { return watch.ended().has_value(); })) std::_Exit(2);
          std::_Exit(watch.ended() == "SIGTERM" ? 7 : 5);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

}  // namespace
}  // namespace qh::shell
