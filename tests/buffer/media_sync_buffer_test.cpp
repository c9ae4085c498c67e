// MediaSyncBuffer driven pass by pass on a fake clock (no dispatch thread):
// interleaved release, the dispatch permission, wait times, builds and their
// switches, decreases and the realignment after overload pruning.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qh {
namespace {

using test::audio;
using test::frame;
using Peer = RingBufferTestPeer;

using test::kStep;
using test::T0;

using SyncBufferTest = test::BufferFixture;

// With a delay of 1000 ms, the four frames stamped T0-1.5 or earlier are due, and the audio frame
// at T0-0.5 is just 500 ms old and has to stay. Release merges both queues by arrival stamp, so a1
// leaves before v1 although v1 was enqueued first. At T0-2.0 both queues have a head of the same
// age, and video wins the tie.
TEST_F(SyncBufferTest, ReleasesTheOldestDueHeadFirstVideoOnTies) {
  auto b = make(1000);
  b->enqueue_video(frame(T0 - 2.0, true, 0));  // v1
  b->enqueue_audio(audio(T0 - 2.5));           // a1, older than every video frame
  b->enqueue_audio(audio(T0 - 2.0));           // a2, same arrival as v1
  b->enqueue_video(frame(T0 - 1.5, false, 500));
  b->enqueue_audio(audio(T0 - 0.5));  // not due
  // False means that no refused permission cut the pass short; a frame that is not due yet does
  // not make it true.
  EXPECT_FALSE(b->dispatch_tick());
  std::vector<std::pair<std::string, double>> order;
  for (const auto& p : out) order.emplace_back(p.media_type, p.timestamp);
  const std::vector<std::pair<std::string, double>> expected = {
      {"audio", T0 - 2.5}, {"video", T0 - 2.0}, {"audio", T0 - 2.0}, {"video", T0 - 1.5}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(b->stats().audio.frames_buffered, 1);
  for (const auto& p : out) EXPECT_EQ(p.epoch, 0);
}

TEST_F(SyncBufferTest, RefusedPermissionKeepsEveryFrameAndRetriesAfterTwoMilliseconds) {
  auto b = make(0);
  EXPECT_FALSE(b->dispatch_tick());
  EXPECT_EQ(permission_asks, 0);  // nothing due: not asked

  // The stamps run up to T0+0.055 while the clock has not moved, yet with a delay of 0 all twelve
  // frames count as due. Their distinct stamps give one expected order across the two queues.
  for (int i = 0; i < 6; ++i) {
    b->enqueue_video(frame(T0 + i * 0.01, i == 0, i * 10));
    b->enqueue_audio(audio(T0 + i * 0.01 + 0.005));
  }
  // The lambda grants at 3, 2 and 1 and refuses at 0. Permission is asked frame by frame, so the
  // fourth question ends the pass with nine frames still queued.
  int grants = 3;
  permission = [&] { return grants-- > 0; };
  EXPECT_TRUE(b->dispatch_tick());  // three frames, then refused mid-drain
  EXPECT_EQ(out.size(), 3u);
  // The heads left behind are already due, so their own wait would be 0 and the thread would spin
  // for as long as permission is refused. The gated flag replaces that with the fixed retry
  // interval.
  EXPECT_EQ(b->_next_wait_timeout(true), MediaSyncBuffer::GATED_RETRY_S);

  permission = [] { return false; };
  EXPECT_TRUE(b->dispatch_tick());
  EXPECT_EQ(out.size(), 3u);

  permission = nullptr;
  EXPECT_FALSE(b->dispatch_tick());
  // 3 frames from the first pass plus the 9 kept through two refusals; the strict ordering below
  // also rules out a frame released twice.
  ASSERT_EQ(out.size(), 12u);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].timestamp, out[i].timestamp);
}

