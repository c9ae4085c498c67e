// The diagnostic report's text: the header of a fresh controller, the number
// forms, the relay figures over fake relays, the in-flight slots and the
// optional blocks.
#include "telemetry/diagnostic_report.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"

#include <gtest/gtest.h>

namespace qh {

// Sets what a real relay records about its own connection.
class RelayForwarderProbe {
 public:
  explicit RelayForwarderProbe(RelayForwarder& r) : r_(r) {}
  void set(bool reconnecting, int attempts, std::optional<std::string> error, int64_t video, int64_t bytes) {
    r_._is_reconnecting = reconnecting;
    r_._reconnect_attempts = attempts;
    r_._last_connection_error = std::move(error);
    r_.stats_.video_frames = video;
    r_.stats_.bytes_sent = bytes;
  }

 private:
  RelayForwarder& r_;
};

namespace {

using support::ControllerProbe;

const std::string kRuntime = "Clang: " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);

std::string line(const std::string& report, int number) {
  size_t start = 0;
  for (int i = 1; i < number; ++i) start = report.find('\n', start) + 1;
  return report.substr(start, report.find('\n', start) - start);
}

TEST(DiagnosticReportText, NumberForms) {
  struct Case {
    int64_t bytes;
    const char* mb;
  };
  for (const Case& c : {Case{0, "0.0"}, Case{1'572'864, "1.5"}, Case{1'048'576, "1.0"}, Case{104'857, "0.1"}}) {
    EXPECT_EQ(telemetry::megabytes(c.bytes), c.mb) << c.bytes;
  }
  struct Span {
    double ms;
    const char* text;
  };
  for (const Span& s :
       {Span{12'345.6, "12.0"}, Span{800, "0.0"}, Span{0, "0"}, Span{1000, "1.0"}, Span{59'999, "59.0"}}) {
    EXPECT_EQ(telemetry::span_seconds(s.ms), s.text) << s.ms;
  }
  EXPECT_EQ(telemetry::runtime_label(), kRuntime);
}

TEST(DiagnosticReportText, BlocksComeInOrderAndAddNothingWhenEmpty) {
  const telemetry::ReportFigures f;
  const std::string bare = telemetry::format_report(f, "");
  EXPECT_TRUE(bare.ends_with("/30\n\n--- Logs ---\n")) << bare;
  EXPECT_TRUE(telemetry::format_report(f, "a\nb").ends_with("/30\n\n--- Logs ---\na\nb"));
  EXPECT_TRUE(telemetry::format_report(f, "a\n").ends_with("--- Logs ---\na\n"));

  const std::string both = telemetry::format_report(f, "log line", "first\nsecond", "trigger: x | 1 warning(s)");
  EXPECT_TRUE(
      both.ends_with("/30\n\n-- User message --\nfirst\nsecond\n\n-- Incident (automatic report) --\n"
                     "trigger: x | 1 warning(s)\n\n--- Logs ---\nlog line"))
      << both;
  const std::string incident_only = telemetry::format_report(f, "", "", "inc");
  EXPECT_TRUE(incident_only.ends_with("/30\n\n-- Incident (automatic report) --\ninc\n\n--- Logs ---\n"));
}

TEST(DiagnosticReportText, IncidentText) {
  EXPECT_EQ(telemetry::incident_text("window elapsed", {"a", "relay_flap: x"}),
            "trigger: window elapsed | 2 warning(s) in this window\n  - a\n  - relay_flap: x");
  EXPECT_EQ(telemetry::incident_text("app closing", {}), "trigger: app closing | 0 warning(s) in this window");
}

class DiagnosticReportTest : public support::ControllerFixture {};

TEST_F(DiagnosticReportTest, FreshControllerGivesTheExactHeader) {
  make();
  ControllerProbe::version(c()) = "4.2.12";
  const std::string install = c().telemetry().stats().install_id;
  ASSERT_EQ(install.size(), 12u);
  const std::string want =
      "=== Quillhaven Diagnostic Report ===\n"
      "Install: " +
      install +
      "\n"
      "Version: 4.2.12 | Platform: linux | " +
      kRuntime +
      "\n"
      "\n"
      "-- Session --\n"
      "Uptime: 0s | Mode: disconnected | Target delay: 0ms\n"
      "\n"
      "-- Config --\n"
      "Buffer: 300.0s | Forward URL: rtmp://live.twitch.tv/app | Custom RTMP: False\n"
      "\n"
      "-- OBS --\n"
      "Connected: False | Streams: 0 | Video codec: ?\n"
      "Ingest: 0 pkts / 0.0 MB | Video: 0 | Audio: 0\n"
      "\n"
      "-- Buffer --\n"
      "Rx: 0 | Tx: 0 | Drops: 0 | Span max: 0s\n"
      "Queued: video=0 audio=0 | Bytes: 0.0 MB\n"
      "\n"
      "-- Relay --\n"
      "Up: 0 | Reconnecting: 0 | Forwarded: 0 video / 0.0 MB\n"
      "Fail count: 0 | Total reconnect attempts: 0\n"
      "Last errors: none\n"
      "\n"
      "-- Loss & Backpressure --\n"
      "Forward gap: 0 pkts | Inflight semaphore: 30/30\n"
      "\n"
      "--- Logs ---\n";
  EXPECT_EQ(c()._build_log_report(""), want);
}

TEST_F(DiagnosticReportTest, ForwardAddressNoneOrWithoutCredentials) {
  make();
  ControllerProbe::use_custom_rtmp(c()) = true;
  EXPECT_EQ(line(c()._build_log_report(""), 9), "Buffer: 300.0s | Forward URL: none | Custom RTMP: True");
  ControllerProbe::custom_rtmp_server(c()) = "rtmp://user:pass@ingest.example/app?token=abc";
  EXPECT_EQ(line(c()._build_log_report(""), 9),
            "Buffer: 300.0s | Forward URL: rtmp://ingest.example/app | Custom RTMP: True");
}

TEST_F(DiagnosticReportTest, RelayFiguresInflightSlotsAndSessionFigures) {
  make();
  auto add = [&](const StreamId& id, bool connected, bool reconnecting, int attempts, std::optional<std::string> error,
                 int64_t video, int64_t bytes) {
    auto relay = std::make_shared<support::FakeRelay>("rtmp://127.0.0.1/app", "key", 1,
                                                      RelayForwarder::DisconnectCallback{}, RelayOptions{});
    relay->force_connected(connected);
    RelayForwarderProbe(*relay).set(reconnecting, attempts, std::move(error), video, bytes);
    auto relays = ControllerProbe::stream_relays(c());
    std::vector<RelayPtr> list = relays.contains(id) ? relays.at(id) : std::vector<RelayPtr>{};
    list.push_back(relay);
    relays.insert_or_assign(id, list);
  };
  add("stream_1", true, false, 0, std::string("Handshake failed"), 100, 1'048'576);
  add("stream_1", false, true, 3, std::nullopt, 20, 524'288);
  add("stream_2", false, true, 2, std::string("Publish failed"), 0, 0);
  add("stream_2", true, false, 0, std::string(""), 5, 0);
  c()._publish_relay_registry();
  auto& limiter = *ControllerProbe::inflight_limit(c());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.try_acquire());
  ControllerProbe::forward_gap_total(c()) = 7;
  ControllerProbe::stream_video_codec(c()) = "HEVC";
  ControllerProbe::use_custom_rtmp(c()) = false;
  ControllerProbe::delay_ms(c()) = 25000;
  ControllerProbe::started_at(c()) = aio::system_clock().wall() - 12.6;  // the nearest whole second

  const std::string report = c()._build_log_report("x");
  EXPECT_EQ(line(report, 6), "Uptime: 13s | Mode: disconnected | Target delay: 25000ms");
  EXPECT_EQ(line(report, 12), "Connected: False | Streams: 0 | Video codec: HEVC");
  EXPECT_EQ(line(report, 20), "Up: 2 | Reconnecting: 2 | Forwarded: 125 video / 1.5 MB");
  EXPECT_EQ(line(report, 21), "Fail count: 0 | Total reconnect attempts: 5");
  EXPECT_EQ(line(report, 22), "Last errors: Handshake failed, Publish failed");
  EXPECT_EQ(line(report, 25), "Forward gap: 7 pkts | Inflight semaphore: 27/30");
  for (int i = 0; i < 3; ++i) limiter.release();
}

}  // namespace
}  // namespace qh
