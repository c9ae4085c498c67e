#include "infra/freeze_recorder.hpp"

#include "aio/clock.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

// Where the event loop stands still in the stall test; its name must show in
// the dump. Outside any namespace and not inlined, so that the frame is its own.
extern "C" __attribute__((noinline)) void quillhaven_test_stall_here(std::atomic<bool>* release) {
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asm volatile("" ::: "memory");
}

namespace qh::infra {
namespace {

using namespace std::chrono_literals;

// A recorder on a fake clock: time moves only when the test says so.
struct FakeTimeRecorder {
  explicit FakeTimeRecorder(double after_s = 2.0, const std::string& folder = {})
      : timer(std::make_shared<platform::StackDumpTimer>(clock)), recorder(after_s, timer, folder) {}
  void advance(double s) {
    clock.advance(s);
    timer->check_now();
  }
  // The event loop arms the recorder and then stands still for `s` seconds.
  void stall(double s) {
    recorder.arm();
    advance(s);
  }
  aio::FakeClock clock;
  std::shared_ptr<platform::StackDumpTimer> timer;
  FreezeStackRecorder recorder;
};

TEST(FreezeStackRecorder, OneDumpPerStallOfAtLeastTheDelay) {
  FakeTimeRecorder r;
  ASSERT_TRUE(r.recorder.enabled());
  EXPECT_EQ(r.recorder.collect(), "");

  // The monitor re-arms every 0.1 s: no dump however long that goes on.
  for (int i = 0; i < 50; ++i) {
    r.stall(0.1);
  }
  EXPECT_EQ(r.timer->dumps(), 0u);

  // A stall of 1.5 s: nothing.
  r.stall(1.5);
  EXPECT_EQ(r.timer->dumps(), 0u);
  EXPECT_EQ(r.recorder.collect(), "");

  // A stall of 2.5 s: one dump; 10 s: still one.
  r.stall(2.5);
  EXPECT_EQ(r.timer->dumps(), 1u);
  r.advance(7.5);
  EXPECT_EQ(r.timer->dumps(), 1u);

  std::string text = r.recorder.collect();
  EXPECT_NE(text.find("Thread "), std::string::npos) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
  EXPECT_EQ(r.recorder.collect(), "");  // the file was emptied

  // The next freeze writes from the start of the file again.
  r.stall(2.0);
  EXPECT_EQ(r.timer->dumps(), 2u);
  std::string second = r.recorder.collect();
  EXPECT_EQ(second.rfind("Stacks of the threads", 0), 0u) << second.substr(0, 80);
}

TEST(FreezeStackRecorder, CloseCancelsAndLeavesItInert) {
  FakeTimeRecorder r;
  r.recorder.arm();
  r.recorder.close();
  EXPECT_FALSE(r.recorder.enabled());
  r.advance(5);
  EXPECT_EQ(r.timer->dumps(), 0u);
  r.stall(5);
  EXPECT_EQ(r.timer->dumps(), 0u);
  EXPECT_EQ(r.recorder.collect(), "");
  r.recorder.close();  // a second close does nothing
}

TEST(FreezeStackRecorder, WithoutItsFileItDoesNothing) {
  support::TempDir dir;
  std::ofstream(dir.file("plain-file")) << "x";
  FakeTimeRecorder r(2.0, dir.file("plain-file"));  // no folder there: the file cannot be made
  EXPECT_FALSE(r.recorder.enabled());
  r.stall(5);
  EXPECT_EQ(r.timer->dumps(), 0u);
  EXPECT_EQ(r.recorder.collect(), "");
  r.recorder.close();
  r.recorder.close();
}

TEST(FreezeStackRecorder, DumpFileLeavesNoNameBehind) {
  support::TempDir dir;
  auto count_entries = [&] {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  FakeTimeRecorder r(2.0, dir.path());
  EXPECT_TRUE(r.recorder.enabled());
  EXPECT_EQ(count_entries(), 0);
}

// A real event loop that stands still: the recorder, re-armed by a monitor
// task on that loop, writes a dump holding the stalled thread's frames, and
// the monitor collects it once the loop runs again.
TEST(FreezeStackRecorder, StalledEventLoopLeavesItsStack) {
  asio::io_context io;
  auto timer = std::make_shared<platform::StackDumpTimer>();
  FreezeStackRecorder recorder(0.3, timer);
  ASSERT_TRUE(recorder.enabled());
  std::atomic<bool> release{false};
  std::string dump;

  auto monitor = [&]() -> aio::Awaitable<void> {
    asio::steady_timer tick(io);
    while (dump.empty()) {
      recorder.arm();
      tick.expires_after(50ms);
      co_await tick.async_wait(asio::use_awaitable);
      dump = recorder.collect();
    }
    recorder.close();
  };
  asio::co_spawn(io, monitor(), asio::detached);
  asio::post(io, [&] { quillhaven_test_stall_here(&release); });

  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "qh-test-loop");
    io.run();
  });
  // Let the loop go once the dump is written (a safety limit, not a timing).
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (timer->dumps() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  release = true;
  loop.join();

  ASSERT_EQ(timer->dumps(), 1u);
  auto at = dump.find("\"qh-test-loop\"");
  ASSERT_NE(at, std::string::npos) << dump;
  auto next_thread = dump.find("\nThread ", at);
  std::string loop_stack = dump.substr(at, next_thread == std::string::npos ? std::string::npos : next_thread - at);
  EXPECT_NE(loop_stack.find("quillhaven_test_stall_here"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("on_dump_signal"), std::string::npos) << dump;  // the capture's own frames are left out
  // The main thread (this test) is listed too.
  EXPECT_NE(dump.find("Thread " + std::to_string(getpid())), std::string::npos) << dump;
}

TEST(FreezeStackRecorder, InvalidUtf8InADumpComesBackReplaced) {
  std::atomic<bool> ready{false}, done{false};
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "bad\xFF\xFEname");
    ready = true;
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  FakeTimeRecorder r;
  r.stall(2.0);
  done = true;
  named.join();
  std::string text = r.recorder.collect();
  EXPECT_NE(text.find("\"bad\xEF\xBF\xBD\xEF\xBF\xBDname\""), std::string::npos) << text;
}

// ---- GcPauseRecorder: no collector here, but the listener's rules hold ------

class GcPauseRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { drain(); }
  void TearDown() override { drain(); }
  static void drain() {
    while (GcPauseRecorder::events().pop()) {
    }
  }
  static void pause(double start, double end, int64_t generation = 2, int64_t collected = 7) {
    GcPauseRecorder::_callback("start", {{"generation", generation}}, start);
    GcPauseRecorder::_callback("stop", {{"generation", generation}, {"collected", collected}}, end);
  }
};

