// Skip to live on a fake clock: arming, the cut on the next keyframe, the
// fallback after 5 s, the cut without a keyframe, the paced drain and the
// draining flag.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

namespace qh {
namespace {

using test::audio;
using test::frame;
using test::kStep;
using test::T0;
using test::track_frame;
using Peer = RingBufferTestPeer;

using SkipToLiveTest = test::BufferFixture;

TEST_F(SkipToLiveTest, ArmingNeedsADelayOrADrain) {
  auto live = make(0);
  EXPECT_FALSE(live->arm_live_on_next_keyframe());
  EXPECT_FALSE(Peer::live_deadline(*live));

  auto delayed = make(3000);
  EXPECT_TRUE(delayed->arm_live_on_next_keyframe());
  EXPECT_EQ(Peer::live_deadline(*delayed), T0 + 5.0);
  clock.advance(1.0);
  EXPECT_TRUE(delayed->arm_live_on_next_keyframe(2000));  // a new arm moves the deadline
  EXPECT_EQ(Peer::live_deadline(*delayed), T0 + 3.0);
  delayed->disarm_live_on_next_keyframe();
  EXPECT_FALSE(Peer::live_deadline(*delayed));

  // At delay 0 while a residue drains, a skip can still be armed.
  delayed->enqueue_video(frame(0.0, true, 0));
  delayed->enqueue_video(frame(0.0, false, 40));
  delayed->reset_to_live();
  ASSERT_EQ(delayed->delay_ms(), 0);
  ASSERT_TRUE(delayed->is_draining_to_live());
  EXPECT_TRUE(delayed->arm_live_on_next_keyframe());
}

TEST_F(SkipToLiveTest, AnArmedSkipCutsOnTheNextKeyframeWithOneCallback) {
  support::LogCapture logs;
  auto b = make(3000);
  stream_until(*b, 6.0);
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  const int64_t epoch_v = b->current_epoch("video");
  const int64_t epoch_a = b->current_epoch("audio");
  std::thread::id cut_thread;
  on_cut = [&] { cut_thread = std::this_thread::get_id(); };

  stream_until(*b, 7.0 - kStep);  // non-keyframes and audio never cut
  EXPECT_EQ(live_cuts, 0);
  const size_t before = out.size();
  stream_until(*b, 7.0);
  EXPECT_EQ(live_cuts, 1);
  EXPECT_EQ(cut_thread, std::this_thread::get_id());  // the thread that queued the keyframe
  EXPECT_FALSE(Peer::live_deadline(*b));
  EXPECT_EQ(b->delay_ms(), 0);
  EXPECT_EQ(b->current_epoch("video"), epoch_v + 2);
  EXPECT_EQ(b->current_epoch("audio"), epoch_a + 2);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Skip to live: resumed on a keyframe 0ms old (1 video / 0 audio frames to flush, 48 audio "
                            "frames trimmed)"))
      << logs.dump();
  // Output jumps to the fresh keyframe: what was still held goes nowhere.
  auto after = released_since(before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].keyframe);
  EXPECT_EQ(after[0].timestamp, T0 + 7.0);
  EXPECT_EQ(after[1].timestamp, T0 + 7.0);
  EXPECT_EQ(b->stats().video.frames_realigned, 24);  // held, not yet shown, jumped over
  EXPECT_EQ(b->stats().video.frames_dropped, 0);

  // Draining while the orphan watch is open, then live.
  EXPECT_TRUE(b->is_draining_to_live());
  stream_until(*b, 7.125);
  EXPECT_TRUE(b->is_draining_to_live());
  stream_until(*b, 7.25);  // pts 250 after the cut closes the watch
  EXPECT_FALSE(b->is_draining_to_live());
  stream_until(*b, 9.0);
  EXPECT_EQ(live_cuts, 1);  // later keyframes cut nothing
  for (size_t i = before; i < out.size(); ++i) EXPECT_EQ(at[i], out[i].timestamp);
}

