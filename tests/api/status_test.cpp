// GET "/api/status": the payload before any publisher, the mode derivations,
// the forwarding summary merged in place, buffers stopped but kept, the
// profile name, the per-stream rate figures, a scripted sequence of polls for
// the loss step, no secret in the answer, and the pending update read while
// another thread replaces it.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qh {

// Reaches a relay's counters, which only its own sending moves.
class RelayForwarderProbe {
 public:
  explicit RelayForwarderProbe(RelayForwarder& r) : r_(r) {}
  rtmp::ConnectionStats& stats() { return r_.stats_; }

 private:
  RelayForwarder& r_;
};

namespace {

using spdlog::level::debug;

class StatusTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    make({.monotonic = &sleeper_,
          .hires = &sleeper_,
          .wall = &sleeper_,
          .sleeper = &sleeper_,
          .buffer_dispatch_threads = false});
  }
  // A buffer on the fake clock, started unless told otherwise.
  BufferPtr buffer(const StreamId& id, int64_t delay_ms, bool start = true) {
    auto b = MediaSyncBuffer::create({.delay_ms = delay_ms, .clock = &sleeper_, .run_dispatch_thread = false});
    if (start) b->start();
    support::ControllerProbe::stream_buffers(c()).insert_or_assign(id, b);
    return b;
  }
  static void video(const BufferPtr& b, double ts, bool keyframe = false) {
    Packet p;
    p.data = std::make_shared<const Bytes>(64, keyframe ? 0x17 : 0x27);
    p.timestamp = ts;
    p.keyframe = keyframe;
    b->enqueue_video(std::move(p));
  }
  std::shared_ptr<support::FakeRelay> relay(const StreamId& id, const std::string& url, bool connected) {
    auto r = std::static_pointer_cast<support::FakeRelay>(c()._new_relay(url, "relay-key", 1, {}));
    r->force_connected(connected);
    auto list = support::ControllerProbe::stream_relays(c()).get(id)
                    ? *support::ControllerProbe::stream_relays(c()).get(id)
                    : std::vector<RelayPtr>{};
    list.push_back(r);
    support::ControllerProbe::stream_relays(c()).insert_or_assign(id, list);
    c()._publish_relay_registry();
    return r;
  }
  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
};

const std::vector<std::string> kPayloadKeys = {"is_connected",
                                               "is_running",
                                               "mode",
                                               "skip_pending",
                                               "twitch_test_mode",
                                               "overlay_mode",
                                               "target_delay_ms",
                                               "current_delay_ms",
                                               "is_building",
                                               "packets_received",
                                               "packets_sent",
                                               "packets_dropped",
                                               "packets_lost_total",
                                               "forward_gap_packets",
                                               "packet_loss_pct",
                                               "bytes_received",
                                               "bytes_sent",
                                               "video_frames",
                                               "audio_frames",
                                               "buffer_duration_ms",
                                               "instant_delay",
                                               "prebuffer_ms",
                                               "profile",
                                               "prebuffer_target_ms",
                                               "start_time",
                                               "uptime_seconds",
                                               "version",
                                               "update_available",
                                               "is_forwarding",
                                               "twitch_server",
                                               "twitch_server_url",
                                               "forward_server",
                                               "use_custom_rtmp",
                                               "custom_rtmp_server_missing",
                                               "has_stream_key",
                                               "multistream_enabled",
                                               "has_relay_targets",
                                               "relay_status",
                                               "active_streams",
                                               "overlay",
                                               "language",
                                               "twitter_prompt_seen",
                                               "tutorial_seen"};

