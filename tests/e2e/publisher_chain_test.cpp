// The whole chain with real peers: ffmpeg publishes into the controller's
// ingest, the controller (run by run_server on free loopback ports, with a
// settings folder of its own) relays to nginx-rtmp destinations, and the
// publisher's arrivals and departures (clean end, SIGKILL, SIGSTOP, the stop
// route) decide what becomes of the relays and of the delay.
#include "support/controller_fixture.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace qh {
namespace {

// A stream key that must never reach the log ring (no Twitch form: the ring's
// own Twitch redaction must not be what hides it).
const std::string kSentinel = "qhSentinelKey7Zk93xQ";

// One test CA for the whole process: the relays' one TLS context trusts it
// through the system bundle's path.
const support::TestCa& test_ca() {
  static const support::TestCa ca({"rtmp.quillhaven.test"});
  return ca;
}

// ffprobe's view of a recording.
std::string probe(const std::vector<std::string>& args, const std::string& path) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  std::string out;
  support::run_command(argv, &out, 60);
  return out;
}
std::vector<double> packet_times(const std::string& path, const std::string& kind) {
  std::vector<double> times;
  std::istringstream in(probe({"-select_streams", kind, "-show_entries", "packet=dts_time", "-of", "csv=p=0"}, path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  }
  return times;
}

// Coded video frames (not configuration) in a recording so far.
size_t recorded_video_frames(const std::string& path) {
  size_t n = 0;
  for (const auto& tag : support::read_flv(path)) {
    if (tag.type == 9 && tag.body && tag.body->size() > 1 && (*tag.body)[1] == 1) ++n;
  }
  return n;
}

// A finished recording: an H.264 and an AAC track, each with rising
// timestamps, a keyframe first, and nothing the decoder complains about.
void expect_sound_recording(const std::string& path) {
  SCOPED_TRACE(path);
  const std::string streams = probe({"-show_entries", "stream=codec_name", "-of", "csv=p=0"}, path);
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  for (const char* kind : {"v", "a"}) {
    const std::vector<double> times = packet_times(path, kind);
    EXPECT_GT(times.size(), 30u) << kind;
    for (size_t i = 1; i < times.size(); ++i) {
      ASSERT_GE(times[i], times[i - 1]) << kind << " packet " << i;
    }
  }
  const std::string flags = probe(
      {"-select_streams", "v", "-show_entries", "packet=flags", "-of", "csv=p=0", "-read_intervals", "%+#1"}, path);
  EXPECT_EQ(flags.substr(0, 1), "K") << "the first video packet is a keyframe";
  std::string decode_errors;
  support::run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, &decode_errors, 120);
  EXPECT_EQ(decode_errors, "");
}

class PublisherChain : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"HOME", dir_.file("home")},
                                                                                 {"XDG_DATA_HOME", dir_.file("data")},
                                                                                 {"XDG_CONFIG_HOME", std::nullopt},
                                                                                 {"SSL_CERT_FILE", test_ca().ca_cert()},
                                                                                 {"QH_TIKTOK_API_BASE", std::nullopt}});
    std::filesystem::create_directories(dir_.file("home"));
  }
  void TearDown() override {
    for (auto& p : publishers_) p.signal(SIGKILL);
    // No line of the log ring ever held the sentinel key.
    if (controller_) {
      for (const auto& line : c()._ring_log->lines()) {
        EXPECT_EQ(line.find(kSentinel), std::string::npos) << line;
      }
    }
    ControllerFixture::TearDown();
  }

  // The controller on a settings document, with real relays, served.
  void start(Json settings) {
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    support::write_file(dir_.file("Quillhaven/quillhaven_config.json"), settings.dump(2));
    ControllerSeams seams;
    seams.relay_factory = [](std::string url, std::string key, uint32_t stream_id,
                             RelayForwarder::DisconnectCallback cb, RelayOptions options) -> RelayPtr {
      return std::make_shared<RelayForwarder>(std::move(url), std::move(key), stream_id, std::move(cb),
                                              std::move(options));
    };
    make(std::move(seams));
    serve();
  }
  static Json custom_settings(const support::NginxRtmp& nginx, const std::string& key) {
    return Json{{"use_custom_rtmp", true},
                {"custom_rtmp_server", nginx.url()},
                {"custom_stream_key", StreamController::_encrypt_for_storage(key)}};
  }

  std::string ingest_url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/" + key;
  }
  support::Process& publish(const std::string& key, support::FfmpegMedia media = {.seconds = 120}) {
    publishers_.push_back(support::start_ffmpeg_publisher(ingest_url(key), media,
                                                          dir_.file("ffmpeg" + std::to_string(publishers_.size()))));
    return publishers_.back();
  }
  bool wait(const std::function<bool()>& pred, double limit_s = 30.0) {
    return support::run_until(ctx_, pred, limit_s);
  }
  bool line(const std::string& needle) const {
    const auto lines = controller_->_ring_log->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  // Position of the first ring line holding `needle` (the ring's size when none).
  size_t line_at(const std::string& needle) const {
    const auto lines = controller_->_ring_log->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  }
  support::HttpResponse post(const std::string& target, const std::string& body) {
    return call({.method = "POST", .target = target, .body = body});
  }

  std::optional<support::ScopedEnv> env_;
  std::vector<support::Process> publishers_;
};

