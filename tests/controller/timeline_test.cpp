// Continuous outbound timestamps and forward loss accounting: sequences of
// frames through _get_continuous_timestamp, and the loss arithmetic.
#include "media_path_fixture.hpp"
#include "support/controller_probe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>

namespace qh::test {
namespace {

using SC = StreamController;

class TimelineTest : public MediaPathTest {
 protected:
  int64_t ts(const std::string& media, std::optional<int64_t> raw, bool stale = false,
             const StreamId& id = "stream_1") {
    return c->_get_continuous_timestamp(id, media, raw, stale);
  }
  // What a cut to live or a shorter delay does to the stream's offsets.
  void clear_offsets(const StreamId& id = "stream_1") {
    std::lock_guard lock(support::ControllerProbe::delay_mu(*c));
    StreamSession* session = c->_session(id);
    if (session == nullptr || !session->pts_offsets) return;
    session->pts_offsets->erase("video");
    session->pts_offsets->erase("audio");
  }
  size_t reanchors(const std::string& why) { return logs_.count(spdlog::level::info, "(" + why + "): raw_pts="); }
};

// One frame of a sequence: "clear" empties the offsets before it.
struct Step {
  const char* media;
  int64_t raw;
  int64_t expect;
  bool clear = false;
  const char* reanchor = nullptr;  // the re-anchor reason this frame logs
};

TEST_F(TimelineTest, TheThreeWorkedChains) {
  const std::vector<Step> steps = {
      {"video", 1000, 0},
      {"audio", 1005, 5},
      {"audio", 1026, 26},
      {"video", 1033, 33},
      {"audio", 4047, 47, true, "cut"},
      {"video", 4040, 40},
      {"video", 4073, 73},
      {"video", 9000, 74, true, "provisional"},
      {"audio", 9010, 68, false, "cut"},
      {"video", 9033, 91},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.media) + " raw " + std::to_string(step.raw));
    if (step.clear) clear_offsets();
    const size_t before = logs_.count(spdlog::level::info, "PTS re-anchored");
    EXPECT_EQ(ts(step.media, step.raw), step.expect);
    const size_t logged = logs_.count(spdlog::level::info, "PTS re-anchored") - before;
    EXPECT_EQ(logged, step.reanchor ? 1u : 0u);
  }
  EXPECT_EQ(logs_.count(spdlog::level::info,
                        "[stream_1] PTS offset set from first video frame: 1000ms (shared by audio and video)"),
            1u);
  EXPECT_TRUE(logs_.contains(
      spdlog::level::info,
      "[stream_1] PTS re-anchored on audio (cut): raw_pts=4047ms -> ts=47ms (last video=33ms audio=26ms)"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "[stream_1] PTS re-anchored on video (provisional): raw_pts=9000ms -> "
                             "ts=74ms (last video=73ms audio=47ms)"));
  EXPECT_EQ(c->_session_for("stream_1").anchor.value().gen, 3);
}

TEST_F(TimelineTest, ContiguousAudioAcrossAClearingContinuesWithItsOwnStep) {
  EXPECT_EQ(ts("video", 0), 0);
  EXPECT_EQ(ts("audio", 500), 500);
  clear_offsets();
  EXPECT_EQ(ts("audio", 521), 521);
  // Same offset as before, yet a re-anchor all the same.
  EXPECT_EQ(*c->_session_for("stream_1").pts_offsets.value().get("video"), 0);
  EXPECT_EQ(c->_session_for("stream_1").anchor.value().gen, 1);
  EXPECT_EQ(reanchors("continuity"), 1u);
}