TEST_F(StatusTest, BeforeAnyPublisherOverHttp) {
  serve();
  auto res = call({.method = "GET", .target = "/api/status"});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const Json p = Json::parse(res.body());
  EXPECT_EQ(keys(p), kPayloadKeys);
  EXPECT_EQ(p["is_connected"], false);
  EXPECT_EQ(p["is_running"], true);
  EXPECT_EQ(p["mode"], "disconnected");
  EXPECT_EQ(p["overlay_mode"], "disconnected");
  for (const char* zero :
       {"target_delay_ms", "current_delay_ms", "packets_received", "packets_sent", "packets_dropped",
        "packets_lost_total", "forward_gap_packets", "bytes_received", "bytes_sent", "video_frames", "audio_frames",
        "buffer_duration_ms", "prebuffer_ms", "prebuffer_target_ms", "active_streams"}) {
    EXPECT_EQ(p[zero], 0) << zero;
    EXPECT_TRUE(p[zero].is_number_integer()) << zero;
  }
  EXPECT_EQ(p["packet_loss_pct"], 0.0);
  EXPECT_EQ(p["relay_status"], Json::object());
  EXPECT_TRUE(p["start_time"].is_null());
  EXPECT_TRUE(p["uptime_seconds"].is_number_integer());
  EXPECT_EQ(p["uptime_seconds"], 0);
  EXPECT_EQ(p["update_available"], nullptr);
  EXPECT_EQ(p["is_forwarding"], false);
  EXPECT_EQ(p["custom_rtmp_server_missing"], false);
  EXPECT_EQ(p["skip_pending"], false);
  EXPECT_EQ(p["instant_delay"], (Json{{"enabled", false}, {"preload_s", 60}}));
  EXPECT_EQ(p["profile"], (Json{{"id", "default"}, {"name", ""}}));
  EXPECT_EQ(p["overlay"]["variant"], "chip");
  EXPECT_EQ(p["overlay"]["position"], "top-right");
  EXPECT_EQ(p["overlay"].size(), 16u);
  EXPECT_EQ(p["language"], nullptr);
  EXPECT_EQ(p["version"], APP_VERSION);
}

TEST_F(StatusTest, ModeAndOverlayModeDerivations) {
  struct Case {
    bool connected;
    DelayMode mode;
    int64_t delay_ms;
    bool building;
    const char* want_mode;
    const char* want_overlay;
  };
  const std::vector<Case> cases = {
      {false, DelayMode::disconnected, 0, false, "disconnected", "disconnected"},
      {false, DelayMode::delayed, 5000, true, "delayed", "disconnected"},
      {true, DelayMode::live, 0, false, "live", "live"},
      {true, DelayMode::delayed, 5000, false, "delayed", "delayed"},
      {true, DelayMode::delayed, 5000, true, "building_delay", "building_delay"},
      {true, DelayMode::building_delay, 5000, false, "building_delay", "delayed"},
      {true, DelayMode::building_delay, 0, false, "building_delay", "live"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.want_mode) + " / " + k.want_overlay);
    support::ControllerProbe::stream_buffers(c()).clear();
    // A running buffer with a delay it has not built yet builds.
    if (k.building) buffer("stream_1", 0)->set_delay_ms(10000);
    support::ControllerProbe::connected(c()) = k.connected;
    support::ControllerProbe::mode(c()) = k.mode;
    support::ControllerProbe::delay_ms(c()) = k.delay_ms;
    const Json p = c()._status_payload();
    EXPECT_EQ(p["is_building"], k.building);
    EXPECT_EQ(p["mode"], k.want_mode);
    EXPECT_EQ(p["overlay_mode"], k.want_overlay);
  }
}

TEST_F(StatusTest, AStoppedBufferStillInTheMapCountsButNeverBuilds) {
  // stream_1 holds frames and has released some; stream_2 was building when it stopped.
  auto b = buffer("stream_1", 2000);
  const double t0 = sleeper_.monotonic();
  for (int i = 0; i <= 30; ++i) video(b, t0 + i * 0.1, i == 0);
  sleeper_.advance(2.5);
  b->dispatch_tick();
  auto stopped = buffer("stream_2", 0);
  stopped->set_delay_ms(10000);
  ASSERT_TRUE(stopped->is_buffering());
  stopped->stop();
  const BufferStats stats = b->stats();
  ASSERT_GT(stats.video.span_ms, 0);
  ASSERT_GT(stats.video.applied_delay_ms, 0);
  support::ControllerProbe::connected(c()) = true;
  support::ControllerProbe::mode(c()) = DelayMode::delayed;
  support::ControllerProbe::delay_ms(c()) = 2000;
  const Json p = c()._status_payload();
  EXPECT_EQ(p["current_delay_ms"], stats.video.applied_delay_ms);
  EXPECT_EQ(p["buffer_duration_ms"], stats.video.span_ms);
  EXPECT_EQ(p["active_streams"], 2);
  EXPECT_EQ(p["is_building"], false);
  EXPECT_EQ(p["mode"], "delayed");
  // Their streams have no connected flag: entries that say so.
  for (const char* id : {"stream_1", "stream_2"}) {
    ASSERT_TRUE(p["relay_status"].contains(id)) << id;
    EXPECT_EQ(p["relay_status"][id]["connected"], false);
  }
}

