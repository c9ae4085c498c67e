// GET "/api/status": the one answer through which the UI, the encoder's pages
// and the desktop shell see the running system, with the per-stream rate
// figures and the loss step it reports.
//
// A poll reads only in-memory state and waits for nothing; it changes nothing
// but the forwarding-loss baseline (_last_forward_counters, _forward_gap_total)
// and what _note_obs_client records. It carries no stream key, token or
// secret: only whether a key is set.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"
#include "infra/runtime_helpers.hpp"
#include "infra/secrets.hpp"

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// The first live ingest connection of the stream, in list order.
IngestConnectionPtr stream_connection(const IngestServer& ingest, const StreamId& stream_id) {
  for (const IngestConnectionPtr& conn : ingest.connections()) {
    if (conn->stream_id() == stream_id) return conn;
  }
  // No live connection gives null, and each caller picks its own reading of it: the byte count
  // becomes 0, the bitrate becomes unset.
  return nullptr;
}

// Used both for the loss step's total and for the per-target figure, so the two convert the
// counter in the same way.
int64_t relay_packets_sent(const RelayPtr& relay) {
  return _safe_int_conversion(Json(relay->stats().packets_sent), "relay.packets_sent");
}

// An unset figure becomes null, which lets the UI tell "not known" from a measured 0.
Json optional_json(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Neither this coroutine nor _status_payload suspends, so no other coroutine of the same loop can
// change the state halfway through an answer. Values moved by other threads can still change,
// which is why the payload copies some of them into locals first.
aio::Awaitable<http::Response> status_answer(StreamController* c, const http::Request& request) {
  c->_note_obs_client(request);
  co_return http::Response::json(c->_status_payload());
}

}  // namespace

// ---------------------------------------------------------------------------
// Ingest stream rate figures
// ---------------------------------------------------------------------------

int64_t StreamController::_stream_bytes_received(const StreamId& stream_id) {
  const IngestConnectionPtr conn = stream_connection(*_ingest_server, stream_id);
  return conn ? conn->stats().bytes_received : 0;
}

std::optional<int64_t> StreamController::_stream_bitrate_received(const StreamId& stream_id) {
  const IngestConnectionPtr conn = stream_connection(*_ingest_server, stream_id);
  if (!conn) return std::nullopt;
  return conn->bitrate().bps();
}