TEST_F(GcPauseRecorderTest, RecordsLongFullCollectionsOnly) {
  pause(1.0, 1.05);    // 50 ms: recorded
  pause(1.0, 1.049);   // 49 ms: not
  pause(1.0, 3.0, 1);  // generation 1, however long: not
  pause(1.0, 3.0, 0);
  GcPauseRecorder::_callback("stop", {{"generation", 2}}, 9.0);  // an end without a start
  GcPauseRecorder::_callback("start", {}, 1.0);                  // no generation
  GcPauseRecorder::_callback("stop", {}, 5.0);
  GcPauseRecorder::_callback("start", {{"generation", 2}}, 10.0);
  GcPauseRecorder::_callback("stop", {{"generation", 2}}, 10.5);  // "collected" missing: 0

  ASSERT_EQ(GcPauseRecorder::events().size(), 2u);
  auto first = GcPauseRecorder::events().pop();
  EXPECT_NEAR(first->took, 0.05, 1e-9);
  EXPECT_EQ(first->collected, 7);
  auto second = GcPauseRecorder::events().pop();
  EXPECT_NEAR(second->took, 0.5, 1e-9);
  EXPECT_EQ(second->collected, 0);
  EXPECT_FALSE(GcPauseRecorder::events().pop());
}

TEST_F(GcPauseRecorderTest, KeepsTheNewestHundred) {
  for (int i = 0; i < 130; ++i) pause(1.0, 2.0, 2, i);
  ASSERT_EQ(GcPauseRecorder::events().size(), GcPauseRecorder::kMaxEvents);
  EXPECT_EQ(GcPauseRecorder::events().pop()->collected, 30);
}

TEST_F(GcPauseRecorderTest, InstallIsIdempotentAndRecordsNothingByItself) {
  GcPauseRecorder::install();
  GcPauseRecorder::install();
  EXPECT_TRUE(GcPauseRecorder::installed());
  EXPECT_EQ(GcPauseRecorder::events().size(), 0u);
}

}  // namespace
}  // namespace qh::infra