// Streams without a buffer are listed in the order their publishers
// connected, whatever order their sessions were made in; a publisher that
// left and came back goes last.
TEST_F(StatusTest, StreamsWithoutABufferKeepTheOrderTheirPublishersConnectedIn) {
  for (const char* id : {"stream_3", "stream_2", "stream_1"}) c()._session_for(id);
  for (const char* id : {"stream_1", "stream_3", "stream_2", "stream_1"}) c()._session_for(id).connected.set(true);
  const auto listed = [&] { return keys(c()._status_payload()["relay_status"]); };
  EXPECT_EQ(listed(), (std::vector<std::string>{"stream_1", "stream_3", "stream_2"}));
  c()._session_for("stream_1").connected.reset();
  c()._session_for("stream_1").connected.set(false);
  EXPECT_EQ(listed(), (std::vector<std::string>{"stream_3", "stream_2", "stream_1"}));
}

TEST_F(StatusTest, OneConnectedOutputMergesTheSummaryInPlace) {
  c()._session_for("stream_1").connected.set(true);
  support::ControllerProbe::connected(c()) = true;
  auto up = relay("stream_1", "rtmp://a.example/live", true);
  relay("stream_1", "rtmp://b.example/live", false);
  RelayForwarderProbe(*up).stats().packets_sent = 42;
  RelayForwarderProbe(*up).stats().bytes_sent = 4200;
  const Json p = c()._status_payload();
  std::vector<std::string> want = kPayloadKeys;
  for (const char* k : {"is_reconnecting", "reconnect_attempts", "last_connection_error", "forward_packets_sent",
                        "forward_bytes_sent"}) {
    want.push_back(k);
  }
  EXPECT_EQ(keys(p), want);
  EXPECT_EQ(p["is_forwarding"], true);
  EXPECT_EQ(p["forward_server"], c()._forward_server_url());
  EXPECT_EQ(p["last_connection_error"], nullptr);
  EXPECT_EQ(p["reconnect_attempts"], 0);
  EXPECT_EQ(p["forward_packets_sent"], 42);
  EXPECT_EQ(p["forward_bytes_sent"], 4200);
  const Json& stream = p["relay_status"]["stream_1"];
  EXPECT_EQ(keys(stream), (std::vector<std::string>{"index", "orientation", "connected", "redundant",
                                                    "enhanced_key_missing", "twitch_key_unused", "bytes_received",
                                                    "bitrate_received", "bitrate_target_kbps", "targets"}));
  EXPECT_EQ(stream["index"], 1);
  EXPECT_EQ(stream["orientation"], "horizontal");
  EXPECT_EQ(stream["connected"], true);
  EXPECT_EQ(stream["bytes_received"], 0);
  EXPECT_EQ(stream["bitrate_received"], nullptr);
  ASSERT_EQ(stream["targets"].size(), 2u);
  const Json& t = stream["targets"][0];
  EXPECT_EQ(keys(t), (std::vector<std::string>{"name", "url", "connected", "packets_sent", "bytes_sent", "bitrate",
                                               "test_mode", "id"}));
  EXPECT_EQ(t["url"], "rtmp://a.example/live");
  EXPECT_EQ(t["connected"], true);
  EXPECT_EQ(t["packets_sent"], 42);
  EXPECT_EQ(t["bitrate"], nullptr);
  EXPECT_EQ(t["id"], "");
  EXPECT_EQ(stream["targets"][1]["connected"], false);
  // No stream has a buffer: none counts.
  EXPECT_EQ(p["active_streams"], 0);
}

