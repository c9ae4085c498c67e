// The whole media path on a fake clock, fed with the tags of an ffmpeg-made FLV
// (H.264 and AAC, a keyframe every 2 s) at their own pacing: at delay 0 the
// frames reach the relays through the live bypass at once; after a raise to
// 3 s they come out of the buffer 3 s after they arrived; a skip to live brings
// them back to the bypass; the outbound timestamps stay continuous throughout,
// and a relay that connects late gets the sequence headers before any frame.
#include "media_path_fixture.hpp"

#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"

#include <cmath>

namespace qh::test {
namespace {

class FlvScenarioTest : public MediaPathTest {
 protected:
  static void SetUpTestSuite() {
    if (!support::ffmpeg_available()) return;
    dir_ = new support::TempDir();
    const std::string flv = dir_->file("media.flv");
    if (support::make_flv_file(flv, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = 40})) {
      tags_ = support::read_flv(flv);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    MediaPathTest::SetUp();
    if (tags_.empty()) GTEST_SKIP() << "ffmpeg is not installed or made no FLV";
    record_loop();
    buffer_ = add_buffer("stream_1");
    buffer_->start();
  }
  void TearDown() override {
    support::poll(ctx_);
    MediaPathTest::TearDown();
  }

  // One frame a relay received, with the fake-clock time it was handed over.
  struct Out {
    std::string kind;
    SharedBytes data;  // the tag's own bytes when it goes as received
    int64_t ts;
    double at;  // seconds since the first tag
  };

  // Feeds the tags whose timestamp is below until_ms, each at its own time,
  // letting the buffer release and the loop forward in between.
  void feed_until(int64_t until_ms) {
    for (; next_ < tags_.size() && tags_[next_].timestamp < until_ms; ++next_) {
      const auto& tag = tags_[next_];
      if (tag.type != 8 && tag.type != 9) continue;
      step_to(tag.timestamp);
      if (tag.type == 9) {
        run(c->_recv_video("stream_1", tag.body, tag.timestamp));
      } else {
        run(c->_recv_audio("stream_1", tag.body, tag.timestamp));
      }
      collect();
    }
    step_to(until_ms);
  }
  // Moves the clock to a media time, releasing what falls due on the way.
  void step_to(int64_t media_ms) {
    const double target = start_ + static_cast<double>(media_ms) / 1000.0;
    // (A step below a microsecond would not move a clock this far from zero.)
    while (target - clock_.monotonic() > 1e-6) {
      clock_.advance(std::min(0.005, target - clock_.monotonic()));
      buffer_->dispatch_tick();
      support::poll(ctx_);
      collect();
    }
  }
  void collect() {
    support::poll(ctx_);
    for (const auto& [relay, seen] : {std::pair{relay_.get(), &out_}, std::pair{late_.get(), &late_out_}}) {
      if (relay == nullptr) continue;
      for (size_t i = seen->size(); i < relay->sent.size(); ++i) {
        const auto& s = relay->sent[i];
        seen->push_back({s.kind, s.data, s.timestamp, clock_.monotonic() - start_});
      }
    }
  }
  // The media time (ms) of the FLV tag whose very bytes these are (the tone's
  // audio frames repeat, so equal bytes would not do), or -1.
  static int64_t media_ms_of(const SharedBytes& data) {
    for (const auto& tag : tags_)
      if (tag.body == data) return tag.timestamp;
    return -1;
  }
  static bool is_header(const Out& o) { return o.data->size() > 1 && (*o.data)[1] == 0x00; }
  static uint8_t byte0(const Out& o) { return o.data->empty() ? 0 : (*o.data)[0]; }

