// DelayQueue on a fake clock: intake, readiness, release, retention, statistics.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qh {
namespace {

using test::audio;
using test::frame;
using Peer = RingBufferTestPeer;

constexpr double T0 = 1000.0;  // the fake clock's start

class DelayQueueTest : public ::testing::Test {
 protected:
  aio::FakeClock clock{T0};

  std::unique_ptr<DelayQueue> make(int64_t delay_ms, int64_t standby_ms = 0, bool start = true) {
    auto q = std::make_unique<DelayQueue>(DelayQueue::Config{
        .max_duration_seconds = 300.0, .delay_ms = delay_ms, .standby_ms = standby_ms, .clock = &clock});
    if (start) q->start();
    return q;
  }
};

TEST_F(DelayQueueTest, ReleasesWhenAgeReachesDelayExactlyInArrivalOrder) {
  auto q = make(1000);
  ASSERT_TRUE(q->enqueue_packet(frame(T0 - 1.0)));     // exactly 1000 ms old
  ASSERT_TRUE(q->enqueue_packet(frame(T0 - 0.9995)));  // 999.5 ms old

  ASSERT_EQ(q->ready_head_ts(), T0 - 1.0);
  auto first = Peer::dequeue(*q);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp, T0 - 1.0);
  EXPECT_EQ(q->applied_delay_ms(), 1000);

  EXPECT_FALSE(q->ready_head_ts());
  EXPECT_FALSE(Peer::dequeue(*q));
  EXPECT_NEAR(*q->time_until_next_ready(), 0.0005, 1e-9);

  clock.advance(0.001);
  auto second = Peer::dequeue(*q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->timestamp, T0 - 0.9995);
  EXPECT_EQ(q->applied_delay_ms(), 1000);  // 1000.5 ms, truncated

  // Several due frames leave in arrival order.
  for (int i = 0; i < 3; ++i) q->enqueue_packet(frame(T0 + i * 0.25));
  clock.advance(5.0);
  std::vector<double> out;
  while (auto f = Peer::dequeue(*q)) out.push_back(f->timestamp);
  EXPECT_EQ(out, (std::vector<double>{T0, T0 + 0.25, T0 + 0.5}));
}

TEST_F(DelayQueueTest, ReadinessFollowsTheQueueState) {
  // Building from live: never due, however old.
  {
    auto q = make(0);
    q->set_delay_ms(3000);
    q->enqueue_packet(frame(T0 - 10.0));
    EXPECT_FALSE(q->ready_head_ts());
    EXPECT_FALSE(q->time_until_next_ready());
    EXPECT_FALSE(Peer::dequeue(*q));
  }
  // Zero delay: due at once, applied delay 0.
  {
    auto q = make(0);
    q->enqueue_packet(frame(T0));
    EXPECT_EQ(*q->time_until_next_ready(), 0.0);
    ASSERT_TRUE(Peer::dequeue(*q));
    EXPECT_EQ(q->applied_delay_ms(), 0);
  }
  // Zero delay held by the standby window: nothing.
  {
    auto q = make(0, 30000);
    q->set_standby_hold(true);
    q->enqueue_packet(frame(T0 - 1.0));
    EXPECT_FALSE(q->ready_head_ts());
    EXPECT_FALSE(q->time_until_next_ready());
    EXPECT_FALSE(Peer::dequeue(*q));
  }
  // Paced drain with origin O and start S = now.
  {
    auto q = make(0);
    const double origin = T0 - 10.0;
    q->arm_paced_drain(T0, origin);
    q->enqueue_packet(frame(origin - 1.0));     // before the origin: due at once
    q->enqueue_packet(frame(origin + 0.0625));  // due 62.5 ms after the start
    ASSERT_TRUE(Peer::dequeue(*q));
    EXPECT_FALSE(q->ready_head_ts());
    EXPECT_DOUBLE_EQ(*q->time_until_next_ready(), 0.0625);
    clock.advance(0.0625);
    EXPECT_EQ(q->ready_head_ts(), origin + 0.0625);
  }
  // Build from 3000 toward 6000: frames keep leaving at 3000.
  {
    auto q = make(3000);
    q->set_delay_ms(6000);
    ASSERT_TRUE(q->is_buffering());
    q->enqueue_packet(frame(T0 - 3.0));
    EXPECT_TRUE(q->ready_head_ts());
    EXPECT_FALSE(q->is_building_from_live());
  }
}