TEST_F(TimelineTest, AudioContiguityFollowsTheEstimateUpdatedFirst) {
  // A first audio frame at raw 1000 (sent as 0), the offsets cleared, then one
  // raw step: contiguous audio continues with the step, otherwise with the
  // estimate rounded.
  struct Case {
    int64_t step;
    bool estimate_moves;
    const char* why;
    int64_t expect;
  } cases[] = {
      {9, false, "continuity", 9}, {10, true, "continuity", 10}, {60, true, "continuity", 60},
      {61, true, "cut", 25},       {70, true, "cut", 26},        {71, false, "cut", 21},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE("step " + std::to_string(k.step));
    const StreamId id = "stream_" + std::to_string(++n);
    const size_t before = reanchors(k.why);
    EXPECT_EQ(ts("audio", 1000, false, id), 0);
    clear_offsets(id);
    EXPECT_EQ(ts("audio", 1000 + k.step, false, id), k.expect);
    EXPECT_EQ(reanchors(k.why) - before, 1u);
    const double initial = 64.0 / 3.0;
    EXPECT_EQ(c->_session_for(id).anchor.value().fr,
              k.estimate_moves ? 0.9 * initial + 0.1 * static_cast<double>(k.step) : initial);
  }
}

TEST_F(TimelineTest, AnEstimateOfExactlyTwentyOneAndAHalfRoundsToTheEvenTwentyTwo) {
  EXPECT_EQ(ts("audio", 1000), 0);
  EXPECT_EQ(ts("audio", 1023), 23);
  EXPECT_EQ(c->_session_for("stream_1").anchor.value().fr, 21.5);
  clear_offsets();
  EXPECT_EQ(ts("audio", 5000), 45);  // 23 + 22
  EXPECT_EQ(reanchors("cut"), 1u);
}

// After a clearing, video takes its last offset back when no frame was left
// out: a raw step of at most one and a half frame intervals (100 ms here,
// from the publisher's own step), or 250 ms while no interval is known yet.
TEST_F(TimelineTest, VideoTakesItsLastOffsetBackWhenNoFrameWasLeftOut) {
  struct Case {
    std::vector<int64_t> before;  // raw timestamps sent before the clearing
    int64_t step;
    int64_t expect;
    bool provisional;
  } cases[] = {
      {{1000, 1100}, 150, 250, false},
      {{1000, 1100}, 151, 101, true},
      {{1000}, 250, 250, false},
      {{1000}, 251, 1, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE("step " + std::to_string(k.step) + " after " + std::to_string(k.before.size()) + " frames");
    const StreamId id = "stream_" + std::to_string(++n);
    for (const int64_t raw : k.before) EXPECT_EQ(ts("video", raw, false, id), raw - 1000);
    clear_offsets(id);
    const size_t before = reanchors("provisional");
    EXPECT_EQ(ts("video", k.before.back() + k.step, false, id), k.expect);
    EXPECT_EQ(reanchors("provisional") - before, k.provisional ? 1u : 0u);
    EXPECT_EQ(c->_session_for(id).anchor.value().gen, k.provisional ? 1 : 0);
  }
}

TEST_F(TimelineTest, MonotonicGuard) {
  // Both media anchored at raw 1000 (offset 1000); the last timestamp of the
  // medium is then set, and a frame computed as 50 arrives.
  struct Case {
    const char* media;
    int64_t last;
    int64_t expect;
    bool logged;
  } cases[] = {
      {"video", 50, 50, false},   {"video", 51, 52, false},  {"audio", 51, 51, false},
      {"video", 150, 151, false}, {"video", 151, 152, true}, {"audio", 151, 151, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.media) + " last " + std::to_string(k.last));
    const StreamId id = "stream_" + std::to_string(++n);
    ts("video", 1000, false, id);
    ts("audio", 1000, false, id);
    c->_session_for(id).last_ts.value().insert_or_assign(k.media, k.last);
    const size_t before = logs_.count(spdlog::level::debug, "PTS backward jump");
    EXPECT_EQ(ts(k.media, 1050, false, id), k.expect);
    EXPECT_EQ(logs_.count(spdlog::level::debug, "PTS backward jump") - before, k.logged ? 1u : 0u);
  }
  EXPECT_TRUE(logs_.contains(spdlog::level::debug,
                             "[stream_5] PTS backward jump (video): raw=1050, computed=50, last=151, gap=101ms"));
}

