#pragma once
// The plain-text diagnostic report: its 25 header lines, the optional user and
// incident blocks, and the log block; and the incident text of an automatic
// report. Pure text work over figures the controller gathers
// (StreamController::_build_log_report, telemetry/log_report.cpp).
#include <cstdint>
#include <string>
#include <vector>

namespace qh::telemetry {

// Every figure of the header, read once when the report is built.
struct ReportFigures {
  std::string install_id;
  std::string version;
  std::string platform;
  int64_t uptime_s = 0;
  std::string mode;
  int64_t delay_ms = 0;
  double buffer_seconds = 300.0;
  std::string forward_url;  // "" is written "none"
  bool custom_rtmp = false;
  bool connected = false;
  int64_t streams = 0;
  std::string video_codec = "?";
  int64_t ingest_packets = 0;
  int64_t ingest_bytes = 0;
  int64_t ingest_video = 0;
  int64_t ingest_audio = 0;
  int64_t frames_received = 0;  // video queues only
  int64_t frames_sent = 0;
  int64_t frames_dropped = 0;
  double span_max_ms = 0;  // the largest video span, 0 when none exceeds zero
  int64_t queued_video = 0;
  int64_t queued_audio = 0;
  int64_t queued_bytes = 0;
  int64_t relays_up = 0;
  int64_t relays_reconnecting = 0;
  int64_t forwarded_video = 0;
  int64_t forwarded_bytes = 0;
  int64_t fail_total = 0;
  int64_t reconnect_total = 0;
  std::vector<std::string> last_errors;  // the non-empty ones, in relay order
  int64_t forward_gap = 0;
  int64_t inflight_free = 0;
};

// "Clang: 16.0": the compiler that built the program, with its major and minor
// version as the build gives them.
std::string runtime_label();

// Bytes as megabytes with one decimal (1,572,864 gives "1.5").
std::string megabytes(int64_t bytes);

// The largest span as the Buffer line shows it: whole seconds followed by ".0"
// when above zero (12,345.6 ms gives "12.0", 800 ms "0.0"), "0" otherwise.
std::string span_seconds(double max_span_ms);

// "trigger: T | N warning(s) in this window", then one "  - reason" line per
// reason; no line feed after the last.
std::string incident_text(const std::string& trigger, const std::vector<std::string>& reasons);

// Why an upload failed: the failure's kind name, ": " and its text (the name
// alone without text), cut to its first 200 characters.
std::string upload_failure_reason(const std::string& kind, const std::string& text);

// The whole report: header, the user block when `user_message` is not empty,
// the incident block when `incident` is not empty, then "--- Logs ---" and
// `logs` unchanged.
std::string format_report(const ReportFigures& f, const std::string& logs, const std::string& user_message = "",
                          const std::string& incident = "");

}  // namespace qh::telemetry
