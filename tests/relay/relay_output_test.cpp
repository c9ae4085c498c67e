// The output side of a relay: timestamps on the wire, the send path, the data
// rate and congestion verdict, and a destination that stops reading.
#include "relay/relay_forwarder.hpp"
#include "relay_test_util.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/log_capture.hpp"

#include "aio/sync.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace qh;
using namespace qh::relay_test;
using Server = support::FakeRtmpServer;
using spdlog::level::level_enum;

namespace {

class RelayOutput : public ::testing::Test {
 protected:
  // The loop outlives the clock: a clock's sleepers hold timers of the loop.
  asio::io_context ctx;
  aio::FakeClock clock;
  support::LogCapture logs;

  std::shared_ptr<RelayForwarder> make_relay(const std::string& url, const std::string& key = "outkey123") {
    return std::make_shared<RelayForwarder>(url, key, 1, RelayForwarder::DisconnectCallback{},
                                            RelayOptions{&clock, nullptr});
  }
  std::string all_logs() const { return logs.dump(); }
};

std::vector<Server::Message> of_type(const std::vector<Server::Message>& msgs, uint8_t type) {
  std::vector<Server::Message> out;
  for (const auto& m : msgs)
    if (m.type == type) out.push_back(m);
  return out;
}

}  // namespace

// ---- data rate, cap and verdict, on the fake clock --------------------------------

TEST_F(RelayOutput, DataRateIsMeasuredOverWholeSecondsAndSmoothed) {
  auto relay = make_relay("rtmp://127.0.0.1/live");
  RelayForwarderProbe p(*relay);
  EXPECT_EQ(p.congestion_cap(), 4194304.0);
  p.note_written(100000, 100.0);
  p.note_written(100000, 100.5);
  EXPECT_EQ(p.rate_bps(), 0.0);
  p.note_written(100000, 101.0);
  EXPECT_DOUBLE_EQ(p.rate_bps(), 300000.0);
  p.note_written(100000, 102.0);
  EXPECT_DOUBLE_EQ(p.rate_bps(), 240000.0);
  EXPECT_EQ(p.congestion_cap(), 4194304.0);
  for (int i = 0; i < 60; ++i) p.note_written(1000000, 103.0 + i);
  EXPECT_NEAR(p.congestion_cap(), 5000000.0, 1.0);
}

TEST_F(RelayOutput, CongestionEpisodeAndKeyframeWaitPerTrack) {
  auto relay = make_relay("rtmp://127.0.0.1/live");
  RelayForwarderProbe p(*relay);
  const int64_t cap = 4194304;

  p.set_outq_bytes(cap);  // equal to the cap: no episode
  EXPECT_FALSE(p.congestion_verdict(true, false, false, 0));
  p.set_outq_bytes(cap + 1);
  EXPECT_TRUE(p.congestion_verdict(false, false, false, 0));  // audio dropped too
  EXPECT_TRUE(p.congested());
  EXPECT_TRUE(logs.contains(level_enum::warn, "[congestion] rtmp://127.0.0.1/live ne suit plus : 4.0 Mo en attente"));
  // Configuration frames pass and change nothing.
  EXPECT_FALSE(p.congestion_verdict(true, true, false, 0));
  EXPECT_FALSE(p.congestion_verdict(false, true, false, 0));
  EXPECT_TRUE(p.congestion_verdict(true, false, true, 0));  // even a keyframe, while congested
  p.set_outq_bytes(cap / 2 + 1);
  EXPECT_TRUE(p.congestion_verdict(true, false, false, 0));
  EXPECT_EQ(relay->frames_dropped_congestion(), 3);

  clock.advance(3.0);
  p.set_outq_bytes(cap / 2);                                   // half the cap: the episode ends
  EXPECT_FALSE(p.congestion_verdict(false, false, false, 0));  // audio at once
  EXPECT_FALSE(p.congested());
  EXPECT_TRUE(p.congestion_verdict(true, false, false, 0));  // track 0 waits for its keyframe
  EXPECT_TRUE(p.congestion_verdict(true, false, false, 2));  // so does track 2
  EXPECT_FALSE(p.congestion_verdict(true, false, true, 0));  // keyframe of track 0
  EXPECT_TRUE(
      logs.contains(level_enum::info, "[congestion] rtmp://127.0.0.1/live a repris après 3.0 s (5 paquets écartés)"))
      << all_logs();
  EXPECT_FALSE(p.congestion_verdict(true, false, false, 0));  // track 0 flows
  EXPECT_TRUE(p.congestion_verdict(true, false, false, 2));   // track 2 still waits
  EXPECT_FALSE(p.congestion_verdict(true, false, true, 2));
  EXPECT_EQ(logs.count(level_enum::info, "a repris après"), 1u);  // later tracks log nothing
  EXPECT_EQ(relay->frames_dropped_congestion(), 6);
  EXPECT_EQ(relay->frames_dropped_keyframe_wait(), 0);

  // The wait lasts 10 s: a new track at exactly 10.0 s still waits, after that it passes.
  clock.advance(10.0);
  EXPECT_TRUE(p.congestion_verdict(true, false, false, 5));
  clock.advance(0.001);
  EXPECT_FALSE(p.congestion_verdict(true, false, false, 5));
  EXPECT_FALSE(p.in_keyframe_wait());
}

