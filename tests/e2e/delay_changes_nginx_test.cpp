// Delay changes in quick succession, end to end: ffmpeg publishes an FLV made
// by x264 with its default B-frames, the program relays it to nginx, which
// records it, and the delay is changed over HTTP every second or two, each
// change arriving while the one before is still building or waiting for its
// cut. The recording keeps both orders rising: its video timestamps never step
// further than the publisher's own largest step plus 100 ms, every keyframe is
// presented after every picture before it, and ffmpeg decodes it at its
// default time base without a word. A raise from live made right after a skip
// that cut a build short lands at the delay asked.
#include "support/e2e_fixture.hpp"
#include "support/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>

namespace qh {
namespace {

// The composition time offset of a legacy AVC coded frame, in ms.
int64_t composition_ms(const support::FlvTag& tag) {
  const auto& d = *tag.body;
  if (d.size() < 5 || (d[0] & 0x0F) != 7 || d[1] != 1) return 0;
  int32_t v = (d[2] << 16) | (d[3] << 8) | d[4];
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// A coded frame: a picture or a piece of sound (no configuration record, no
// end-of-sequence tag).
bool is_media(const support::FlvTag& tag) {
  return (tag.type == 8 || tag.type == 9) && tag.body && tag.body->size() > 1 && (*tag.body)[1] == 1;
}

class DelayChangesEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    publisher_.signal(SIGKILL);
    EndToEndFixture::TearDown();
  }
  // Lets the loop run until `seconds` of real time have passed since `from`.
  void run_until_elapsed(std::chrono::steady_clock::time_point from, double seconds) {
    const auto until = from + std::chrono::duration<double>(seconds);
    support::run_until(
        ctx_, [&] { return std::chrono::steady_clock::now() >= until; }, seconds + 5.0);
  }

  support::Process publisher_;
};

TEST_F(DelayChangesEndToEnd, QuickChangesOnABFrameStreamKeepTheRecordingDecodable) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string source = dir_.file("source.flv");
  ASSERT_TRUE(support::make_flv_file(source, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = 30,
                                              .bframes = 3}));
  // The publisher's own largest timestamp step per medium.
  std::map<int, int64_t> own_step, last;
  int64_t own_lead = 0;  // the largest composition offset of its pictures
  for (const auto& tag : support::read_flv(source)) {
    if (!is_media(tag)) continue;
    if (last.contains(tag.type)) own_step[tag.type] = std::max(own_step[tag.type], tag.timestamp - last[tag.type]);
    last[tag.type] = tag.timestamp;
    if (tag.type == 9) own_lead = std::max(own_lead, composition_ms(tag));
  }
  ASSERT_GT(own_step[9], 0);
  // Audio stays with the pictures: at a cut its step may add their lead past
  // the last decode time and one frame (the audio of those pictures was cut).
  const std::map<int, int64_t> allowed = {{9, own_step[9] + 100}, {8, own_step[8] + own_lead + own_step[9]}};

  support::NginxRtmp nginx({.record = true});
  write_settings(nginx, "quick_changes");
  make(real_relays());
  serve();
  publisher_ = support::start_ffmpeg_file_publisher(
      source, "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/obs_key", dir_.file("ffmpeg.log"));
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return nginx.is_publishing("quick_changes"); }, 30.0))
      << nginx.error_log();
  const auto start = std::chrono::steady_clock::now();

  // Seconds after the destination came up, and the delay asked then.
  struct Change {
    double at_s;
    int64_t delay_ms;
  };
  const Change changes[] = {
      {1.0, 3000},   // raise from live
      {2.3, 5000},   // raise during the build
      {8.5, 0},      // skip, armed
      {8.8, 8000},   // raise during the pending cut
      {10.0, 0},     // skip during the build
      {12.5, 500},   // raise from live
      {13.4, 2000},  // raise during the build
      {14.2, 1000},  // lower during the build
      {16.0, 1000},  // the same value twice
      {17.0, 0},     // skip
      {18.5, 5000},  // raise from live
      {19.5, 0},     // skip during the build from live
      {20.5, 3000},  // raise from live
      {21.7, 1500},  // lower during the build
      {24.0, 0},     // skip
  };
  for (const auto& change : changes) {
    run_until_elapsed(start, change.at_s);
    post("/api/set_delay", {{"delay_ms", change.delay_ms}});
    if (change.delay_ms == 500) {
      // The raise from live after the skip that cut a build short: 500 ms
      // once its keyframe has aged that far (within 2 s), not seconds more.
      run_until_elapsed(start, change.at_s + 2.6);
      const int64_t applied = status()["current_delay_ms"].get<int64_t>();
      EXPECT_GE(applied, 500);
      EXPECT_LE(applied, 800);
    }
  }
  // The publisher's file ends; the relay closes and nginx finishes the file.
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return !publisher_.running(); }, 40.0));
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return !nginx.is_publishing("quick_changes"); }, 20.0));

  const std::string recording = nginx.recording("quick_changes");
  const auto tags = support::read_flv(recording);
  ASSERT_GT(tags.size(), 500u);
  for (const int type : {9, 8}) {
    SCOPED_TRACE(type == 9 ? "video" : "audio");
    std::optional<int64_t> prev;
    int64_t presented = -1;
    int faults = 0;
    for (const auto& tag : tags) {
      if (tag.type != type || !is_media(tag)) continue;
      std::string fault;
      if (prev && (type == 9 ? tag.timestamp <= *prev : tag.timestamp < *prev)) fault = "goes back";
      if (prev && tag.timestamp - *prev > allowed.at(type)) {
        fault = "steps " + std::to_string(tag.timestamp - *prev) + " ms";
      }
      if (type == 9) {
        const int64_t pts = tag.timestamp + composition_ms(tag);
        if (((*tag.body)[0] >> 4) == 1 && pts <= presented) fault = "keyframe presented at " + std::to_string(pts);
        presented = std::max(presented, pts);
      }
      if (!fault.empty() && ++faults <= 5) ADD_FAILURE() << "ts " << tag.timestamp << ": " << fault;
      prev = tag.timestamp;
    }
    EXPECT_EQ(faults, 0);
  }
  std::string decoder;
  support::run_command({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", recording, "-f", "null", "-"},
                       &decoder, 120);
  EXPECT_EQ(decoder, "");
}

}  // namespace
}  // namespace qh
