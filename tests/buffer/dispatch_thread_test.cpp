// The real dispatch thread: frames leave on it, it retries a refused permission,
// one thread per run whatever start/stop do, and stop() is bounded even when a
// callback is stuck. Real-time waits here are safety limits only.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "platform/timer_slack.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace qh {
namespace {

using test::audio;
using test::frame;

constexpr double T0 = 1000.0;

using support::eventually;

// Threads of this process named after the dispatch thread (cut to 15 characters).
int dispatch_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "MediaSync-Dispa") ++n;
  }
  return n;
}

// Released frames with the thread that released them.
struct Recorder {
  struct Entry {
    std::string media;
    double ts;
    std::thread::id thread;
    std::string thread_name;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  PacketCallback sink() {
    return [this](Packet p) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard g(mutex);
      entries.push_back({p.media_type, p.timestamp, std::this_thread::get_id(), name});
    };
  }
  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
  std::vector<Entry> snapshot() {
    std::lock_guard g(mutex);
    return entries;
  }
};

TEST(DispatchThread, FramesLeaveOnTheDispatchThreadAfterTheDelayInterleaved) {
  aio::FakeClock clock{T0};
  Recorder rec;
  auto b = MediaSyncBuffer::create(
      {.delay_ms = 1000, .on_video_ready = rec.sink(), .on_audio_ready = rec.sink(), .clock = &clock});
  b->start();
  ASSERT_TRUE(eventually([] { return dispatch_threads() == 1; }));
  b->enqueue_video(frame(T0, true, 0));
  b->enqueue_audio(audio(T0));
  b->enqueue_video(frame(T0 + 0.5, false, 500));
  b->enqueue_audio(audio(T0 + 0.25));

  clock.advance(1.0);
  ASSERT_TRUE(eventually([&] { return rec.size() == 2; }));
  clock.advance(0.5);
  ASSERT_TRUE(eventually([&] { return rec.size() == 4; }));
  auto got = rec.snapshot();
  std::vector<std::pair<std::string, double>> order;
  for (const auto& e : got) {
    order.emplace_back(e.media, e.ts);
    EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_EQ(e.thread_name, "MediaSync-Dispa");
  }
  const std::vector<std::pair<std::string, double>> expected = {
      {"video", T0}, {"audio", T0}, {"audio", T0 + 0.25}, {"video", T0 + 0.5}};
  EXPECT_EQ(order, expected);
  b->stop();
  EXPECT_TRUE(eventually([] { return dispatch_threads() == 0; }));
}

// The Linux layer of the process timer period: the dispatch thread sets its own
// timer slack low, so that its timed waits end when a frame is due.
TEST(DispatchThread, RunsWithAFineTimerSlack) {
  std::atomic<long> slack{-2};
  auto b = MediaSyncBuffer::create({.on_video_ready = [&](Packet) { slack = platform::timer_slack_ns(); }});
  b->start();
  b->enqueue_video(test::frame(0.0, true, 0));  // stamped now, released at once
  ASSERT_TRUE(eventually([&] { return slack.load() != -2; }));
  EXPECT_EQ(slack.load(), static_cast<long>(platform::kFineTimerSlackNs));
  b->stop();
}

TEST(DispatchThread, RefusedPermissionIsRetriedAndNoFrameIsLost) {
  Recorder rec;
  std::atomic<int> asks{0};
  auto b = MediaSyncBuffer::create(
      {.on_video_ready = rec.sink(), .on_audio_ready = rec.sink(), .can_dispatch = [&] { return ++asks > 5; }});
  b->start();
  for (int i = 0; i < 25; ++i) {
    b->enqueue_video(frame(0.0, i == 0, i * 40));
    b->enqueue_audio(audio(0.0));
  }
  ASSERT_TRUE(eventually([&] { return rec.size() == 50; }));
  EXPECT_GE(asks.load(), 6);
  auto got = rec.snapshot();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].ts, got[i].ts);
  EXPECT_EQ(b->stats().video.frames_sent + b->stats().audio.frames_sent, 50);
}

TEST(DispatchThread, StartStopStartKeepsOneDispatchThread) {
  Recorder rec;
  auto b = MediaSyncBuffer::create({.on_video_ready = rec.sink()});
  for (int run = 0; run < 4; ++run) {
    b->start();
    b->start();
    ASSERT_TRUE(eventually([] { return dispatch_threads() == 1; }));
    const size_t before = rec.size();
    b->enqueue_video(frame(0.0, true, 0));
    ASSERT_TRUE(eventually([&] { return rec.size() == before + 1; }));
    b->stop();
    // The joined thread leaves the task list a moment after join returns.
    EXPECT_TRUE(eventually([] { return dispatch_threads() == 0; }));
  }
}