TEST_F(RelayOutput, SendPathTimestampsCountersAndMetadata) {
  Server server(ctx.get_executor());
  auto relay = make_relay(server.url());
  ASSERT_TRUE(run_value(ctx, relay->connect())) << all_logs();
  RelayForwarderProbe p(*relay);

  auto send = [&](bool video, SharedBytes data, int64_t ts) {
    return run_value(ctx, video ? relay->send_video(data, ts) : relay->send_audio(data, ts));
  };
  EXPECT_TRUE(run_value(ctx, relay->send_metadata(bytes({0x02, 0x00, 0x0A}, 40))));
  EXPECT_TRUE(send(true, video_header(), 9990));  // before any video: keeps its own timestamp
  EXPECT_TRUE(send(true, keyframe(), 10000));
  EXPECT_TRUE(
      logs.contains(level_enum::info, "Timestamp base set to 9990 (first video frame; shared by audio and video)"));
  EXPECT_TRUE(send(false, audio_header(), 9200));
  EXPECT_TRUE(
      logs.contains(level_enum::info, "Timestamp base lowered 9990 -> 9200 (first audio frame precedes it by 790ms"));
  EXPECT_TRUE(send(false, audio_frame(), 9210));
  EXPECT_TRUE(send(true, interframe(), 10040));
  EXPECT_TRUE(send(true, video_header(), 99999));  // placed at the last video frame written: 10040
  EXPECT_TRUE(send(false, audio_header(), 1));     // placed at the last audio written: 9210
  EXPECT_TRUE(send(true, interframe(), 9000));     // below the origin: clamped to 0 (sent as 1)
  ASSERT_TRUE(support::run_until(ctx, [&] { return server.media(1).size() == 9; })) << server.media(1).size();

  auto media = server.media(1);
  std::vector<uint32_t> ts;
  for (const auto& m : media) ts.push_back(m.timestamp);
  EXPECT_EQ(ts, (std::vector<uint32_t>{1, 1, 10, 1, 10, 840, 840, 10, 1}));
  EXPECT_EQ(media[0].type, rtmp::MSG_DATA_AMF0);
  EXPECT_EQ(media[0].chunk_stream, 4u);
  EXPECT_EQ(media[1].chunk_stream, 4u);
  EXPECT_EQ(media[3].chunk_stream, 5u);
  EXPECT_EQ(media[3].type, rtmp::MSG_AUDIO);
  EXPECT_EQ(*media[2].body.data(), 0x17);
  EXPECT_EQ(media[2].body.size(), 2000u);  // a frame bigger than one chunk comes back whole

  // Metadata is not counted; every written frame is.
  EXPECT_EQ(relay->stats().video_frames, 5);
  EXPECT_EQ(relay->stats().audio_frames, 3);
  EXPECT_EQ(relay->stats().packets_sent, 8);
  EXPECT_TRUE(logs.contains(level_enum::info, "Sending metadata to " + server.url() + " (40 bytes)"));

  // Disconnected: false at once, and metadata says why.
  support::run(ctx, relay->teardown());
  EXPECT_FALSE(send(true, keyframe(), 20000));
  EXPECT_FALSE(run_value(ctx, relay->send_metadata(bytes({2}))));
  EXPECT_TRUE(logs.contains(level_enum::info, "Metadata non envoyé, " + server.url() + " déconnecté"));
  EXPECT_EQ(relay->stats().video_frames, 5);
}

