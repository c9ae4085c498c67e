// Relay management against real destinations: a feed whose metadata and
// sequence headers come from an ffmpeg-made FLV opens its relays to two
// applications of nginx-rtmp and to an rtmps destination behind a TLS front
// (a test CA trusted through the system bundle), every destination publishes,
// and the feed's frames sent through the media path give each destination a
// recording that ffprobe reads with both tracks.
#include "controller/server.hpp"
#include "relay/relay_test_util.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/flv.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace qh {
namespace {

struct Destination {
  std::string url;
  std::string key;
  std::string mode;
  std::string app;
};

// The stream types ffprobe finds in a file ("h264,video" ...), and its packet count of one kind.
std::string probe_streams(const std::string& path) {
  std::string out;
  support::run_command(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", path}, &out, 60);
  return out;
}
std::vector<double> probe_dts(const std::string& path, const std::string& kind) {
  std::string out;
  std::vector<double> dts;
  if (support::run_command({"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=dts_time",
                            "-of", "csv=p=0", path},
                           &out, 60) != 0) {
    return dts;
  }
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) dts.push_back(std::stod(line));
  }
  return dts;
}

TEST(RelayManagementNginx, AFeedPublishesToTwoApplicationsAndAnRtmpsDestination) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::TempDir dir;
  const std::string flv = dir.file("source.flv");
  ASSERT_TRUE(support::make_flv_file(flv, {.width = 640, .height = 360, .fps = 30, .gop = 60, .seconds = 4}));
  const auto tags = support::read_flv(flv);
  ASSERT_GT(tags.size(), 100u);

  // The rtmps destination's certificate comes from a test CA that the
  // process's one TLS context trusts through the system bundle's path.
  support::TestCa ca({"rtmp.quillhaven.test"});
  support::ScopedEnv env({{"APPDATA", dir.path()}, {"SSL_CERT_FILE", ca.ca_cert()}});
  support::NginxRtmp nginx(
      {.record = true, .tls_cert = ca.server_cert(), .tls_key = ca.server_key(), .more_apps = {"second"}});
  const std::vector<Destination> destinations = {
      {nginx.url(), "e2e_one", "passthrough", "live"},
      {nginx.url("second"), "e2e_two", "horizontal", "second"},
      {nginx.tls_url("127.0.0.1"), "e2e_tls", "passthrough", "live"},
  };

  asio::io_context ctx;
  support::LogCapture logs;
  auto c = std::make_unique<StreamController>(ctx.get_executor());
  support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(ctx.get_executor()));
  support::ControllerProbe::multistream_enabled(*c) = true;
  for (const auto& d : destinations) {
    RelayTarget target;
    target.id = d.key;
    target.url = d.url;
    target.key = d.key;
    target.mode = d.mode;
    support::ControllerProbe::relay_targets(*c).push_back(target);
  }

  // The feed's stores as the ingest and the media path fill them.
  const StreamId id = "stream_1";
  size_t first_frame = 0;
  for (size_t i = 0; i < tags.size() && first_frame == 0; ++i) {
    const auto& tag = tags[i];
    if (tag.type == rtmp::MSG_DATA_AMF0) {
      Bytes meta;
      rtmp::amf0::write_string(meta, "@setDataFrame");
      meta.insert(meta.end(), tag.body->begin(), tag.body->end());
      c->_session_for(id).metadata = std::make_shared<const Bytes>(std::move(meta));
    } else if (tag.type == rtmp::MSG_VIDEO && rtmp::video_tag_info(*tag.body).is_config) {
      c->_session_for(id).video_init = tag.body;
      c->_session_for(id).video_inits = std::vector<SharedBytes>{tag.body};
      auto size = StreamController::_video_seq_resolution(*tag.body);
      ASSERT_TRUE(size);
      EXPECT_EQ(*size, Resolution(640, 360));
      c->_session_for(id).track_resolutions = OrderedMap<int, Resolution>{{0, *size}};
    } else if (tag.type == rtmp::MSG_AUDIO && rtmp::audio_tag_is_config(*tag.body)) {
      c->_session_for(id).audio_init = tag.body;
    } else if (tag.type != rtmp::MSG_DATA_AMF0) {
      first_frame = i;
    }
  }
  ASSERT_TRUE(c->_session_view(id).metadata.has_value() &&
              c->_session_view(id).video_init.has_value() &&
              c->_session_view(id).audio_init.has_value());
  c->_session_for(id).orientation = "horizontal";

  support::run(ctx, c->_connect_to_targets(id), 60.0);
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Forwarding enabled (stream: stream_1, orientation: horizontal, targets: 3/3)"))
      << logs.dump() << nginx.error_log();
  EXPECT_TRUE(support::ControllerProbe::relaying(*c));
  for (const auto& d : destinations) {
    EXPECT_TRUE(support::run_until(
        ctx, [&] { return nginx.is_publishing(d.key, d.app); }, 10.0))
        << d.key << "\n"
        << nginx.stat();
  }
  const auto relays = c->_relays(id);
  ASSERT_EQ(relays.size(), 3u);
  EXPECT_TRUE(relays[2]->use_tls());

  // The feed's frames through the media path's forwarding, as the buffer
  // releases them.
  size_t video_frames = 0, audio_frames = 0;
  for (size_t i = first_frame; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    if (tag.type != rtmp::MSG_VIDEO && tag.type != rtmp::MSG_AUDIO) continue;
    // Configuration (the end-of-sequence tag ffmpeg writes last) is no frame.
    if (tag.type == rtmp::MSG_VIDEO && rtmp::video_tag_info(*tag.body).is_config) continue;
    Packet frame;
    frame.data = tag.body;
    frame.pts = tag.timestamp;
    if (tag.type == rtmp::MSG_VIDEO) {
      frame.media_type = "video";
      frame.keyframe = rtmp::video_tag_info(*tag.body).is_keyframe;
      support::run(ctx, c->_forward_video(id, std::move(frame), false), 10.0);
      ++video_frames;
    } else {
      frame.media_type = "audio";
      support::run(ctx, c->_forward_audio(id, std::move(frame), false), 10.0);
      ++audio_frames;
    }
  }
  ASSERT_GT(video_frames, 100u);
  ASSERT_GT(audio_frames, 100u);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "[stream_1] Keyframe received — video resumed")) << logs.dump();

  // The stop closes every listed relay; one listed twice (a shared merged
  // relay) is closed a second time without harm.
  for (int round = 0; round < 2; ++round) {
    for (const RelayPtr& relay : c->_all_relays()) support::run(ctx, relay->disconnect());
  }
  EXPECT_EQ(logs.count(spdlog::level::info, " (graceful)"), 3u);
  for (const auto& d : destinations) {
    EXPECT_TRUE(support::run_until(
        ctx, [&] { return !nginx.is_publishing(d.key, d.app); }, 10.0))
        << d.key;
  }
  c.reset();
  nginx.stop();
  // Every destination recorded both tracks, every frame sent, in order.
  for (const auto& d : destinations) {
    SCOPED_TRACE(d.key);
    const std::string file = nginx.recording(d.key);
    const std::string streams = probe_streams(file);
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams << nginx.error_log();
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    for (const auto& [kind, sent] : {std::pair{"v", video_frames}, std::pair{"a", audio_frames}}) {
      const auto dts = probe_dts(file, kind);
      EXPECT_EQ(dts.size(), sent) << kind;
      EXPECT_TRUE(std::is_sorted(dts.begin(), dts.end())) << kind;
    }
  }
}

}  // namespace
}  // namespace qh