TEST_F(SkipToLiveTest, WithoutAFreshKeyframeTheFallbackCutsAfterFiveSecondsAndKeepsCapturePacing) {
  support::LogCapture logs;
  is_key = [](int vi) { return vi % 48 == 0; };  // a keyframe every 6 s
  auto b = make(8000);
  stream_until(*b, 12.5);
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  stream_until(*b, 17.5 - kStep);
  EXPECT_EQ(live_cuts, 0);
  const size_t before = out.size();
  stream_until(*b, 17.5);  // the pass at exactly the deadline cuts
  EXPECT_EQ(live_cuts, 1);
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Skip to live: no fresh keyframe within 5000ms — falling back to the newest keyframe "
                            "held"));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Skip to live: resumed on a keyframe 5500ms old (")) << logs.dump();
  EXPECT_EQ(b->delay_ms(), 0);

  // The residue and what arrives meanwhile leave at their capture pace, 5.5 s late.
  stream_until(*b, 20.0);
  auto after = released_since(before);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after[0].keyframe);
  EXPECT_EQ(after[0].timestamp, T0 + 12.0);
  for (size_t i = before; i < out.size(); ++i) EXPECT_EQ(at[i] - out[i].timestamp, 5.5);
  EXPECT_EQ(live_cuts, 1);  // the keyframe at T0+18 arrived after the fallback
  EXPECT_TRUE(b->is_draining_to_live());
}

TEST_F(SkipToLiveTest, AKeyframeAtTheDeadlineCutsOnce) {
  auto b = make(3000);
  stream_until(*b, 6.0);
  ASSERT_TRUE(b->arm_live_on_next_keyframe(1000));  // deadline T0+7, when the next keyframe comes
  stream_until(*b, 7.0);
  EXPECT_EQ(live_cuts, 1);
}

// The keyframe on the event loop and the fallback on the dispatch thread race
// for one armed skip: exactly one cut and one callback.
TEST(SkipToLiveThreads, KeyframeAndDeadlineRacingCutOnce) {
  for (int round = 0; round < 40; ++round) {
    aio::FakeClock clock{T0};
    std::atomic<int> cuts{0};
    auto b = MediaSyncBuffer::create({.delay_ms = 3000, .on_live_cut = [&] { ++cuts; }, .clock = &clock});
    b->start();
    b->enqueue_video(frame(T0, true, 0));
    ASSERT_TRUE(b->arm_live_on_next_keyframe(1000));
    std::thread loop([&] { b->enqueue_video(frame(T0 + 1.0, true, 1000)); });
    clock.advance(1.0);
    loop.join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Peer::live_deadline(*b) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    b->stop();
    EXPECT_EQ(cuts.load(), 1);
  }
}

TEST(SkipToLiveThreads, TheFallbackCallbackRunsOnTheDispatchThread) {
  aio::FakeClock clock{T0};
  std::mutex m;
  std::condition_variable cv;
  std::string name;
  auto b = MediaSyncBuffer::create({.delay_ms = 3000,
                                    .on_live_cut =
                                        [&] {
                                          char buf[16] = {};
                                          pthread_getname_np(pthread_self(), buf, sizeof buf);
                                          std::lock_guard g(m);
                                          name = buf;
                                          cv.notify_all();
                                        },
                                    .clock = &clock});
  b->start();
  b->enqueue_video(frame(T0, true, 0));
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  clock.advance(5.0);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !name.empty(); }));
  EXPECT_EQ(name, "MediaSync-Dispa");
}