// A frame goes out on the spot only when nothing stands before it: not while
// the write lock is held, nor while an earlier send of the relay has not ended,
// so that it never overtakes one.
TEST_F(RelayOutput, AFrameIsSentOnTheSpotOnlyWhenNothingStandsBeforeIt) {
  Server server(ctx.get_executor());
  auto relay = make_relay(server.url());
  ASSERT_TRUE(run_value(ctx, relay->connect())) << all_logs();
  RelayForwarderProbe p(*relay);

  EXPECT_EQ(relay->try_send_video(keyframe(), 1000), std::optional<bool>(true));
  EXPECT_EQ(relay->stats().video_frames, 1);

  auto held = run_value(ctx, p.write_lock().acquire());
  EXPECT_EQ(relay->try_send_video(interframe(), 1033), std::nullopt);  // the lock is taken
  auto second = start(ctx, relay->send_video(interframe(), 1033));
  held.release();
  EXPECT_EQ(relay->try_send_audio(audio_frame(), 1040), std::nullopt);  // an earlier send has not ended
  auto third = start(ctx, relay->send_audio(audio_frame(), 1040));
  ASSERT_TRUE(support::run_until(ctx, [&] { return second->has_value() && third->has_value(); }));
  EXPECT_TRUE(**second);
  EXPECT_TRUE(**third);
  EXPECT_EQ(relay->try_send_video(interframe(), 1066), std::optional<bool>(true));
  // A metadata send counts from its creation: a frame offered before it ran waits too.
  auto meta = relay->send_metadata(std::make_shared<const Bytes>(Bytes{0x02, 0x00, 0x00}));
  EXPECT_EQ(relay->try_send_video(interframe(), 1070), std::nullopt);
  EXPECT_TRUE(run_value(ctx, std::move(meta)));
  EXPECT_EQ(relay->try_send_video(interframe(), 1080), std::optional<bool>(true));

  ASSERT_TRUE(support::run_until(ctx, [&] { return server.media(1).size() == 6; })) << server.media(1).size();
  std::vector<int> types;
  for (const auto& m : server.media(1)) types.push_back(m.type);
  // The metadata goes before the frame offered after it was created.
  EXPECT_EQ(types, (std::vector<int>{rtmp::MSG_VIDEO, rtmp::MSG_VIDEO, rtmp::MSG_AUDIO, rtmp::MSG_VIDEO,
                                     rtmp::MSG_DATA_AMF0, rtmp::MSG_VIDEO}));
  std::vector<uint32_t> ts;
  for (const auto& m : of_type(server.media(1), rtmp::MSG_VIDEO)) ts.push_back(m.timestamp);
  EXPECT_EQ(ts, (std::vector<uint32_t>{1, 33, 66, 80}));

  support::run(ctx, relay->teardown());
  EXPECT_EQ(relay->try_send_video(keyframe(), 1100), std::optional<bool>(false));
  EXPECT_EQ(relay->stats().video_frames, 4);
}

TEST_F(RelayOutput, KeyframeWaitAfterConnect) {
  Server server(ctx.get_executor());
  auto relay = make_relay(server.url());
  ASSERT_TRUE(run_value(ctx, relay->connect()));
  clock.advance(1.5);
  EXPECT_TRUE(run_value(ctx, relay->send_video(interframe(), 0)));  // dropped: answered true
  EXPECT_TRUE(run_value(ctx, relay->send_audio(audio_frame(), 0)));
  EXPECT_TRUE(run_value(ctx, relay->send_video(video_header(), 0)));
  EXPECT_TRUE(run_value(ctx, relay->send_video(interframe(), 33)));
  EXPECT_TRUE(run_value(ctx, relay->send_video(keyframe(), 66)));
  EXPECT_EQ(relay->frames_dropped_keyframe_wait(), 2);
  EXPECT_EQ(relay->frames_dropped_congestion(), 0);
  EXPECT_TRUE(logs.contains(
      level_enum::info,
      "[connect] " + server.url() + " : première image clé après 1.5 s, vidéo reprise (2 images écartées)"))
      << all_logs();
  ASSERT_TRUE(support::run_until(ctx, [&] { return server.media(1).size() == 3; }));
  EXPECT_EQ(relay->stats().video_frames, 2);
  support::run(ctx, relay->teardown());
}