TEST_F(StatusTest, AProfileIdThatNamesNoProfileGivesAnEmptyName) {
  support::ControllerProbe::profiles(c()) = {SettingsProfile{"default", "Main"}, SettingsProfile{"p2", "Second"}};
  support::ControllerProbe::profiles_active(c()) = "p2";
  EXPECT_EQ(c()._status_payload()["profile"], (Json{{"id", "p2"}, {"name", "Second"}}));
  support::ControllerProbe::profiles_active(c()) = "gone";
  EXPECT_EQ(c()._status_payload()["profile"], (Json{{"id", "gone"}, {"name", ""}}));
}

TEST_F(StatusTest, AnnouncedRateFromTheMetadata) {
  struct Case {
    Json fields;
    std::optional<int64_t> kbps;
  };
  const std::vector<Case> cases = {
      {{{"videodatarate", 6000}, {"audiodatarate", 160}}, 6160},
      {{{"videodatarate", 2500.7}}, 2500},
      {{{"videodatarate", 0}, {"audiodatarate", 160}}, std::nullopt},
      {{{"audiodatarate", 160}}, std::nullopt},
      {{{"videodatarate", "6000"}, {"audiodatarate", 160}}, std::nullopt},
      {{{"videodatarate", 3000}, {"audiodatarate", -128}}, 3000},
      {{{"videodatarate", 3000}, {"audiodatarate", "128"}}, 3000},
      {{{"videodatarate", 1e300}, {"audiodatarate", 1e300}}, std::nullopt},
  };
  for (const Case& k : cases) {
    c()._session_for("stream_1").metadata = std::make_shared<const Bytes>(StreamController::_encode_amf0_metadata(k.fields));
    EXPECT_EQ(c()._stream_bitrate_target_kbps("stream_1"), k.kbps) << k.fields.dump();
  }
  // No metadata yet; no live connection.
  EXPECT_EQ(c()._stream_bitrate_target_kbps("stream_2"), std::nullopt);
  EXPECT_EQ(c()._stream_bytes_received("stream_1"), 0);
  EXPECT_EQ(c()._stream_bitrate_received("stream_1"), std::nullopt);
}

TEST_F(StatusTest, LossStepOverAScriptedSequenceOfPolls) {
  support::LogCapture logs;
  auto r = relay("stream_1", "rtmp://a.example/live", true);
  auto& sent = RelayForwarderProbe(*r).stats().packets_sent;
  support::ControllerProbe::delay_ms(c()) = 5000;  // the frames go through the buffers
  struct Poll {
    const char* name;
    int64_t tx;
    int64_t relay;
    int in_flight;
    double pct;
    int64_t gap_total;
  };
  const std::vector<Poll> polls = {
      {"first sample: a baseline only", 1000, 0, 0, 0.0, 0},
      {"warm-up: outputs not sending yet", 1200, 0, 0, 0.0, 0},
      {"119 frames: no interval figure", 1319, 100, 0, 1.4, 19},  // the total's share: 19/1319
      {"120 frames: the interval figure", 1439, 190, 0, 25.0, 49},
      {"a gap no larger than the frames in flight", 1559, 300, 10, 3.8, 59},  // 59/1559
      {"an overrun pays the total back", 1569, 340, 0, 1.8, 29},              // 29/1569
  };
  for (const Poll& k : polls) {
    SCOPED_TRACE(k.name);
    sent = k.relay;
    for (int i = 0; i < k.in_flight; ++i) ASSERT_TRUE(support::ControllerProbe::inflight_limit(c())->try_acquire());
    const auto loss = c()._loss_step(k.tx, 2, 100000, false);  // the buffers' drops: 0.0 %
    for (int i = 0; i < k.in_flight; ++i) support::ControllerProbe::inflight_limit(c())->release();
    EXPECT_DOUBLE_EQ(loss.packet_loss_pct, k.pct);
    EXPECT_EQ(loss.forward_gap_packets, k.gap_total);
    EXPECT_EQ(loss.packets_lost_total, 2 + k.gap_total);
    EXPECT_TRUE(loss.relay_connected);
    EXPECT_EQ(loss.relay_packets_sent, k.relay);
    ASSERT_TRUE(support::ControllerProbe::last_forward_counters(c()));
    EXPECT_EQ(*support::ControllerProbe::last_forward_counters(c()), (Json{{"buffer", k.tx}, {"relay", k.relay}}));
  }
  // The buffer counter started again: a DEBUG line, no gap from the buffer
  // side, and the outputs' 60 pay the total back.
  sent = 400;
  auto loss = c()._loss_step(50, 2, 1000, false);
  EXPECT_TRUE(logs.contains(
      debug, "Counter reset detected for interval loss calc (buf_delta=-1519, relay_delta=60); clamping to 0"))
      << logs.dump();
  EXPECT_EQ(loss.forward_gap_packets, 0);
  EXPECT_DOUBLE_EQ(loss.packet_loss_pct, 0.2);  // the buffers' drops alone: 2/1000
  // The live bypass: the baseline is reset at every poll.
  support::ControllerProbe::delay_ms(c()) = 0;
  support::ControllerProbe::forward_gap_total(c()) = 7;
  loss = c()._loss_step(50, 0, 1000, false);
  EXPECT_FALSE(support::ControllerProbe::last_forward_counters(c()));
  EXPECT_EQ(loss.forward_gap_packets, 0);
  // Building a delay from 0 is not the bypass.
  loss = c()._loss_step(50, 0, 1000, true);
  EXPECT_TRUE(support::ControllerProbe::last_forward_counters(c()));
  // No output connected: reset too.
  support::ControllerProbe::delay_ms(c()) = 5000;
  r->force_connected(false);
  loss = c()._loss_step(50, 0, 0, false);
  EXPECT_FALSE(support::ControllerProbe::last_forward_counters(c()));
  EXPECT_FALSE(loss.relay_connected);
  EXPECT_DOUBLE_EQ(loss.packet_loss_pct, 0.0);
}