TEST_F(TimelineTest, ARewoundVideoFrameAnchorsProvisionallyUntilTheNextAudio) {
  const std::vector<Step> steps = {
      {"video", 1000, 0},
      {"video", 1033, 33},
      {"audio", 1040, 40},
      {"video", 900, 41, false, "provisional"},
      {"audio", 1061, 61, false, "continuity"},
      {"video", 1066, 66},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.media) + " raw " + std::to_string(step.raw));
    const size_t before = logs_.count(spdlog::level::info, "PTS re-anchored");
    EXPECT_EQ(ts(step.media, step.raw), step.expect);
    EXPECT_EQ(logs_.count(spdlog::level::info, "PTS re-anchored") - before, step.reanchor ? 1u : 0u);
  }
}

TEST_F(TimelineTest, AStaleFrameKeepsTheOldTimelineAndLeavesTheAnchorAlone) {
  struct Case {
    const char* media;
    std::optional<int64_t> last;  // the medium's last timestamp, set before the stale frame
    int64_t expect;
  } cases[] = {{"video", std::nullopt, 3100}, {"video", 3200, 3216}, {"audio", 3200, 3221}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.media) + " " + std::to_string(k.expect));
    const StreamId id = "stream_" + std::to_string(++n);
    ts(k.media, 1000, false, id);
    ts(k.media, 4000, false, id);  // 3000 on offset 1000
    clear_offsets(id);
    if (k.last) c->_session_for(id).last_ts.value().insert_or_assign(k.media, *k.last);
    const StreamAnchor anchor = c->_session_for(id).anchor.value();
    const auto last_offset = c->_session_for(id).last_offset.value();
    EXPECT_EQ(ts(k.media, 4100, true, id), k.expect);
    EXPECT_EQ(c->_session_for(id).anchor.value().raw, anchor.raw);
    EXPECT_EQ(c->_session_for(id).anchor.value().gen, anchor.gen);
    EXPECT_EQ(c->_session_for(id).anchor.value().seen, anchor.seen);
    EXPECT_EQ(c->_session_for(id).last_offset.value(), last_offset);
    EXPECT_TRUE(c->_session_for(id).pts_offsets.value().empty());
  }
  // Where no clearing happened, a stale frame is computed like any other.
  ts("video", 1000, false, "stream_9");
  EXPECT_EQ(ts("video", 1040, true, "stream_9"), 40);
}