TEST_F(RelayOutput, WriterClosingIsReportedOnceBySend) {
  Server server(ctx.get_executor());
  auto relay = make_relay(server.url());
  ASSERT_TRUE(run_value(ctx, relay->connect()));
  RelayForwarderProbe p(*relay);
  // Two sends under way when the transport goes: the first logs and marks, the second is silent.
  auto first = start(ctx, relay->send_video(keyframe(), 0));
  auto second = start(ctx, relay->send_video(keyframe(), 33));
  p.writer()->abort();
  ASSERT_TRUE(support::run_until(ctx, [&] { return first->has_value() && second->has_value(); }));
  EXPECT_FALSE(**first);
  EXPECT_FALSE(**second);
  EXPECT_EQ(logs.count(level_enum::warn, "connection closed unexpectedly during video send"), 1u);
  EXPECT_TRUE(relay->stats().is_connected);  // the send path leaves the record alone
  support::run(ctx, relay->teardown());
}

TEST_F(RelayOutput, OnlyTheDestinationThatStopsReadingDropsAndItResumesAtKeyframes) {
  Server::Script slow_script;
  slow_script.receive_buffer = 8192;
  Server slow(ctx.get_executor(), slow_script);
  Server fast(ctx.get_executor());
  auto slow_relay = make_relay(slow.url());
  auto fast_relay = make_relay(fast.url());
  ASSERT_TRUE(run_value(ctx, slow_relay->connect()));
  ASSERT_TRUE(run_value(ctx, fast_relay->connect()));
  RelayForwarderProbe p(*slow_relay);
  slow.pause_reading();

  struct Outcome {
    int64_t max_excess = 0;      // largest backlog above the cap seen after a send
    int64_t episode_start = -1;  // timestamp of the first frame dropped
    int64_t resumed_at = -1;     // timestamp at which the episode was over
    int frames = 0;
  } out;
  constexpr size_t kKeySize = 100000, kInterSize = 30000;
  const std::array<std::shared_ptr<RelayForwarder>, 2> relays{slow_relay, fast_relay};
  support::run(ctx, invoke([&]() -> aio::Awaitable<void> {
                 for (int i = 0; i < 1500; ++i) {
                   const int64_t ts = i * 33;
                   SharedBytes video = i % 60 == 0 ? keyframe(kKeySize) : interframe(kInterSize);
                   SharedBytes audio = audio_frame(300);
                   for (const auto& r : relays) {
                     EXPECT_TRUE(co_await r->send_video(video, ts));
                     EXPECT_TRUE(co_await r->send_audio(audio, ts));
                   }
                   out.max_excess =
                       std::max(out.max_excess, p.pending_bytes() - static_cast<int64_t>(p.congestion_cap()));
                   if (out.episode_start < 0 && p.congested()) {
                     out.episode_start = ts;
                     // Let it be congested a while, then read again.
                   } else if (out.episode_start >= 0 && ts == out.episode_start + 990) {
                     slow.resume_reading();
                   }
                   if (out.resumed_at < 0 && out.episode_start >= 0 && !p.congested()) out.resumed_at = ts;
                   ++out.frames;
                   clock.advance(0.033);
                   co_await aio::yield();
                   // Two keyframes after the episode ended, the test has seen it all.
                   if (out.resumed_at >= 0 && ts > out.resumed_at + 2 * 60 * 33) break;
                 }
               }),
               120.0);

  ASSERT_GE(out.episode_start, 0) << "no congestion; pending " << p.pending_bytes();
  ASSERT_GE(out.resumed_at, 0) << all_logs();
  // The backlog never went past the cap by more than one message (plus chunk headers).
  EXPECT_LE(out.max_excess, static_cast<int64_t>(kKeySize + 1000));
  EXPECT_GT(slow_relay->frames_dropped_congestion(), 0);
  EXPECT_EQ(slow_relay->frames_dropped_keyframe_wait(), 0);
  EXPECT_EQ(fast_relay->frames_dropped_congestion(), 0);
  EXPECT_EQ(fast_relay->frames_dropped_keyframe_wait(), 0);
  EXPECT_EQ(logs.count(level_enum::warn, "[congestion] " + slow.url() + " ne suit plus : "), 1u) << all_logs();
  EXPECT_EQ(logs.count(level_enum::info, "[congestion] " + slow.url() + " a repris après "), 1u) << all_logs();
  EXPECT_EQ(logs.count(level_enum::warn, "[congestion] " + fast.url()), 0u);
  EXPECT_FALSE(logs.contains_text("[stall]"));

  // What the slow destination received: in order, audio back at once, video back at a keyframe.
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return p.pending_bytes() == 0; }, 20.0));
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return static_cast<int64_t>(slow.media(1).size()) == slow_relay->stats().packets_sent; }, 20.0));
  auto videos = of_type(slow.media(1), rtmp::MSG_VIDEO);
  auto audios = of_type(slow.media(1), rtmp::MSG_AUDIO);
  for (size_t i = 1; i < videos.size(); ++i) ASSERT_GT(videos[i].timestamp, videos[i - 1].timestamp);
  for (size_t i = 1; i < audios.size(); ++i) ASSERT_GT(audios[i].timestamp, audios[i - 1].timestamp);
  // The first frame after the gap is a keyframe; audio flowed before it.
  size_t gap = 1;
  while (gap < videos.size() && videos[gap].timestamp - videos[gap - 1].timestamp <= 33) ++gap;
  ASSERT_LT(gap, videos.size()) << "no gap in the video";
  EXPECT_EQ(videos[gap].body[0], 0x17);
  const uint32_t resumed_key = videos[gap].timestamp;
  EXPECT_TRUE(std::any_of(audios.begin(), audios.end(), [&](auto& a) {
    return a.timestamp > videos[gap - 1].timestamp + 33 && a.timestamp <= resumed_key;
  }));
  // The fast destination got every frame.
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return static_cast<int>(fast.media(1).size()) == 2 * out.frames; }, 20.0));

  support::run(ctx, slow_relay->teardown());
  support::run(ctx, fast_relay->teardown());
}

