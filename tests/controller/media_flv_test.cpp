// The whole media path on a fake clock, fed with the tags of an ffmpeg-made FLV
// (H.264 and AAC, a keyframe every 2 s) at their own pacing: at delay 0 the
// frames reach the relays through the live bypass at once; after a raise to
// 3 s they come out of the buffer 3 s after they arrived; a skip to live brings
// them back to the bypass; the outbound timestamps stay continuous throughout,
// and a relay that connects late gets the sequence headers before any frame.
#include "media_path_fixture.hpp"

#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/nginx_rtmp.hpp"

#include <cmath>
#include <map>
#include <tuple>

namespace qh::test {
namespace {

// The FLV's media: 30 fps, a keyframe every 2 s, with or without x264's B-frames.
template <int BFrames, int Seconds>
class FlvScenario : public MediaPathTest {
 protected:
  static void SetUpTestSuite() {
    if (!support::ffmpeg_available()) return;
    dir_ = new support::TempDir();
    const std::string flv = dir_->file("media.flv");
    if (support::make_flv_file(
            flv, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = Seconds, .bframes = BFrames})) {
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

using FlvScenarioTest = FlvScenario<0, 40>;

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
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);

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
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::delayed);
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
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0);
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
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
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
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0);
  const size_t raised_at = out_.size();
  c->_change_delay(6000);
  feed_until(30000);
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::delayed);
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


// Delay changes in quick succession on a stream with B-frames (x264's defaults),
// each one arriving while the one before is still building or waiting for its
// cut, made the way the delay selection of the API makes them. Each step lands
// where the rules put it: a raise at the delay asked, a decrease or a lowering
// during a build at most one keyframe interval above it, a skip at the live
// edge. The relay never waits longer than the publisher's own frame interval,
// its video timestamps never step further than the publisher's own largest
// step plus 100 ms (audio: plus the pictures' lead, see below), across every
// cut the new keyframe is presented after everything already sent, and ffmpeg
// decodes what the relay received at its default time base without a word.
using BFrameScenarioTest = FlvScenario<3, 48>;

// The composition time offset of a legacy AVC coded frame, in ms.
int64_t composition_ms(const SharedBytes& data) {
  if (!data || data->size() < 5 || ((*data)[0] & 0x0F) != 7 || (*data)[1] != 1) return 0;
  int32_t v = ((*data)[2] << 16) | ((*data)[3] << 8) | (*data)[4];
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// What a relay received, as an FLV file (the recording a destination makes).
void write_flv(const std::string& path, const std::vector<std::tuple<std::string, SharedBytes, int64_t>>& tags) {
  Bytes out = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  for (const auto& [kind, data, ts] : tags) {
    const size_t n = data->size();
    const auto t = static_cast<uint32_t>(ts);
    const Bytes head = {uint8_t(kind == "video" ? 9 : 8), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                        uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t), uint8_t(t >> 24), 0, 0, 0};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data->begin(), data->end());
    const size_t size = n + 11;
    out.insert(out.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
  }
  support::write_file(path, std::string(out.begin(), out.end()));
}