// A stream with B-frames (x264's pattern: the keyframe presented 67 ms after
// its decode time, a P-frame 166 ms after). A keyframe that opens a new
// position after a cut is presented one frame interval after the latest
// presentation time already sent, not decoded just 1 ms after the last decode
// time, and audio, whichever comes first, does not pull the timeline back
// under it: both orders keep rising.
TEST_F(TimelineTest, ACutWithBFramesPresentsTheNewKeyframeAfterEverythingSent) {
  struct BStep {
    const char* media;
    int64_t raw;
    bool keyframe;
    int64_t cts;
    int64_t expect;
    bool clear = false;
    const char* reanchor = nullptr;
  };
  // Decode order of one group: K (pts 67), P (200), B (134), b (100), b (167).
  const std::vector<BStep> head = {
      {"video", 1000, true, 67, 0},    {"audio", 1010, false, 0, 10}, {"video", 1034, false, 166, 34},
      {"video", 1067, false, 67, 67},  {"audio", 1031, false, 0, 31}, {"video", 1100, false, 0, 100},
      {"video", 1134, false, 33, 134},
  };
  const std::vector<std::vector<BStep>> cuts = {
      // The keyframe first: it is presented one frame interval (34 ms, from
      // the raw steps) after the latest presentation (200, the P-frame), so
      // decoded at 200 + 34 - 67 = 167, not 1 ms after the last decode time
      // (135). Audio would anchor at 31 + 21 = 52 (offset 4958), above the
      // keyframe's offset (4833): it keeps the keyframe's.
      {{"video", 5000, true, 67, 167, true, "provisional"},
       {"audio", 5010, false, 0, 177},
       {"video", 5034, false, 166, 201},
       {"audio", 5031, false, 0, 198}},
      // Audio first: it anchors at 52; the keyframe would then be decoded at 42
      // and presented at 109, before 200: it re-anchors at 167, and the next
      // audio frame keeps that offset.
      {{"audio", 5010, false, 0, 52, true, "cut"},
       {"video", 5000, true, 67, 167, false, "provisional"},
       {"audio", 5031, false, 0, 198},
       {"video", 5034, false, 166, 201}},
  };
  int n = 0;
  for (const auto& cut : cuts) {
    const StreamId id = "stream_" + std::to_string(++n);
    std::vector<BStep> steps = head;
    steps.insert(steps.end(), cut.begin(), cut.end());
    for (const auto& step : steps) {
      SCOPED_TRACE(id + " " + step.media + " raw " + std::to_string(step.raw));
      if (step.clear) clear_offsets(id);
      const size_t before = logs_.count(spdlog::level::info, "PTS re-anchored");
      EXPECT_EQ(c->_get_continuous_timestamp(id, step.media, step.raw, false, step.keyframe, step.cts), step.expect);
      EXPECT_EQ(logs_.count(spdlog::level::info, "PTS re-anchored") - before, step.reanchor ? 1u : 0u);
      if (step.reanchor) EXPECT_TRUE(logs_.contains(spdlog::level::info, std::string("(") + step.reanchor + ")"));
    }
  }
  // A group that follows on the publisher's own timeline keeps the offset:
  // its keyframe is presented after the frames before it anyway.
  EXPECT_EQ(c->_get_continuous_timestamp("stream_1", "video", 5167, false, false, 0), 334);
  const size_t before = logs_.count(spdlog::level::info, "PTS re-anchored");
  EXPECT_EQ(c->_get_continuous_timestamp("stream_1", "video", 5200, false, true, 67), 367);
  EXPECT_EQ(logs_.count(spdlog::level::info, "PTS re-anchored"), before);
}

TEST_F(TimelineTest, AFrameWithoutRawTimestampCountsFromTheStreamsFirstSuch) {
  EXPECT_EQ(ts("video", 1000), 0);
  EXPECT_EQ(ts("audio", std::nullopt), 0);
  clock_.advance(1.2345);
  EXPECT_EQ(ts("video", std::nullopt), 1234);
  EXPECT_EQ(c->_session_for("stream_1").last_ts.value().at("video"), 1234);
  EXPECT_EQ(*c->_session_for("stream_1").pts_offsets.value().get("video"), 1000);
  EXPECT_FALSE(c->_session_for("stream_1").anchor.value().raw.contains("audio"));
}

TEST_F(TimelineTest, AnAdoptedStreamContinuesAfterTheTimestampsAlreadySent) {
  // What adoption leaves: last timestamps restored, offsets empty, no last
  // offset, no anchor.
  struct Case {
    MediaMap<int64_t> last;
    const char* media;
    const char* why;
    int64_t expect;
  } cases[] = {
      {{{"video", 500}, {"audio", 480}}, "audio", "cut", 501},
      {{{"video", 500}}, "audio", "first audio", 501},
      {{{"video", 500}, {"audio", 480}}, "video", "provisional", 501},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.media) + " " + k.why);
    const StreamId id = "stream_" + std::to_string(++n);
    c->_session_for(id).last_ts = k.last;
    c->_session_for(id).pts_offsets.emplace();
    const size_t before = reanchors(k.why);
    EXPECT_EQ(ts(k.media, 777000, false, id), k.expect);
    EXPECT_EQ(reanchors(k.why) - before, 1u);
    // The other medium's last timestamp is kept.
    if (k.media == std::string("audio")) EXPECT_EQ(c->_session_for(id).last_ts.value().at("video"), 500);
    if (k.media == std::string("video")) EXPECT_EQ(c->_session_for(id).last_ts.value().at("audio"), 480);
  }
}