// A callback that does not return: stop() goes on after its bound, and the old
// thread, once back, releases nothing beside the next run's thread.
TEST(DispatchThread, StopIsBoundedWhenACallbackIsStuckAndTheOldThreadReleasesNothingMore) {
  Recorder rec;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool stuck = false;
  bool release_gate = false;
  auto sink = rec.sink();
  auto b = MediaSyncBuffer::create({.on_video_ready = [&](Packet p) {
    if (p.pts == 0) {  // the first frame blocks its thread
      std::unique_lock l(gate_mutex);
      stuck = true;
      gate_cv.notify_all();
      gate_cv.wait(l, [&] { return release_gate; });
      return;
    }
    sink(std::move(p));
  }});
  b->start();
  b->enqueue_video(frame(0.0, true, 0));
  {
    std::unique_lock l(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(l, std::chrono::seconds(10), [&] { return stuck; }));
  }
  const auto t = std::chrono::steady_clock::now();
  b->stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_LT(took, MediaSyncBuffer::STOP_WAIT_S + 3.0);  // safety limit around the 2 s bound

  b->start();
  for (int i = 1; i <= 3; ++i) b->enqueue_video(frame(0.0, false, i));
  ASSERT_TRUE(eventually([&] { return rec.size() == 3; }));
  {
    std::lock_guard l(gate_mutex);
    release_gate = true;
  }
  gate_cv.notify_all();
  for (int i = 4; i <= 40; ++i) b->enqueue_video(frame(0.0, false, i));
  ASSERT_TRUE(eventually([&] { return rec.size() == 40; }));
  ASSERT_TRUE(eventually([] { return dispatch_threads() == 1; }));  // the stuck one has ended
  auto got = rec.snapshot();
  ASSERT_EQ(got.size(), 40u);
  for (const auto& e : got) EXPECT_EQ(e.thread, got.front().thread);  // the new run's thread only
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].ts, got[i].ts);
  b->stop();
}

// A stopped buffer's thread end that is let go never waits for the thread,
// even while a callback holds it: neither let_go() nor the end's drop after it
// waits out the bound ("did not end within"); the thread ends by itself once
// its callback returns.
TEST(DispatchThread, AThreadEndLetGoNeverWaitsAndTheThreadEndsByItself) {
  support::LogCapture logs;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool stuck = false, release_gate = false;
  auto b = MediaSyncBuffer::create({.on_video_ready = [&](Packet) {
    std::unique_lock l(gate_mutex);
    stuck = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [&] { return release_gate; });
  }});
  b->start();
  b->enqueue_video(frame(0.0, true, 0));
  {
    std::unique_lock l(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(l, std::chrono::seconds(10), [&] { return stuck; }));
  }
  {
    MediaSyncBuffer::DispatchEnd end = b->stop_releases();
    ASSERT_TRUE(end.pending());
    end.let_go();
    EXPECT_FALSE(end.pending());
  }
  EXPECT_FALSE(logs.contains_text("did not end within")) << "the thread was waited for";
  EXPECT_EQ(dispatch_threads(), 1) << "the held thread is still in its callback";
  {
    std::lock_guard l(gate_mutex);
    release_gate = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(eventually([] { return dispatch_threads() == 0; }));
  b.reset();
}

TEST(DispatchThread, ACallbackMayStopTheBufferItRunsFor) {
  std::shared_ptr<MediaSyncBuffer> b;
  std::atomic<bool> called{false};
  b = MediaSyncBuffer::create({.on_video_ready = [&](Packet) {
    b->stop();
    called = true;
  }});
  b->start();
  b->enqueue_video(frame(0.0, true, 0));
  ASSERT_TRUE(eventually([&] { return called.load(); }));
  EXPECT_FALSE(b->is_running());
  ASSERT_TRUE(eventually([] { return dispatch_threads() == 0; }));
  b.reset();
}

