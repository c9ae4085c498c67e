// Delay changes in quick succession, end to end: ffmpeg publishes an FLV made
// by x264 with its default B-frames, the program relays it to nginx, which
// records it, and the delay is changed over HTTP every second or two, each
// change arriving while the one before is still building or waiting for its
// cut. The recording keeps both orders rising: its video timestamps never step
// further than the publisher's own largest step plus 100 ms, every keyframe is
// presented after every picture before it, and ffmpeg decodes it at its
// default time base without a word. A raise from live made right after a skip
// that cut a build short lands at the delay asked.
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <utility>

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

// Checks the recorded media of one kind (9 video, 8 audio) and reports each
// fault: a timestamp that goes back (or, for video, stands still), a step
// beyond `allowed`, a keyframe presented before a picture already presented.
// With `forced_within` set, a keyframe presented within that many ms of the
// latest picture may step further: the step is the one its presentation needs.
int recording_faults(const std::vector<support::FlvTag>& tags, int type, int64_t allowed,
                     std::optional<int64_t> forced_within = std::nullopt) {
  SCOPED_TRACE(type == 9 ? "video" : "audio");
  std::optional<int64_t> prev;
  int64_t presented = -1;
  int faults = 0;
  for (const auto& tag : tags) {
    if (tag.type != type || !is_media(tag)) continue;
    std::string fault;
    const bool keyframe = type == 9 && ((*tag.body)[0] >> 4) == 1;
    const int64_t pts = tag.timestamp + (type == 9 ? composition_ms(tag) : 0);
    const bool forced = keyframe && forced_within && pts <= presented + *forced_within;
    if (prev && (type == 9 ? tag.timestamp <= *prev : tag.timestamp < *prev)) fault = "goes back";
    if (prev && tag.timestamp - *prev > allowed && !forced) {
      fault = "steps " + std::to_string(tag.timestamp - *prev) + " ms";
    }
    if (type == 9) {
      if (keyframe && pts <= presented) fault = "keyframe presented at " + std::to_string(pts);
      presented = std::max(presented, pts);
    }
    if (!fault.empty() && ++faults <= 10) ADD_FAILURE() << "ts " << tag.timestamp << ": " << fault;
    prev = tag.timestamp;
  }
  return faults;
}

// What ffmpeg says while it decodes the recording at its default time base.
std::string decoder_errors(const std::string& recording) {
  std::string decoder;
  support::run_command({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", recording, "-f", "null", "-"},
                       &decoder, 120);
  return decoder;
}

// The publisher's own largest timestamp step per medium (9 video, 8 audio),
// and the largest composition offset of its pictures.
struct PublisherSteps {
  std::map<int, int64_t> step;
  int64_t lead = 0;
};

PublisherSteps publisher_steps(const std::string& source) {
  PublisherSteps own;
  std::map<int, int64_t> last;
  for (const auto& tag : support::read_flv(source)) {
    if (!is_media(tag)) continue;
    if (last.contains(tag.type)) own.step[tag.type] = std::max(own.step[tag.type], tag.timestamp - last[tag.type]);
    last[tag.type] = tag.timestamp;
    if (tag.type == 9) own.lead = std::max(own.lead, composition_ms(tag));
  }
  return own;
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

  // The program relays `source`, which ffmpeg publishes in real time, to
  // nginx under `name`; returns once nginx has the stream.
  void start_publishing(support::NginxRtmp& nginx, const std::string& name, const std::string& source) {
    write_settings(nginx, name);
    make(real_relays());
    serve();
    publisher_ = support::start_ffmpeg_file_publisher(
        source, "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/obs_key", dir_.file("ffmpeg.log"));
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return nginx.is_publishing(name); }, 30.0))
        << nginx.error_log();
  }

  // Waits for the publisher's file to end, the relay to close and nginx to
  // finish the recording; its tags.
  std::vector<support::FlvTag> finished_recording(support::NginxRtmp& nginx, const std::string& name) {
    EXPECT_TRUE(support::run_until(
        ctx_, [&] { return !publisher_.running(); }, 40.0));
    EXPECT_TRUE(support::run_until(
        ctx_, [&] { return !nginx.is_publishing(name); }, 20.0));
    return support::read_flv(nginx.recording(name));
  }

  support::Process publisher_;
};