TEST_F(TimelineTest, AClearingOnAnotherThreadIsSeenWholeOrNotAtAll) {
  // The live-cut callback clears offsets on the thread that made the cut; the
  // computation on the loop must never see one entry without the other.
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    while (!done.load()) clear_offsets();
  });
  int64_t last = -1;
  for (int i = 0; i < 4000; ++i) {
    const int64_t t = ts(i % 2 ? "audio" : "video", 1000 + i * 10);
    if (i % 2 == 0) {
      EXPECT_GE(t, last);
      last = t;
    }
  }
  done = true;
  cutter.join();
}

// ---------------------------------------------------------------------------
// A 60 fps stream with x264's three B-frames, through cuts
// ---------------------------------------------------------------------------

// One frame of the publisher's output.
struct SourceFrame {
  const char* media;
  int64_t raw;
  bool keyframe = false;
  int64_t cts = 0;
};

// The frames of `count` video frames from source frame `first` on, a keyframe
// first, with the AAC frames (1024 samples at 48 kHz) of that stretch, in the
// order a publisher sends them. Decode order of a group after the keyframe
// (presented two frame intervals after its decode time): P (five intervals),
// B (two), b (none), b (one). Timestamps are rounded to whole ms, or cut
// down to them (`truncated`) as some muxers write them.
std::vector<SourceFrame> b_frame_stretch(int64_t first, int count, bool truncated = false) {
  auto ms = [truncated](double t) { return static_cast<int64_t>(truncated ? std::floor(t) : std::round(t)); };
  auto video_ms = [&](double n) { return ms(n * 1000.0 / 60.0); };
  auto audio_ms = [&](int64_t k) { return ms(static_cast<double>(k) * 64.0 / 3.0); };
  std::vector<SourceFrame> out;
  int64_t k = (video_ms(static_cast<double>(first)) * 3 + 63) / 64;  // the first audio frame of the stretch
  for (int i = 0; i <= count; ++i) {
    const int64_t g = first + i;
    const int64_t raw = video_ms(static_cast<double>(g));
    while (audio_ms(k) < raw) out.push_back({"audio", audio_ms(k++)});
    if (i == count) break;  // the sound up to the next picture belongs to the stretch
    const int lead = i == 0 ? 2 : std::array<int, 4>{5, 2, 0, 1}[(i - 1) % 4];
    out.push_back({"video", raw, i == 0, video_ms(static_cast<double>(g + lead)) - raw});
  }
  return out;
}