// The exception has to be caught around each callback, not around the whole pass: all three frames
// are handed over in one dispatch_tick() although the first call throws.
TEST_F(SyncBufferTest, AFailingFrameCallbackLosesOnlyItsFrame) {
  support::LogCapture logs;
  int calls = 0;
  auto b = MediaSyncBuffer::create({.on_video_ready =
                                        [&](Packet) {
                                          if (++calls == 1) throw std::runtime_error("boom");
                                        },
                                    .clock = &clock,
                                    .run_dispatch_thread = false});
  b->start();
  for (int i = 0; i < 3; ++i) b->enqueue_video(frame(T0 + i * 0.01));
  b->dispatch_tick();
  EXPECT_EQ(calls, 3);
  // The frame whose callback threw still counts as sent, so the total is 3 and not 2.
  EXPECT_EQ(b->stats().video.frames_sent, 3);
  EXPECT_EQ(logs.count(spdlog::level::err, "Error in frame callback: boom"), 1u);
  // A queue without a callback still releases, counts and stamps.
  for (int i = 0; i < 2; ++i) b->enqueue_audio(audio(T0));
  b->dispatch_tick();
  EXPECT_EQ(b->stats().audio.frames_sent, 2);
}

TEST_F(SyncBufferTest, DrainLogsOnlyLargeOrSlowDrains) {
  // The two sizes sit on either side of the limit: 20 frames stay quiet and 21 log. The fake clock
  // stands still during the drain, hence the exact 0.0ms in the expected line.
  for (int frames : {20, 21}) {
    SCOPED_TRACE(frames);
    support::LogCapture logs;
    auto b = make(0);
    for (int i = 0; i < frames; ++i) b->enqueue_audio(audio(T0));
    b->dispatch_tick();
    EXPECT_EQ(logs.count(spdlog::level::info, "[dispatch] drained "), frames > 20 ? 1u : 0u);
    if (frames > 20) EXPECT_TRUE(logs.contains(spdlog::level::info, "[dispatch] drained 21 frames in 0.0ms"));
  }
  // Two frames taking 60 ms in all log too.
  support::LogCapture logs;
  // The callback itself moves the clock by 30 ms per frame, so two frames make 60 ms. Two is far
  // below the count limit, which leaves the duration as the reason for the line.
  auto slow = MediaSyncBuffer::create(
      {.on_audio_ready = [&](Packet) { clock.advance(0.03); }, .clock = &clock, .run_dispatch_thread = false});
  slow->start();
  slow->enqueue_audio(audio(T0));
  slow->enqueue_audio(audio(T0));
  slow->dispatch_tick();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[dispatch] drained 2 frames in 60.0ms")) << logs.dump();
}

// What wakes the dispatch thread: a frame that becomes a head, a keyframe
// during a build, a delay change, a skip to live and stop; a frame queued
// behind a head changes no due time and leaves the thread asleep.
TEST_F(SyncBufferTest, OnlyAChangeOfADueInstantWakesTheThread) {
  const struct {
    const char* name;
    int64_t delay_ms;
    std::function<void(MediaSyncBuffer&)> setup;
    std::function<void(MediaSyncBuffer&)> act;
    bool wakes;
  } cases[] = {
      {"a video frame into an empty queue", 3000, [](MediaSyncBuffer&) {},
       [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0)); }, true},
      {"a video frame behind the head", 3000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0)); },
       [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0 + 0.01)); }, false},
      {"an audio frame behind the head", 3000, [](MediaSyncBuffer& b) { b.enqueue_audio(audio(T0)); },
       [](MediaSyncBuffer& b) { b.enqueue_audio(audio(T0 + 0.01)); }, false},
      {"a keyframe during a build", 3000,
       [](MediaSyncBuffer& b) {
         // The first frame keeps the queue from being empty, so the keyframe added later lands
         // behind a head. It must wake the thread all the same, because during a build a keyframe
         // can set the instant of the switch.
         b.enqueue_video(frame(T0));
         b.set_delay_ms(6000);
       },
       [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0 + 0.01, true)); }, true},
      {"a delay change", 3000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0)); },
       [](MediaSyncBuffer& b) { b.set_delay_ms(1000); }, true},
      {"an armed skip to live", 3000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0)); },
       [](MediaSyncBuffer& b) { b.arm_live_on_next_keyframe(); }, true},
      {"a skip to live at once", 3000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0, true)); },
       [](MediaSyncBuffer& b) { b.reset_to_live(); }, true},
      {"stop", 3000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0)); }, [](MediaSyncBuffer& b) { b.stop(); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make(c.delay_ms);
    c.setup(*b);
    // Read after the setup, since the setup's own enqueues and delay changes may wake the thread
    // as well.
    const uint32_t before = Peer::wakeups(*b);
    c.act(*b);
    // Compares for a change rather than an exact count, so an action that wakes the thread more
    // than once still passes.
    EXPECT_EQ(Peer::wakeups(*b) != before, c.wakes);
  }
}

