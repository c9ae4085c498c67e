// The delay buffer behind the real ingest: ffmpeg publishes into the ingest, a
// small harness turns each audio and video message into a Packet for one
// MediaSyncBuffer (3 s delay) and records what its dispatch thread releases.
// Then a skip to live takes the output back to live on a fresh keyframe.
// What is checked does not depend on the machine's speed: the order, no frame
// before its due time, and the cut on the first keyframe after arming. How
// precisely frames leave is measured by bench/buffer_bench.
#include "buffer/ring_buffer.hpp"
#include "ingest/rtmp_server.hpp"
#include "rtmp/flv.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace qh {
namespace {

double now_s() { return aio::system_clock().monotonic(); }

struct Release {
  std::string media;
  double arrival;
  double released;
  int64_t pts;
  bool keyframe;
};

bool is_aac_sequence_header(const Bytes& body) { return body.size() >= 2 && (body[0] >> 4) == 10 && body[1] == 0; }

TEST(BufferWithIngest, DelaysAPublishedStreamAndSkipsBackToLiveOnAKeyframe) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  asio::io_context ctx;
  support::TempDir dir;

  std::mutex mutex;
  std::vector<Release> released;
  auto sink = [&](Packet p) {
    const double t = now_s();
    std::lock_guard g(mutex);
    released.push_back({p.media_type, p.timestamp, t, p.pts.value_or(-1), p.keyframe});
  };
  std::atomic<int> live_cuts{0};
  double last_video_arrival = 0.0;                      // event loop only
  std::vector<std::pair<double, bool>> video_arrivals;  // (arrival, keyframe), event loop only
  double cut_keyframe_arrival = 0.0;
  auto buffer = MediaSyncBuffer::create({.max_duration_seconds = 300.0,
                                         .delay_ms = 3000,
                                         .on_video_ready = sink,
                                         .on_audio_ready = sink,
                                         .on_live_cut = [&] {
                                           // A cut on a fresh keyframe runs on the thread that queued it.
                                           cut_keyframe_arrival = last_video_arrival;
                                           ++live_cuts;
                                         }});
  buffer->start();

  // The harness: what the media path does with a frame, without the bypass.
  double first_arrival = 0.0;
  int disconnects = 0;
  IngestCallbacks cb;
  cb.on_video = [&](const StreamId&, MediaTagBody body, int64_t ts) {
    const auto info = rtmp::video_tag_info(*body);
    if (info.is_config) return;
    Packet p;
    p.data = std::move(body);
    p.timestamp = now_s();
    p.pts = ts;
    p.keyframe = info.is_keyframe;
    if (first_arrival == 0.0) first_arrival = p.timestamp;
    last_video_arrival = p.timestamp;
    video_arrivals.emplace_back(p.timestamp, p.keyframe);
    buffer->enqueue_video(std::move(p));
  };
  cb.on_audio = [&](const StreamId&, MediaTagBody body, int64_t ts) {
    if (is_aac_sequence_header(*body)) return;
    Packet p;
    p.data = std::move(body);
    p.timestamp = now_s();
    p.pts = ts;
    if (first_arrival == 0.0) first_arrival = p.timestamp;
    buffer->enqueue_audio(std::move(p));
  };
  cb.on_disconnect = [&](const StreamId&, IngestConnectionPtr) { ++disconnects; };
  IngestConfig cfg;
  cfg.bind_port = support::free_port();
  auto server = IngestServer::create(ctx.get_executor(), cfg, cb);
  support::run(ctx, server->start());

  auto ffmpeg = support::start_ffmpeg_publisher(fmt::format("rtmp://127.0.0.1:{}/live/e2e_buffer_key", cfg.bind_port),
                                                {.width = 640, .height = 360, .fps = 30, .gop = 30, .seconds = 8},
                                                dir.file("ffmpeg.log"));

  // Five seconds of media in, then the skip to live is armed. (Real-time limits
  // below are safety limits only.)
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return first_arrival > 0.0 && now_s() - first_arrival >= 5.0; }, 60))
      << "no media; ffmpeg log in " << dir.file("ffmpeg.log");
  const size_t videos_before_arming = video_arrivals.size();
  ASSERT_TRUE(buffer->arm_live_on_next_keyframe());
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return disconnects == 1; }, 60));
  EXPECT_EQ(ffmpeg.wait(10), 0);
  support::run(ctx, server->stop());
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return buffer->stats().total_bytes_buffered == 0; }, 10));
  buffer->stop();

  // One cut, on the first keyframe that arrived after arming.
  ASSERT_EQ(live_cuts.load(), 1);
  const auto first_key_after_arming =
      std::find_if(video_arrivals.begin() + static_cast<std::ptrdiff_t>(videos_before_arming), video_arrivals.end(),
                   [](const auto& v) { return v.second; });
  ASSERT_NE(first_key_after_arming, video_arrivals.end());
  EXPECT_EQ(cut_keyframe_arrival, first_key_after_arming->first);
  EXPECT_EQ(buffer->delay_ms(), 0);

  size_t delayed = 0;
  std::map<std::string, double> last_arrival;
  std::optional<Release> first_after_cut;
  for (const auto& r : released) {
    // Each medium leaves in arrival order, nothing twice.
    EXPECT_GT(r.arrival, last_arrival[r.media]);
    last_arrival[r.media] = r.arrival;
    if (r.arrival < cut_keyframe_arrival) {
      EXPECT_GE(r.released - r.arrival, 3.0) << "released before its delay";
      ++delayed;
    } else if (!first_after_cut && r.media == "video") {
      first_after_cut = r;
    }
  }
  // The delayed part: everything that arrived in the first ~2 s at least.
  ASSERT_GE(delayed, 90u);
  // Back to live on that keyframe: it is the first video frame released after the cut.
  ASSERT_TRUE(first_after_cut);
  EXPECT_TRUE(first_after_cut->keyframe);
  EXPECT_EQ(first_after_cut->arrival, cut_keyframe_arrival);
}

}  // namespace
}  // namespace qh