// ---------------------------------------------------------------------------
// The three destination modes
// ---------------------------------------------------------------------------

TEST_F(PublisherChain, CustomRtmpOpensTheRelayAtTheConnectionAndACleanEndClosesItAtOnce) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, kSentinel));

  publish(kSentinel, {.seconds = 6});
  ASSERT_TRUE(wait([&] { return nginx.is_publishing(kSentinel); })) << nginx.stat();
  // The relay task was created by the connection, before the key was handled.
  ASSERT_TRUE(wait([&] { return line("OBS stream key received (ignored because custom RTMP mode is enabled)"); }));
  EXPECT_LT(line_at("Resolved targets for stream_1"), line_at("OBS stream key received (ignored"));

  // ffmpeg ends normally: FCUnpublish and deleteStream, then the socket.
  ASSERT_TRUE(wait([&] { return !publishers_.back().running(); }, 60.0));
  ASSERT_TRUE(wait([&] { return c()._disconnected_streams.contains("stream_1") && c()._stream_relays.empty(); }));
  EXPECT_TRUE(line("Arrêt volontaire d'OBS (stream stream_1) — fermeture immédiate de la connexion sortante"));
  EXPECT_TRUE(c()._orphaned_relays.empty());
  EXPECT_TRUE(wait([&] { return !nginx.is_publishing(kSentinel); }, 10.0));
  EXPECT_EQ(c()._delay_ms.load(), 0);
  EXPECT_EQ(c()._mode.load(), DelayMode::disconnected);
  EXPECT_TRUE(line("Server config saved to "));
  expect_sound_recording(nginx.recording(kSentinel));
}

TEST_F(PublisherChain, TwitchDirectTakesThePublishersKeyAndRelaysOnlyTheFirstStream) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.app = "app"});
  start(Json{{"twitch_server", "127.0.0.1:" + std::to_string(nginx.rtmp_port())}});

  publish(kSentinel);
  ASSERT_TRUE(wait([&] { return nginx.is_publishing(kSentinel, "app"); })) << nginx.stat();
  EXPECT_TRUE(line("[stream_1] Forme de la cle OBS : len=" + std::to_string(kSentinel.size())));
  EXPECT_EQ(c()._twitch_buffer_started_for, "stream_1");

  publish("second_publisher_key");
  ASSERT_TRUE(wait([&] { return c()._stream_obs_keys.contains("stream_2"); }));
  EXPECT_TRUE(line("Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: stream_2)"));
  EXPECT_FALSE(c()._stream_buffers.at("stream_2")->is_running());
  EXPECT_TRUE(wait([&] { return line("Skipping additional relay in Twitch direct mode"); }));
  EXPECT_FALSE(c()._stream_relays.contains("stream_2"));
  EXPECT_TRUE(nginx.is_publishing(kSentinel, "app"));
  EXPECT_FALSE(nginx.is_publishing("second_publisher_key", "app"));
}