TEST_F(SyncBufferTest, WaitFollowsTheNextDueEvent) {
  struct Case {
    const char* name;
    int64_t delay_ms;
    std::function<void(MediaSyncBuffer&)> fill;
    double wait;
  };
  // Each finite wait is the time left until the next event less a wake margin of 1 ms, floored at
  // 0: 3 ms left gives 0.002, 10 ms gives 0.009 and 0.5 ms gives 0.0.
  const Case cases[] = {
      {"nothing queued", 1000, [](MediaSyncBuffer&) {}, MediaSyncBuffer::IDLE_WAIT_S},
      {"due now", 1000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0 - 1.0)); }, 0.0},
      {"due in 3 ms", 1000, [](MediaSyncBuffer& b) { b.enqueue_audio(audio(T0 - 0.997)); }, 0.002},
      {"due in 10 ms: one wake, no 5 ms steps", 1000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0 - 0.990)); },
       0.009},
      {"due in 0.5 ms", 1000, [](MediaSyncBuffer& b) { b.enqueue_video(frame(T0 - 0.9995)); }, 0.0},
      {"building from live: only the switch time counts", 0,
       [](MediaSyncBuffer& b) {
         // The frame is 10 s old, well past any due time, but a build from live holds it back.
         // Counting it would give a wait of 0 and a busy loop; the switch in 4 s gives 3.999.
         b.set_delay_ms(4000);
         b.enqueue_video(frame(T0 - 10.0));
       },
       3.999},
      {"an armed skip to live: its deadline", 1000,
       [](MediaSyncBuffer& b) { ASSERT_TRUE(b.arm_live_on_next_keyframe(250)); }, 0.249},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make(c.delay_ms);
    c.fill(*b);
    // The idle wait is infinite, and infinity minus infinity is NaN, which would fail EXPECT_NEAR;
    // it needs an exact comparison.
    if (std::isinf(c.wait)) {
      EXPECT_EQ(b->_next_wait_timeout(false), c.wait);
    } else {
      EXPECT_NEAR(b->_next_wait_timeout(false), c.wait, 1e-9);
    }
    // A gated pass waits 2 ms whatever is queued, even with nothing queued at all.
    EXPECT_EQ(b->_next_wait_timeout(true), 0.002);
  }
  // A build from live close to its switch time: the wait shrinks to it.
  auto b = make(0);
  b->set_delay_ms(3000);
  // The switch is due at 3 s, so 2.5 ms remain, or 1.5 ms after the margin. The next step leaves
  // 0.5 ms, less than the margin, and the wait becomes 0.
  clock.advance(2.9975);
  EXPECT_NEAR(b->_next_wait_timeout(false), 0.0015, 1e-9);
  clock.advance(0.002);
  EXPECT_EQ(b->_next_wait_timeout(false), 0.0);
  // Past it, the build waits for a keyframe to reach the target, or for the
  // grace to end when none does: no pass before either is due.
  clock.advance(0.001);
  // The clock is now 3.0005 s past the request and the grace ends 4 s after the switch time, at 7
  // s: 3.9995 s remain, less the 1 ms margin.
  EXPECT_NEAR(b->_next_wait_timeout(false), 3.9985, 1e-9);
  // This keyframe is 2.5 s old and reaches the 3 s target in 0.5 s, long before the grace ends, so
  // the wait shrinks to 0.499. Advancing by that 0.5 s lets the next pass complete the build.
  b->enqueue_video(frame(clock.monotonic() - 2.5, true, 0));
  EXPECT_NEAR(b->_next_wait_timeout(false), 0.499, 1e-9);
  clock.advance(0.5);
  b->dispatch_tick();
  EXPECT_FALSE(b->is_buffering());
}