// Two stops at once, from the event loop and from a callback on the dispatch
// thread, or from two other threads: each returns without waiting out the
// bound (no "did not end" line), and the thread is gone after both.
TEST(DispatchThread, OverlappingStopsFromTheLoopAndFromACallback) {
  support::LogCapture logs;
  for (int run = 0; run < 20; ++run) {
    std::shared_ptr<MediaSyncBuffer> b;
    std::latch in_callback(1);
    std::atomic<bool> callback_done{false};
    b = MediaSyncBuffer::create({.on_video_ready = [&](Packet) {
      in_callback.count_down();
      b->stop();
      callback_done = true;
    }});
    b->start();
    b->enqueue_video(frame(0.0, true, 0));
    in_callback.wait();
    b->stop();
    ASSERT_TRUE(eventually([&] { return callback_done.load(); }));
    EXPECT_FALSE(b->is_running());
    ASSERT_TRUE(eventually([] { return dispatch_threads() == 0; }));
    b.reset();
  }
  for (int run = 0; run < 20; ++run) {
    auto b = MediaSyncBuffer::create();
    b->start();
    std::latch go(2);
    std::thread other([&] {
      go.arrive_and_wait();
      b->stop();
    });
    go.arrive_and_wait();
    b->stop();
    other.join();
    EXPECT_FALSE(b->is_running());
    ASSERT_TRUE(eventually([] { return dispatch_threads() == 0; }));
  }
  EXPECT_FALSE(logs.contains_text("did not end within")) << logs.dump();
}

// With nothing due the thread sleeps without a timeout: only a push, a delay
// change, a skip to live and stop wake it, each then seen in its next wait.
TEST(DispatchThread, AnIdleThreadWaitsUntimedUntilAPushADelayChangeASkipOrStop) {
  using Peer = RingBufferTestPeer;
  support::LogCapture logs;
  aio::FakeClock clock{T0};
  Recorder rec;
  auto b = MediaSyncBuffer::create({.on_video_ready = rec.sink(), .clock = &clock});
  b->start();
  auto sleeps_untimed = [&] { return Peer::thread_waits(*b) && std::isinf(Peer::last_wait(*b)); };
  ASSERT_TRUE(eventually(sleeps_untimed));

  b->enqueue_video(frame(T0, true, 0));  // live: due at once
  ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
  ASSERT_TRUE(eventually(sleeps_untimed));

  b->set_delay_ms(60000);  // a build from live: the switch is the one due instant
  ASSERT_TRUE(eventually([&] {
    const double wait = Peer::last_wait(*b);  // 60 s less the thread's wake margin
    return Peer::thread_waits(*b) && wait >= 59.999 && wait <= 60.0;
  }));

  b->reset_to_live();  // nothing held: back to live, nothing due
  ASSERT_TRUE(eventually(sleeps_untimed));

  b->stop();
  EXPECT_EQ(dispatch_threads(), 0);
  EXPECT_FALSE(logs.contains_text("did not end within")) << logs.dump();
}

TEST(DispatchThread, DroppingTheLastHandleStopsTheThread) {
  auto b = MediaSyncBuffer::create();
  b->start();
  ASSERT_TRUE(eventually([] { return dispatch_threads() == 1; }));
  b.reset();
  EXPECT_TRUE(eventually([] { return dispatch_threads() == 0; }));
}

// Everything the event loop does to a buffer while its thread releases
// (ThreadSanitizer checks the locking; the counts check that nothing is lost).
TEST(DispatchThread, EventLoopAndDispatchThreadWorkSideBySide) {
  std::atomic<int64_t> released{0};
  std::atomic<int64_t> cuts{0};
  auto b = MediaSyncBuffer::create({.max_duration_seconds = 300.0,
                                    .on_video_ready = [&](Packet) { ++released; },
                                    .on_audio_ready = [&](Packet) { ++released; },
                                    .can_dispatch = [] { return true; },
                                    .on_live_cut = [&] { ++cuts; }});
  b->start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)b->stats();
      (void)b->current_epoch("video");
      (void)b->applied_delay_ms();
      (void)b->instant_ready_ms();
      (void)b->standby_ms();
      (void)b->is_running();
    }
  });
  const int64_t delays[] = {0, 20, 5, 0, 40, 10};
  for (int i = 0; i < 3000; ++i) {
    b->enqueue_video(frame(0.0, i % 15 == 0, i * 33));
    b->enqueue_audio(audio(0.0));
    if (i % 250 == 0) b->set_delay_ms(delays[(i / 250) % 6]);
    if (i % 400 == 0) b->arm_live_on_next_keyframe(1);
    if (i % 700 == 0) b->set_standby_ms(i % 1400 == 0 ? 10000 : 0);
    if (i % 900 == 0) b->reset_to_live();
    (void)b->is_draining_to_live();
    (void)b->is_building_from_live();
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  b->set_standby_ms(0);
  b->set_delay_ms(0);
  ASSERT_TRUE(eventually([&] { return b->stats().total_bytes_buffered == 0; }));
  done = true;
  reader.join();
  b->stop();
  EXPECT_GT(released.load(), 0);
}

}  // namespace
}  // namespace qh