TEST_F(RelayOutput, QueuedMediaNeverReachesTheNextConnection) {
  Server::Script script;
  script.receive_buffer = 8192;
  Server server(ctx.get_executor(), script);
  auto relay = make_relay(server.url());
  ASSERT_TRUE(run_value(ctx, relay->connect()));
  RelayForwarderProbe p(*relay);
  server.pause_reading();
  support::run(ctx, invoke([&]() -> aio::Awaitable<void> {
                 for (int i = 0; i < 200 && p.outq_size() < 5; ++i) {
                   SharedBytes frame = i == 0 ? keyframe(60000) : interframe(60000);  // not inside co_await (g++ 12)
                   co_await relay->send_video(frame, i * 33);
                   co_await aio::yield();
                 }
               }));
  ASSERT_GT(p.outq_size(), 0u);
  EXPECT_TRUE(p.flush_running());
  EXPECT_LE(p.transport_pending(), RelayForwarder::WRITE_WINDOW_BYTES + 60100);

  support::run(ctx, relay->teardown());
  EXPECT_FALSE(p.flush_running());
  EXPECT_EQ(p.outq_size(), 0u);
  server.resume_reading();
  ASSERT_TRUE(run_value(ctx, relay->connect()));
  ASSERT_TRUE(run_value(ctx, relay->send_video(keyframe(100), 5000)));
  ASSERT_TRUE(support::run_until(ctx, [&] { return server.media(2).size() == 1; }));
  support::poll(ctx);
  auto second = server.media(2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body.size(), 100u);
  support::run(ctx, relay->teardown());
}
