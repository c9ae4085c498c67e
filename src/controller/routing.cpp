// Relay routing: the registry of each feed's relays and the identity of a
// destination, the feed's orientation and the single legacy destination.
//
// The registry readers of one feed read the registration that every writer of
// the feed's relays or wanted republishes (see the threading rule in
// server.hpp), so the delay buffers' dispatch threads may call them for every
// released frame: they see a feed's list as a whole, never half changed, and
// each relay's is_connected() is atomic. The walks over every feed
// (_all_relays, _any_relay_connected) and everything else here run on the
// event loop.
#include "controller/server.hpp"
#include "infra/secrets.hpp"
#include "infra/text.hpp"
#include "software/destination_urls.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace qh {

namespace {

// A feed's published relay list; null when it has none.
const std::vector<RelayPtr>* feed_list(const FeedRegistration* registration) {
  return registration && registration->relays ? &*registration->relays : nullptr;
}

// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// `text` with its ending `from` replaced by `to`, when it ends so.
std::optional<std::string> replace_ending(const std::string& text, std::string_view from, std::string_view to) {
  if (!text.ends_with(from)) return std::nullopt;
  return text.substr(0, text.size() - from.size()) + std::string(to);
}

// A destination id as the user may choose it: 1 to 32 ASCII letters, digits,
// "_" or "-".
bool is_valid_target_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------

TargetIdentity StreamController::_relay_identity(const std::string& url, const std::string& key) {
  return TargetIdentity{url, key};
}

std::string StreamController::_safe_identity(const TargetIdentity& identity) {
  return redact_url(identity.url) + "|" + mask_stream_key(identity.key);
}

TargetIdentity StreamController::_relay_target_key(const RelayPtr& relay) const {
  return _relay_identity(relay->server_url(), relay->broadcast_key());
}

std::pair<std::string, std::string> StreamController::_resolved_target(const RelayTarget& entry) {
  if (entry.provider == "tiktok") {
    if (!_tiktok.session()) return {"", ""};
    return {_tiktok.session()->rtmp, _tiktok.session()->key};
  }
  return {entry.url, entry.key};
}

// ---------------------------------------------------------------------------
// Registry readers (any thread: they read the published snapshot)
// ---------------------------------------------------------------------------

std::vector<RelayPtr> StreamController::_relays(const StreamId& stream_id) const {
  const auto registration = _relay_registration(stream_id);
  const auto* list = feed_list(registration.get());
  return list ? *list : std::vector<RelayPtr>{};
}

std::vector<RelayPtr> StreamController::_all_relays() const {
  std::vector<RelayPtr> out;
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::relays)) {
    const auto registration = _relay_registration(session->id);
    if (const auto* list = feed_list(registration.get())) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

std::vector<RelayPtr> StreamController::_connected_relays(const StreamId& stream_id) const {
  std::vector<RelayPtr> out;
  const auto registration = _relay_registration(stream_id);
  if (const auto* list = feed_list(registration.get())) {
    for (const auto& relay : *list) {
      if (relay->is_connected()) out.push_back(relay);
    }
  }
  return out;
}

bool StreamController::_has_connected_relay(const StreamId& stream_id) const {
  const auto registration = _relay_registration(stream_id);
  const auto* list = feed_list(registration.get());
  if (!list) return false;
  for (const auto& relay : *list) {
    if (relay->is_connected()) return true;
  }
  return false;
}

bool StreamController::_any_relay_connected() const {
  // The answer does not depend on the order: the walk stops at the first
  // connected relay, in whatever order the sessions stand.
  for (const auto& [stream_id, session] : _sessions) {
    if (!session->relays.has_value()) continue;
    const auto registration = _relay_registration(stream_id);
    if (const auto* list = feed_list(registration.get())) {
      for (const auto& relay : *list) {
        if (relay->is_connected()) return true;
      }
    }
  }
  return false;
}

RelayPtr StreamController::_relay_by_target_key(const StreamId& stream_id, const TargetIdentity& target_key) const {
  const auto registration = _relay_registration(stream_id);
  if (const auto* list = feed_list(registration.get())) {
    for (const auto& relay : *list) {
      if (_relay_target_key(relay) == target_key) return relay;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Configured destinations
// ---------------------------------------------------------------------------

std::optional<RelayTarget> StreamController::_target_entry_for_relay(const RelayPtr& relay) {
  for (const auto& entry : _relay_targets) {
    const auto [url, key] = _resolved_target(entry);
    if (url == relay->server_url() && key == relay->broadcast_key()) return entry;
  }
  return std::nullopt;
}

std::optional<RelayTarget> StreamController::_relay_config_entry(const RelayPtr& relay) {
  if (auto entry = _target_entry_for_relay(relay)) return entry;
  // The shared dual-format Twitch relay publishes under the publisher's own
  // key: it belongs to the enabled passthrough destination of its URL.
  for (const auto& entry : _relay_targets) {
    if (entry.enabled && entry.mode == "passthrough" && entry.url == relay->server_url()) return entry;
  }
  return std::nullopt;
}

std::string StreamController::_unique_target_id(const Json& wanted, const std::vector<RelayTarget>& existing) {
  auto taken = [&](const std::string& id) {
    for (const auto& entry : existing) {
      if (entry.id == id) return true;
    }
    return false;
  };
  if (wanted.is_string()) {
    const auto& id = wanted.get_ref<const std::string&>();
    if (is_valid_target_id(id) && !taken(id)) return id;
  }
  while (true) {
    unsigned char random[4];
    if (RAND_bytes(random, sizeof random) != 1) {
      // Without the system's random source no identifier can be drawn.
      throw std::runtime_error("no random source for a destination id");
    }
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
    if (!taken(text)) return text;
  }
}

// ---------------------------------------------------------------------------
// Orientation and the outbound stream id
// ---------------------------------------------------------------------------

int StreamController::_resolve_stream_index(const StreamId& stream_id) {
  std::optional<std::string> orientation;
  if (const std::optional<std::string>& cached = _session_view(stream_id).orientation) {
    orientation = *cached;
  } else if (_ingest_server) {
    // The stream's connection (one per stream id), when it has told its picture size.
    if (const IngestConnectionPtr conn = _ingest_server->find(stream_id)) {
      const int64_t width = conn->video_width().value_or(0);
      const int64_t height = conn->video_height().value_or(0);
      if (width != 0 && height != 0) {
        orientation = width > height ? "horizontal" : "vertical";
        if (StreamSession* session = _session_to_record(stream_id)) session->orientation = *orientation;
      }
    }
  }
  int index;
  if (orientation) {
    index = *orientation == "horizontal" ? 1 : 2;
  } else {
    // Connection order: the feed whose buffer was made first counts as
    // horizontal (and so does a feed without a buffer), every later one as
    // vertical.
    const StreamSession* own = _session(stream_id);
    const bool first = !own || !own->buffer.has_value() || first_in_order(_sessions, &StreamSession::buffer) == own;
    index = first ? 1 : 2;
  }
  if (_relay_swap_orientation) index = index == 1 ? 2 : 1;
  return index;
}

std::string StreamController::_detect_stream_orientation(const StreamId& stream_id) {
  return _resolve_stream_index(stream_id) == 1 ? "horizontal" : "vertical";
}

uint32_t StreamController::_outbound_rtmp_stream_id(const StreamId& stream_id, const std::string& orientation) {
  (void)stream_id;
  if (_is_twitch_direct()) return 1;
  return orientation == "horizontal" ? 1 : 2;
}

// ---------------------------------------------------------------------------
// The single legacy destination
// ---------------------------------------------------------------------------

std::string StreamController::_ingest_url() const {
  if (_ingest_host_setting.empty()) return "rtmp://" + DEFAULT_INGEST_HOST() + "/app";
  std::string url = _ingest_host_setting;
  if (!url.starts_with("rtmp://")) url = "rtmp://" + url;
  if (!url.ends_with("/app")) url += "/app";
  return url;
}

std::string StreamController::_custom_rtmp_url() const {
  std::string url = std::string(text::trim(_custom_rtmp_server));
  if (url.empty()) return url;
  if (!url.starts_with("rtmp://") && !url.starts_with("rtmps://")) url = "rtmp://" + url;
  return url;
}

// In custom-RTMP mode the custom server or nothing: the custom key is never
// offered to the Twitch ingest, a service the user did not name for it.
std::string StreamController::_forward_server_url() const {
  if (_use_custom_rtmp) return _custom_rtmp_url();
  return _ingest_url();
}

bool StreamController::_custom_rtmp_server_missing() const {
  return _use_custom_rtmp && !_multistream_mode() && _custom_rtmp_url().empty();
}

std::string StreamController::_forward_stream_key() const {
  if (_use_custom_rtmp) return std::string(text::trim(_custom_stream_key));
  return _stream_key;
}

std::string StreamController::_adjust_url_for_orientation(const std::string& url, const std::string& orientation) {
  const auto restream = destination_urls::domains()->restream;
  if (restream.empty() || url.find("." + restream) == std::string::npos) return url;
  // Restream takes the two orientations on distinct paths; the first rule that
  // fits applies.
  const bool horizontal = orientation == "horizontal";
  const std::string_view from_a = horizontal ? "live" : "horizontal";
  const std::string_view from_b = horizontal ? "vertical" : "live";
  const std::string to = horizontal ? "horizontal" : "vertical";
  for (std::string_view from : {from_a, from_b}) {
    if (auto rewritten = replace_ending(url, "/" + std::string(from), "/" + to)) return *rewritten;
    const std::string inner = "/" + std::string(from) + "/";
    if (url.find(inner) != std::string::npos) return replace_all(url, inner, "/" + to + "/");
  }
  return url;
}

bool StreamController::_is_twitch_url(const std::string& url) { return destination_urls::is_twitch_url(url); }

bool StreamController::_is_restream_vertical(const std::string& url, const std::string& mode) {
  return destination_urls::is_restream_vertical(url, mode);
}

}  // namespace qh
