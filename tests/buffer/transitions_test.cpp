// DelayQueue delay changes, build switches, two-way realignment and the orphan
// watch after a keyframe realignment, on a fake clock.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "rtmp/flv.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qh {
namespace {

using test::frame;
using test::track_frame;
using Peer = RingBufferTestPeer;

constexpr double T0 = 1000.0;

class TransitionsTest : public ::testing::Test {
 protected:
  aio::FakeClock clock{T0};

  std::unique_ptr<DelayQueue> make(int64_t delay_ms, int64_t standby_ms = 0) {
    auto q = std::make_unique<DelayQueue>(DelayQueue::Config{
        .max_duration_seconds = 300.0, .delay_ms = delay_ms, .standby_ms = standby_ms, .clock = &clock});
    q->start();
    return q;
  }
};

struct SetterCase {
  const char* name;
  int64_t initial_ms;   // the delay in force
  int64_t build_to_ms;  // a build under way toward this, 0: none
  int64_t write;
  int64_t delay_after;
  int64_t target_after;  // 0: no build
  bool start_moved;      // the build's start time is the time of the write
  const char* log;       // nullptr: no line at all
};

TEST_F(TransitionsTest, DelaySetterCases) {
  const SetterCase cases[] = {
      {"0 on a delay of 3000", 3000, 0, 0, 0, 0, false, "Delay changed to 0ms (skip to live)"},
      {"0 while building from live", 0, 3000, 0, 0, 0, false, nullptr},
      {"negative is 0", 3000, 0, -5, 0, 0, false, "Delay changed to 0ms (skip to live)"},
      {"3000 on live", 0, 0, 3000, 0, 3000, true, "Building delay: will switch from 0ms to 3000ms in 3000ms"},
      {"6000 on 3000", 3000, 0, 6000, 3000, 6000, true, "Building delay: will switch from 3000ms to 6000ms in 3000ms"},
      {"8000 during a build to 6000", 3000, 6000, 8000, 3000, 8000, true,
       "Building delay updated: will switch to 8000ms"},
      {"the delay in force during a build", 3000, 6000, 3000, 3000, 3000, true,
       "Building delay updated: will switch to 3000ms"},
      {"the target again restarts the build", 3000, 6000, 6000, 3000, 6000, true,
       "Building delay: will switch from 3000ms to 6000ms in 3000ms"},
      {"the delay in force, no build", 3000, 0, 3000, 3000, 0, false, nullptr},
      {"a shorter delay", 6000, 0, 2000, 2000, 0, false, "Delay changed from 6000ms to 2000ms (instant decrease)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::FakeClock local{T0};
    DelayQueue q({.max_duration_seconds = 300.0, .delay_ms = c.initial_ms, .clock = &local});
    q.start();
    if (c.build_to_ms) q.set_delay_ms(c.build_to_ms);
    local.advance(1.0);
    // Something queued, a window and a paced drain, to see what the write clears.
    q.set_standby(60000);
    q.enqueue_packet(frame(0.0, true, 0));
    q.arm_paced_drain(local.monotonic(), local.monotonic());
    const int64_t epoch = q.current_epoch();
    support::LogCapture logs;
    q.set_delay_ms(c.write);
    EXPECT_EQ(q.delay_ms(), c.delay_after);
    EXPECT_EQ(q.target_ms(), c.target_after);
    EXPECT_EQ(q.is_buffering(), c.target_after != 0);
    EXPECT_EQ(q.current_epoch(), epoch);
    if (c.start_moved) EXPECT_EQ(Peer::buffer_start(q), local.monotonic());
    if (c.log) {
      EXPECT_EQ(logs.count(spdlog::level::info, c.log), 1u) << logs.dump();
    } else {
      EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    }
    if (c.delay_after == 0 && c.target_after == 0) {  // the zero-delay reset
      auto s = q.stats();
      EXPECT_EQ(s.frames_buffered, 0);
      EXPECT_EQ(s.bytes_buffered, 0);
      EXPECT_EQ(s.applied_delay_ms, 0);
      EXPECT_EQ(s.frames_dropped + s.frames_realigned, 0);
      q.enqueue_packet(frame(local.monotonic() + 5.0));  // no paced drain left: due at once
      EXPECT_TRUE(q.ready_head_ts());
    }
  }
}

TEST_F(TransitionsTest, SwitchKeyframeIsTheFirstOfTheNewestGroupOldEnough) {
  auto build = [&](double second_group_age_s) {
    auto q = make(0);
    q->set_delay_ms(3000);
    q->enqueue_packet(frame(T0 - 5.6, true, 1000));
    q->enqueue_packet(frame(T0 - 5.5, true, 1100));  // same group
    q->enqueue_packet(frame(T0 - second_group_age_s, true, 3000));
    q->enqueue_packet(frame(T0 - second_group_age_s + 0.15, true, 3150));  // same group
    q->enqueue_packet(frame(T0 - 2.95, false, 3600));
    return q;
  };
  EXPECT_EQ(build(3.6)->find_transition_keyframe(T0), T0 - 3.6);
  EXPECT_EQ(build(2.99)->find_transition_keyframe(T0), T0 - 5.6);
  EXPECT_EQ(build(3.0)->find_transition_keyframe(T0), T0 - 3.0);  // exactly the target counts

  // 200 ms of pts is still the same group, 201 starts a new one.
  for (int64_t gap : {200, 201}) {
    auto q = make(0);
    q->set_delay_ms(3000);
    q->enqueue_packet(frame(T0 - 5.0, true, 1000));
    q->enqueue_packet(frame(T0 - 4.0, true, 1000 + gap));
    EXPECT_EQ(q->find_transition_keyframe(T0), gap == 200 ? T0 - 5.0 : T0 - 4.0);
  }
  // Not building, or no keyframe: nothing.
  auto idle = make(3000);
  idle->enqueue_packet(frame(T0 - 5.0, true, 0));
  EXPECT_FALSE(idle->find_transition_keyframe(T0));
  auto no_key = make(0);
  no_key->set_delay_ms(3000);
  no_key->enqueue_packet(frame(T0 - 5.0, false, 0));
  EXPECT_FALSE(no_key->find_transition_keyframe(T0));
}

TEST_F(TransitionsTest, SwitchTimingOfABuild) {
  auto q = make(0);
  EXPECT_FALSE(q->time_until_transition());
  q->set_delay_ms(3000);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(*q->time_until_transition(), 2.0);
  clock.advance(2.5);
  EXPECT_EQ(*q->time_until_transition(), 0.0);
  EXPECT_FALSE(q->is_transition_overdue(T0 + 6.999, 4000));
  EXPECT_TRUE(q->is_transition_overdue(T0 + 7.0, 4000));

  // After an update to a target below the delay in force the deadline comes earlier.
  auto d = make(3000);
  d->set_delay_ms(6000);
  d->set_delay_ms(2000);
  const double start = clock.monotonic();
  EXPECT_FALSE(d->is_transition_overdue(start + 2.999, 4000));
  EXPECT_TRUE(d->is_transition_overdue(start + 3.0, 4000));
}

TEST_F(TransitionsTest, ForcedSwitchDiscardsFramesOlderThanTheTargetWithoutKeepingThem) {
  support::LogCapture logs;
  auto q = make(0, 60000);  // even with the window on
  q->set_delay_ms(3000);
  for (int i = 0; i < 8; ++i) q->enqueue_packet(frame(T0 - 4.0 + i * 0.5));  // ages 4000..500
  const int64_t epoch = q->current_epoch();
  EXPECT_EQ(q->execute_transition(T0), 2);  // 4000 and 3500 ms old; 3000 exactly stays
  EXPECT_EQ(q->current_epoch(), epoch + 1);
  EXPECT_EQ(q->delay_ms(), 3000);
  EXPECT_FALSE(q->is_buffering());
  auto s = q->stats();
  EXPECT_EQ(s.frames_history, 0);
  EXPECT_EQ(s.frames_dropped + s.frames_realigned, 0);
  EXPECT_EQ(
      logs.count(spdlog::level::info, "Delay buffer ready: switching to 3000ms delay (removed 2 already-sent frames)"),
      1u);
  // Not building: only the cut number moves.
  EXPECT_EQ(q->execute_transition(T0), 0);
  EXPECT_EQ(q->current_epoch(), epoch + 2);
}

TEST_F(TransitionsTest, RealignMovesOlderFramesOutAndRestoresNewerHistory) {
  // Keyframe in the history: an active delay raised at once steps back.
  auto q = make(1000, 60000);
  for (int i = 0; i < 6; ++i) q->enqueue_packet(frame(T0 + i * 0.5, i % 2 == 0, i * 500));
  clock.advance(3.0);  // frames up to T0+2.0 are due
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Peer::dequeue(*q));
  ASSERT_EQ(q->stats().frames_history, 5);
  auto [moved, restored] = q->realign_at(T0 + 1.0, 2000);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(restored, 3);
  EXPECT_EQ(test::timestamps(Peer::packets(*q)), (std::vector<double>{T0 + 1.0, T0 + 1.5, T0 + 2.0, T0 + 2.5}));
  EXPECT_EQ(test::timestamps(Peer::history(*q)), (std::vector<double>{T0, T0 + 0.5}));
  EXPECT_EQ(q->delay_ms(), 2000);
  EXPECT_EQ(q->stats().bytes_buffered, 400);
  EXPECT_EQ(q->stats().frames_realigned, 0);

  // Keyframe in the queue, window off: older frames forgotten, history empty.
  auto off = make(0);
  off->set_delay_ms(3000);
  for (int i = 0; i < 4; ++i) off->enqueue_packet(frame(T0 - 4.0 + i, i == 2, i * 1000));
  auto [m2, r2] = off->realign_at(T0 - 2.0, -10);
  EXPECT_EQ(m2, 2);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(off->stats().frames_history, 0);
  EXPECT_EQ(off->stats().frames_realigned, 2);
  EXPECT_EQ(off->delay_ms(), 0);  // a negative delay is taken as 0
  EXPECT_FALSE(off->is_buffering());

  // Nothing held: still a cut, a new splice and the end of the build.
  auto empty = make(0);
  empty->set_delay_ms(3000);
  const int64_t splice = Peer::splice_id(*empty);
  EXPECT_EQ(empty->realign_at(T0, 100), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(empty->current_epoch(), 1);
  EXPECT_EQ(Peer::splice_id(*empty), splice + 1);
  EXPECT_FALSE(empty->is_buffering());
}

// Four tracks; the realignment lands on track 0's keyframe at pts 10000.
TEST_F(TransitionsTest, OrphanWatchSkipsFramesOfTracksBeforeTheirKeyframe) {
  auto q = make(0);
  q->set_delay_ms(60000);  // building from live: nothing leaves while we fill
  double t = T0;
  auto add = [&](int track, bool key, int64_t pts) { q->enqueue_packet(track_frame(t += 0.001, track, key, pts)); };
  add(0, true, 10000);   // head
  add(1, false, 10000);  // before track 1's keyframe: orphan
  add(2, false, 10000);  // track 2 never shows a keyframe in the window
  q->enqueue_packet(test::audio(t += 0.001));
  add(1, true, 10033);
  add(1, false, 10066);
  add(2, false, 10100);
  add(3, false, 10200);  // exactly 200 after the head: inside
  add(0, false, 10201);  // 201: closes the window
  add(3, false, 10233);

  q->realign_at(T0 + 0.001, 0);  // to zero delay, head = track 0 keyframe
  ASSERT_FALSE(q->has_orphan_watch());
  std::vector<std::pair<int, int64_t>> released;
  while (auto f = Peer::dequeue(*q)) {
    if (f->media_type == "video") released.emplace_back(rtmp::_video_track(f->data), *f->pts);
  }
  const std::vector<std::pair<int, int64_t>> expected = {{0, 10000}, {2, 10000}, {1, 10033}, {1, 10066},
                                                         {2, 10100}, {3, 10200}, {0, 10201}, {3, 10233}};
  EXPECT_EQ(released, expected);
  EXPECT_EQ(q->stats().frames_realigned, 1);  // track 1's orphan
}

TEST_F(TransitionsTest, OrphanWatchWindowBounds) {
  struct Case {
    const char* name;
    Packet next;
    bool stays_open;
  };
  const Case cases[] = {
      {"pts 200 after", track_frame(T0 + 0.1, 1, false, 10200), true},
      {"pts 201 after", track_frame(T0 + 0.1, 1, false, 10201), false},
      {"pts 201 before", track_frame(T0 + 0.1, 1, false, 9799), false},
      {"arrives 1.0 s after", track_frame(T0 + 1.0, 1, false, 10100), true},
      {"arrives over 1 s after", track_frame(T0 + 1.001, 1, false, 10100), false},
      {"audio", test::audio(T0 + 5.0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::FakeClock local{T0};
    DelayQueue q({.max_duration_seconds = 300.0, .clock = &local});
    q.start();
    q.enqueue_packet(track_frame(T0, 0, true, 10000));
    q.align_to_first_keyframe();
    ASSERT_TRUE(q.has_orphan_watch());
    q.enqueue_packet(c.next);
    EXPECT_EQ(q.has_orphan_watch(), c.stays_open);
  }

  // A head without pts, or not a keyframe, opens no watch; the splice still moves.
  auto q = make(0);
  q->enqueue_packet(frame(T0, true));
  const int64_t splice = Peer::splice_id(*q);
  q->align_to_first_keyframe();
  EXPECT_FALSE(q->has_orphan_watch());
  EXPECT_EQ(Peer::splice_id(*q), splice + 1);
}

TEST_F(TransitionsTest, ASecondRealignmentVoidsEarlierTags) {
  auto q = make(0);
  q->set_delay_ms(60000);
  q->enqueue_packet(track_frame(T0, 0, true, 10000));
  q->enqueue_packet(track_frame(T0 + 0.01, 1, false, 10000));  // tagged by the first watch
  q->enqueue_packet(track_frame(T0 + 0.02, 0, false, 10033));
  q->realign_at(T0, 60000);
  ASSERT_TRUE(Peer::packets(*q)[1].orphan_splice.has_value());
  // The second realignment lands on a head that opens no watch: nothing is skipped.
  q->realign_at(T0 + 0.01, 0);
  std::vector<double> out;
  while (auto f = Peer::dequeue(*q)) out.push_back(f->timestamp);
  EXPECT_EQ(out, (std::vector<double>{T0 + 0.01, T0 + 0.02}));
}

TEST_F(TransitionsTest, OrphansAreNotSkippedWhileHeldOrBuildingFromLive) {
  auto q = make(0, 60000);
  q->enqueue_packet(track_frame(T0, 0, true, 10000));
  q->enqueue_packet(track_frame(T0 + 0.01, 1, false, 10000));
  q->drop_older_than(T0);
  q->align_to_first_keyframe();
  ASSERT_TRUE(Peer::dequeue(*q));  // the keyframe
  q->set_standby_hold(true);
  EXPECT_FALSE(Peer::dequeue(*q));
  EXPECT_EQ(q->stats().frames_buffered, 1);  // held, not skipped
  q->set_standby_hold(false);
  EXPECT_FALSE(Peer::dequeue(*q));  // now skipped
  EXPECT_EQ(q->stats().frames_realigned, 1);
}

TEST_F(TransitionsTest, AppliedDelayReanchorTruncatesAndNeverGoesNegative) {
  auto q = make(3000);
  q->set_applied_delay(2500.9);
  EXPECT_EQ(q->delay_ms(), 2500);
  q->set_applied_delay(-3.0);
  EXPECT_EQ(q->delay_ms(), 0);
}


// Builds that follow a cut, on a stream with a keyframe every second: a skip
// to live that cuts a build from a delay short leaves nothing behind that the
// next build could switch back to, so a raise from live lands at the delay
// asked and the output then goes on without a hole; and a zero delay during a
// build from live, whose frames have all gone out live already, sends none of
// them again.
class BuildsAfterACutTest : public test::BufferFixture {};


TEST_F(BuildsAfterACutTest, ARaiseFromLiveAfterASkipThatCutABuildShortLandsAtTheDelayAsked) {
  auto b = make(2000);
  stream_until(*b, 4.0);
  b->set_delay_ms(4000);  // built from the delay in force, keeping what it releases
  stream_until(*b, 4.6);
  ASSERT_TRUE(b->arm_live_on_next_keyframe());  // cuts on the keyframe of 5 s
  stream_until(*b, 6.3);
  EXPECT_EQ(b->delay_ms(), 0);

  const size_t raised = out.size();
  b->set_delay_ms(500);  // queue from 6.3 on; the keyframe of 7 s is 500 ms old at 7.5
  stream_until(*b, 9.0);
  const auto since = released_since(raised);
  ASSERT_FALSE(since.empty());
  EXPECT_TRUE(since.front().keyframe);
  EXPECT_DOUBLE_EQ(since.front().timestamp, T0 + 7.0);
  EXPECT_DOUBLE_EQ(at[raised], T0 + 7.5);
  EXPECT_EQ(b->delay_ms(), 500);
  // From the switch on, every frame 500 ms after it arrived: no hole to wait at.
  for (size_t i = raised; i < out.size(); ++i) EXPECT_NEAR(at[i] - out[i].timestamp, 0.5, 1e-9) << i;
}

TEST_F(BuildsAfterACutTest, AZeroDelayDuringABuildFromLiveSendsNothingAgain) {
  for (const int64_t standby_ms : {0, 60000}) {
    SCOPED_TRACE(standby_ms);
    const double base = step * test::kStep;  // each case on a buffer of its own, later on the clock
    auto b = make(0, standby_ms);
    stream_until(*b, base + 2.0);
    b->set_delay_ms(3000);  // the media path sends live meanwhile
    stream_until(*b, base + 3.5);
    const size_t from = out.size();
    b->set_delay_ms(0);
    EXPECT_FALSE(b->is_buffering());
    EXPECT_FALSE(b->is_draining_to_live());
    EXPECT_EQ(b->delay_ms(), 0);
    stream_until(*b, base + 5.0);
    for (const auto& frame : released_since(from)) EXPECT_GE(frame.timestamp, T0 + base + 3.5) << "already sent live";
    if (standby_ms > 0) {
      EXPECT_TRUE(released_since(from).empty()) << "held for an instant delay";
      EXPECT_GE(b->instant_ready_ms(), 4000);
    }
  }
}

TEST_F(BuildsAfterACutTest, ARequestBelowTheDelayInForceDuringABuildIsADecrease) {
  support::LogCapture logs;
  is_key = [](int vi) { return vi % 16 == 0; };  // a keyframe every 2 s: none between 1 s and 2 s old at 6.5 s
  auto b = make(2000);
  stream_until(*b, 6.0);
  b->set_delay_ms(3000);  // built from the delay in force
  stream_until(*b, 6.5);
  const size_t asked = out.size();
  b->set_delay_ms(1000);
  EXPECT_FALSE(b->is_buffering());
  EXPECT_EQ(b->delay_ms(), 1000);
  stream_until(*b, 9.0);
  // Every picture after the request, none jumped over.
  const auto since = released_since(asked, "video");
  ASSERT_FALSE(since.empty());
  for (size_t i = 1; i < since.size(); ++i) EXPECT_DOUBLE_EQ(since[i].timestamp - since[i - 1].timestamp, 0.125) << i;
  EXPECT_EQ(logs.count(spdlog::level::info, "Delay buffer ready"), 0u);
}

}  // namespace
}  // namespace qh
