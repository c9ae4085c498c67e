// Destination mode and metadata: each destination's effective mode for a feed
// (passthrough, or one extracted track for a service that cannot read a
// multitrack stream), the metadata it is told, the picture size announced to
// it and its correction, and the name under which the status shows it.
// Event loop only. The frame path reads a destination's mode from its record
// (controller/destination.cpp), which makes it again only when what it reads
// has changed.
#include "controller/server.hpp"
#include "infra/secrets.hpp"
#include "infra/text.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace qh {

namespace {

// A size as the log lines write it: "(368, 640)"; "None" when none was announced.
std::string size_text(const std::optional<Resolution>& size) {
  return size ? fmt::format("({}, {})", size->first, size->second) : std::string("None");
}

aio::Awaitable<void> send_metadata_quietly(RelayPtr relay, SharedBytes meta) {
  // The relay logs its own outcome.
  (void)co_await relay->send_metadata(std::move(meta));
}

}  // namespace

bool StreamController::_metadata_has_trackinfo(const StreamId& stream_id) const {
  const std::optional<SharedBytes>& meta = _session_view(stream_id).metadata;
  if (!meta || !*meta || (*meta)->empty()) return false;
  const std::string_view bytes(reinterpret_cast<const char*>((*meta)->data()), (*meta)->size());
  return bytes.find("trackinfo") != std::string_view::npos;
}

std::string StreamController::_relay_mode(const RelayPtr& relay, const std::optional<StreamId>& stream_id) {
  std::string mode = "passthrough";
  // Outside multistream the single destination is never looked up in the
  // list: an entry left there from another selector must not give it a mode.
  if (_multistream_mode()) {
    if (auto entry = _target_entry_for_relay(relay)) mode = entry->mode.empty() ? "horizontal" : entry->mode;
  }
  if (mode == "passthrough" && stream_id && _passthrough_needs_extraction(relay, *stream_id)) {
    return _detect_stream_orientation(*stream_id);
  }
  return mode;
}

bool StreamController::_passthrough_needs_extraction(const RelayPtr& relay, const StreamId& stream_id) {
  // Only Twitch reads a multitrack stream; another service closes the
  // connection after a few dozen frames, again and again.
  if (_is_twitch_url(relay->server_url())) return false;
  if (!_is_multitrack_video(stream_id)) return false;
  if (_destination(stream_id, _relay_target_key(relay)).note_extraction_once()) {
    server_log()->info(
        "[{}] {} : flux multi-pistes en passthrough vers une plateforme autre que Twitch, qui ne sait pas le lire — "
        "extraction de la piste {}",
        stream_id, redact_url(relay->server_url()), _detect_stream_orientation(stream_id));
  }
  return true;
}

bool StreamController::_is_multitrack_video(const StreamId& stream_id) {
  if (_metadata_has_trackinfo(stream_id)) return true;
  // The per-track sequence headers confirm the tracks as they arrive.
  return _session_view(stream_id).track_resolutions.size() > 1;
}

std::pair<SharedBytes, std::optional<Resolution>> StreamController::_metadata_for_target(
    const RelayPtr& relay, const StreamId& stream_id, const std::optional<std::string>& mode) {
  const std::optional<SharedBytes>& stored = _session_view(stream_id).metadata;
  if (!stored || !*stored || (*stored)->empty()) return {nullptr, std::nullopt};
  SharedBytes meta = *stored;
  std::optional<Resolution> announced;
  const std::string effective = mode ? *mode : _relay_mode(relay, stream_id);
  if (effective == "horizontal" || effective == "vertical") {
    if (const auto track = _target_track(relay, stream_id, effective)) {
      _log_extracted_track_choice(stream_id, effective, track);
      announced = _track_resolution(stream_id, *track);
      const std::string* fourcc = _session_view(stream_id).track_codecs.get(*track);
      const int codec_id = _codec_id_of_fourcc(fourcc ? *fourcc : "avc1");
      // Only properties the metadata already holds as Numbers change.
      const Json numbers = {{"width", double(announced->first)},
                            {"height", double(announced->second)},
                            {"videocodecid", double(codec_id)}};
      meta = std::make_shared<const Bytes>(_set_metadata_numbers(*meta, numbers));
    }
  }
  // The audio-track rewrite would flatten a multitrack feed's trackinfo and
  // break Twitch's dual format: only a legacy feed gets it.
  if (_is_twitch_direct() && !_is_multitrack_stream(stream_id)) meta = _modify_audio_track_metadata(meta);
  return {meta, announced};
}

void StreamController::_remember_announced_resolution(const RelayPtr& relay, const StreamId& stream_id,
                                                      std::optional<Resolution> announced) {
  _destination(stream_id, _relay_target_key(relay)).set_announced(announced);
}

void StreamController::_reannounce_resolution_if_stale(const RelayPtr& relay, const StreamId& stream_id,
                                                       const std::string& mode) {
  const auto track = _target_track(relay, stream_id, mode);
  if (!track) return;
  const TargetIdentity identity = _relay_target_key(relay);
  const Destination* known = _find_destination(stream_id, identity);
  // Nothing announced to this destination yet: its first metadata will be right.
  if (!known || !known->announced()) return;
  const Resolution current = _track_resolution(stream_id, *track);
  if (*known->announced() == current) return;
  auto [meta, announced] = _metadata_for_target(relay, stream_id, mode);
  if (!meta) return;
  // Found again: making the metadata may have written the record.
  Destination& destination = _destination(stream_id, identity);
  const std::optional<Resolution> previous = destination.announced().value_or(std::nullopt);
  destination.set_announced(announced);
  _submit_send("reannounce-metadata", send_metadata_quietly(relay, std::move(meta)));
  server_log()->info("[{}] {}: announced resolution corrected {} -> {} for {}", stream_id, mode, size_text(previous),
                     size_text(announced), _safe_identity(identity));
}

void StreamController::_submit_send(std::string name, aio::Awaitable<void> body) {
  if (_submitted_sends.size() >= _submitted_sweep_at) {
    std::erase_if(_submitted_sends, [](const aio::Task& task) { return task.done(); });
    _submitted_sweep_at = std::max<size_t>(16, 2 * _submitted_sends.size());
  }
  _submitted_sends.push_back(aio::Task::spawn(_loop().value_or(_executor()), std::move(name), std::move(body)));
}

std::string StreamController::_target_display_name(const RelayPtr& relay) {
  if (_multistream_mode()) {
    if (auto entry = _target_entry_for_relay(relay)) return entry->name;
  }
  const std::string& url = relay->server_url();
  const std::string text = url.find("://") == std::string::npos ? "rtmp://" + url : url;
  if (auto parsed = boost::urls::parse_uri(text)) {
    const std::string host =
        text::ascii_lower(parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                              : std::string(parsed->host()));
    if (!host.empty()) return host;
  }
  // No host to show: the address itself, without what could hold a secret.
  return redact_url(url);
}

}  // namespace qh