class BFrameTimelineTest : public TimelineTest {
 protected:
  struct Out {
    SourceFrame frame;
    int64_t ts;
  };
  // Sends the stretches through the timeline, clearing the offsets before
  // each stretch that `clears` (a cut to live or a shorter delay does).
  std::vector<Out> send(const std::vector<std::pair<std::vector<SourceFrame>, bool>>& stretches,
                        const StreamId& id = "stream_1") {
    std::vector<Out> out;
    for (const auto& [frames, clears] : stretches) {
      if (clears) clear_offsets(id);
      for (const SourceFrame& f : frames) {
        out.push_back({f, c->_get_continuous_timestamp(id, f.media, f.raw, false, f.keyframe, f.cts)});
      }
    }
    return out;
  }
  // Every fault of the outbound timeline: a timestamp that goes back, a step
  // beyond `max_step` for the medium, a picture presented before one already
  // presented by a keyframe, a picture that a decoder, which shows a group's
  // pictures in the publisher's order, shows before one of its group shown
  // earlier, two pictures on one tick of a 60 fps time base (decoded or
  // presented).
  static std::vector<std::string> faults(const std::vector<Out>& out, std::map<std::string, int64_t> max_step,
                                         int64_t presented = -1) {
    std::vector<std::string> found;
    std::map<std::string, int64_t> last;
    int64_t last_tick = -1;
    std::set<int64_t> shown;
    // The group since the last keyframe: its pictures by the publisher's
    // presentation time, with the one they are given.
    std::map<int64_t, int64_t> group;
    auto check_group = [&] {
      std::optional<int64_t> before;
      for (const auto& [source, given] : group) {
        if (before && given <= *before)
          found.push_back("picture presented at raw " + std::to_string(source) + " shown at " + std::to_string(given) +
                          ", after " + std::to_string(*before));
        before = given;
      }
      group.clear();
    };
    for (const Out& o : out) {
      if (o.frame.keyframe) check_group();
      const std::string media = o.frame.media;
      const std::string where = media + " raw " + std::to_string(o.frame.raw) + " ts " + std::to_string(o.ts);
      if (last.contains(media)) {
        if (o.ts < last[media]) found.push_back(where + ": goes back");
        if (o.ts - last[media] > max_step[media])
          found.push_back(where + ": steps " + std::to_string(o.ts - last[media]));
      }
      last[media] = o.ts;
      if (media != "video") continue;
      if (o.frame.keyframe && o.ts + o.frame.cts <= presented)
        found.push_back(where + ": presented before a picture sent");
      presented = std::max(presented, o.ts + o.frame.cts);
      group.emplace(o.frame.raw + o.frame.cts, o.ts + o.frame.cts);
      const int64_t tick = std::llround(static_cast<double>(o.ts) * 60.0 / 1000.0);
      if (tick <= last_tick) found.push_back(where + ": shares a tick");
      last_tick = tick;
      if (!shown.insert(std::llround(static_cast<double>(o.ts + o.frame.cts) * 60.0 / 1000.0)).second)
        found.push_back(where + ": presented on a tick already taken");
    }
    check_group();
    return found;
  }
  // The publisher's own largest step of each medium.
  static std::map<std::string, int64_t> own_steps(const std::vector<SourceFrame>& frames) {
    std::map<std::string, int64_t> step, last;
    for (const SourceFrame& f : frames) {
      if (last.contains(f.media)) step[f.media] = std::max(step[f.media], f.raw - last[f.media]);
      last[f.media] = f.raw;
    }
    return step;
  }
};

// A shorter delay applied at once jumps over the frames between the output's
// position and its keyframe: the timeline re-anchors whatever the number of
// frames left out, and steps no further than the publisher's own largest step
// plus one frame interval of the medium.
TEST_F(BFrameTimelineTest, AnInstantDecreaseReanchorsWhateverItLeavesOut) {
  // One frame interval of the medium: 16.7 ms of video, 21.3 ms of audio.
  auto allowed = own_steps(b_frame_stretch(0, 120));
  allowed["video"] += 17;
  allowed["audio"] += 22;
  for (const int left_out : {0, 1, 6, 14, 18}) {
    SCOPED_TRACE(std::to_string(left_out) + " frames left out");
    const StreamId id = "stream_" + std::to_string(left_out);
    // The output stops after a whole group (33 frames), then goes on at a keyframe.
    const auto out = send({{b_frame_stretch(0, 33), false}, {b_frame_stretch(33 + left_out, 60), true}}, id);
    for (const auto& fault : faults(out, allowed)) ADD_FAILURE() << fault;
  }
}

