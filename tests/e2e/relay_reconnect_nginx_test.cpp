// Relay failure and reconnection against real destinations: a feed made by
// ffmpeg is published, paced at its own rate, through the controller's media
// path to two nginx-rtmp destinations. One nginx is killed mid-stream and
// started again on the same port: its relay reconnects by the schedule, is
// initialised again (metadata, then headers), and its new recording decodes
// from its first keyframe, while the other destination never stops receiving
// (its intake, read from nginx's statistics, grows every half second).
#include "controller/server.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/flv.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qh {
namespace {

using Clock = std::chrono::steady_clock;

// The feed's stores as the ingest fills them from the file's leading tags;
// returns the index of the first media frame.
size_t fill_stores(StreamController& c, const StreamId& id, const std::vector<support::FlvTag>& tags) {
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    if (tag.type == rtmp::MSG_DATA_AMF0) {
      Bytes meta;
      rtmp::amf0::write_string(meta, "@setDataFrame");
      meta.insert(meta.end(), tag.body->begin(), tag.body->end());
      c._session_for(id).metadata = std::make_shared<const Bytes>(std::move(meta));
    } else if (tag.type == rtmp::MSG_VIDEO && rtmp::video_tag_info(*tag.body).is_config) {
      c._session_for(id).video_init = tag.body;
      c._session_for(id).video_inits = std::vector<SharedBytes>{tag.body};
      if (auto size = StreamController::_video_seq_resolution(*tag.body)) {
        c._session_for(id).track_resolutions = OrderedMap<int, Resolution>{{0, *size}};
      }
    } else if (tag.type == rtmp::MSG_AUDIO && rtmp::audio_tag_is_config(*tag.body)) {
      c._session_for(id).audio_init = tag.body;
    } else {
      return i;
    }
  }
  return tags.size();
}

// The file's media tags after the headers: (type, timestamp, keyframe).
struct Recorded {
  std::vector<support::FlvTag> video;  // picture frames only
  std::vector<support::FlvTag> all;
};
Recorded read_recording(const std::string& path) {
  Recorded out;
  for (auto& tag : support::read_flv(path)) {
    out.all.push_back(tag);
    if (tag.type == rtmp::MSG_VIDEO && !rtmp::video_tag_info(*tag.body).is_config) out.video.push_back(tag);
  }
  return out;
}

// The bytes nginx has received for a stream, from its statistics page; -1
// when the stream is not there.
int64_t bytes_in(support::NginxRtmp& nginx, const std::string& stream) {
  const std::string stat = nginx.stat();
  const size_t at = stat.find("<name>" + stream + "</name>");
  if (at == std::string::npos) return -1;
  const size_t value = stat.find("<bytes_in>", at);
  if (value == std::string::npos) return -1;
  return std::stoll(stat.substr(value + 10));
}