// The Linux layer of the wake margin: with the fine timer slack the thread
// sleeps until the frame or switch is due; the gated retry stays.
TEST_F(SyncBufferTest, WithAFineTimerSlackTheWaitEndsWhenTheFrameIsDue) {
  const double fine = MediaSyncBuffer::FINE_WAKE_MARGIN_S;
  const struct {
    // The same arrivals as in the previous test, now without the 1 ms deduction: a frame due in 3
    // ms waits 0.003 instead of 0.002, and one due in 0.5 ms waits 0.0005 instead of 0.
    double arrival;
    double wait;
  } cases[] = {{T0 - 0.997, 0.003}, {T0 - 0.9995, 0.0005}, {T0 - 0.990, 0.010}, {T0 - 1.0, 0.0}};
  for (const auto& c : cases) {
    auto b = make(1000);
    b->enqueue_audio(audio(c.arrival));
    EXPECT_NEAR(b->_next_wait_timeout(false, fine), c.wait, 1e-9) << c.arrival;
    EXPECT_EQ(b->_next_wait_timeout(true, fine), MediaSyncBuffer::GATED_RETRY_S);
  }
  auto b = make(0);
  b->set_delay_ms(3000);
  clock.advance(2.9975);
  EXPECT_NEAR(b->_next_wait_timeout(false, fine), 0.0025, 1e-9);
}

TEST_F(SyncBufferTest, SlowPassesAndLargeBacklogsAreLogged) {
  struct Case {
    size_t queued;
    double pass_s;
    bool backlog_line;
    bool loop_line;
  };
  // The cases separate two conditions. The backlog line needs both a large backlog and a slow
  // pass: 900 frames log at 12 ms but not at 8 ms, and 100 frames do not log even at 60 ms. The
  // loop line depends on the time alone and needs a slower pass, so 12 ms is not enough.
  const Case cases[] = {
      {900, 0.012, true, false}, {100, 0.060, false, true}, {700, 0.060, true, true}, {900, 0.008, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    // Each case gets its own clock because the callback moves it. It is declared before the
    // buffer, which keeps a pointer to it, and so outlives it.
    aio::FakeClock local{T0};
    support::LogCapture logs;
    auto b = MediaSyncBuffer::create({.max_duration_seconds = 300.0,
                                      .delay_ms = 60000,
                                      .on_video_ready = [&](Packet) { local.advance(c.pass_s); },
                                      .clock = &local,
                                      .run_dispatch_thread = false});
    b->start();
    // At 61 s old it is past the 60 s delay, so its callback runs once and the pass lasts exactly
    // pass_s. The frames stamped T0 stay queued and form the reported backlog.
    b->enqueue_video(frame(T0 - 61.0));  // the one due frame
    for (size_t i = 0; i < c.queued; ++i) b->enqueue_video(frame(T0));
    b->dispatch_tick();
    EXPECT_EQ(logs.contains(spdlog::level::info,
                            fmt::format("[dispatch-backlog] tick={:.1f}ms video_backlog={} audio_backlog=0",
                                        c.pass_s * 1000, c.queued)),
              c.backlog_line)
        << logs.dump();
    EXPECT_EQ(logs.contains(spdlog::level::info,
                            fmt::format("[dispatch-loop] tick took {:.1f}ms (video_backlog={}, audio_backlog=0)",
                                        c.pass_s * 1000, c.queued)),
              c.loop_line)
        << logs.dump();
  }
}

// The request comes at T0+2, so the switch time is T0+5. The keyframe at T0+2 has already gone out
// live, and the next one, at T0+3, is 3000 ms old at T0+6; the switch waits for it. The 7 video
// and 15 audio frames between the two keyframes are discarded, since viewers have had them.
TEST_F(SyncBufferTest, BuildFromLiveSwitchesOnAKeyframeOfBothQueues) {
  support::LogCapture logs;
  auto b = make(0);
  stream_until(*b, 2.0);  // live: everything out at once
  ASSERT_EQ(b->stats().video.frames_buffered, 0);
  b->set_delay_ms(3000);
  EXPECT_TRUE(b->is_building_from_live());
  EXPECT_EQ(b->delay_ms(), 0);
  const size_t before = out.size();

  stream_until(*b, 6.0 - kStep);
  EXPECT_EQ(out.size(), before);  // the bypass sends the stream meanwhile
  EXPECT_FALSE(logs.contains_text("Delay buffer ready"));

  stream_until(*b, 6.0);  // the keyframe queued at T0+3 is now 3000 ms old
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Delay buffer ready: 3000ms applied, resumed on a keyframe (dropped 7 video / 15 audio "
                            "frames already sent live)"))
      << logs.dump();
  EXPECT_FALSE(b->is_buffering());
  EXPECT_EQ(b->delay_ms(), 3000);
  auto after = released_since(before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].media_type, "video");
  EXPECT_TRUE(after[0].keyframe);
  EXPECT_EQ(after[0].timestamp, T0 + 3.0);
  EXPECT_EQ(after[1].media_type, "audio");
  EXPECT_EQ(after[1].timestamp, T0 + 3.0);
  // Frames discarded to line up on the keyframe have their own counter and do not show up as
  // drops.
  EXPECT_EQ(b->stats().video.frames_realigned, 7);
  EXPECT_EQ(b->stats().video.frames_dropped, 0);

  stream_until(*b, 8.0);  // then steady: each frame leaves exactly 3000 ms after it came in
  // The stamps fall on sixteenths of a second, which a double holds exactly, so no tolerance is
  // needed.
  for (size_t i = before; i < out.size(); ++i) EXPECT_EQ(at[i] - out[i].timestamp, 3.0);
  EXPECT_EQ(b->applied_delay_ms(), 3000);
}

