// The whole chain with real peers: ffmpeg publishes into the controller's
// ingest, the controller (run by run_server on free loopback ports, with a
// settings folder of its own) relays to nginx-rtmp destinations, and the
// publisher's arrivals and departures (clean end, SIGKILL, SIGSTOP, the stop
// route) decide what becomes of the relays and of the delay.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// A coded video frame (not a configuration record) of a recording.
bool is_coded_video(const support::FlvTag& tag) {
  return tag.type == 9 && tag.body && tag.body->size() > 1 && (*tag.body)[1] == 1;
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
  // Every frame decoded with the recording's own millisecond timestamps: at a
  // cut the first frame of the new position follows the last one of the old
  // position by 1 ms, which is a valid FLV timeline but two frames in one slot
  // of a frame-rate time base (ffmpeg's default for the null output).
  std::string decode_errors;
  support::run_command({"ffmpeg", "-v", "error", "-i", path, "-enc_time_base:v", "-1", "-f", "null", "-"},
                       &decode_errors, 120);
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
      for (const auto& line : support::ControllerProbe::ring_log(c())->lines()) {
        EXPECT_EQ(line.find(kSentinel), std::string::npos) << line;
      }
    }
    ControllerFixture::TearDown();
  }

  // The controller on a settings document, with real relays, served.
  void start(Json settings) { serve_with_settings(settings); }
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
    const auto lines = support::ControllerProbe::ring_log(*controller_)->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  // Position of the first ring line holding `needle` (the ring's size when none).
  size_t line_at(const std::string& needle) const {
    const auto lines = support::ControllerProbe::ring_log(*controller_)->lines();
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
  ASSERT_TRUE(wait([&] {
    return support::ControllerProbe::disconnected_streams(c()).contains("stream_1") &&
           support::ControllerProbe::stream_relays(c()).empty();
  }));
  EXPECT_TRUE(line("Arrêt volontaire d'OBS (stream stream_1) — fermeture immédiate de la connexion sortante"));
  EXPECT_TRUE(support::ControllerProbe::orphaned_relays(c()).empty());
  EXPECT_TRUE(wait([&] { return !nginx.is_publishing(kSentinel); }, 10.0));
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::disconnected);
  EXPECT_TRUE(wait([&] { return line("Server config saved to "); }));  // the departure's save does not wait
  expect_sound_recording(nginx.recording(kSentinel));
}

TEST_F(PublisherChain, TwitchDirectTakesThePublishersKeyAndRelaysOnlyTheFirstStream) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.app = "app"});
  start(Json{{"twitch_server", "127.0.0.1:" + std::to_string(nginx.rtmp_port())}});

  publish(kSentinel);
  ASSERT_TRUE(wait([&] { return nginx.is_publishing(kSentinel, "app"); })) << nginx.stat();
  EXPECT_TRUE(line("[stream_1] Forme de la cle OBS : len=" + std::to_string(kSentinel.size())));
  EXPECT_EQ(support::ControllerProbe::twitch_buffer_started_for(c()), "stream_1");

  publish("second_publisher_key");
  ASSERT_TRUE(wait([&] { return c()._session_view("stream_2").obs_key.has_value(); }));
  EXPECT_TRUE(line("Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: stream_2)"));
  EXPECT_FALSE(support::ControllerProbe::stream_buffers(c()).at("stream_2")->is_running());
  EXPECT_TRUE(wait([&] { return line("Skipping additional relay in Twitch direct mode"); }));
  EXPECT_FALSE(support::ControllerProbe::stream_relays(c()).contains("stream_2"));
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

  // Each destination records the stream: three seconds of video in each, then
  // the publisher ends and every recording is whole.
  std::vector<support::FlvTail> tails;
  std::vector<size_t> frames(dests.size(), 0);
  for (const auto& d : dests) tails.emplace_back(nginx.recording(d.key));
  EXPECT_TRUE(wait([&] {
    for (size_t i = 0; i < dests.size(); ++i) {
      for (const auto& tag : tails[i].read_new()) frames[i] += is_coded_video(tag) ? 1 : 0;
    }
    return std::all_of(frames.begin(), frames.end(), [](size_t n) { return n >= 90; });
  })) << frames[0] << " " << frames[1] << " " << frames[2];
  publishers_.back().signal(SIGINT);
  ASSERT_TRUE(wait([&] {
    return support::ControllerProbe::disconnected_streams(c()).contains("stream_1") &&
           support::ControllerProbe::stream_relays(c()).empty();
  }));
  nginx.stop();
  for (const auto& d : dests) expect_sound_recording(nginx.recording(d.key));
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
  ASSERT_TRUE(wait([&] { return support::ControllerProbe::orphaned_relays(c()).size() == 1u; }));
  EXPECT_TRUE(line("OBS parti (stream stream_1) — connexion sortante maintenue 12s au cas où OBS revienne"));
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::disconnected);

  bool dropped = false;
  publish("obs_key");
  ASSERT_TRUE(wait([&] {
    dropped = dropped || !nginx.is_publishing("e2e_grace");
    return c()._relays("stream_2").size() == 1u && support::ControllerProbe::orphaned_relays(c()).empty();
  }));
  EXPECT_EQ(c()._relays("stream_2").front(), relay) << "the kept relay was adopted";
  EXPECT_FALSE(dropped) << "the destination saw its publish end";
  EXPECT_TRUE(relay->is_connected());

  // Killed again, and back only after the grace period: a new publish.
  publishers_.back().signal(SIGKILL);
  ASSERT_TRUE(wait([&] { return support::ControllerProbe::orphaned_relays(c()).size() == 1u; }));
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
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);

  EXPECT_EQ(post("/api/stop", "").result_int(), 200);
  ASSERT_TRUE(wait([&] { return support::ControllerProbe::disconnected_streams(c()).contains("stream_1"); }));
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::disconnected);

  EXPECT_EQ(post("/api/start", "").result_int(), 200);
  ASSERT_TRUE(wait([&] { return ingest_listening(); }));
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::disconnected);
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
  ASSERT_TRUE(wait([&] { return support::ControllerProbe::ingest_server(c())->find("stream_1") == nullptr; }));
  const auto lines = support::ControllerProbe::ring_log(c())->lines();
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

