/*
 * Writes the stacks of the process's other threads to a descriptor, on request or when a timer
 * runs out, and provides the private temporary files that hold such dumps. The tests park named
 * threads, dump into an unlinked file and search the text read back through the same descriptor.
 * The timer runs on a fake clock, so time moves only by advance() and a due dump is made by
 * check_now(). The folder tests point the environment at a temporary folder and put it back
 * afterwards.
 */
#include "platform/stack_dump.hpp"

#include "platform/temp_file.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::platform {
namespace {

using namespace std::chrono_literals;

// Rewinds first, because writing the dump left the offset at its end. The file has no name, so it
// cannot be reopened by path.
std::string read_back(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Threads that wait, named, until told to end.
class Sleepers {
 public:
  // Returns once all n threads have counted themselves in. Each sets its signal mask and name
  // before that, so a dump made after construction finds both in place.
  Sleepers(int n, bool block_signals = false) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i, block_signals] {
        if (block_signals) {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        // Linux allows 15 characters in a thread name. The prefix takes 11, which leaves room for
        // an index of up to four digits.
        pthread_setname_np(pthread_self(), ("qh-sleeper-" + std::to_string(i)).c_str());
        std::unique_lock lk(m_);
        ++started_;
        // The constructor and the sleepers wait on the same condition variable, so waking just one
        // could wake a sleeper and leave the constructor waiting.
        cv_.notify_all();
        cv_.wait(lk, [&] { return stop_; });
      });
    }
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return started_ == n; });
  }
  ~Sleepers() {
    {
      // Setting the flag under the lock keeps a sleeper from missing the wake-up between testing
      // stop_ and going to sleep.
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // The threads use the mutex and flags of this object, so they must end before its members go;
    // destroying a joinable std::thread would also terminate the program.
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int started_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TEST(StackDump, ListsEveryOtherThreadWithItsFrames) {
  ASSERT_TRUE(stack_dump_available());
  support::TempDir dir;
  int fd = create_unlinked_temp_file("dump-", dir.path());
  ASSERT_GE(fd, 0);
  Sleepers sleepers(3);
  ASSERT_TRUE(dump_thread_stacks(fd, "heading line"));
  std::string text = read_back(fd);
  close(fd);
  EXPECT_EQ(text.rfind("heading line\n", 0), 0u);
  for (int i = 0; i < 3; ++i) {
    // The match runs on to "#0" directly under the heading, so a thread listed without frames does
    // not pass.
    auto at = text.find("\"qh-sleeper-" + std::to_string(i) + "\" (most recent call first):\n  #0 ");
    EXPECT_NE(at, std::string::npos) << text;
  }
  // The writing thread leaves itself out.
  EXPECT_EQ(text.find("Thread " + std::to_string(gettid()) + " "), std::string::npos) << text;
  // The expected text is the demangled name of the lambda in the constructor, so renaming Sleepers
  // or changing the constructor's parameters means changing this string.
  EXPECT_NE(text.find("Sleepers::Sleepers(int, bool)::{lambda()#1}"), std::string::npos) << text;
}

TEST(StackDump, AThreadThatBlocksTheSignalIsListedWithoutFrames) {
  support::TempDir dir;
  int fd = create_unlinked_temp_file("dump-", dir.path());
  ASSERT_GE(fd, 0);
  {
    // The inner block ends this thread before the second half starts another one that is also
    // named qh-sleeper-0.
    Sleepers deaf(1, /*block_signals=*/true);
    // A thread that does not answer does not make the dump as a whole fail.
    ASSERT_TRUE(dump_thread_stacks(fd));
  }
  std::string text = read_back(fd);
  close(fd);
  EXPECT_NE(text.find("\"qh-sleeper-0\" (most recent call first):\n  (no answer)"), std::string::npos) << text;
  // A later dump is not confused by the late answer that never came.
  int fd2 = create_unlinked_temp_file("dump-", dir.path());
  Sleepers sleepers(1);
  ASSERT_TRUE(dump_thread_stacks(fd2));
  EXPECT_NE(read_back(fd2).find("\"qh-sleeper-0\" (most recent call first):\n  #0 "), std::string::npos);
  close(fd2);
}

TEST(StackDumpTimer, ReArmingRestartsTheDelayAndCancelStopsIt) {
  aio::FakeClock clock;
  StackDumpTimer timer(clock);
  support::TempDir dir;
  int fd = create_unlinked_temp_file("dump-", dir.path());
  // The first deadline is 2.0. Re-arming at 1.5 moves it to 3.5, so the check at 3.0 makes no dump
  // although 2.0 has passed, and the one at exactly 3.5 does.
  timer.arm(2.0, fd);
  clock.advance(1.5);
  timer.check_now();
  timer.arm(2.0, fd);
  clock.advance(1.5);
  timer.check_now();
  EXPECT_EQ(timer.dumps(), 0u);
  clock.advance(0.5);
  timer.check_now();
  EXPECT_EQ(timer.dumps(), 1u);
  EXPECT_FALSE(read_back(fd).empty());

  timer.arm(2.0, fd);
  timer.cancel();
  clock.advance(10);
  timer.check_now();
  EXPECT_EQ(timer.dumps(), 1u);
  close(fd);
}

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt, so that TearDown can remove it again and not leave
      // it set to an empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The runtime folder would be preferred over TMPDIR, so it has to be out of the way for the
    // fallback tests.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::string own_folder() const { return dir_.file("quillhaven-" + std::to_string(geteuid())); }
  support::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TempFolderTest, MakesAPrivateFolderAndUnlinkedFiles) {
  std::string folder = private_temp_folder();
  ASSERT_EQ(folder, own_folder());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = create_unlinked_temp_file("freeze-");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // no name left behind
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  close(fd);
}

TEST_F(TempFolderTest, RefusesAFolderOthersCanEnterOrALink) {
  ASSERT_EQ(mkdir(own_folder().c_str(), 0777), 0);
  // The umask can strip bits from the mode given to mkdir, so chmod makes sure the folder really
  // is open to others.
  chmod(own_folder().c_str(), 0777);
  EXPECT_EQ(private_temp_folder(), "");
  EXPECT_LT(create_unlinked_temp_file("freeze-"), 0);

  rmdir(own_folder().c_str());
  std::filesystem::create_directory(dir_.file("elsewhere"));
  // The target is private in itself, so the refusal below must come from the link and not from the
  // mode.
  chmod(dir_.file("elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"), own_folder());
  EXPECT_EQ(private_temp_folder(), "");
}

TEST_F(TempFolderTest, UsesAPrivateRuntimeFolderFirst) {
  std::string run = dir_.file("run");
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(private_temp_folder(), run);
  // Read and enter rights for others are enough to disqualify the runtime folder, even without
  // write access.
  chmod(run.c_str(), 0755);
  EXPECT_EQ(private_temp_folder(), own_folder());  // not private: passed over
}

}  // namespace
}  // namespace qh::platform