TEST_F(DelayChangesEndToEnd, QuickChangesOnABFrameStreamKeepTheRecordingDecodable) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string source = dir_.file("source.flv");
  ASSERT_TRUE(
      support::make_flv_file(source, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = 30, .bframes = 3}));
  auto own = publisher_steps(source);
  ASSERT_GT(own.step[9], 0);
  // Audio stays with the pictures: at a cut its step may add their lead past
  // the last decode time and one frame (the audio of those pictures was cut).
  const std::map<int, int64_t> allowed = {{9, own.step[9] + 100}, {8, own.step[8] + own.lead + own.step[9]}};

  support::NginxRtmp nginx({.record = true});
  ASSERT_NO_FATAL_FAILURE(start_publishing(nginx, "quick_changes", source));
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
  const auto tags = finished_recording(nginx, "quick_changes");
  ASSERT_GT(tags.size(), 500u);
  for (const int type : {9, 8}) EXPECT_EQ(recording_faults(tags, type, allowed.at(type)), 0);
  EXPECT_EQ(decoder_errors(nginx.recording("quick_changes")), "");
}

// A hundred random changes over two minutes (a fixed seed): raises that build,
// decreases, skips to live, then the same with instant delay on. ffmpeg
// publishes a 60 fps x264 stream with three B-frames and AAC in real time. The
// recording decodes without a word, no frame leaves out of order, presentation
// never goes back, no step goes beyond the publisher's own largest step plus
// one frame interval, and the delay measured at the destination stays within
// what was asked (a decrease up to a keyframe interval above) and lands at the
// last delay asked.
TEST_F(DelayChangesEndToEnd, AHundredRandomChangesOnASixtyFramesBFrameStream) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr double kFps = 60.0, kGopS = 2.0, kSeconds = 128.0;
  const std::string source = dir_.file("source60.flv");
  ASSERT_TRUE(support::make_flv_file(
      source, {.width = 426, .height = 240, .fps = 60, .gop = 120, .seconds = kSeconds, .bframes = 3}));
  auto own = publisher_steps(source);
  ASSERT_GT(own.step[9], 0);
  const int64_t interval = std::llround(1000.0 / kFps) + 1;
  // A step beyond the publisher's own plus one frame interval is only taken
  // by a keyframe that must be presented one interval after a picture sent
  // far ahead of its decode time (a P-frame's lead), and by the audio with it.
  const std::map<int, int64_t> allowed = {{9, own.step[9] + interval}, {8, own.step[8] + own.lead + interval}};

  support::NginxRtmp nginx({.record = true});
  ASSERT_NO_FATAL_FAILURE(start_publishing(nginx, "random_changes", source));
  const auto start = std::chrono::steady_clock::now();

  // The lag at the destination: the publisher's position (frames received, in
  // real time from 0) against the source position of the newest recorded
  // picture (its outbound timestamp and the stream's offset).
  // A sample is taken only once the offset has stood for a quarter second:
  // the pictures recorded then were all stamped with it.
  support::FlvTail tail(nginx.recording("random_changes"));
  int64_t last_recorded = -1;
  std::optional<int64_t> seen_offset;
  auto lag_s = [&]() -> std::optional<double> {
    for (const auto& tag : tail.read_new()) {
      if (tag.type == 9 && is_media(tag)) last_recorded = tag.timestamp;
    }
    const auto conn = support::ControllerProbe::ingest_server(c())->find("stream_1");
    const StreamSession* session = c()._session("stream_1");
    const int64_t* offset = session && session->last_offset ? session->last_offset->get("video") : nullptr;
    if (!conn || last_recorded < 0 || offset == nullptr) return std::nullopt;
    if (std::exchange(seen_offset, *offset) != *offset) return std::nullopt;
    const double in = static_cast<double>(std::max<int64_t>(0, conn->stats().video_frames - 1)) / kFps;
    return in - static_cast<double>(last_recorded + *offset) / 1000.0;
  };
  // Runs until `until_s`, measuring the lag every quarter second against the
  // largest delay asked since `since_s` seconds before.
  std::vector<std::pair<double, int64_t>> asked = {{0.0, 0}};
  int lag_faults = 0;
  double largest_lag = 0.0;
  auto run_measuring = [&](double until_s) {
    for (;;) {
      const double now_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (now_s >= until_s) return;
      run_until_elapsed(start, std::min(until_s, now_s + 0.25));
      const auto lag = lag_s();
      if (!lag) continue;
      // The delays asked within the last 8 s (a skip waits up to 5 s for its
      // keyframe, a decrease lands up to a keyframe interval above), and the
      // one in force before them.
      int64_t ceiling = 0;
      for (size_t k = 0; k < asked.size(); ++k) {
        if (k + 1 == asked.size() || asked[k + 1].first >= now_s - 8.0) ceiling = std::max(ceiling, asked[k].second);
      }
      largest_lag = std::max(largest_lag, *lag);
      if ((*lag < -0.3 || *lag > static_cast<double>(ceiling) / 1000.0 + kGopS + 0.7) && ++lag_faults <= 5) {
        ADD_FAILURE() << "at " << now_s << " s the lag is " << *lag << " s, at most " << ceiling << " ms asked";
      }
    }
  };

  std::mt19937 rng(64);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  int64_t current = 0;
  double at_s = 2.0;
  std::map<std::string, int> kinds;
  for (int i = 0; i < 100; ++i) {
    if (i == 50) post("/api/instant_delay", {{"enabled", true}, {"preload_s", 30}});
    int64_t next = 0;
    const int64_t roll = pick(0, 2);
    if (current == 0 || (roll == 0 && current < 6000)) {
      next = std::min<int64_t>(6000, current + 500 * pick(1, 6));
    } else if (roll == 1 || current >= 6000) {
      next = 250 * pick(1, std::max<int64_t>(1, (current - 250) / 250));
    }
    std::string kind = next == 0 ? "skip" : next > current ? "raise" : "decrease";
    if (i >= 50) kind += " (instant delay on)";
    kinds[kind] += 1;
    run_measuring(at_s);
    post("/api/set_delay", {{"delay_ms", next}});
    asked.emplace_back(at_s, next);
    current = next;
    at_s += 0.9 + static_cast<double>(pick(0, 500)) / 1000.0;
  }
  for (const auto& [kind, count] : kinds) std::cout << "[changes] " << kind << ": " << count << "\n";
  // The last delay asked is reached and held.
  post("/api/set_delay", {{"delay_ms", 3000}});
  asked.emplace_back(at_s, 3000);
  run_measuring(kSeconds - 4.0);
  std::optional<double> settled;
  for (int tries = 0; tries < 4 && !settled; ++tries) {
    run_until_elapsed(start, kSeconds - 4.0 + 0.25 * (tries + 1));
    settled = lag_s();
  }
  ASSERT_TRUE(settled);
  std::cout << "[lag] largest " << largest_lag << " s, at the end " << *settled << " s for 3 s asked\n";
  EXPECT_GE(*settled, 3.0 - 0.3);
  EXPECT_LE(*settled, 3.0 + kGopS + 0.5);
  EXPECT_EQ(lag_faults, 0);

  const auto tags = finished_recording(nginx, "random_changes");
  ASSERT_GT(tags.size(), 5000u);
  for (const int type : {9, 8}) EXPECT_EQ(recording_faults(tags, type, allowed.at(type), interval + 1), 0);
  EXPECT_EQ(decoder_errors(nginx.recording("random_changes")), "");
}

}  // namespace
}  // namespace qh