// Readiness, release and the dispatch wait follow one rule: at every clock
// reading the head is ready exactly when the wait is 0, and leaves exactly when
// ready, delayed or paced by a drain to live.
TEST_F(DelayQueueTest, ReadinessReleaseAndWaitAgreeAtEveryReading) {
  auto walk = [&](DelayQueue& q, const char* what) {
    for (int i = 0; i < 400 && !q.is_empty(); ++i) {
      const bool ready = q.ready_head_ts().has_value();
      const auto wait = q.time_until_next_ready();
      ASSERT_TRUE(wait) << what << " at step " << i;
      EXPECT_EQ(ready, *wait == 0.0) << what << " at step " << i;
      EXPECT_EQ(ready, Peer::dequeue(q).has_value()) << what << " at step " << i;
      clock.advance(0.0003);
    }
    EXPECT_TRUE(q.is_empty()) << what;
  };
  auto delayed = make(5);
  for (int k = 0; k < 20; ++k) delayed->enqueue_packet(frame(T0 + k * 0.0007));
  walk(*delayed, "delayed");
  auto paced = make(0);
  const double origin = clock.monotonic() - 10.0;
  paced->arm_paced_drain(clock.monotonic(), origin);
  for (int k = 0; k < 20; ++k) paced->enqueue_packet(frame(origin + k * 0.0007));
  walk(*paced, "paced");
}

TEST_F(DelayQueueTest, EnqueueStampsTimeAndCutNumberAndRefusesWhenStopped) {
  auto never_started = make(0, 0, false);
  EXPECT_FALSE(never_started->enqueue_packet(frame(T0)));
  EXPECT_EQ(never_started->stats().frames_received, 0);
  EXPECT_EQ(never_started->stats().bytes_buffered, 0);

  auto q = make(5000);
  q->enqueue_packet(frame(0.0));        // stamped now
  q->enqueue_packet(frame(T0 - 60.0));  // older, kept and appended at the tail
  auto held = Peer::packets(*q);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].timestamp, T0);
  EXPECT_EQ(held[1].timestamp, T0 - 60.0);
  EXPECT_EQ(held[0].epoch, 0);
  EXPECT_EQ(held[1].epoch, 0);

  q->drop_older_than(0.0);  // a cut that removes nothing still starts a new cut number
  q->enqueue_packet(frame(T0));
  EXPECT_EQ(Peer::packets(*q).back().epoch, 1);
  EXPECT_EQ(q->current_epoch(), 1);

  q->stop();
  EXPECT_FALSE(q->enqueue_packet(frame(T0)));
  EXPECT_EQ(q->stats().frames_buffered, 0);
}

TEST_F(DelayQueueTest, PayloadIsSharedNotCopied) {
  auto q = make(0, 10000);  // window on: released frames are kept in the history too
  Packet p = frame(T0, true, 0, 4096);
  const Bytes* payload = p.data.get();
  q->enqueue_packet(std::move(p));
  EXPECT_EQ(Peer::packets(*q).front().data.get(), payload);
  auto out = Peer::dequeue(*q);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.get(), payload);
  EXPECT_EQ(Peer::history(*q).front().data.get(), payload);
  EXPECT_EQ(out->data.use_count(), 2);  // the released frame and its history entry
}

