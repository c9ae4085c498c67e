// The diagnostic reports: the report's figures, its upload, the manual send,
// and the automatic report's deferred send and flush. The arming
// (_note_problem) and the flush at stop are in controller_telemetry.cpp; the
// report's text in diagnostic_report.cpp.
#include "controller/server.hpp"

#include "aio/errors.hpp"
#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "infra/secrets.hpp"
#include "infra/text.hpp"
#include "telemetry/diagnostic_report.hpp"

namespace qh {

namespace {
// The whole exchange of one upload, seconds.
constexpr double LOG_UPLOAD_TIMEOUT_S = 10.0;

// A text that trims to nothing counts as blank, so a log made only of spaces or line ends is
// treated like an empty one.
bool blank(const std::string& s) { return text::trim(s).empty(); }
}  // namespace

// Collects the figures without a co_await, so no other event loop work runs between the first
// figure and the last. The manual send passes no incident; the automatic one passes the text built
// from its trigger and reasons.
std::string StreamController::_build_log_report(const std::string& logs, const std::string& user_message,
                                                const std::string& incident) {
  telemetry::ReportFigures f;
  const rtmp::ConnectionStats ingest = _ingest_server->stats();
  f.install_id = _telemetry.stats().install_id;
  f.version = _version;
  f.platform = PLATFORM;
  // An unset start and a start of 0 both mean there is no uptime to give; the figure then keeps
  // its default instead of showing the seconds since 1970.
  if (_started_at && *_started_at != 0) f.uptime_s = pyfmt::py_round(_wall() - *_started_at);
  f.mode = to_string(_mode.load());
  f.delay_ms = _delay_ms.load();
  f.buffer_seconds = buffer_seconds;
  // The server address alone; credentials or a query typed into it stay here.
  const std::string forward = _forward_server_url();
  f.forward_url = forward.empty() ? std::string() : redact_url(forward);
  f.custom_rtmp = _use_custom_rtmp;
  f.connected = _connected.load();
  f.streams = static_cast<int64_t>(_buffers().size());
  f.video_codec = _stream_video_codec;
  f.ingest_packets = ingest.packets_received;
  f.ingest_bytes = ingest.bytes_received;
  f.ingest_video = ingest.video_frames;
  f.ingest_audio = ingest.audio_frames;

  // Counters add up over the buffers, but the span is a maximum: spans of 4000 and 6000 ms give
  // 6000, not 10000. A null buffer adds nothing here, though its entry is still counted in
  // f.streams above.
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer) continue;
    const BufferStats stats = buffer->stats();
    f.frames_received += stats.video.frames_received;
    f.frames_sent += stats.video.frames_sent;
    f.frames_dropped += stats.video.frames_dropped;
    if (static_cast<double>(stats.video.span_ms) > f.span_max_ms)
      f.span_max_ms = static_cast<double>(stats.video.span_ms);
    f.queued_bytes += stats.video.bytes_buffered + stats.audio.bytes_buffered;
    f.queued_video += stats.video.frames_buffered;
    f.queued_audio += stats.audio.frames_buffered;
  }

  // Each relay with a non-empty error adds one line, so last_errors can be shorter than the relay
  // list and its positions do not identify relays.
  for (const RelayPtr& relay : _all_relays()) {
    if (relay->is_connected()) ++f.relays_up;
    if (relay->is_reconnecting()) ++f.relays_reconnecting;
    f.forwarded_video += relay->stats().video_frames;
    f.forwarded_bytes += relay->stats().bytes_sent;
    const auto& error = relay->last_connection_error();
    if (error && !error->empty()) f.last_errors.push_back(*error);
  }
  f.inflight_free = _inflight_limit->available();
  // Failures are summed from the destination records, not from the relays walked above.
  for (const auto& [stream_id, feed] : _destinations) {
    for (const auto& [identity, record] : feed.records) {
      if (record) f.fail_total += record->failures();
    }
  }
  for (const RelayPtr& relay : _all_relays()) f.reconnect_total += relay->reconnect_attempts();
  f.forward_gap = _forward_gap_total;
  return telemetry::format_report(f, logs, user_message, incident);
}

// Returns true only when the service accepted the report. The last error is cleared first, so that
// after a false return it holds this attempt's reason, which _api_send_logs puts in its 502
// answer.
aio::Awaitable<bool> StreamController::_upload_logs(std::string payload) {
  auto& incidents = _telemetry.incidents();
  incidents.last_log_upload_error.clear();
  const auto log = server_log();
  infra::HttpsRequest request{
      .method = "POST",
      .url = LOG_UPLOAD_URL(),
      .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-QH-Token", LOG_UPLOAD_TOKEN()}},
      .body = std::move(payload),
      .use_proxy = true,
      .total_timeout = LOG_UPLOAD_TIMEOUT_S,
  };
  const infra::HttpsResult result = co_await _https_client().request(std::move(request));
  // ok() only says that an HTTP answer came back; the status is judged apart. Just 200 and 204
  // count as accepted, so even a 201 ends as a failure with "HTTP 201" as its reason.
  if (result.ok()) {
    if (result.status == 200 || result.status == 204) {
      log->info("Diagnostic logs sent successfully");
      co_return true;
    }
    incidents.last_log_upload_error = "HTTP " + std::to_string(result.status);
    log->warn("Log upload returned HTTP {}", result.status);
    co_return false;
  }
  incidents.last_log_upload_error = telemetry::upload_failure_reason(result.kind_name(), result.error);
  log->warn("Log upload failed (network): {}", result.error);
  co_return false;
}