// Adds the video and audio rates the encoder announced in the stream's metadata. Video 6000 and
// audio 160 give 6160. Without a positive video rate the result is unset, even if an audio rate is
// there; a missing or unusable audio rate counts as 0.
std::optional<int64_t> StreamController::_stream_bitrate_target_kbps(const StreamId& stream_id) {
  SharedBytes meta;
  if (const std::optional<SharedBytes>& stored = _session_view(stream_id).metadata) meta = *stored;
  const Json fields = _parse_metadata_fields(meta);
  // A rate is a number (a boolean is none); NaN fails every comparison below.
  auto number = [&](const char* name) -> std::optional<double> {
    const auto it = fields.find(name);
    if (it == fields.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const std::optional<double> video = number("videodatarate");
  if (!video || !(*video > 0)) return std::nullopt;
  const std::optional<double> announced_audio = number("audiodatarate");
  const double audio = announced_audio && *announced_audio > 0 ? *announced_audio : 0.0;
  // The fraction is cut off, not rounded: 2500.7 plus 128 gives 2628.
  const double total = std::trunc(*video + audio);
  // A rate beyond any integer (an infinite one) announces nothing usable.
  if (!(total < 9223372036854775808.0)) return std::nullopt;
  // The bound above is 2^63, which a double holds exactly, so any total below it fits the integer.
  // Converting a larger one would be undefined behaviour. No lower bound is needed, since the
  // video rate is positive and the audio rate is not negative.
  return static_cast<int64_t>(total);
}

// ---------------------------------------------------------------------------
// Loss and forwarding gap figures
// ---------------------------------------------------------------------------

StreamController::LossFigures StreamController::_loss_step(int64_t frames_sent, int64_t frames_dropped,
                                                           int64_t video_frames, bool building) {
  // Each call measures the interval since the previous one and then moves the baseline, so it must
  // run once per poll: a second caller would cut the intervals short and change the figures of
  // both.
  LossFigures out;
  double packet_loss_pct = _pct(static_cast<double>(frames_dropped), static_cast<double>(video_frames));
  double forward_gap_pct = 0.0;

  for (const RelayPtr& relay : _all_relays()) {
    // Only connected relays are summed, so the total can fall when one drops out. With relays at
    // 1000 and 800 the total is 1800; if the second disconnects while the first reaches 1010, the
    // difference is -790, which the clamp below turns into 0.
    if (!relay->is_connected()) continue;
    out.relay_connected = true;
    out.relay_packets_sent += relay_packets_sent(relay);
  }
  const int64_t relay_total = out.relay_packets_sent;
  // With no delay set and no buffer filling, the comparison of buffer and relay counters is left
  // out and its baseline is dropped in the else branch.
  const bool bypass_active = _delay_ms.load() == 0 && !building;

  if (out.relay_connected && !bypass_active) {
    // The first poll with a connected relay outside the bypass only stores the counters. There is
    // no earlier value to compare with, so it adds no gap.
    if (!_last_forward_counters) {
      _last_forward_counters = Json{{"buffer", frames_sent}, {"relay", relay_total}};
    } else {
      const int64_t prev_buf = _last_forward_counters->value("buffer", int64_t{0});
      const int64_t prev_relay = _last_forward_counters->value("relay", int64_t{0});
      const int64_t buf_raw_delta = frames_sent - prev_buf;
      const int64_t relay_raw_delta = relay_total - prev_relay;
      if (buf_raw_delta < 0 || relay_raw_delta < 0) {
        server_log()->debug(
            "Counter reset detected for interval loss calc (buf_delta={}, relay_delta={}); clamping to 0",
            buf_raw_delta, relay_raw_delta);
      }
      const int64_t buf_delta = std::max<int64_t>(0, buf_raw_delta);
      const int64_t relay_delta = std::max<int64_t>(0, relay_raw_delta);
      // True while the relays have sent nothing at all, neither before nor in this interval. If
      // the buffers move 300 frames while the relay total stays 0, those frames are not counted as
      // a gap, and the baseline still moves past them.
      const bool warming_up = relay_delta == 0 && prev_relay == 0;
      if (!warming_up) {
        // Called before the sample size is checked, so an interval too short for a percentage
        // still reaches the accumulated gap.
        const int64_t forward_gap = _accumulate_relay_gap(buf_delta, relay_delta);
        // Frames still in flight are not lost yet, so they are taken off the interval's gap. A gap
        // of 40 with 25 in flight leaves 15, and over 300 frames the percentage is then worked out
        // from 15 to 300. With 60 in flight the result is 0, not negative.
        const int64_t reportable_gap = std::max<int64_t>(0, forward_gap - _inflight_limit->in_flight());
        if (buf_delta >= LOSS_MIN_SAMPLE_FRAMES) {
          forward_gap_pct = _pct(static_cast<double>(reportable_gap), static_cast<double>(buf_delta));
        }
      }
      // The baseline moves after warm-up and after a counter reset too. A reset therefore disturbs
      // one interval only, and the next poll compares with the new counters.
      _last_forward_counters = Json{{"buffer", frames_sent}, {"relay", relay_total}};
    }
  } else {
    // Both are cleared together, so a later delayed period starts with a fresh baseline and no gap
    // carried over from the earlier one. Frames that pass during the bypass never enter a
    // comparison.
    _last_forward_counters.reset();
    _forward_gap_total = 0;
  }

  // Must be computed after the branch above, which may have changed or cleared the accumulated
  // gap.
  const double forward_gap_total_pct = _pct(static_cast<double>(_forward_gap_total), static_cast<double>(frames_sent));
  // The largest ratio is reported, not the sum: 1.0, 0.2 and 5.0 give 5.0. The interval ratio can
  // show a short burst that the ratios over the running counters would dilute.
  out.packet_loss_pct = std::max({packet_loss_pct, forward_gap_total_pct, forward_gap_pct});
  out.packets_lost_total = frames_dropped + _forward_gap_total;
  out.forward_gap_packets = _forward_gap_total;
  return out;
}

// ---------------------------------------------------------------------------
// The status payload
// ---------------------------------------------------------------------------

Json StreamController::_status_payload() {
  // 2. The ingest's aggregate statistics.
  const rtmp::ConnectionStats ingest = _ingest_server->stats();

  // 3. The delay buffers; stopped ones count too, except for building.
  int64_t current_delay_ms = 0;
  // Across the buffers, durations are combined by maximum and drops by sum. Two streams at 5000 ms
  // and 3000 ms with 3 and 2 drops report 5000 ms and 5 drops. With no buffer all of them stay 0.
  int64_t buffer_duration_ms = 0;
  int64_t packets_dropped = 0;
  bool building = false;
  for (const auto& [stream_id, buffer] : _buffers()) {
    const BufferStats stats = buffer->stats();
    current_delay_ms = std::max(current_delay_ms, stats.video.applied_delay_ms);
    buffer_duration_ms = std::max(buffer_duration_ms, stats.video.span_ms);
    packets_dropped += stats.video.frames_dropped + stats.audio.frames_dropped;
    if (buffer->is_running() && buffer->is_buffering()) building = true;
  }

  // 4. Instant delay.
  const int64_t prebuffer_target_ms = _standby_target_ms();
  const int64_t prebuffer_ms = _prebuffer_coverage_ms();

  // 5-6. The two modes.
  const bool connected = _connected.load();
  const int64_t delay_ms = _delay_ms.load();
  // The first match wins: a connected stream with a 5000 ms target whose buffer is still filling
  // shows "building_delay", and "delayed" only once no running buffer is filling.
  const char* overlay_mode = !connected     ? "disconnected"
                             : building     ? "building_delay"
                             : delay_ms > 0 ? "delayed"
                                            : "live";
  DelayMode mode = _mode.load();
  // Only the delayed mode is refined, and only in this local copy; _mode itself is untouched. In
  // any other mode a filling buffer can show in overlay_mode while the mode stays as it is.
  if (mode == DelayMode::delayed && connected && building) mode = DelayMode::building_delay;

  // 7. Loss figures (_tx_count, which the dispatch threads move, is read once).
  const int64_t tx_count = _tx_count.load(std::memory_order_relaxed);
  // The only loss step of a poll. Its relay_connected decides below whether a summary exists, and
  // its packet total is reused there so both figures agree.
  const LossFigures loss = _loss_step(tx_count, packets_dropped, ingest.video_frames, building);

  // 8. The forwarding summary over the connected relay outputs.
  std::optional<Json> summary;
  if (loss.relay_connected) {
    bool reconnecting = false;
    int64_t attempts = 0;
    Json last_error = nullptr;
    int64_t bytes_sent = 0;
    for (const RelayPtr& relay : _all_relays()) {
      if (!relay->is_connected()) continue;
      reconnecting = reconnecting || relay->is_reconnecting();
      attempts += relay->reconnect_attempts();
      const auto& error = relay->last_connection_error();
      // The first non-empty error in relay order is kept; later ones do not replace it.
      if (last_error.is_null() && error && !error->empty()) last_error = *error;
      bytes_sent += relay->stats().bytes_sent;
    }
    summary = Json{{"is_forwarding", true},
                   {"is_reconnecting", reconnecting},
                   {"reconnect_attempts", attempts},
                   {"last_connection_error", last_error},
                   {"forward_server", redact_url(_forward_server_url())},
                   {"forward_packets_sent", loss.relay_packets_sent},
                   {"forward_bytes_sent", bytes_sent}};
  }

  // 9. One entry per stream with a buffer or a connected flag.
  std::vector<StreamId> streams;
  for (const auto& [stream_id, buffer] : _buffers()) streams.push_back(stream_id);
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::connected)) {
    // Sessions that have a buffer were already taken by the loop above, so this test keeps a
    // stream from being listed twice.
    if (!session->buffer.has_value()) streams.push_back(session->id);
  }
  Json relay_status = Json::object();
  bool twitch_test_mode = false;
  for (const StreamId& stream_id : streams) {
    Json info = Json::object();
    const int index = _resolve_stream_index(stream_id);
    info["index"] = index;
    info["orientation"] = index == 1 ? "horizontal" : "vertical";
    const bool* flag = _session_view(stream_id).connected.get();
    // A missing flag reads as not connected, so a stream whose buffer remains after its session
    // flag is gone is still listed, with false here.
    info["connected"] = flag != nullptr && *flag;
    info["redundant"] = _stream_is_redundant(stream_id);
    info["enhanced_key_missing"] = _enhanced_key_missing(stream_id);
    info["twitch_key_unused"] = _twitch_key_unused(stream_id);
    info["bytes_received"] = _stream_bytes_received(stream_id);
    info["bitrate_received"] = optional_json(_stream_bitrate_received(stream_id));
    info["bitrate_target_kbps"] = optional_json(_stream_bitrate_target_kbps(stream_id));
    Json targets = Json::array();
    if (const auto* relays = _relay_list(stream_id)) {
      for (const RelayPtr& relay : *relays) {
        Json target = Json::object();
        target["name"] = _target_display_name(relay);
        target["url"] = redact_url(relay->server_url());
        target["connected"] = relay->is_connected();
        target["packets_sent"] = relay_packets_sent(relay);
        target["bytes_sent"] = _safe_int_conversion(Json(relay->stats().bytes_sent), "relay.bytes_sent");
        target["bitrate"] = optional_json(relay->bitrate().bps());
        // Evaluated for each relay before it is merged into the overall flag, so every target
        // carries its own value even after an earlier one has set twitch_test_mode.
        const bool test_mode = _relay_in_twitch_test(stream_id, relay);
        twitch_test_mode = twitch_test_mode || test_mode;
        target["test_mode"] = test_mode;
        const std::optional<RelayTarget> entry = _relay_config_entry(relay);
        // A relay that matches no configured destination gets an empty id, so the key is present
        // in every target.
        target["id"] = entry ? entry->id : std::string();
        targets.push_back(std::move(target));
      }
    }
    info["targets"] = std::move(targets);
    relay_status[stream_id] = std::move(info);
  }

  // 10. Assembly, in the payload's order.
  std::string profile_name;
  // The name stays empty when the active id matches no listed profile.
  for (const SettingsProfile& profile : _profiles) {
    if (profile.id == _profiles_active) {
      profile_name = profile.name;
      break;
    }
  }
  Json start_time = _started_at ? Json(*_started_at) : Json(nullptr);
  // Uptime is the number 0 when there is no start time or the start time is 0, while start_time is
  // null only when it is unset. A start at 1000 read at 1042 gives 42.
  Json uptime = (_started_at && *_started_at != 0) ? Json(_wall() - *_started_at) : Json(0);
  const auto pending = pending_update();
  const auto language = language_code(_language.load());

  Json p = Json::object();
  p["is_connected"] = connected;
  p["is_running"] = _running.load();
  p["mode"] = to_string(mode);
  {
    // The block ends the lock right after the pending check, so the delay mutex is not held while
    // the rest of the payload is put together.
    std::lock_guard lock(_delay_mu);
    p["skip_pending"] = _any_pending_live();
  }
  p["twitch_test_mode"] = twitch_test_mode;
  p["overlay_mode"] = overlay_mode;
  p["target_delay_ms"] = delay_ms;
  p["current_delay_ms"] = current_delay_ms;
  p["is_building"] = building;
  p["packets_received"] = ingest.packets_received;
  p["packets_sent"] = tx_count;
  p["packets_dropped"] = packets_dropped;
  p["packets_lost_total"] = loss.packets_lost_total;
  p["forward_gap_packets"] = loss.forward_gap_packets;
  p["packet_loss_pct"] = loss.packet_loss_pct;
  p["bytes_received"] = ingest.bytes_received;
  p["bytes_sent"] = ingest.bytes_sent;
  p["video_frames"] = ingest.video_frames;
  p["audio_frames"] = ingest.audio_frames;
  p["buffer_duration_ms"] = buffer_duration_ms;
  p["instant_delay"] = Json{{"enabled", _instant_delay.enabled}, {"preload_s", _instant_delay.preload_s}};
  p["prebuffer_ms"] = prebuffer_ms;
  p["profile"] = Json{{"id", _profiles_active}, {"name", profile_name}};
  p["prebuffer_target_ms"] = prebuffer_target_ms;
  p["start_time"] = std::move(start_time);
  p["uptime_seconds"] = std::move(uptime);
  p["version"] = _version;
  p["update_available"] = pending ? Json(*pending) : Json(nullptr);
  p["is_forwarding"] = _relaying;
  p["twitch_server"] = _ingest_host_setting;
  p["twitch_server_url"] = redact_url(_ingest_url());
  p["forward_server"] = redact_url(_forward_server_url());
  p["use_custom_rtmp"] = _use_custom_rtmp;
  p["custom_rtmp_server_missing"] = _custom_rtmp_server_missing();
  p["has_stream_key"] = !_forward_stream_key().empty();
  p["multistream_enabled"] = _multistream_enabled;
  p["has_relay_targets"] = !_relay_targets.empty();
  p["relay_status"] = std::move(relay_status);
  p["active_streams"] = static_cast<int64_t>(_buffers().size());
  p["overlay"] = _widget_settings();
  p["language"] = language ? Json(*language) : Json(nullptr);
  p["twitter_prompt_seen"] = _twitter_prompt_seen;
  p["tutorial_seen"] = _tutorial_seen;
  // The summary's keys replace their namesakes in place; the others follow.
  if (summary) {
    // Only is_forwarding and forward_server have namesakes above. The other five keys exist only
    // while a relay is connected, so a reader must treat them as optional. In that case
    // is_forwarding is true whatever _relaying says.
    for (auto it = summary->begin(); it != summary->end(); ++it) p[it.key()] = it.value();
  }
  return p;
}

aio::Awaitable<http::Response> StreamController::_api_status(const http::Request& request) {
  return http::guarded([this](const http::Request& r) { return status_answer(this, r); })(request);
}

}  // namespace qh
