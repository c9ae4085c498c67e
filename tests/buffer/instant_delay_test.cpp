// Instant delay on a fake clock: the standby hold at zero delay, the coverage,
// a covered request applied at once (with a rewind into content already sent),
// keyframe groups, and switching the window off.
#include "buffer/ring_buffer.hpp"
#include "buffer_test_util.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using test::frame;
using test::kStep;
using test::T0;
using test::track_frame;
using Peer = RingBufferTestPeer;

using InstantDelayTest = test::BufferFixture;

TEST_F(InstantDelayTest, AtRestFramesAreHeldAndCoverageGrowsWithTheHistory) {
  is_key = [](int vi) { return vi % 16 == 0; };  // a keyframe every 2 s
  auto b = make(0, 60000);
  EXPECT_TRUE(Peer::standby_hold(Peer::video(*b)));
  EXPECT_TRUE(Peer::standby_hold(Peer::audio(*b)));
  EXPECT_EQ(b->instant_ready_ms(), 0);
  stream_until(*b, 10.0);
  EXPECT_TRUE(out.empty());                                         // these went out live; the buffer only keeps them
  EXPECT_EQ(b->instant_ready_ms(), 8000);                           // the keyframe queued at T0+2
  EXPECT_EQ(b->_next_wait_timeout(), MediaSyncBuffer::IDLE_WAIT_S);  // nothing to release: an untimed wait
  stream_until(*b, 30.0);
  EXPECT_EQ(b->instant_ready_ms(), 28000);
  EXPECT_EQ(b->stats().video.frames_sent, 0);
  EXPECT_EQ(b->stats().video.frames_buffered, 240);

  // Past the window plus the margin the oldest content expires, silently.
  stream_until(*b, 80.0);
  EXPECT_EQ(b->instant_ready_ms(), 74000);  // oldest keyframe kept: T0+6 (75 s bound)
  EXPECT_EQ(b->stats().video.frames_dropped, 0);
  EXPECT_EQ(b->current_epoch("video"), 0);

  // With the option off the coverage is 0 whatever is held.
  auto off = make(3000);
  off->enqueue_video(frame(T0 - 2.0, true, 0));
  EXPECT_EQ(off->instant_ready_ms(), 0);
}

TEST_F(InstantDelayTest, ACoveredRequestAppliesAtOnceOnAnOldEnoughKeyframe) {
  support::LogCapture logs;
  is_key = [](int vi) { return vi % 16 == 0; };
  auto b = make(0, 60000);
  stream_until(*b, 30.0);
  b->set_delay_ms(20000);
  EXPECT_EQ(b->delay_ms(), 20000);  // the keyframe queued at T0+10 is exactly 20 s old
  EXPECT_FALSE(b->is_buffering());
  EXPECT_FALSE(Peer::standby_hold(Peer::video(*b)));
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "[instant] delay applied immediately: 20000ms on a retained keyframe (video 79 "
                            "archived/0 restored, audio 159/0)"))
      << logs.dump();
  EXPECT_EQ(b->current_epoch("video"), 1);
  EXPECT_EQ(b->current_epoch("audio"), 1);
  EXPECT_EQ(b->stats().video.frames_history, 79);  // archived, not lost
  b->dispatch_tick();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, T0 + 10.0);
  EXPECT_EQ(out[1].media_type, "audio");
  EXPECT_EQ(out[1].timestamp, T0 + 10.0);
  stream_until(*b, 31.0);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(at[i] - out[i].timestamp, 20.0);
}

TEST_F(InstantDelayTest, ARequestBeyondTheCoverageBuildsFromLive) {
  auto b = make(0, 60000);
  stream_until(*b, 30.0);
  b->set_delay_ms(40000);
  EXPECT_TRUE(b->is_building_from_live());
  EXPECT_EQ(b->delay_ms(), 0);
  EXPECT_FALSE(Peer::standby_hold(Peer::video(*b)));
  EXPECT_FALSE(Peer::standby_hold(Peer::audio(*b)));
  stream_until(*b, 31.0);
  EXPECT_TRUE(out.empty());
}

TEST_F(InstantDelayTest, AnIncreaseWithTheWindowOnRewindsIntoTheHistory) {
  support::LogCapture logs;
  auto b = make(10000, 60000);
  stream_until(*b, 30.0);
  const size_t before = out.size();
  b->set_delay_ms(20000);
  EXPECT_EQ(b->delay_ms(), 20000);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "[instant] delay applied immediately: 20000ms on a retained keyframe (video 0 archived/81 "
                            "restored, audio 0/161)"))
      << logs.dump();
  EXPECT_EQ(b->current_epoch("video"), 1);
  EXPECT_EQ(b->current_epoch("audio"), 1);
  b->dispatch_tick();
  auto again = released_since(before, "video");
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(again[0].keyframe);
  EXPECT_EQ(again[0].timestamp, T0 + 10.0);  // already sent once, 10 s ago
}

TEST_F(InstantDelayTest, WithTheOptionOffAnIncreaseIsAlwaysBuilt) {
  auto b = make(10000);
  stream_until(*b, 30.0);
  b->set_delay_ms(20000);
  EXPECT_TRUE(b->is_buffering());
  EXPECT_EQ(b->delay_ms(), 10000);
}