aio::Awaitable<http::Response> StreamController::_api_send_logs(const http::Request& request) {
  // 1. The message: anything unreadable is no message.
  std::string message;
  // Only a string under "message" in a JSON object is taken. It is trimmed, so a message of spaces
  // ends up empty and counts as none in the check for something to send.
  try {
    const std::optional<Json> body = http::read_json_lenient(request);
    if (body && body->is_object()) {
      const auto it = body->find("message");
      if (it != body->end() && it->is_string()) message = std::string(text::trim(it->get_ref<const std::string&>()));
    }
  } catch (const http::BodyTooLarge&) {
    // This handler has to precede the catch-all, which would otherwise turn an oversized body into
    // an empty message and send the report anyway.
    throw;
  } catch (...) {
    message.clear();
  }
  // Without a log service nothing can leave: the page says why.
  if (LOG_UPLOAD_URL().empty()) co_return http::ApiError(503, "not_configured").response();
  try {
    // 2-3. The lines sent are exactly those of this snapshot.
    const RingLogHandler::MarkedSnapshot snapshot = _ring_log->marked_snapshot();
    // Refused only when both are lacking: a message alone is still sent with a blank log, and a
    // log without a message is too.
    if (blank(snapshot.text) && message.empty()) co_return http::ApiError(400, "No logs to send").response();
    // 4-5.
    std::string report = _build_log_report(snapshot.text, message);
    // A failed upload leaves the ring untouched, so the same lines are there for another try.
    if (co_await _upload_logs(std::move(report))) {
      // 6. Only the lines sent go: those logged during the upload stay.
      _ring_log->remove_through(snapshot.end_seq);
      co_return http::Response::json(Json{{"success", true}});
    }
    co_return http::ApiError(502, "upload_failed", Json{{"detail", _telemetry.incidents().last_log_upload_error}})
        .response();
  } catch (const aio::Cancelled&) {
    // A cancellation is passed on rather than answered as a 500.
    throw;
  } catch (const std::exception& e) {
    // 7.
    server_log()->error("Error sending logs: {}", aio::describe(e));
    co_return http::ApiError(500, aio::describe(e)).response();
  }
}

aio::Awaitable<void> StreamController::_deferred_log_send(telemetry::IncidentReports::SendMark mark) {
  // The mark is held until this send is over; the window counts from the arming.
  const double left = AUTO_LOG_DEBOUNCE_S - (_sleep_clock().monotonic() - mark.armed_at);
  try {
    if (left > 0) co_await _sleep(left);
  } catch (const aio::Cancelled&) {
    // Cancelled while waiting, the send has taken no reasons yet; they stay pending, and the flush
    // at stop can still send them.
    co_return;
  }
  co_await _flush_auto_logs("window elapsed");
}

aio::Awaitable<bool> StreamController::_flush_auto_logs(std::string trigger) {
  auto& incidents = _telemetry.incidents();
  // Nothing to send, or nowhere to send it: the reasons stay pending.
  if (!_auto_send_logs.load() || !incidents.has_pending_reasons() || LOG_UPLOAD_URL().empty()) co_return false;
  // From here the reasons are out of the pending list and nothing puts them back, whether the log
  // is blank or the upload fails. The time recorded also starts the cooldown, which therefore runs
  // after a failed upload too.
  const std::vector<std::string> reasons = incidents.take_reasons(_wall());
  // _upload_logs logs a warning when it fails. While this flag is up _note_problem returns at
  // once, so a failing upload cannot become the reason for the next report.
  incidents.in_auto_log_path.store(true);
  // Clears the flag on each way out, including an exception or the destruction of the suspended
  // coroutine; a flag left up would silence _note_problem for good.
  struct Leave {
    std::atomic<bool>& flag;
    ~Leave() { flag.store(false); }
  } leave{incidents.in_auto_log_path};
  try {
    // Unlike the manual send, this takes a plain snapshot and removes nothing from the ring, so
    // the same lines can appear again in a later report.
    const std::string logs = _ring_log->snapshot();
    if (blank(logs)) co_return false;
    std::string report = _build_log_report(logs, "", telemetry::incident_text(trigger, reasons));
    co_return co_await _upload_logs(std::move(report));
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

}  // namespace qh