// Cut after cut, forward (a skip, a shorter delay) and back (a raise's
// replay), at any point of a group: the video stays on the publisher's frame
// grid, so that the offsets cuts add never add up, and a 60 fps time base
// never gets two pictures on one tick.
TEST_F(BFrameTimelineTest, CutsNeverAddUpAFractionOfAFrameInterval) {
  std::vector<std::pair<std::vector<SourceFrame>, bool>> stretches = {{b_frame_stretch(0, 120), false}};
  // Skips of 20 to 59 frames; every third cut replays back past where the
  // two skips before it started, as delays that come and go do.
  int64_t at = 120, skew = 0;
  for (int cut = 0; cut < 60; ++cut) {
    const bool forward = cut % 3 != 2;
    const int64_t jump = forward ? 20 + (cut * 7) % 40 : -(skew + 30 + (cut * 5) % 40);
    skew += jump;
    at += jump;
    const int length = 30 + (cut * 13) % 23;
    stretches.push_back({b_frame_stretch(at, length), forward});
    at += length;
  }
  const auto out = send(stretches);
  const double interval = 1000.0 / 60.0;
  std::optional<int64_t> first;
  for (const Out& o : out) {
    if (std::string(o.frame.media) != "video") continue;
    const int64_t offset = o.frame.raw - o.ts;
    if (!first) first = offset;
    const double d = static_cast<double>(offset - *first);
    EXPECT_LE(std::fabs(d - interval * std::round(d / interval)), 1.5) << "raw " << o.frame.raw << " ts " << o.ts;
  }
  // A cut right after a P-frame moves the keyframe on by that picture's lead
  // (five frame intervals), and audio goes with it.
  for (const auto& fault : faults(out, {{"video", 100}, {"audio", 125}})) ADD_FAILURE() << fault;
}

// A cut back (a raise replays) to a keyframe whose P-frame comes before the
// next audio, on a publisher whose timestamps are cut down to whole ms (the
// frame interval it shows moves by a hair with each frame): audio takes the
// keyframe's offset as it stands, and no picture after the keyframe is
// presented with the P-frame.
TEST_F(BFrameTimelineTest, AudioAfterAReplayedKeyframeTakesItsOffsetAsItStands) {
  for (const auto& [sent, back_to] :
       std::vector<std::pair<int, int>>{{213, 123}, {214, 118}, {300, 150}, {330, 187}, {400, 201}, {450, 233}}) {
    SCOPED_TRACE(std::to_string(sent) + " frames sent, back to " + std::to_string(back_to));
    const StreamId id = "stream_" + std::to_string(sent);
    const auto out = send({{b_frame_stretch(0, sent, true), false}, {b_frame_stretch(back_to, 30, true), true}}, id);
    for (const auto& fault : faults(out, {{"video", 100}, {"audio", 125}})) ADD_FAILURE() << fault;
  }
}

// A raise's switch replays from an older keyframe, and a shorter delay clears
// the offsets right after that keyframe has left, before the sound that goes
// with it (a dispatch that wakes late lets the change in between): the sound
// takes the keyframe's offset, and the pictures of its group keep their order
// of presentation.
TEST_F(BFrameTimelineTest, AShorterDelayRightAfterAReplayedKeyframeKeepsItsGroupInOrder) {
  struct Case {
    int sent, back_to;
    size_t before_clear;  // frames of the replay sent before the offsets are cleared
  };
  for (const Case& k : {Case{150, 120, 1}, Case{150, 120, 2}, Case{213, 183, 1}, Case{400, 330, 1}}) {
    SCOPED_TRACE(std::to_string(k.sent) + " frames sent, back to " + std::to_string(k.back_to) + ", cleared after " +
                 std::to_string(k.before_clear));
    const StreamId id = "stream_" + std::to_string(k.sent) + "_" + std::to_string(k.before_clear);
    const auto replay = b_frame_stretch(k.back_to, 30);
    ASSERT_TRUE(replay.front().keyframe);
    const std::vector<SourceFrame> head(replay.begin(), replay.begin() + static_cast<std::ptrdiff_t>(k.before_clear));
    const std::vector<SourceFrame> rest(replay.begin() + static_cast<std::ptrdiff_t>(k.before_clear), replay.end());
    const auto out = send({{b_frame_stretch(0, k.sent), false}, {head, false}, {rest, true}}, id);
    for (const auto& fault : faults(out, {{"video", 100}, {"audio", 125}})) ADD_FAILURE() << fault;
  }
}