TEST_F(PublisherChain, MultistreamPublishesToTwoApplicationsAndAnRtmpsDestination) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true,
                            .tls_cert = test_ca().server_cert(),
                            .tls_key = test_ca().server_key(),
                            .more_apps = {"second"}});
  struct Dest {
    std::string url, key, app;
  };
  const std::vector<Dest> dests = {{nginx.url(), "e2e_one", "live"},
                                   {nginx.url("second"), "e2e_two", "second"},
                                   {nginx.tls_url("127.0.0.1"), "e2e_tls", "live"}};
  Json targets = Json::array();
  for (const auto& d : dests) {
    targets.push_back({{"id", d.key},
                       {"name", d.key},
                       {"url", d.url},
                       {"key", StreamController::_encrypt_for_storage(d.key)},
                       {"mode", "horizontal"},
                       {"enabled", true}});
  }
  start(Json{{"multistream_enabled", true}, {"relay_targets", targets}});

  publish(kSentinel);
  for (const auto& d : dests) {
    EXPECT_TRUE(wait([&] { return nginx.is_publishing(d.key, d.app); })) << d.key << "\n" << nginx.stat();
  }
  EXPECT_TRUE(
      wait([&] { return line("Forwarding enabled (stream: stream_1, orientation: horizontal, targets: 3/3)"); }));
}

// ---------------------------------------------------------------------------
// Departures
// ---------------------------------------------------------------------------

// A publisher killed outright leaves its relay published for the grace period:
// a new publisher within it takes the relay over (the destination sees one
// publish throughout); after it, a new publish opens.
TEST_F(PublisherChain, AKilledPublisherIsAdoptedWithinTheGracePeriodAndNotAfter) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, "e2e_grace"));

  publish("obs_key");
  ASSERT_TRUE(wait([&] { return nginx.is_publishing("e2e_grace") && !c()._relays("stream_1").empty(); }));
  const RelayPtr relay = c()._relays("stream_1").front();

  publishers_.back().signal(SIGKILL);
  ASSERT_TRUE(wait([&] { return c()._orphaned_relays.size() == 1u; }));
  EXPECT_TRUE(line("OBS parti (stream stream_1) — connexion sortante maintenue 12s au cas où OBS revienne"));
  EXPECT_EQ(c()._mode.load(), DelayMode::disconnected);

  bool dropped = false;
  publish("obs_key");
  ASSERT_TRUE(wait([&] {
    dropped = dropped || !nginx.is_publishing("e2e_grace");
    return c()._relays("stream_2").size() == 1u && c()._orphaned_relays.empty();
  }));
  EXPECT_EQ(c()._relays("stream_2").front(), relay) << "the kept relay was adopted";
  EXPECT_FALSE(dropped) << "the destination saw its publish end";
  EXPECT_TRUE(relay->is_connected());

  // Killed again, and back only after the grace period: a new publish.
  publishers_.back().signal(SIGKILL);
  ASSERT_TRUE(wait([&] { return c()._orphaned_relays.size() == 1u; }));
  ASSERT_TRUE(
      wait([&] { return line("OBS n'est pas revenu en 12s — fermeture propre de la connexion sortante"); }, 20.0));
  EXPECT_TRUE(wait([&] { return !nginx.is_publishing("e2e_grace"); }, 10.0));
  publish("obs_key");
  ASSERT_TRUE(wait([&] { return c()._relays("stream_3").size() == 1u && nginx.is_publishing("e2e_grace"); }));
  EXPECT_NE(c()._relays("stream_3").front(), relay);
}