// Unlike a build from live, the old delay goes on releasing here. At the request, T0+6, everything
// up to T0+4 is out, so the first keyframe still held is T0+5, which turns 4000 ms old at T0+9.
TEST_F(SyncBufferTest, BuildFromADelayKeepsReleasingThenStepsBackToAKeyframe) {
  support::LogCapture logs;
  auto b = make(2000);
  stream_until(*b, 6.0);
  const int64_t epoch_v = b->current_epoch("video");
  const int64_t epoch_a = b->current_epoch("audio");
  b->set_delay_ms(4000);
  EXPECT_TRUE(b->is_buffering());
  EXPECT_FALSE(b->is_building_from_live());
  const size_t before = out.size();
  stream_until(*b, 9.0 - kStep);
  EXPECT_GT(out.size(), before);  // still releasing at 2000 ms
  EXPECT_TRUE(b->is_buffering());

  const size_t at_switch = out.size();
  stream_until(*b, 9.0);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Delay buffer ready: 4000ms applied, resumed on a keyframe (dropped 0 video / 0 audio "
                            "frames already sent live)"))
      << logs.dump();
  EXPECT_EQ(b->delay_ms(), 4000);
  // The output jumps back in time, so both queues must move to a new epoch together, by exactly
  // one.
  EXPECT_EQ(b->current_epoch("video"), epoch_v + 1);
  EXPECT_EQ(b->current_epoch("audio"), epoch_a + 1);
  auto video = released_since(at_switch, "video");
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video[0].keyframe);
  EXPECT_EQ(video[0].timestamp, T0 + 5.0);  // the output steps back by the difference
  auto audio_out = released_since(at_switch, "audio");
  ASSERT_FALSE(audio_out.empty());
  EXPECT_EQ(audio_out[0].timestamp, T0 + 5.0);
}

// At T0+8 the output has reached T0+4 and the keyframe at T0+6 is exactly 2000 ms old. The cut
// skips the 15 video and 31 audio frames in between, and both queues resume on the same stamp.
TEST_F(SyncBufferTest, AShorterDelayAppliesAtOnceOnAQueuedKeyframe) {
  support::LogCapture logs;
  auto b = make(4000);
  stream_until(*b, 8.0);
  const size_t before = out.size();
  b->set_delay_ms(2000);
  EXPECT_EQ(b->delay_ms(), 2000);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "[instant] delay applied immediately: 2000ms on a retained keyframe (video 15 "
                            "archived/0 restored, audio 31/0)"))
      << logs.dump();
  b->dispatch_tick();
  auto after = released_since(before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].keyframe);
  EXPECT_EQ(after[0].timestamp, T0 + 6.0);
  EXPECT_EQ(after[1].timestamp, T0 + 6.0);
}

TEST_F(SyncBufferTest, AShorterDelayWithoutAKeyframeInRangeAppliesToBothQueuesAtOnce) {
  is_key = [](int) { return false; };
  auto b = make(4000);
  stream_until(*b, 8.0);
  const double last_released = out.back().timestamp;
  const size_t before = out.size();
  b->set_delay_ms(2000);
  EXPECT_EQ(b->delay_ms(), 2000);
  // The audio queue holds its own delay value; if it kept 4000 ms, the two streams would drift 2 s
  // apart.
  EXPECT_EQ(RingBufferTestPeer::audio(*b).delay_ms(), 2000);
  b->dispatch_tick();
  auto after = released_since(before);
  // Two seconds of content, from just after T0+4 up to T0+6, become due together: 16 video frames
  // 125 ms apart and 32 audio frames 62.5 ms apart.
  ASSERT_EQ(after.size(), 16u + 32u);                          // everything at least 2000 ms old, at once
  EXPECT_EQ(after.front().timestamp, last_released + 0.0625);  // nothing skipped
  EXPECT_EQ(after.back().timestamp, T0 + 6.0);
}