TEST(RelayReconnectNginx, AKilledDestinationComesBackWhileTheOtherNeverStops) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::TempDir dir;
  const std::string flv = dir.file("source.flv");
  ASSERT_TRUE(support::make_flv_file(flv, {.width = 640, .height = 360, .fps = 30, .gop = 30, .seconds = 9}));
  const auto tags = support::read_flv(flv);

  support::ScopedEnv env({{"APPDATA", dir.path()}});
  support::NginxRtmp killed({.record = true});
  support::NginxRtmp steady({});

  asio::io_context ctx;
  support::LogCapture logs;
  auto c = std::make_unique<StreamController>(ctx.get_executor());
  support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx.get_executor()));
  support::ControllerProbe::multistream_enabled(*c) = true;
  for (const auto& [url, key] : {std::pair{killed.url(), "e2e_killed"}, std::pair{steady.url(), "e2e_steady"}}) {
    RelayTarget target;
    target.id = key;
    target.url = url;
    target.key = key;
    target.mode = "passthrough";
    support::ControllerProbe::relay_targets(*c).push_back(target);
  }
  const StreamId id = "stream_1";
  c->_session_for(id).connected.set(true);
  c->_session_for(id).orientation = "horizontal";
  const size_t first = fill_stores(*c, id, tags);
  ASSERT_LT(first, tags.size());

  support::run(ctx, c->_connect_to_targets(id), 60.0);
  const auto relays = c->_relays(id);
  ASSERT_EQ(relays.size(), 2u);
  const RelayPtr killed_relay = relays[0];
  const RelayPtr steady_relay = relays[1];
  ASSERT_TRUE(killed_relay->is_connected() && steady_relay->is_connected()) << logs.dump();

  // The paced publisher: each frame at its own time; nginx killed at 2.5 s
  // and started again 0.5 s later; the steady relay watched throughout.
  const auto start = Clock::now();
  const int64_t base = tags[first].timestamp;
  bool killed_done = false;
  bool restarted = false;
  bool steady_always_connected = true;
  // The steady destination's intake, sampled every half second: it must grow
  // at every sample.
  int64_t steady_bytes = bytes_in(steady, "e2e_steady");
  double next_sample = 0.5;
  int stalled_samples = 0;
  for (size_t i = first; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    if (tag.type != rtmp::MSG_VIDEO && tag.type != rtmp::MSG_AUDIO) continue;
    const double at = static_cast<double>(tag.timestamp - base) / 1000.0;
    support::run_until(
        ctx, [&] { return std::chrono::duration<double>(Clock::now() - start).count() >= at; }, 30.0);
    if (!killed_done && at >= 2.5) {
      killed.kill();
      killed_done = true;
    }
    if (killed_done && !restarted && at >= 3.0) {
      killed.start();
      restarted = true;
    }
    steady_always_connected = steady_always_connected && steady_relay->is_connected();
    if (at >= next_sample) {
      const int64_t now_bytes = bytes_in(steady, "e2e_steady");
      if (now_bytes <= steady_bytes) ++stalled_samples;
      steady_bytes = now_bytes;
      next_sample += 0.5;
    }

    Packet frame;
    frame.data = tag.body;
    frame.timestamp = c->_hires();
    frame.pts = tag.timestamp;
    if (tag.type == rtmp::MSG_VIDEO) {
      frame.media_type = "video";
      frame.keyframe = rtmp::video_tag_info(*tag.body).is_keyframe;
      support::run(ctx, c->_forward_video(id, frame, false));
    } else {
      frame.media_type = "audio";
      support::run(ctx, c->_forward_audio(id, frame, false));
    }
  }

  EXPECT_TRUE(steady_always_connected);
  EXPECT_EQ(stalled_samples, 0) << "the steady destination received something every half second";
  EXPECT_TRUE(killed_relay->is_connected()) << logs.dump() << killed.error_log();
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Relay disconnected (reason=")) << logs.dump();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Successfully reconnected (stream: stream_1, target: " +
                                                     killed.url() + "|***lled)"))
      << logs.dump();
  // The relay's own schedule: refused at once, connected 2 s later.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Reconnection attempt 2/5 to " + killed.url() + " in 2.0s..."));
  EXPECT_FALSE(logs.contains_text("target=" + steady.url())) << "the steady destination never dropped";
  // Initialised again: its metadata follows the reconnection at once.
  const auto lines = logs.lines();
  const auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return i;
    }
    return lines.size();
  };
  const size_t reconnected = at("Successfully reconnected");
  ASSERT_LT(reconnected, lines.size());
  EXPECT_EQ(lines[reconnected + 1].text.find("Sending metadata to " + killed.url()), 0u) << logs.dump();
  EXPECT_EQ(c->_relays(id), relays);

  for (const RelayPtr& relay : c->_all_relays()) support::run(ctx, relay->disconnect());
  c.reset();
  killed.stop();
  steady.stop();

  // The new recording (nginx keeps no metadata in it): the headers, then
  // video from a keyframe on.
  const auto renewed = read_recording(killed.recording("e2e_killed"));
  ASSERT_GE(renewed.all.size(), 3u);
  EXPECT_TRUE(rtmp::video_tag_info(*renewed.all[0].body).is_config && renewed.all[0].type == rtmp::MSG_VIDEO);
  EXPECT_TRUE(rtmp::audio_tag_is_config(*renewed.all[1].body) && renewed.all[1].type == rtmp::MSG_AUDIO);
  ASSERT_FALSE(renewed.video.empty());
  EXPECT_TRUE(rtmp::video_tag_info(*renewed.video.front().body).is_keyframe);
  EXPECT_GT(renewed.video.size(), 60u) << "about five seconds after the restart";
  std::string decode_errors;
  EXPECT_EQ(support::run_command({"ffmpeg", "-v", "error", "-i", killed.recording("e2e_killed"), "-f", "null", "-"},
                                 &decode_errors, 60),
            0);
  EXPECT_EQ(decode_errors, "");
}

}  // namespace
}  // namespace qh