TEST_F(InstantDelayTest, SwitchingTheWindowOffEmptiesWhatItKeptWithoutCountingALoss) {
  // At rest: the held queue and the history go, nothing is sent.
  auto held = make(0, 60000);
  stream_until(*held, 10.0);
  ASSERT_GT(held->stats().video.frames_buffered, 0);
  const int64_t epoch = held->current_epoch("video");
  held->set_standby_ms(0);
  auto s = held->stats();
  EXPECT_EQ(s.total_bytes_buffered, 0);
  EXPECT_EQ(s.video.frames_dropped + s.audio.frames_dropped, 0);
  EXPECT_EQ(held->current_epoch("video"), epoch);
  EXPECT_FALSE(Peer::video(*held).take_prune_flag());
  EXPECT_FALSE(Peer::standby_hold(Peer::video(*held)));
  held->dispatch_tick();
  EXPECT_TRUE(out.empty());

  // With a delay in force only the history goes.
  auto delayed = make(5000, 60000);
  stream_until(*delayed, 20.0);
  ASSERT_GT(delayed->stats().video.frames_history, 0);
  const int64_t queued = delayed->stats().video.frames_buffered;
  delayed->set_standby_ms(0);
  EXPECT_EQ(delayed->stats().video.frames_history, 0);
  EXPECT_EQ(delayed->stats().video.frames_buffered, queued);
}

TEST_F(InstantDelayTest, ChangingTheWindowTakesEffectAtTheNextEnqueue) {
  auto b = make(0);
  stream_until(*b, 2.0);  // live: everything out
  const size_t sent = out.size();
  b->set_standby_ms(120000);
  EXPECT_TRUE(Peer::standby_hold(Peer::video(*b)));
  stream_until(*b, 100.0);
  EXPECT_EQ(out.size(), sent);
  b->set_standby_ms(60000);
  const int64_t held = b->stats().video.frames_buffered;
  EXPECT_EQ(held, 784);  // nothing removed yet
  stream_until(*b, 100.0 + kStep * 4);
  auto s = b->stats().video;
  EXPECT_EQ(s.span_ms, 75000);  // cut to the window plus 15 s
  EXPECT_EQ(s.frames_dropped, 0);
}

TEST_F(InstantDelayTest, TheHoldComesBackWhenASkipToLiveDrainEnds) {
  auto b = make(3000, 60000);
  stream_until(*b, 10.0);
  b->set_delay_ms(0);  // cut on the newest keyframe: the residue must flow out
  EXPECT_FALSE(Peer::standby_hold(Peer::video(*b)));
  EXPECT_TRUE(b->is_draining_to_live());
  stream_until(*b, 12.0);
  EXPECT_FALSE(b->is_draining_to_live());
  EXPECT_TRUE(Peer::standby_hold(Peer::video(*b)));
  EXPECT_TRUE(Peer::standby_hold(Peer::audio(*b)));
  const size_t sent = out.size();
  stream_until(*b, 13.0);
  EXPECT_EQ(out.size(), sent);
}

TEST_F(InstantDelayTest, KeyframeSearchUsesTheFirstKeyframeOfEachGroup) {
  struct Case {
    const char* name;
    std::vector<Packet> frames;
    int64_t target_ms;
    std::optional<double> found;
  };
  const Case cases[] = {
      {"150 ms apart: one group",
       {track_frame(T0 - 40, 0, true, 10000), track_frame(T0 - 39.85, 1, true, 10150)},
       30000,
       T0 - 40},
      {"201 ms apart: two groups",
       {track_frame(T0 - 40, 0, true, 10000), track_frame(T0 - 39.8, 1, true, 10201)},
       30000,
       T0 - 39.8},
      {"exactly 200 ms: one group",
       {track_frame(T0 - 40, 0, true, 10000), track_frame(T0 - 39.8, 1, true, 10200)},
       30000,
       T0 - 40},
      {"pts going back opens a group",
       {track_frame(T0 - 40, 0, true, 10000), track_frame(T0 - 39.8, 1, true, 9990)},
       30000,
       T0 - 39.8},
      {"no pts opens a group, and so does the next",
       {frame(T0 - 40, true), frame(T0 - 39.9, true, 10000)},
       30000,
       T0 - 39.9},
      {"exactly the target is eligible", {frame(T0 - 30, true, 0)}, 30000, T0 - 30},
      {"too young", {frame(T0 - 29.5, true, 0)}, 30000, std::nullopt},
      {"a target of 0 finds nothing", {frame(T0 - 30, true, 0)}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aio::FakeClock local{T0};
    DelayQueue q({.max_duration_seconds = 300.0, .standby_ms = 60000, .clock = &local});
    q.start();
    for (const auto& f : c.frames) q.enqueue_packet(f);
    EXPECT_EQ(q.find_instant_keyframe(T0, c.target_ms), c.found);
  }
}

TEST_F(InstantDelayTest, CoverageCountsTheHistoryFirst) {
  DelayQueue q({.max_duration_seconds = 300.0, .delay_ms = 1000, .standby_ms = 60000, .clock = &clock});
  q.start();
  q.enqueue_packet(frame(T0 - 5.0, true, 0));
  q.enqueue_packet(frame(T0 - 4.0, false, 1000));
  q.enqueue_packet(frame(T0 - 0.5, true, 4500));
  ASSERT_TRUE(Peer::dequeue(q));
  ASSERT_TRUE(Peer::dequeue(q));
  EXPECT_EQ(q.stats().frames_history, 2);
  EXPECT_EQ(q.oldest_keyframe_age_ms(T0), 5000);
  // With the option off: 0, though the search still answers for a decrease.
  q.set_standby(0);
  EXPECT_EQ(q.oldest_keyframe_age_ms(T0), 0);
  EXPECT_EQ(q.find_instant_keyframe(T0, 400), T0 - 0.5);
}

}  // namespace
}  // namespace qh