TEST_F(PublisherChain, TheStopRouteEndsThePublisherAndTheDelayStaysAtZeroAfterTheStart) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({});
  start(custom_settings(nginx, "e2e_stop"));
  publish("obs_key");
  ASSERT_TRUE(wait([&] { return nginx.is_publishing("e2e_stop"); }));
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 30000})").result_int(), 200);
  EXPECT_EQ(c()._delay_ms.load(), 30000);

  EXPECT_EQ(post("/api/stop", "").result_int(), 200);
  ASSERT_TRUE(wait([&] { return c()._disconnected_streams.contains("stream_1"); }));
  EXPECT_EQ(c()._delay_ms.load(), 0);
  EXPECT_EQ(c()._mode.load(), DelayMode::disconnected);

  EXPECT_EQ(post("/api/start", "").result_int(), 200);
  ASSERT_TRUE(wait([&] { return ingest_listening(); }));
  EXPECT_EQ(c()._delay_ms.load(), 0);
  EXPECT_EQ(c()._mode.load(), DelayMode::disconnected);
}

// The first publisher frozen (SIGSTOP) and a second connecting: the silent
// connection is taken over through the departure path, handled once though
// the ingest reports it again, and its relay passes to the new stream.
TEST_F(PublisherChain, AFrozenPublisherIsTakenOverAndItsRelayPassesToTheNewOne) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({});
  start(custom_settings(nginx, "e2e_takeover"));
  publish("obs_key");
  ASSERT_TRUE(wait([&] { return nginx.is_publishing("e2e_takeover") && !c()._relays("stream_1").empty(); }));
  const RelayPtr relay = c()._relays("stream_1").front();

  publishers_.back().signal(SIGSTOP);
  support::run_until(
      ctx_, [] { return false; }, 3.5);  // the silence grows past 3 s
  publish("obs_key");
  ASSERT_TRUE(
      wait([&] { return line("[takeover] OBS a ouvert une nouvelle connexion (stream_2) alors que stream_1"); }));
  ASSERT_TRUE(wait([&] { return c()._relays("stream_2").size() == 1u; }));
  EXPECT_EQ(c()._relays("stream_2").front(), relay);
  EXPECT_TRUE(nginx.is_publishing("e2e_takeover"));
  ASSERT_TRUE(wait([&] { return c()._ingest_server->find("stream_1") == nullptr; }));
  const auto lines = c()._ring_log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("OBS disconnected (stream: stream_1)") != std::string::npos;
                          }),
            1);
  publishers_.front().signal(SIGKILL);
}

// ---------------------------------------------------------------------------
// The delay while live, measured at the destination
// ---------------------------------------------------------------------------

// The lag at the destination: frames the ingest has received minus frames the
// destination has recorded, at the publisher's frame rate.
class DelayAtTheDestination : public PublisherChain {
 protected:
  static constexpr double kFps = 30.0;
  static constexpr double kKeyframeInterval = 2.0;  // gop 60 at 30 fps

  double lag_s() {
    const auto conn = c()._ingest_server->find("stream_1");
    const double in = conn ? static_cast<double>(conn->stats().video_frames) : 0.0;
    return (in - static_cast<double>(recorded_video_frames(recording_))) / kFps;
  }
  // Waits until the lag settles near `target_s` and returns it; the figure is
  // printed for the record.
  double settled_lag(double target_s, const std::string& what) {
    double lag = 0.0;
    const bool settled = wait(
        [&] {
          lag = lag_s();
          return std::abs(lag - target_s) <= kKeyframeInterval;
        },
        target_s + 15.0);
    // Measured again a moment later, once settled.
    support::run_until(
        ctx_, [] { return false; }, 1.0);
    lag = lag_s();
    std::cout << "[lag] " << what << ": requested " << target_s << " s, measured " << lag << " s\n";
    RecordProperty(what, std::to_string(lag));
    EXPECT_TRUE(settled) << what << ": lag " << lag << " s, requested " << target_s << " s";
    return lag;
  }
  std::string recording_;
};