TEST_F(SkipToLiveTest, ZeroDelayOrResetCutsAtOnceWithoutCallbackAndLeavesTheSkipArmed) {
  for (bool use_reset : {false, true}) {
    SCOPED_TRACE(use_reset ? "reset_to_live" : "delay 0");
    support::LogCapture logs;
    aio::FakeClock local{T0};
    int cuts = 0;
    auto b = MediaSyncBuffer::create(
        {.delay_ms = 3000, .on_live_cut = [&] { ++cuts; }, .clock = &local, .run_dispatch_thread = false});
    b->start();
    b->enqueue_video(frame(T0 - 2.0, true, 0));
    b->enqueue_video(frame(T0 - 1.0, false, 1000));
    ASSERT_TRUE(b->arm_live_on_next_keyframe());
    if (use_reset) {
      b->reset_to_live();
    } else {
      b->set_delay_ms(0);
    }
    EXPECT_EQ(b->delay_ms(), 0);
    EXPECT_TRUE(Peer::live_deadline(*b));
    EXPECT_EQ(cuts, 0);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Skip to live: resumed on a keyframe 2000ms old"));
    b->enqueue_video(frame(0.0, true, 3000));  // the next keyframe completes the armed skip
    EXPECT_EQ(cuts, 1);
    EXPECT_FALSE(Peer::live_deadline(*b));
  }
}