TEST_F(StatusTest, TheAnswerCarriesNoSecret) {
  const std::string sentinel = "live_123456_SENTINELkeyQH9";
  support::ControllerProbe::stream_key(c()) = sentinel;
  support::ControllerProbe::custom_stream_key(c()) = sentinel;
  support::ControllerProbe::custom_stream_keys(c()).insert_or_assign("stream_2", sentinel);
  support::ControllerProbe::use_custom_rtmp(c()) = true;
  // Credentials in the addresses too, of the custom server and of a destination.
  support::ControllerProbe::custom_rtmp_server(c()) = "rtmp://u:SENTINELpw@custom.example/live?t=SENTINELq";
  const std::string url = "rtmp://u:SENTINELpw@a.example/live?token=SENTINELt";
  RelayTarget target;
  target.id = "t1";
  target.url = url;
  target.key = sentinel;
  support::ControllerProbe::relay_targets(c()) = {target};
  c()._session_for("stream_1").connected.set(true);
  auto r = std::static_pointer_cast<support::FakeRelay>(c()._new_relay(url, sentinel, 1, {}));
  r->force_connected(true);
  support::ControllerProbe::stream_relays(c()).insert_or_assign("stream_1", std::vector<RelayPtr>{r});
  c()._publish_relay_registry();
  serve();
  auto res = call({.method = "GET", .target = "/api/status"});
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().find("SENTINEL"), std::string::npos) << res.body();
  const Json p = Json::parse(res.body());
  EXPECT_EQ(p["has_stream_key"], true);
  EXPECT_EQ(p["has_relay_targets"], true);
  EXPECT_EQ(p["relay_status"]["stream_1"]["targets"][0]["url"], "rtmp://a.example/live");
  EXPECT_EQ(p["forward_server"], "rtmp://custom.example/live");
}

TEST_F(StatusTest, ThePendingUpdateIsReadWhileAnotherThreadReplacesIt) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      c().set_pending_update(std::make_shared<const update::PendingUpdate>(Json{{"version", std::to_string(i)}}));
    }
  });
  for (int i = 0; i < 200; ++i) {
    const Json p = c()._status_payload();
    EXPECT_TRUE(p["update_available"].is_object() || p["update_available"].is_null());
  }
  done = true;
  writer.join();
  EXPECT_TRUE(c()._status_payload()["update_available"].contains("version"));
}

}  // namespace
}  // namespace qh