TEST_F(BFrameScenarioTest, ChangesInQuickSuccessionLandWhereTheRulesSayWithoutFreezeOrTimestampJump) {
  relay_ = add_relay("stream_1");
  start_ = clock_.monotonic();
  auto select = [this](int64_t ms) {
    auto body = [](StreamController* c, int64_t ms) -> aio::Awaitable<void> {
      co_await c->_select_delay(static_cast<double>(ms));
    };
    run(body(c, ms));
  };

  // The publisher's own rhythm: its longest gap between two frames of one
  // medium, and its largest timestamp step per medium.
  std::map<std::string, int64_t> own_step;
  int64_t own_lead = 0;  // the largest composition offset: how far a picture is presented after its decode time
  {
    std::map<int, int64_t> last;
    for (const auto& tag : tags_) {
      if (tag.type != 8 && tag.type != 9) continue;
      const std::string kind = tag.type == 9 ? "video" : "audio";
      if (last.contains(tag.type)) own_step[kind] = std::max(own_step[kind], tag.timestamp - last[tag.type]);
      last[tag.type] = tag.timestamp;
      if (tag.type == 9) own_lead = std::max(own_lead, composition_ms(tag.body));
    }
  }
  ASSERT_GT(own_step["video"], 0);
  // At a cut the new keyframe is presented after the pictures already sent,
  // up to that lead past the last decode time, and audio stays with it: the
  // audio sent ended that much earlier than the pictures (its share of them
  // was cut), so audio's step at a cut may add that lead and one frame.
  const std::map<std::string, int64_t> allowed = {{"video", own_step["video"] + 100},
                                                  {"audio", own_step["audio"] + own_lead + own_step["video"]}};

  // Keyframes every 2 s (media time 0, 2, 4, ...). `lo`/`hi`: the lag of the
  // relay's video just before the next change; -1: not settled by then.
  struct Step {
    int64_t at_ms;
    int64_t delay_ms;
    const char* what;
    int64_t lo, hi;
  };
  const Step steps[] = {
      {4300, 3000, "raise from live", -1, -1},
      {5100, 5000, "raise during the build", 5000, 5040},
      {11600, 0, "skip to live, armed", -1, -1},
      {11800, 8000, "raise during the pending cut", -1, -1},
      {13400, 0, "skip during the build", 0, 40},
      {15900, 500, "raise from live", 500, 540},
      {17200, 3000, "raise", -1, -1},
      {18000, 1500, "lower during the build", 1500, 1540},
      {20300, 0, "skip to live", 0, 40},
      {23000, 5000, "raise from live", -1, -1},
      {24500, 0, "skip during the build from live", 0, 40},
      {25500, 5000, "raise from live", -1, -1},
      {28900, 1000, "lower during the build from live", 1000, 3040},
      {30100, 2000, "above the request, below the delay in force", 2000, 4040},
      {31000, 2000, "the same value twice", 2000, 4040},
      {31600, 8000, "raise", -1, -1},
      {33200, 10000, "raise during the build", 10000, 10040},
      {40800, 1000, "decrease", 1000, 3040},
      {43000, 0, "skip to live", 0, 40},
  };
  auto last_video_lag = [this]() -> std::optional<double> {
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->kind == "video" && !is_header(*it)) return it->at * 1000.0 - static_cast<double>(media_ms_of(it->data));
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    feed_until(step.at_ms);
    if (i > 0 && steps[i - 1].lo >= 0) {
      SCOPED_TRACE(std::string("after \"") + steps[i - 1].what + "\" at " + std::to_string(steps[i - 1].at_ms));
      const auto lag = last_video_lag();
      ASSERT_TRUE(lag);
      EXPECT_GE(*lag, static_cast<double>(steps[i - 1].lo) - 1.0);
      EXPECT_LE(*lag, static_cast<double>(steps[i - 1].hi));
    }
    select(step.delay_ms);
  }
  feed_until(46000);
  {
    SCOPED_TRACE("after the last skip");
    const auto lag = last_video_lag();
    ASSERT_TRUE(lag);
    EXPECT_LE(*lag, 40.0);
  }

  // No freeze: the relay never goes longer without a frame than the
  // publisher's own frame interval, plus a dispatch wait and a margin.
  double last_at = 0.0;
  int freezes = 0;
  for (const auto& o : out_) {
    if (is_header(o)) continue;
    if (last_at > 0.0 && (o.at - last_at) * 1000.0 > static_cast<double>(own_step["video"]) + 30.0) {
      if (++freezes <= 5) ADD_FAILURE() << "nothing sent for " << (o.at - last_at) * 1000.0 << " ms before " << o.at;
    }
    last_at = o.at;
  }
  EXPECT_EQ(freezes, 0);

  // Timestamps per medium: rising, no step beyond the publisher's own largest
  // plus 100 ms, and each keyframe presented after every frame sent before it.
  for (const std::string kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    std::optional<int64_t> last;
    int64_t presented = -1;
    int faults = 0;
    for (const auto& o : out_) {
      if (o.kind != kind || is_header(o)) continue;
      std::string fault;
      if (last && (kind == "video" ? o.ts <= *last : o.ts < *last)) fault = "goes back";
      if (last && o.ts - *last > allowed.at(kind)) fault = "steps " + std::to_string(o.ts - *last) + " ms";
      if (kind == "video") {
        const int64_t pts = o.ts + composition_ms(o.data);
        if (byte0(o) == 0x17 && pts <= presented) fault = "keyframe presented at " + std::to_string(pts);
        presented = std::max(presented, pts);
      }
      if (!fault.empty() && ++faults <= 5) {
        ADD_FAILURE() << "ts " << o.ts << " after " << (last ? *last : -1) << " at " << o.at << ": " << fault
                      << " (presented so far " << presented << ")";
      }
      last = o.ts;
    }
    EXPECT_EQ(faults, 0);
  }

  // And a decoder takes it all, at its default time base, without a word.
  std::vector<std::tuple<std::string, SharedBytes, int64_t>> tags;
  for (const auto& o : out_) tags.emplace_back(o.kind, o.data, o.ts);
  const std::string received = dir_->file("received.flv");
  write_flv(received, tags);
  std::string decoder;
  support::run_command({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", received, "-f", "null", "-"},
                       &decoder, 120);
  EXPECT_EQ(decoder, "");
}

}  // namespace
}  // namespace qh::test
