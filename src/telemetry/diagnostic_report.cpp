/*
 * Turns figures that the caller has already gathered into report text, keeping nothing between
 * calls. format_report appends the sections to one string in a fixed order, calling the small
 * formatters for sizes, the span and the compiler label. incident_text builds text that can be
 * handed to it as `incident`, while upload_failure_reason stands apart and shortens the
 * description of a failed upload.
 */
#include "telemetry/diagnostic_report.hpp"

#include "infra/pyfmt.hpp"
#include "infra/unicode_text.hpp"

#include <cmath>

namespace qh::telemetry {

namespace {
std::string num(int64_t value) { return std::to_string(value); }
}  // namespace

std::string runtime_label() {
  return "Clang: " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
}

std::string megabytes(int64_t bytes) { return pyfmt::fmt_float1(static_cast<double>(bytes) / 1024.0 / 1024.0); }

std::string span_seconds(double max_span_ms) {
  // Written as a negation so that NaN, which fails every comparison, also gives "0".
  if (!(max_span_ms > 0)) return "0";
  // The floor comes before the formatting, which would otherwise round up: 12,999 ms gives "12.0",
  // not "13.0".
  return pyfmt::fmt_float1(std::floor(max_span_ms / 1000.0));
}

std::string incident_text(const std::string& trigger, const std::vector<std::string>& reasons) {
  std::string out = "trigger: " + trigger + " | " + std::to_string(reasons.size()) + " warning(s) in this window";
  for (const auto& reason : reasons) out += "\n  - " + reason;
  return out;
}

std::string upload_failure_reason(const std::string& kind, const std::string& text) {
  // The cut applies to the joined string, so the kind and its separator count towards the 200
  // characters.
  return text::cut_chars(text.empty() ? kind : kind + ": " + text, 200);
}

std::string format_report(const ReportFigures& f, const std::string& logs, const std::string& user_message,
                          const std::string& incident) {
  std::string errors;
  // The separator depends on what is already joined, so two errors give "a, b" and an empty first
  // entry would leave no trace.
  for (const auto& error : f.last_errors) {
    if (!errors.empty()) errors += ", ";
    errors += error;
  }
  if (errors.empty()) errors = "none";

  std::string out;
  // A size estimate to limit reallocations, not a cap: longer text still fits.
  out.reserve(2048 + user_message.size() + incident.size() + logs.size());
  out += "=== Quillhaven Diagnostic Report ===\n";
  out += "Install: " + f.install_id + "\n";
  out += "Version: " + f.version + " | Platform: " + f.platform + " | " + runtime_label() + "\n";
  out += "\n-- Session --\n";
  out += "Uptime: " + num(f.uptime_s) + "s | Mode: " + f.mode + " | Target delay: " + num(f.delay_ms) + "ms\n";
  out += "\n-- Config --\n";
  out += "Buffer: " + pyfmt::float_repr(f.buffer_seconds) +
         "s | Forward URL: " + (f.forward_url.empty() ? std::string("none") : f.forward_url) +
         " | Custom RTMP: " + pyfmt::py_bool(f.custom_rtmp) + "\n";
  out += "\n-- OBS --\n";
  out += std::string("Connected: ") + pyfmt::py_bool(f.connected) + " | Streams: " + num(f.streams) +
         " | Video codec: " + f.video_codec + "\n";
  out += "Ingest: " + num(f.ingest_packets) + " pkts / " + megabytes(f.ingest_bytes) +
         " MB | Video: " + num(f.ingest_video) + " | Audio: " + num(f.ingest_audio) + "\n";
  out += "\n-- Buffer --\n";
  out += "Rx: " + num(f.frames_received) + " | Tx: " + num(f.frames_sent) + " | Drops: " + num(f.frames_dropped) +
         " | Span max: " + span_seconds(f.span_max_ms) + "s\n";
  out += "Queued: video=" + num(f.queued_video) + " audio=" + num(f.queued_audio) +
         " | Bytes: " + megabytes(f.queued_bytes) + " MB\n";
  out += "\n-- Relay --\n";
  out += "Up: " + num(f.relays_up) + " | Reconnecting: " + num(f.relays_reconnecting) +
         " | Forwarded: " + num(f.forwarded_video) + " video / " + megabytes(f.forwarded_bytes) + " MB\n";
  out += "Fail count: " + num(f.fail_total) + " | Total reconnect attempts: " + num(f.reconnect_total) + "\n";
  out += "Last errors: " + errors + "\n";
  out += "\n-- Loss & Backpressure --\n";
  // The 30 is fixed text, not one of the figures, so it does not follow a change of the
  // semaphore's size.
  out += "Forward gap: " + num(f.forward_gap) + " pkts | Inflight semaphore: " + num(f.inflight_free) + "/30\n";
  // Each optional block brings its own leading blank line and final line feed, so leaving one out
  // does not disturb the spacing around it.
  if (!user_message.empty()) out += "\n-- User message --\n" + user_message + "\n";
  if (!incident.empty()) out += "\n-- Incident (automatic report) --\n" + incident + "\n";
  out += "\n--- Logs ---\n";
  // Nothing is added after the logs: the report ends exactly as they do.
  out += logs;
  return out;
}

}  // namespace qh::telemetry