// A shorter delay never lengthens the delay or shows content again, even when
// the only keyframe old enough has already gone out and sits in the history.
TEST_F(SyncBufferTest, AShorterDelayNeverStepsBackIntoContentAlreadyShown) {
  support::LogCapture logs;
  // At T0+20 the target is content from T0+14. The keyframe at T0+16 is too young, and the one at
  // T0+8 lies behind the output, which has reached T0+10. No keyframe cut is possible, so the
  // queued frames just become due sooner.
  is_key = [](int vi) { return vi % 64 == 0; };  // a keyframe every 8 s
  auto b = make(10000, 60000);
  stream_until(*b, 20.0);
  ASSERT_EQ(out.back().timestamp, T0 + 10.0);
  const size_t before = out.size();
  b->set_delay_ms(6000);
  EXPECT_EQ(b->delay_ms(), 6000);
  EXPECT_FALSE(logs.contains_text("[instant]"));
  stream_until(*b, 21.0);
  auto after = released_since(before);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().timestamp, T0 + 10.0625);
  // Tracked per medium, because audio and video frames may share a stamp while each stream on its
  // own must strictly advance.
  double last_v = 0, last_a = 0;
  for (const auto& p : out) {
    double& last = p.media_type == "video" ? last_v : last_a;
    EXPECT_GT(p.timestamp, last);
    last = p.timestamp;
  }
}

// The switch time is T0+3 and the grace lasts 4000 ms more, so the forced switch falls at T0+7.
// Frames older than 3000 ms are removed: video from T0+0.125 to T0+3.875 makes 31, audio from
// T0+0.0625 to T0+3.9375 makes 63.
TEST_F(SyncBufferTest, ForcedSwitchWithoutAnyKeyframeResumesMidGop) {
  support::LogCapture logs;
  is_key = [](int) { return false; };
  auto b = make(0);
  b->set_delay_ms(3000);
  stream_until(*b, 7.0 - kStep);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(logs.contains_text("[transition]"));
  stream_until(*b, 7.0);
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "[transition] no keyframe reached the target within 4000ms of the switch time — "
                            "switching anyway"));
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Delay buffer ready: switching to 3000ms delay (removed 31 already-sent frames)"));
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Delay buffer ready: switching to 3000ms delay (removed 63 already-sent frames)"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "[transition] no keyframe found in the buffer — resuming mid-GOP; brief artefacts are "
                            "possible"));
  EXPECT_EQ(b->delay_ms(), 3000);
  ASSERT_EQ(out.size(), 2u);  // the frames exactly 3000 ms old
  EXPECT_EQ(out[0].timestamp, T0 + 4.0);
}

TEST_F(SyncBufferTest, ForcedSwitchResumesOnTheFirstKeyframeHeld) {
  support::LogCapture logs;
  // At the forced switch, T0+7, this keyframe is 2000 ms old. Resuming on it drops the 16 audio
  // frames from T0+4 up to it and sets the delay to its age, below the 3000 ms requested.
  is_key = [](int vi) { return vi == 40; };  // one keyframe, at T0+5
  auto b = make(0);
  b->set_delay_ms(3000);
  stream_until(*b, 7.0);
  EXPECT_TRUE(logs.contains(
      spdlog::level::info, "[transition] resumed on a keyframe (trimmed 16 audio frames, delay re-anchored to 2000ms)"))
      << logs.dump();
  EXPECT_EQ(b->delay_ms(), 2000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, T0 + 5.0);
  EXPECT_EQ(out[1].timestamp, T0 + 5.0);
}