// The lag at the destination. The publisher sends 30 frames a second in real
// time from timestamp 0, so the ingest's frame count gives the source position
// it has reached. The destination's newest recorded frame carries an outbound
// timestamp; the stream's current offset turns it back into the source position
// it was taken from. The lag is the difference of the two positions: a cut
// moves the destination forward in the source, a build holds it back, and the
// frames a cut leaves out are not counted as lag.
//
// The recording is followed with FlvTail from conditions polled on the event
// loop: each poll reads only what was appended, so the loop, which also runs
// the controller, is never held up by the measure.
class DelayAtTheDestination : public PublisherChain {
 protected:
  static constexpr double kFps = 30.0;
  static constexpr double kKeyframeInterval = 2.0;  // gop 60 at 30 fps

  void follow(const std::string& recording) { tail_.emplace(recording); }

  // Reads what the destination recorded since the last call, and notes the
  // longest time the publisher itself sent nothing (on a loaded machine the
  // encoder can fall silent; the destination cannot do better than its source).
  void observe() {
    const double now = aio::system_clock().monotonic();
    const auto conn = support::ControllerProbe::ingest_server(c())->find("stream_1");
    const int64_t in = conn ? conn->stats().video_frames : 0;
    if (in != ingest_frames_) {
      if (ingest_frames_ > 0) longest_ingest_gap_ = std::max(longest_ingest_gap_, now - last_ingest_growth_);
      ingest_frames_ = in;
      last_ingest_growth_ = now;
    }
    for (const auto& tag : tail_->read_new()) {
      if (!is_coded_video(tag)) continue;
      if (recorded_frames_ > 0) longest_stall_ = std::max(longest_stall_, now - last_growth_);
      ++recorded_frames_;
      last_recorded_ts_ = tag.timestamp;
      last_growth_ = now;
    }
  }
  // Starts a new watch of the longest time without a recorded frame.
  void restart_stall_watch() {
    observe();
    longest_stall_ = longest_ingest_gap_ = 0.0;
    last_growth_ = last_ingest_growth_ = aio::system_clock().monotonic();
  }

  double ingest_position_s() {
    const auto conn = support::ControllerProbe::ingest_server(c())->find("stream_1");
    const int64_t in = conn ? conn->stats().video_frames : 0;
    return static_cast<double>(std::max<int64_t>(0, in - 1)) / kFps;
  }
  std::optional<double> destination_position_s() {
    observe();
    const StreamSession* session = c()._session("stream_1");
    const int64_t* offset = session && session->last_offset ? session->last_offset->get("video") : nullptr;
    if (recorded_frames_ == 0 || offset == nullptr) return std::nullopt;
    return static_cast<double>(last_recorded_ts_ + *offset) / 1000.0;
  }
  std::optional<double> lag_s() {
    const auto out = destination_position_s();
    if (!out) return std::nullopt;
    return ingest_position_s() - *out;
  }

