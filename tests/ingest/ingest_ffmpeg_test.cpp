// The ingest with a real publisher: ffmpeg sends a few seconds of H.264 and AAC.
#include "ingest/rtmp_server.hpp"
#include "rtmp/flv.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

struct Frame {
  int64_t ts;
  bool keyframe;
  bool config;
};

TEST(IngestWithFfmpeg, PublishesKeyMetadataAndSteadyMedia) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  asio::io_context ctx;
  support::LogCapture logs;
  support::TempDir dir;

  std::vector<std::string> keys;
  std::vector<Frame> video;
  std::vector<int64_t> audio;
  int metadata = 0, connects = 0, disconnects = 0;
  std::optional<int64_t> width, height, bps;

  IngestCallbacks cb;
  cb.on_connect = [&](const StreamId&, IngestConnectionPtr) { ++connects; };
  cb.on_stream_key = [&](const StreamId&, const std::string& key) { keys.push_back(key); };
  cb.on_metadata = [&](const StreamId&, MediaTagBody, int64_t) { ++metadata; };
  // The only callback here that is a coroutine; it never suspends, so each tag is recorded before
  // it returns.
  cb.on_video = [&](const StreamId&, MediaTagBody body, int64_t ts) -> aio::Awaitable<void> {
    const auto info = rtmp::video_tag_info(*body);
    video.push_back({ts, info.is_keyframe, info.is_config});
    co_return;
  };
  cb.on_audio = [&](const StreamId&, MediaTagBody, int64_t ts) { audio.push_back(ts); };
  // Size and bitrate are read from the connection at its end, once all media has been counted.
  // They stay nullopt if no disconnect arrives, and the checks below then fail.
  cb.on_disconnect = [&](const StreamId&, IngestConnectionPtr conn) {
    ++disconnects;
    width = conn->video_width();
    height = conn->video_height();
    bps = conn->bitrate().bps();
  };
  IngestConfig cfg;
  cfg.bind_port = support::free_port();
  auto server = IngestServer::create(ctx.get_executor(), cfg, cb);
  support::run(ctx, server->start());

  const std::string key = "ffmpeg_test_key_0042";
  auto ffmpeg = support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(cfg.bind_port) + "/live/" + key,
                                                {.width = 1280, .height = 720, .fps = 30, .gop = 60, .seconds = 5},
                                                dir.file("ffmpeg.log"));
  // A safety limit only: the media lasts 5 s.
  const bool ended = support::run_until(
      ctx, [&] { return disconnects == 1; }, 60);
  EXPECT_TRUE(ended) << "no disconnect; ffmpeg log in " << dir.file("ffmpeg.log");
  EXPECT_EQ(ffmpeg.wait(10), 0);
  support::run(ctx, server->stop());

  EXPECT_EQ(connects, 1);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], key);
  EXPECT_GE(metadata, 1);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  // The stream key acts as the publisher's credential, so it must not show up in any captured log
  // line.
  EXPECT_FALSE(logs.contains_text(key));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[OK] Stream identified as horizontal (1280x720)"));

  // About 150 pictures and 234 AAC frames, each stream's timestamps rising in
  // steps of a frame.
  EXPECT_GE(video.size(), 140u);
  EXPECT_GE(audio.size(), 200u);
  std::vector<int64_t> keyframes;
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i].keyframe) keyframes.push_back(video[i].ts);
    // A config tag is not itself checked against its predecessor, but the picture after it is
    // still compared with the config's timestamp.
    if (i > 0 && !video[i].config) {
      EXPECT_GE(video[i].ts, video[i - 1].ts) << i;
      // At 30 fps a picture lasts about 33 ms, so 100 ms leaves room for about three.
      EXPECT_LE(video[i].ts - video[i - 1].ts, 100) << i;
    }
  }
  for (size_t i = 1; i < audio.size(); ++i) {
    EXPECT_GE(audio[i], audio[i - 1]) << i;
    // 234 frames in 5 s is about 21 ms each, well under this limit.
    EXPECT_LE(audio[i] - audio[i - 1], 100) << i;
  }
  // With a keyframe every 60 pictures at 30 fps, they fall near 0, 2 and 4 s, which gives three in
  // 5 s and a spacing of 2000 ms.
  ASSERT_GE(keyframes.size(), 3u);
  for (size_t i = 1; i < keyframes.size(); ++i) {
    EXPECT_NEAR(double(keyframes[i] - keyframes[i - 1]), 2000.0, 50.0) << i;
  }
  EXPECT_TRUE(video.front().config);  // the sequence header comes first
  EXPECT_TRUE(bps.has_value() && *bps > 0);
}

}  // namespace
}  // namespace qh