TEST_F(DelayQueueTest, SpanIsTheDistanceBetweenOldestAndNewestArrival) {
  auto q = make(60000);
  EXPECT_EQ(q->span_ms(), 0);
  q->enqueue_packet(frame(T0));
  EXPECT_EQ(q->span_ms(), 0);
  q->enqueue_packet(frame(T0 + 0.0019));
  EXPECT_EQ(q->span_ms(), 1);
  q->enqueue_packet(frame(T0 + 1.0005));
  EXPECT_EQ(q->stats().span_ms, 1000);
}

struct RetentionCase {
  const char* name;
  int64_t delay_ms;
  int64_t build_to_ms;
  int64_t standby_ms;
  double max_age_s;
  bool silent;  // expiry of content that already went out live
};

TEST_F(DelayQueueTest, RetentionAgeFollowsTheLargestDelayNeeded) {
  const RetentionCase cases[] = {
      {"live, option off", 0, 0, 0, 15.0, false},
      {"delayed 30 s", 30000, 0, 0, 45.0, false},
      {"building 10 s -> 60 s", 10000, 60000, 0, 75.0, false},
      {"live, window 120 s", 0, 0, 120000, 135.0, true},
      {"delayed 20 s, window 120 s", 20000, 0, 120000, 135.0, false},
      {"delayed 300 s", 300000, 0, 0, 315.0, false},
      {"delay above the span", 400000, 0, 0, 315.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::FakeClock local{T0};
    DelayQueue q({.max_duration_seconds = 300.0, .delay_ms = c.delay_ms, .standby_ms = c.standby_ms, .clock = &local});
    q.start();
    if (c.build_to_ms) q.set_delay_ms(c.build_to_ms);
    q.enqueue_packet(frame(0.0));
    local.advance(c.max_age_s);  // exactly the age limit: stays
    q.enqueue_packet(frame(0.0));
    EXPECT_EQ(q.stats().frames_buffered, 2);
    local.advance(0.001);
    const int64_t epoch = q.current_epoch();
    q.enqueue_packet(frame(0.0));
    EXPECT_EQ(q.stats().frames_buffered, 2);
    EXPECT_EQ(q.stats().frames_dropped, c.silent ? 0 : 1);
    EXPECT_EQ(q.current_epoch(), c.silent ? epoch : epoch + 1);
    EXPECT_EQ(q.take_prune_flag(), !c.silent);
  }
}

TEST_F(DelayQueueTest, OverloadPruneCountsEveryFrameButCutsAndWarnsOncePerPass) {
  support::LogCapture logs;
  auto q = make(0);
  for (int i = 0; i < 500; ++i) q->enqueue_packet(frame(T0));
  clock.advance(15.5);
  q->enqueue_packet(frame(0.0));
  auto s = q->stats();
  EXPECT_EQ(s.frames_dropped, 500);
  EXPECT_EQ(s.frames_realigned, 0);
  EXPECT_EQ(q->current_epoch(), 1);
  EXPECT_TRUE(q->take_prune_flag());
  EXPECT_FALSE(q->take_prune_flag());
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "[overload] dropped 500 frame(s) older than 15s — the outbound link is not keeping up"),
            1u);
}

TEST_F(DelayQueueTest, OverloadWarningIsLimitedToOneEveryFiveSeconds) {
  for (double gap : {3.0, 6.0}) {
    SCOPED_TRACE(gap);
    support::LogCapture logs;
    aio::FakeClock local{T0};
    DelayQueue q({.max_duration_seconds = 300.0, .clock = &local});
    q.start();
    q.enqueue_packet(frame(T0));
    q.enqueue_packet(frame(T0 + gap));
    local.advance(15.5);
    q.enqueue_packet(frame(0.0));  // prunes the first
    local.advance(gap);
    q.enqueue_packet(frame(0.0));  // prunes the second
    EXPECT_EQ(q.stats().frames_dropped, 2);
    EXPECT_EQ(q.current_epoch(), 2);
    EXPECT_EQ(logs.count(spdlog::level::warn, "[overload] dropped 1 frame(s)"), gap > 5.0 ? 2u : 1u);
  }
}