TEST_F(SkipToLiveTest, ACutWithoutKeyframePacesUpToFourSecondsAndEmptiesBeyond) {
  struct Case {
    const char* name;
    std::vector<double> video;  // arrival times of held video (no keyframe)
    std::vector<double> audio;
    bool flushed;
    const char* line;
    int video_epoch_step;
    int audio_epoch_step;
  };
  const Case cases[] = {
      {"exactly 4000 ms",
       {T0 - 4.0, T0 - 2.0, T0},
       {T0 - 3.0},
       false,
       "Skip to live: no keyframe needed, 4000ms of contiguous video flushed as-is",
       2,
       1},
      {"4062 ms",
       {T0 - 4.0625, T0},
       {T0 - 3.0},
       true,
       "Skip to live: no keyframe found over 4062ms of buffered video — flushing the buffer (brief artefacts)",
       1,
       0},
      {"audio only", {}, {T0 - 2.0, T0 - 1.0}, false, "Skip to live: no keyframe needed, 0ms", 2, 1},
      {"nothing held", {}, {}, false, "Skip to live: no keyframe needed, 0ms", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs;
    aio::FakeClock local{T0};
    auto b = MediaSyncBuffer::create({.delay_ms = 10000, .clock = &local, .run_dispatch_thread = false});
    b->start();
    for (double t : c.video) b->enqueue_video(frame(t, false, static_cast<int64_t>((t - T0) * 1000)));
    for (double t : c.audio) b->enqueue_audio(audio(t));
    const int64_t ev = b->current_epoch("video");
    const int64_t ea = b->current_epoch("audio");
    b->reset_to_live();
    EXPECT_TRUE(logs.contains_text(c.line)) << logs.dump();
    EXPECT_EQ(b->current_epoch("video"), ev + c.video_epoch_step);
    EXPECT_EQ(b->current_epoch("audio"), ea + c.audio_epoch_step);
    EXPECT_EQ(b->delay_ms(), 0);
    auto s = b->stats();
    if (c.flushed) {
      EXPECT_TRUE(logs.contains(spdlog::level::warn, "Skip to live: no keyframe found over"));
      EXPECT_EQ(s.total_bytes_buffered, 0);
      EXPECT_FALSE(b->is_draining_to_live());
      continue;
    }
    EXPECT_EQ(s.video.frames_buffered, static_cast<int64_t>(c.video.size()));
    EXPECT_EQ(s.audio.frames_buffered, static_cast<int64_t>(c.audio.size()));
    // Paced from the oldest held frame, video's if any, else audio's.
    const auto& first = c.video.empty() ? c.audio : c.video;
    auto& q = c.video.empty() ? Peer::audio(*b) : Peer::video(*b);
    if (!first.empty()) {
      EXPECT_EQ(q.ready_head_ts(), first[0]);
      EXPECT_DOUBLE_EQ(*q.time_until_next_ready(), 0.0);
    }
    b->dispatch_tick();
    if (first.size() > 1) EXPECT_DOUBLE_EQ(*q.time_until_next_ready(), first[1] - first[0]);
    if (c.video.empty() && c.audio.empty()) {
      EXPECT_FALSE(b->is_draining_to_live());  // ends at the first look
    } else {
      EXPECT_TRUE(b->is_draining_to_live());
    }
  }
}

TEST_F(SkipToLiveTest, ACutOnAHeadKeyframeTrimsOnlyStrictlyOlderAudio) {
  auto b = make(10000);
  b->enqueue_video(frame(T0 - 3.0, true, 0));
  b->enqueue_video(frame(T0 - 2.0, false, 1000));
  b->enqueue_audio(audio(T0 - 3.5));
  b->enqueue_audio(audio(T0 - 3.0));
  b->enqueue_audio(audio(T0 - 2.5));
  b->reset_to_live();
  auto s = b->stats();
  EXPECT_EQ(s.video.frames_realigned, 0);
  EXPECT_EQ(s.video.frames_buffered, 2);
  EXPECT_EQ(s.audio.frames_realigned, 1);
  EXPECT_EQ(test::timestamps(Peer::packets(Peer::audio(*b))), (std::vector<double>{T0 - 3.0, T0 - 2.5}));
}

TEST_F(SkipToLiveTest, TheCutLandsOnTheFirstKeyframeOfTheNewestGroup) {
  struct Case {
    const char* name;
    std::vector<Packet> frames;
    double cut;
  };
  const Case cases[] = {
      {"150 ms apart: one group",
       {track_frame(T0 - 2.0, 0, true, 9000), track_frame(T0 - 1.0, 0, true, 10000),
        track_frame(T0 - 0.9, 1, false, 10000), track_frame(T0 - 0.8, 1, true, 10150)},
       T0 - 1.0},
      {"250 ms apart: two groups",
       {track_frame(T0 - 1.0, 0, true, 10000), track_frame(T0 - 0.8, 1, true, 10250)},
       T0 - 0.8},
      {"a frame without pts stops the walk",
       {track_frame(T0 - 1.0, 0, true, 10000), frame(T0 - 0.9), track_frame(T0 - 0.8, 1, true, 10100)},
       T0 - 0.8},
      {"a newest keyframe without pts is its own cut point",
       {track_frame(T0 - 1.0, 0, true, 10000), frame(T0 - 0.9, true)},
       T0 - 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::FakeClock local{T0};
    DelayQueue q({.delay_ms = 10000, .clock = &local});
    q.start();
    for (const auto& f : c.frames) q.enqueue_packet(f);
    EXPECT_EQ(q.drop_to_last_keyframe(), c.cut);
  }
  DelayQueue none({.clock = &clock});
  none.start();
  none.enqueue_packet(frame(T0));
  EXPECT_FALSE(none.drop_to_last_keyframe());
  EXPECT_EQ(none.current_epoch(), 1);
  EXPECT_EQ(none.stats().frames_buffered, 1);
}

TEST_F(SkipToLiveTest, TheDrainLastsWhileTheOrphanWatchIsOpen) {
  auto b = make(10000);
  b->enqueue_video(track_frame(T0 - 1.0, 0, true, 10000));
  b->enqueue_video(track_frame(T0 - 1.0, 1, false, 10000));  // same picture: an orphan of the cut
  b->reset_to_live();
  b->dispatch_tick();
  ASSERT_EQ(out.size(), 1u);  // the keyframe; the orphan is skipped
  EXPECT_EQ(b->stats().video.frames_buffered, 0);
  EXPECT_TRUE(b->is_draining_to_live());               // both queues empty, watch open
  b->enqueue_video(track_frame(T0, 0, false, 10300));  // closes the watch
  EXPECT_TRUE(b->is_draining_to_live());               // and is held for its pace
  clock.advance(1.0);
  b->dispatch_tick();
  EXPECT_FALSE(b->is_draining_to_live());
}

TEST_F(SkipToLiveTest, AFailingLiveCutCallbackLeavesTheCutInPlace) {
  support::LogCapture logs;
  auto b = make(3000);
  on_cut = [] { throw std::runtime_error("nope"); };
  b->enqueue_video(frame(T0 - 1.0, true, 0));
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  EXPECT_TRUE(b->enqueue_video(frame(T0, true, 1000)));
  EXPECT_EQ(logs.count(spdlog::level::err, "on_live_cut callback failed: nope"), 1u);
  EXPECT_EQ(b->delay_ms(), 0);
  EXPECT_TRUE(b->is_draining_to_live());
}

TEST_F(SkipToLiveTest, OnlyAQueuedVideoKeyframeCuts) {
  auto b = make(3000);
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  b->enqueue_audio(audio(T0));
  b->enqueue_video(frame(T0, false, 0));
  EXPECT_EQ(live_cuts, 0);
  b->stop();
  EXPECT_FALSE(Peer::live_deadline(*b));  // stop disarms
  b->start();
  ASSERT_TRUE(b->arm_live_on_next_keyframe());
  Peer::video(*b).stop();  // the video queue refuses: no cut, still armed
  EXPECT_FALSE(b->enqueue_video(frame(T0, true, 0)));
  EXPECT_EQ(live_cuts, 0);
  EXPECT_TRUE(Peer::live_deadline(*b));
}

// Asking for live gives up a raise still building at once: nothing of it airs
// before the cut, neither the switch to the longer delay (a replay) nor, when
// the output is already live, a switch to a delay at all.
TEST_F(SkipToLiveTest, ArmingGivesUpARaiseStillBuilding) {
  support::LogCapture logs;
  is_key = [](int vi) { return vi % 16 == 0; };  // a keyframe every 2 s

  // Built from a delay in force: the keyframe of 8 s, released at 11 s, would
  // reach 5 s at 13 s, before the fresh keyframe of 14 s.
  auto delayed = make(3000);
  stream_until(*delayed, 10.125);
  delayed->set_delay_ms(5000);
  stream_until(*delayed, 12.5);
  const size_t armed = out.size();
  ASSERT_TRUE(delayed->arm_live_on_next_keyframe());
  EXPECT_FALSE(delayed->is_buffering());
  stream_until(*delayed, 14.0 - kStep);
  EXPECT_EQ(live_cuts, 0);
  EXPECT_EQ(delayed->delay_ms(), 3000);
  for (size_t i = armed; i < out.size(); ++i) EXPECT_NEAR(at[i] - out[i].timestamp, 3.0, 1e-9) << i;
  stream_until(*delayed, 14.0);
  EXPECT_EQ(live_cuts, 1);
  EXPECT_EQ(delayed->delay_ms(), 0);
  delayed->stop();

  // Built from live while a skip's residue drained: the output is live, so
  // nothing is armed and the build ends.
  auto live = make(3000);
  stream_until(*live, 16.0);
  live->reset_to_live();
  ASSERT_TRUE(live->is_draining_to_live());
  live->set_delay_ms(1000);
  ASSERT_TRUE(live->is_building_from_live());
  const size_t asked = out.size();
  EXPECT_FALSE(live->arm_live_on_next_keyframe());
  EXPECT_FALSE(live->is_buffering());
  EXPECT_FALSE(Peer::live_deadline(*live));
  stream_until(*live, 19.0);
  EXPECT_EQ(live->delay_ms(), 0);
  for (size_t i = asked; i < out.size(); ++i) EXPECT_EQ(at[i], out[i].timestamp) << "sent again: " << i;
  EXPECT_EQ(logs.count(spdlog::level::info, "Delay buffer ready"), 0u) << logs.dump();
}

}  // namespace
}  // namespace qh