  static inline support::TempDir* dir_ = nullptr;
  static inline std::vector<support::FlvTag> tags_;
  BufferPtr buffer_;
  std::shared_ptr<FakeRelay> relay_;
  std::shared_ptr<FakeRelay> late_;
  std::vector<Out> out_;
  std::vector<Out> late_out_;
  size_t next_ = 0;
  double start_ = 0.0;
};

TEST_F(FlvScenarioTest, DelayZeroThenThreeSecondsThenSkipToLive) {
  relay_ = add_relay("stream_1");
  start_ = clock_.monotonic();

  // 0-4 s at delay 0: every frame leaves through the bypass at once.
  feed_until(4000);
  ASSERT_GE(out_.size(), 2u);
  EXPECT_TRUE(is_header(out_[0]) && byte0(out_[0]) == 0x17) << "the video header first";
  EXPECT_TRUE(is_header(out_[1]) && byte0(out_[1]) == 0xAF) << "then the audio header";
  size_t frames = 0;
  for (const auto& o : out_) {
    if (is_header(o)) continue;
    ++frames;
    EXPECT_NEAR(o.at * 1000.0, static_cast<double>(media_ms_of(o.data)), 1.0) << "sent the moment it arrived";
  }
  EXPECT_GT(frames, 200u);
  EXPECT_EQ(c->_bypass_queued, 0);

  // A late relay: headers before anything else.
  late_ = add_relay("stream_1", "rtmp://late.example/app", "key-2");
  run(c->_init_relay_for_stream(late_, "stream_1", c->_seq_header_ts("stream_1"), true));
  feed_until(4100);
  ASSERT_GE(late_out_.size(), 3u);
  EXPECT_TRUE(is_header(late_out_[0]) && byte0(late_out_[0]) == 0x17);
  EXPECT_TRUE(is_header(late_out_[1]) && byte0(late_out_[1]) == 0xAF);
  EXPECT_FALSE(is_header(late_out_[2]));

  // Raised to 3 s at 4.1 s: live while the buffer builds; the buffer's output
  // takes over on the keyframe of 6 s, due at 9 s, and stays 3 s behind.
  c->_change_delay(3000);
  const size_t raised_at = out_.size();
  feed_until(13000);
  EXPECT_EQ(c->_mode.load(), DelayMode::delayed);
  size_t delayed = 0;
  for (size_t i = raised_at; i < out_.size(); ++i) {
    const double lag_ms = out_[i].at * 1000.0 - static_cast<double>(media_ms_of(out_[i].data));
    if (out_[i].at >= 9.1) {
      EXPECT_NEAR(lag_ms, 3000.0, 40.0) << "frame " << i << " at " << out_[i].at;
      ++delayed;
    }
  }
  EXPECT_GT(delayed, 100u);

  // Skip to live at 13 s: cut on the keyframe of 14 s, then the bypass again.
  ASSERT_TRUE(c->_arm_skip_to_live());
  feed_until(20000);
  EXPECT_EQ(c->_delay_ms.load(), 0);
  size_t live_again = 0;
  for (const auto& o : out_) {
    if (o.at < 14.1 || is_header(o)) continue;
    EXPECT_NEAR(o.at * 1000.0, static_cast<double>(media_ms_of(o.data)), 40.0) << "at " << o.at;
    ++live_again;
  }
  EXPECT_GT(live_again, 50u);

  // Continuous outbound timestamps on the first relay: never backwards per
  // medium, and no jump wider than the wait for the cut's keyframe.
  for (const std::string kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    std::optional<int64_t> last;
    for (const auto& o : out_) {
      if (o.kind != kind) continue;
      if (last) {
        EXPECT_GE(o.ts, *last);
        EXPECT_LE(o.ts - *last, 250) << "at " << o.at;
      }
      last = o.ts;
    }
  }
  EXPECT_EQ(c->_bypass_queued, 0);
}

// The live changes in the order a streamer makes them: a delay chosen before
// the first frame, a skip to live, a raise from live, a lowering. Whatever
// the change, the relay keeps receiving (no stall longer than a keyframe
// interval while a delay is built from live) and its video timestamps rise.
TEST_F(FlvScenarioTest, LiveChangesKeepTheOutputFlowingAndItsTimestampsRising) {
  relay_ = add_relay("stream_1");
  start_ = clock_.monotonic();
  c->_change_delay(4000);
  feed_until(10000);
  ASSERT_TRUE(c->_arm_skip_to_live());
  feed_until(16000);
  EXPECT_EQ(c->_delay_ms.load(), 0);
  const size_t raised_at = out_.size();
  c->_change_delay(6000);
  feed_until(30000);
  EXPECT_EQ(c->_mode.load(), DelayMode::delayed);
  double last_at = 16.0, longest_stall = 0.0;
  for (size_t i = raised_at; i < out_.size(); ++i) {
    longest_stall = std::max(longest_stall, out_[i].at - last_at);
    last_at = out_[i].at;
  }
  EXPECT_LT(longest_stall, 1.0) << "the relay went without frames while the delay was built";
  c->_change_delay(2000);
  feed_until(40000);
  for (const std::string kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    std::optional<int64_t> last;
    int backwards = 0;
    for (const auto& o : out_) {
      if (o.kind != kind || is_header(o)) continue;
      if (last && (kind == "video" ? o.ts <= *last : o.ts < *last)) {
        if (++backwards <= 5) ADD_FAILURE() << "ts " << o.ts << " after " << *last << " at " << o.at;
      }
      last = o.ts;
    }
    EXPECT_EQ(backwards, 0);
  }
}

}  // namespace
}  // namespace qh::test