// A build from a delay in force that has to be forced keeps the output
// contiguous: no unseen frame is skipped and the delay does not fall below the
// one in force before the request.
TEST_F(SyncBufferTest, ForcedSwitchOfABuildFromADelayKeepsTheOutputContiguous) {
  support::LogCapture logs;
  // At the forced switch, T0+15, the output stands at T0+12. Resuming on this keyframe would skip
  // unseen frames and leave a delay of 2000 ms, below the 3000 ms in force, so it must not be
  // used.
  is_key = [](int vi) { return vi == 104; };  // only at T0+13: never 6000 ms old in time
  auto b = make(3000);
  stream_until(*b, 8.0);
  b->set_delay_ms(6000);
  stream_until(*b, 15.0);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "switching anyway"));
  EXPECT_FALSE(logs.contains_text("[transition] resumed on a keyframe"));
  EXPECT_EQ(b->delay_ms(), 6000);
  const size_t at_switch = out.size();
  stream_until(*b, 18.0 - kStep);
  EXPECT_EQ(out.size(), at_switch);  // the head ages up to 6000 ms
  stream_until(*b, 20.0);
  // Video frames come every 0.125 s, so equal steps across the whole run show that nothing was
  // skipped or repeated at the switch.
  double last_v = 0.0;
  for (const auto& p : out) {
    if (p.media_type != "video") continue;
    if (last_v != 0.0) EXPECT_EQ(p.timestamp, last_v + 0.125);
    last_v = p.timestamp;
  }
  EXPECT_EQ(b->applied_delay_ms(), 6000);
}

TEST_F(SyncBufferTest, OverloadPruningRealignsBothQueuesOnAKeyframe) {
  support::LogCapture logs;
  // With permission refused nothing leaves, so the queues age until pruning sets in.
  permission = [] { return false; };
  auto b = make(1000);
  stream_until(*b, 16.25);
  EXPECT_GT(b->stats().video.frames_dropped, 0);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "[overload] realigned on a keyframe after pruning (12 audio frames trimmed to match)"))
      << logs.dump();
  EXPECT_EQ(b->delay_ms(), 1000);
  permission = nullptr;
  b->dispatch_tick();
  auto video = released_since(0, "video");
  auto audio_out = released_since(0, "audio");
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video[0].keyframe);
  // Pruning can leave a queue starting in the middle of a group of frames, so both move on to the
  // next keyframe. The 12 audio frames trimmed are those from T0+0.25 up to T0+1.0.
  EXPECT_EQ(video[0].timestamp, T0 + 1.0);
  EXPECT_GE(audio_out.at(0).timestamp, T0 + 1.0);
}

TEST_F(SyncBufferTest, StartAndStopLifecycle) {
  support::LogCapture logs;
  auto b = MediaSyncBuffer::create(
      {.delay_ms = 2000, .on_live_cut = [this] { ++live_cuts; }, .clock = &clock, .run_dispatch_thread = false});
  b->stop();  // before any start
  // One line for each of the two queues, even though nothing was running.
  EXPECT_EQ(logs.count(spdlog::level::info, "DelayQueue stopped"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::info, "MediaSyncBuffer stopped"), 1u);
  EXPECT_FALSE(b->enqueue_video(frame(T0, true, 0)));

  b->start();
  b->start();
  EXPECT_EQ(logs.count(spdlog::level::info, "MediaSyncBuffer started (single coordinated dispatch)"), 1u);
  EXPECT_TRUE(b->is_running());
  b->enqueue_video(frame(T0 - 1.5, true, 0));
  // The keyframe is 1500 ms old, which satisfies the 1000 ms asked for, and the delay then takes
  // the keyframe's actual age.
  b->set_delay_ms(1000);  // an instant decrease on that keyframe: a cut
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  const int64_t epoch = b->current_epoch("video");
  ASSERT_GT(epoch, 0);
  b->stop();
  EXPECT_FALSE(b->is_running());
  EXPECT_FALSE(Peer::live_deadline(*b));
  b->start();
  // A keyframe is just what would have fired the armed skip, so this enqueue shows that stop()
  // disarmed it.
  EXPECT_TRUE(b->enqueue_video(frame(0.0, true, 0)));
  EXPECT_EQ(live_cuts, 0);  // the skip armed before the stop is gone
  EXPECT_EQ(b->current_epoch("video"), epoch);
  EXPECT_EQ(b->delay_ms(), 1500);  // the keyframe's age, kept across the restart
  // The frame from before the stop was never dispatched; a count of 1 shows that it did not
  // survive the restart, while the epoch and the delay did.
  EXPECT_EQ(b->stats().video.frames_buffered, 1);
}

}  // namespace
}  // namespace qh