TEST_F(DelayAtTheDestination, ADelayChosenBeforeTheConnectionHoldsTheStreamBack) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, "e2e_delay"));
  recording_ = nginx.recording("e2e_delay");

  // Chosen before the publisher connects: the first frame is held back.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 4000})").result_int(), 200);
  publish("obs_key", {.seconds = 120});
  double first_in = 0.0, first_out = 0.0;
  ASSERT_TRUE(wait(
      [&] {
        const auto conn = c()._ingest_server->find("stream_1");
        if (first_in == 0.0 && conn && conn->stats().video_frames > 0) first_in = aio::system_clock().monotonic();
        if (first_in != 0.0 && recorded_video_frames(recording_) > 0) first_out = aio::system_clock().monotonic();
        return first_out != 0.0;
      },
      30.0));
  const double first_frame_lag = first_out - first_in;
  std::cout << "[lag] first frame: requested 4 s, held back " << first_frame_lag << " s\n";
  RecordProperty("first_frame", std::to_string(first_frame_lag));
  EXPECT_NEAR(first_frame_lag, 4.0, kKeyframeInterval);
  settled_lag(4.0, "delay_4s_from_connect");
}

// Live changes. Not enabled yet: the lag measure above counts the frames that
// a cut leaves out as lag, so it cannot follow a skip or a lowering; and the
// recording's video timestamps repeat after the changes (see the closing note).
// On a loaded machine the ffmpeg publisher itself goes silent for 1-4 s at a
// time (the ingest logs "[obs-gap ...]"), so a stall at the destination means
// nothing unless the ingest kept receiving meanwhile; the same sequence on the
// fake clock with a steadily paced source is in controller/media_flv_test.
TEST_F(DelayAtTheDestination, DISABLED_RequestedDelaysHoldAtTheDestinationAcrossLiveChanges) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, "e2e_delay"));
  recording_ = nginx.recording("e2e_delay");

  // Chosen before the publisher connects: the first frame is held back.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 4000})").result_int(), 200);
  publish("obs_key", {.seconds = 120});
  double first_in = 0.0, first_out = 0.0;
  ASSERT_TRUE(wait(
      [&] {
        const auto conn = c()._ingest_server->find("stream_1");
        if (first_in == 0.0 && conn && conn->stats().video_frames > 0) first_in = aio::system_clock().monotonic();
        if (first_in != 0.0 && recorded_video_frames(recording_) > 0) first_out = aio::system_clock().monotonic();
        return first_out != 0.0;
      },
      30.0));
  const double first_frame_lag = first_out - first_in;
  std::cout << "[lag] first frame: requested 4 s, held back " << first_frame_lag << " s\n";
  RecordProperty("first_frame", std::to_string(first_frame_lag));
  EXPECT_NEAR(first_frame_lag, 4.0, kKeyframeInterval);
  settled_lag(4.0, "delay_4s_from_connect");

  // Skip to live: the live edge on the next keyframe.
  ASSERT_EQ(post("/api/skip_to_live", "").result_int(), 200);
  settled_lag(0.0, "skip_to_live");
  EXPECT_EQ(c()._delay_ms.load(), 0);

  // Raised from 0 while live: the destination keeps receiving while it builds.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 6000})").result_int(), 200);
  size_t last_out = recorded_video_frames(recording_);
  double last_growth = aio::system_clock().monotonic(), longest_stall = 0.0;
  wait(
      [&] {
        const size_t out = recorded_video_frames(recording_);
        const double now = aio::system_clock().monotonic();
        if (out > last_out) {
          longest_stall = std::max(longest_stall, now - last_growth);
          last_out = out;
          last_growth = now;
        }
        return c()._mode.load() == DelayMode::delayed;
      },
      20.0);
  EXPECT_LT(longest_stall, 1.0) << "the destination went without frames while the delay was built";
  settled_lag(6.0, "raised_to_6s_while_live");

  // Lowered: cut at a keyframe.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 2000})").result_int(), 200);
  settled_lag(2.0, "lowered_to_2s");

  // The publisher ends; the recording stayed whole across every change.
  publishers_.back().signal(SIGINT);
  ASSERT_TRUE(wait([&] { return c()._disconnected_streams.contains("stream_1") && c()._stream_relays.empty(); }));
  EXPECT_EQ(c()._delay_ms.load(), 0);
  nginx.stop();
  expect_sound_recording(recording_);
}

}  // namespace
}  // namespace qh