TEST_F(DelayQueueTest, PrunedFramesNeverEnterTheHistory) {
  auto q = make(1000, 5000);  // window on, delayed: bound 20 s
  q->enqueue_packet(frame(T0));
  clock.advance(20.5);
  q->enqueue_packet(frame(0.0));
  EXPECT_EQ(q->stats().frames_dropped, 1);
  EXPECT_EQ(q->stats().frames_history, 0);
}

TEST_F(DelayQueueTest, HistoryKeepsReleasedFramesOnlyWhileNeededAndExpiresSilently) {
  // Window off, no build: released frames are forgotten.
  auto off = make(0);
  off->enqueue_packet(frame(T0));
  ASSERT_TRUE(Peer::dequeue(*off));
  EXPECT_EQ(off->stats().frames_history, 0);

  // Window of 10 s at delay 1 s: history bound is 25 s.
  auto q = make(1000, 10000);
  q->enqueue_packet(frame(T0, false, std::nullopt, 100));
  q->enqueue_packet(frame(T0 + 1.0, false, std::nullopt, 200));
  clock.advance(3.0);
  ASSERT_TRUE(Peer::dequeue(*q));
  ASSERT_TRUE(Peer::dequeue(*q));
  auto s = q->stats();
  EXPECT_EQ(s.frames_history, 2);
  EXPECT_EQ(s.history_bytes, 300);
  EXPECT_EQ(s.history_ms, 1000);

  clock.advance(22.5);  // the first history frame is now 25.5 s old
  q->enqueue_packet(frame(0.0));
  s = q->stats();
  EXPECT_EQ(s.frames_history, 1);
  EXPECT_EQ(s.history_bytes, 200);
  EXPECT_EQ(s.frames_dropped, 0);
  EXPECT_EQ(q->current_epoch(), 0);
}

TEST_F(DelayQueueTest, DropOlderThanTrimsStrictlyOlderFramesAsRealignment) {
  auto q = make(5000);
  q->enqueue_packet(audio(T0));
  q->enqueue_packet(audio(T0 + 1.0));
  q->enqueue_packet(audio(T0 + 2.0));
  EXPECT_EQ(q->drop_older_than(T0 + 1.0), 1);  // the frame at exactly T0+1 stays
  EXPECT_EQ(q->current_epoch(), 1);
  EXPECT_EQ(test::timestamps(Peer::packets(*q)), (std::vector<double>{T0 + 1.0, T0 + 2.0}));
  EXPECT_EQ(q->drop_older_than(T0 - 5.0), 0);
  EXPECT_EQ(q->current_epoch(), 2);
  auto s = q->stats();
  EXPECT_EQ(s.frames_realigned, 1);
  EXPECT_EQ(s.frames_dropped, 0);
  EXPECT_EQ(s.bytes_buffered, 100);
}