// A publisher that comes back within the grace period after a hard end: its
// keyframe is presented one frame interval after the pictures the departed
// one left on the screen, whether it ended after a P-frame (presented far
// ahead of its decode time) or after a B-frame.
TEST_F(BFrameTimelineTest, AReturningPublishersKeyframeIsPresentedAfterEverythingSent) {
  for (const int sent : {34, 37}) {  // ends on the P-frame of a group, or on its last b
    SCOPED_TRACE(std::to_string(sent) + " frames before the end");
    const StreamId left = "left_" + std::to_string(sent);
    const StreamId back = "back_" + std::to_string(sent);
    const auto before = send({{b_frame_stretch(600, sent), false}}, left);
    int64_t presented = -1, last_video = -1;
    for (const Out& o : before) {
      if (std::string(o.frame.media) != "video") continue;
      presented = std::max(presented, o.ts + o.frame.cts);
      last_video = o.ts;
    }
    auto relay = add_relay(left, "rtmp://dest.example/app", "key-" + std::to_string(sent));
    ASSERT_TRUE(c->_orphan_relay(left, relay));
    ASSERT_EQ(c->_adopt_orphaned_relay(back, "rtmp://dest.example/app", "key-" + std::to_string(sent)), relay);
    const auto after = send({{b_frame_stretch(0, 40), false}}, back);
    const auto keyframe = std::find_if(after.begin(), after.end(), [](const Out& o) { return o.frame.keyframe; });
    ASSERT_NE(keyframe, after.end());
    EXPECT_GT(keyframe->ts, last_video);
    EXPECT_GE(keyframe->ts + keyframe->frame.cts, presented + 15);
    EXPECT_LE(keyframe->ts + keyframe->frame.cts, presented + 18);
    for (const auto& fault : faults(after, {{"video", 100}, {"audio", 100}}, presented)) ADD_FAILURE() << fault;
  }
}

// ---------------------------------------------------------------------------
// Forward loss accounting
// ---------------------------------------------------------------------------

TEST_F(TimelineTest, NetLossSequences) {
  struct Interval {
    int64_t buf;
    int64_t relay;
    int64_t lost;
    int64_t total;
  };
  struct Case {
    const char* name;
    int64_t start;
    std::vector<Interval> intervals;
  } cases[] = {
      {"nothing moved", 7, {{0, 0, 0, 7}, {-3, 0, 0, 7}}},
      {"catch-up with T=10", 10, {{0, 4, 0, 6}, {0, 15, 0, 0}}},
      {"from T=0", 0, {{100, 97, 3, 3}, {100, 102, 0, 1}, {50, 60, 0, 0}}},
      {"overrun with nothing to take back", 0, {{10, 20, 0, 0}}},
      {"equal deltas", 5, {{10, 10, 0, 5}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    support::ControllerProbe::forward_gap_total(*c) = k.start;
    for (const auto& i : k.intervals) {
      EXPECT_EQ(c->_accumulate_relay_gap(i.buf, i.relay), i.lost);
      EXPECT_EQ(support::ControllerProbe::forward_gap_total(*c), i.total);
    }
  }
  support::ControllerProbe::last_forward_counters(*c) = Json{{"buffer", 10}, {"relay", 8}};
  c->_session_for("stream_1").relay_buffer_sent_base = 42;
  c->_reset_relay_baselines();
  EXPECT_EQ(support::ControllerProbe::forward_gap_total(*c), 0);
  EXPECT_FALSE(support::ControllerProbe::last_forward_counters(*c).has_value());
  // The per-stream bases of the status are not this reset's.
  EXPECT_EQ(c->_session_for("stream_1").relay_buffer_sent_base, 42);
}

TEST_F(TimelineTest, PercentagesHaveOneDecimalHalvesToEven) {
  struct Case {
    double numer, denom, pct;
  } cases[] = {{3, 200, 1.5}, {1, 3, 33.3}, {2, 3, 66.7}, {0, 120, 0.0}, {5, 0, 0.0}, {1, -4, 0.0}, {1, 16, 6.2}};
  for (const auto& k : cases) EXPECT_EQ(SC::_pct(k.numer, k.denom), k.pct) << k.numer << " of " << k.denom;
}

}  // namespace
}  // namespace qh::test