  // Waits until the lag settles near `target_s` (and stays there for 2 s) and
  // returns it; the figure is printed for the record.
  double settled_lag(double target_s, const std::string& what) {
    double lag = -1.0, near_since = -1.0;
    const bool settled = wait(
        [&] {
          const auto now_lag = lag_s();
          const double now = aio::system_clock().monotonic();
          if (!now_lag) return false;
          lag = *now_lag;
          if (std::abs(lag - target_s) > kKeyframeInterval) {
            near_since = -1.0;
            return false;
          }
          if (near_since < 0.0) near_since = now;
          return now - near_since >= 2.0;
        },
        target_s + 20.0);
    std::cout << "[lag] " << what << ": requested " << target_s << " s, measured " << lag << " s\n";
    RecordProperty(what, std::to_string(lag));
    EXPECT_TRUE(settled) << what << ": lag " << lag << " s, requested " << target_s << " s";
    return lag;
  }

  // The first frame at the destination, against its arrival at the ingest.
  double first_frame_held_back() {
    double first_in = 0.0, first_out = 0.0;
    EXPECT_TRUE(wait(
        [&] {
          const auto conn = support::ControllerProbe::ingest_server(c())->find("stream_1");
          if (first_in == 0.0 && conn && conn->stats().video_frames > 0) first_in = aio::system_clock().monotonic();
          observe();
          if (first_in != 0.0 && recorded_frames_ > 0) first_out = aio::system_clock().monotonic();
          return first_out != 0.0;
        },
        30.0));
    return first_out - first_in;
  }

  std::optional<support::FlvTail> tail_;
  size_t recorded_frames_ = 0;
  int64_t last_recorded_ts_ = 0;
  double last_growth_ = 0.0;
  double longest_stall_ = 0.0;
  int64_t ingest_frames_ = 0;
  double last_ingest_growth_ = 0.0;
  double longest_ingest_gap_ = 0.0;
};

TEST_F(DelayAtTheDestination, ADelayChosenBeforeTheConnectionHoldsTheStreamBack) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, "e2e_delay"));
  follow(nginx.recording("e2e_delay"));

  // Chosen before the publisher connects: the first frame is held back.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 4000})").result_int(), 200);
  publish("obs_key", {.seconds = 120});
  const double held_back = first_frame_held_back();
  std::cout << "[lag] first frame: requested 4 s, held back " << held_back << " s\n";
  RecordProperty("first_frame", std::to_string(held_back));
  EXPECT_NEAR(held_back, 4.0, kKeyframeInterval);
  settled_lag(4.0, "delay_4s_from_connect");
}

// Every live change in one stream: a skip to live, a raise from 0 built while
// the destination keeps receiving, a lowering cut at a keyframe; the recording
// stays whole across them.
TEST_F(DelayAtTheDestination, RequestedDelaysHoldAtTheDestinationAcrossLiveChanges) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.record = true});
  start(custom_settings(nginx, "e2e_delay"));
  const std::string recording = nginx.recording("e2e_delay");
  follow(recording);

  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 4000})").result_int(), 200);
  publish("obs_key", {.seconds = 120});
  EXPECT_NEAR(first_frame_held_back(), 4.0, kKeyframeInterval);
  settled_lag(4.0, "delay_4s_from_connect");

  // Skip to live: the live edge on the next keyframe.
  ASSERT_EQ(post("/api/skip_to_live", "").result_int(), 200);
  settled_lag(0.0, "skip_to_live");
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);

  // Raised from 0 while live: the destination keeps receiving while it builds.
  restart_stall_watch();
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 6000})").result_int(), 200);
  EXPECT_TRUE(wait(
      [&] {
        observe();
        return support::ControllerProbe::mode(c()).load() == DelayMode::delayed;
      },
      20.0));
  std::cout << "[lag] longest time without a frame at the destination while building: " << longest_stall_
            << " s (at the ingest: " << longest_ingest_gap_ << " s)\n";
  RecordProperty("longest_stall_while_building", std::to_string(longest_stall_));
  EXPECT_LT(longest_stall_, 1.0 + longest_ingest_gap_) << "the destination went without frames while the delay was built";
  settled_lag(6.0, "raised_to_6s_while_live");

  // Lowered: cut at a keyframe.
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 2000})").result_int(), 200);
  settled_lag(2.0, "lowered_to_2s");

  // The publisher ends; the recording stayed whole across every change.
  publishers_.back().signal(SIGINT);
  ASSERT_TRUE(wait([&] {
    return support::ControllerProbe::disconnected_streams(c()).contains("stream_1") &&
           support::ControllerProbe::stream_relays(c()).empty();
  }));
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
  nginx.stop();
  expect_sound_recording(recording);
}

}  // namespace
}  // namespace qh