TEST_F(DelayQueueTest, StatisticsFollowAWorkedScenario) {
  auto q = make(2000);
  q->enqueue_packet(frame(T0, true, 0, 100));
  q->enqueue_packet(frame(T0 + 0.5, false, 500, 200));
  q->enqueue_packet(frame(T0 + 1.0, false, 1000, 300));
  q->enqueue_packet(frame(T0 + 1.5, false, 1500, 400));
  clock.advance(2.5);
  ASSERT_TRUE(Peer::dequeue(*q));  // 2500 ms old
  ASSERT_TRUE(Peer::dequeue(*q));  // 2000 ms old
  ASSERT_FALSE(Peer::dequeue(*q));
  EXPECT_EQ(q->drop_older_than(T0 + 1.25), 1);

  EXPECT_EQ(q->stats().to_json().dump(),
            R"({"frames_received":4,"frames_sent":2,"frames_dropped":0,"frames_realigned":1,)"
            R"("frames_buffered":1,"bytes_buffered":400,"span_ms":0,"delay_ms":2000,"applied_delay_ms":2000,)"
            R"("is_building":false,"is_running":true,"standby_ms":0,"frames_history":0,"history_bytes":0,)"
            R"("history_ms":0})");

  q->set_standby(60000);
  q->set_delay_ms(1000);  // a shorter delay applies at once
  q->enqueue_packet(frame(0.0, false, 2500, 500));
  ASSERT_TRUE(Peer::dequeue(*q));  // the 400-byte frame, 1000 ms old
  auto s = q->stats();
  EXPECT_EQ(s.frames_received, 5);
  EXPECT_EQ(s.frames_sent, 3);
  EXPECT_EQ(s.frames_buffered, 1);
  EXPECT_EQ(s.bytes_buffered, 500);
  EXPECT_EQ(s.delay_ms, 1000);
  EXPECT_EQ(s.applied_delay_ms, 1000);
  EXPECT_EQ(s.standby_ms, 60000);
  EXPECT_EQ(s.frames_history, 1);
  EXPECT_EQ(s.history_bytes, 400);

  q->set_delay_ms(4000);  // starts a build
  ASSERT_TRUE(q->stats().is_building);
  q->reset_stats();
  EXPECT_EQ(q->stats().to_json().dump(),
            R"({"frames_received":0,"frames_sent":0,"frames_dropped":0,"frames_realigned":0,)"
            R"("frames_buffered":0,"bytes_buffered":0,"span_ms":0,"delay_ms":1000,"applied_delay_ms":0,)"
            R"("is_building":false,"is_running":true,"standby_ms":60000,"frames_history":0,"history_bytes":0,)"
            R"("history_ms":0})");
}

TEST_F(DelayQueueTest, StartAndStopKeepWhatTheyShould) {
  support::LogCapture logs;
  auto q = make(3000, 0, false);
  EXPECT_EQ(q->delay_ms(), 3000);
  EXPECT_EQ(q->applied_delay_ms(), 0);
  EXPECT_FALSE(q->is_buffering());
  q->start();
  q->start();
  EXPECT_EQ(logs.count(spdlog::level::info, "DelayQueue started"), 1u);

  q->enqueue_packet(frame(T0 - 5.0, true, 0));
  q->enqueue_packet(frame(T0 - 4.0, false, 1000));
  ASSERT_TRUE(Peer::dequeue(*q));
  q->drop_older_than(T0);
  q->set_delay_ms(6000);
  const int64_t epoch = q->current_epoch();
  q->stop();
  auto s = q->stats();
  EXPECT_EQ(s.frames_received, 2);
  EXPECT_EQ(s.frames_sent, 1);
  EXPECT_EQ(s.frames_realigned, 0);
  EXPECT_EQ(s.applied_delay_ms, 0);
  EXPECT_EQ(s.delay_ms, 3000);
  EXPECT_FALSE(s.is_building);
  EXPECT_FALSE(s.is_running);
  EXPECT_EQ(q->current_epoch(), epoch);
  EXPECT_EQ(logs.count(spdlog::level::info, "DelayQueue stopped"), 1u);
}

TEST(RingBufferHelpers, TimerResolutionIsNotRequested) { EXPECT_FALSE(ring_buffer::timer_resolution_set()); }

// The cut number is read without the queue's lock while the event loop queues,
// prunes and cuts (ThreadSanitizer checks this).
TEST_F(DelayQueueTest, CutNumberReadsWithoutTheLockAreSafe) {
  auto q = make(0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!done.load()) {
      int64_t e = q->current_epoch();
      EXPECT_GE(e, last);
      last = e;
      (void)q->stats();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    q->enqueue_packet(frame(T0 - 20.0));  // pruned at once: a cut per enqueue
    if (i % 10 == 0) q->drop_older_than(T0);
  }
  done = true;
  reader.join();
  EXPECT_GT(q->current_epoch(), 2000);
}

}  // namespace
}  // namespace qh
