// Relay routing, the decision: which video track each destination receives,
// which destinations each feed publishes to, and the two routing warnings.
//
// Track choice: the largest track of the destination's orientation whatever
// its codec ("quality"), or the largest H.264 one ("compat"); never cached,
// every call reads the current track tables, which each new sequence header
// may change. _target_track runs for every frame sent to an extracted
// destination and logs nothing.
//
// Effective targets: a feed of one orientation serves only destinations of
// its orientation; a feed carrying both canvases takes what a single-
// orientation feed would duplicate; only one Twitch destination per feed goes
// out in dual format, under the Enhanced Broadcasting key OBS publishes with.
//
// Everything here runs on the event loop and never suspends. URLs reach the
// log only through the one redaction helper.
#include "controller/server.hpp"
#include "infra/secrets.hpp"
#include "rtmp/constants.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qh {

namespace {

using Tracks = OrderedMap<int, Resolution>;

__int128 area(const Resolution& size) { return __int128(size.first) * size.second; }

}  // namespace

bool StreamController::_is_multitrack_stream(const StreamId& stream_id) {
  if (_metadata_has_trackinfo(stream_id)) return true;
  const std::optional<SharedBytes>& header = _session_view(stream_id).video_init;
  return header && *header && !(*header)->empty() && ((**header)[0] & rtmp::VIDEO_EX_HEADER);
}

bool StreamController::_is_enhanced_feed(const StreamId& stream_id) {
  // The key's declaration is known from the publish, before any header.
  if (!_session_view(stream_id).tracks.empty()) return true;
  return _is_multitrack_stream(stream_id);
}

std::optional<int> StreamController::_pick_best_track(const OrderedMap<int, Resolution>& tracks,
                                                      const std::string& orientation) {
  std::optional<int> best;
  __int128 best_area = -1;
  for (const auto& [track, size] : tracks) {
    const auto [width, height] = size;
    if (orientation == "horizontal" && !(width > height)) continue;
    if (orientation == "vertical" && !(height > width)) continue;
    // Strictly greater: of equal areas the track entered first stays.
    if (area(size) > best_area) {
      best = track;
      best_area = area(size);
    }
  }
  return best;
}

std::optional<int> StreamController::_best_track_for_orientation(const StreamId& stream_id,
                                                                 const std::string& orientation, bool prefer_quality) {
  const Tracks& measured = _session_view(stream_id).track_resolutions;
  const auto& codecs = _session_view(stream_id).track_codecs;
  const Tracks& declared = _session_view(stream_id).tracks;

  if (!prefer_quality) {
    // An H.264 track: "avc1", or no codec recorded.
    Tracks h264;
    for (const auto& [track, size] : measured) {
      const std::string* fourcc = codecs.get(track);
      if (!fourcc || fourcc->empty() || *fourcc == "avc1") h264.insert_or_assign(track, size);
    }
    if (auto track = _pick_best_track(h264, orientation)) return track;
  }
  // Until every declared track has been measured, "compat" waits for the
  // declaration rather than elect a track whose configuration a later H.264
  // header would contradict.
  const bool incomplete = !declared.empty() && declared.size() > measured.size();
  if (prefer_quality || !incomplete) {
    if (auto track = _pick_best_track(measured, orientation)) return track;
  }
  return _pick_best_track(declared, orientation);
}

std::string StreamController::_relay_codec_pref(const RelayPtr& relay) {
  if (!_multistream_mode()) return "quality";
  const auto entry = _target_entry_for_relay(relay);
  if (!entry || entry->codec.empty()) return "quality";
  return entry->codec;
}

std::optional<int> StreamController::_target_track(const RelayPtr& relay, const StreamId& stream_id,
                                                   const std::string& mode) {
  return _best_track_for_orientation(stream_id, mode, _relay_codec_pref(relay) == "quality");
}

Resolution StreamController::_track_resolution(const StreamId& stream_id, int track) {
  if (const auto* size = _session_view(stream_id).track_resolutions.get(track)) return *size;
  if (const auto* size = _session_view(stream_id).tracks.get(track)) return *size;
  return {1920, 1080};
}

void StreamController::_log_extracted_track_choice(const StreamId& stream_id, const std::string& mode,
                                                   std::optional<int> track) {
  if (!track) return;
  if (StreamSession* session = _session_to_record(stream_id);
      session && !session->track_choice_logged.insert({mode, *track}).second) {
    return;
  }
  const auto codec_name = [&](int id) {
    const std::string* fourcc = _session_view(stream_id).track_codecs.get(id);
    if (!fourcc || fourcc->empty()) return std::string("avc1");
    std::string ascii;
    for (char ch : *fourcc) {
      if (static_cast<unsigned char>(ch) < 0x80) ascii += ch;
    }
    return ascii;
  };
  const Resolution size = _track_resolution(stream_id, *track);
  const std::string codec = codec_name(*track);
  server_log()->info("[{}] {}: extracting track {} ({}x{}, {})", stream_id, mode, *track, size.first, size.second,
                     codec);

  const auto best = _pick_best_track(_session_view(stream_id).track_resolutions, mode);
  if (!best || *best == *track) return;
  const Resolution best_size = _track_resolution(stream_id, *best);
  if (area(best_size) <= area(size)) return;
  const std::string best_codec = codec_name(*best);
  server_log()->warn(
      "[{}] {}: best {} track is {} ({}x{}, {}) but this destination is set to H.264 only — it gets {}x{}. Drop its "
      "codec=compat setting if the platform accepts {} (TikTok does).",
      stream_id, mode, mode, *best, best_size.first, best_size.second, best_codec, size.first, size.second, best_codec);
}

// ---------------------------------------------------------------------------
// Effective relay targets
// ---------------------------------------------------------------------------

std::set<std::string> StreamController::_carried_orientations(const StreamId& stream_id) {
  // The key's declaration, refined by the sizes the sequence headers give.
  Tracks combined = _session_view(stream_id).tracks;
  for (const auto& [track, size] : _session_view(stream_id).track_resolutions) {
    combined.insert_or_assign(track, size);
  }
  std::set<std::string> carried;
  if (!combined.empty()) {
    // A square track counts as vertical.
    for (const auto& [track, size] : combined) carried.insert(size.first > size.second ? "horizontal" : "vertical");
    return carried;
  }
  // An Enhanced Broadcasting multitrack stream announces itself there.
  if (_metadata_has_trackinfo(stream_id)) return {"horizontal", "vertical"};
  if (const std::optional<std::string>& orientation = _session_view(stream_id).orientation) {
    carried.insert(*orientation);
  }
  return carried;
}

bool StreamController::_carries_both_orientations(const StreamId& stream_id) {
  return _carried_orientations(stream_id).size() > 1;
}

std::optional<StreamId> StreamController::_multitrack_covers(const StreamId& stream_id, const std::string& mode,
                                                             const std::string& url) {
  if (mode != "passthrough" && mode != "horizontal" && mode != "vertical") return std::nullopt;
  // A Restream vertical destination is never left to another feed.
  if (_is_restream_vertical(url, mode)) return std::nullopt;
  for (const StreamSession* feed : sessions_in_order(_sessions, &StreamSession::connected)) {
    const StreamId& other = feed->id;
    if (!feed->connected.value() || other == stream_id) continue;
    if (mode == "passthrough") {
      if (_is_enhanced_feed(other) || _carries_both_orientations(other)) return other;
    } else if (_carries_both_orientations(other) && _best_track_for_orientation(other, mode, true)) {
      // It takes an orientation only when it really has a track of it.
      return other;
    }
  }
  return std::nullopt;
}

std::vector<ResolvedTarget> StreamController::_effective_relay_targets(const StreamId& stream_id,
                                                                       const std::string& orientation) {
  if (!_multistream_mode()) {
    const std::string url = _forward_server_url();
    const std::string key = _forward_stream_key();
    if (url.empty() || key.empty()) return {};
    return {ResolvedTarget{_adjust_url_for_orientation(url, orientation), key, "passthrough"}};
  }

  const auto carried = _carried_orientations(stream_id);
  // A feed that has told no orientation yet is judged like one carrying both.
  const bool single_orientation = carried.size() == 1;
  std::vector<ResolvedTarget> result;
  std::vector<std::string> skipped, unserved, dedicated, covered;
  std::string covering;
  bool dual_taken = false;

  for (const auto& entry : _relay_targets) {
    if (!entry.enabled) continue;
    auto [url, key] = _resolved_target(entry);
    const std::string mode = entry.mode.empty() ? "horizontal" : entry.mode;
    const bool oriented = mode == "horizontal" || mode == "vertical";
    const std::string safe_url = redact_url(url);
    const std::string name_or_url = entry.name.empty() ? safe_url : entry.name;
    const std::string name_or_mode = entry.name.empty() ? mode : entry.name;

    if (!single_orientation && _is_restream_vertical(url, mode)) {
      dedicated.push_back(name_or_url);
      continue;
    }
    if (single_orientation) {
      if (oriented && mode != orientation) {
        skipped.push_back(name_or_mode);
        continue;
      }
      if (auto other = _multitrack_covers(stream_id, mode, url)) {
        covered.push_back(fmt::format("{} ({})", name_or_mode, safe_url));
        covering = *other;
        continue;
      }
    }
    // A destination with no track to extract would get an accepted publish
    // and no picture.
    if (oriented && !_session_view(stream_id).tracks.empty() &&
        !_best_track_for_orientation(stream_id, mode, entry.codec.empty() || entry.codec == "quality")) {
      unserved.push_back(name_or_mode);
      continue;
    }
    const bool twitch_dual = mode == "passthrough" && _is_twitch_url(url);
    if (twitch_dual) {
      if (dual_taken) {
        server_log()->warn(
            "Destination Twitch ignoree ({}) : une seule destination peut etre en double format. Passe-la en "
            "« horizontal » avec sa propre cle.",
            name_or_url);
        continue;
      }
      // Taken before the key is tested: an entry without one still holds the
      // feed's one dual-format place.
      dual_taken = true;
      if (std::string enhanced = _enhanced_obs_key(stream_id); !enhanced.empty()) key = std::move(enhanced);
    }
    if (!url.empty() && !key.empty()) {
      result.push_back(ResolvedTarget{url, key, mode});
    } else if (twitch_dual && _note_once(stream_id, &StreamSession::twitch_key_logged)) {
      server_log()->warn(
          "Destination Twitch ignoree ({}) : aucune cle. Active la video multipiste dans OBS, ou repasse cette "
          "destination en « horizontal » et saisis ta cle de stream.",
          name_or_url);
    }
  }

  const auto joined = [](const std::vector<std::string>& labels) { return fmt::format("{}", fmt::join(labels, ", ")); };
  if (!skipped.empty()) {
    bool other_connected = false;
    for (const auto& [feed, session] : _sessions) {
      other_connected |= session->connected.has_value() && session->connected.value() && feed != stream_id;
    }
    if (other_connected) {
      server_log()->info("Stream {} is {}-only: {} destination(s) of the other orientation left to the other feed ({})",
                         stream_id, orientation, skipped.size(), joined(skipped));
    } else {
      server_log()->info(
          "Stream {} is {}-only and no other feed is connected: {} receive(s) nothing until a feed of the other "
          "orientation arrives (Aitum Vertical, or the vertical canvas of Enhanced Broadcasting).",
          stream_id, orientation, joined(skipped));
    }
  }
  if (!unserved.empty()) {
    server_log()->warn(
        "Stream {} has no track for: {} — skipped. A destination with no track to extract would get an accepted "
        "publish and no picture at all. Enable that canvas in OBS, or remove the destination.",
        stream_id, joined(unserved));
  }
  if (!dedicated.empty()) {
    server_log()->info(
        "Stream {} carries both canvases but leaves {} to a dedicated vertical output: Restream's vertical ingest "
        "needs H.264 and the Enhanced Broadcasting vertical track is HEVC.",
        stream_id, joined(dedicated));
  }
  if (!covered.empty()) {
    if (!result.empty()) {
      server_log()->info(
          "Stream {} ({}) leaves {} to the feed {}, which cannot share them — it keeps its other destination(s).",
          stream_id, orientation, joined(covered), covering);
    } else {
      server_log()->warn(
          "Stream {} ({}) is redundant: {} already served by the feed {}, which cannot share them. Publishing both "
          "would send the same key twice and the platform would drop one — this feed is skipped. Turn off the extra "
          "RTMP output.",
          stream_id, orientation, joined(covered), covering);
    }
  }
  if (_twitch_key_unused(stream_id) && _note_once(stream_id, &StreamSession::twitch_unused_logged)) {
    server_log()->info(
        "[{}] OBS publie avec une cle Twitch, mais aucune destination Twitch n'est active en multistream : Twitch ne "
        "recoit rien de ce flux.",
        stream_id);
  }
  return result;
}

bool StreamController::_stream_is_redundant(const StreamId& stream_id) {
  if (!_multistream_mode() || !_session_view(stream_id).metadata || _carries_both_orientations(stream_id)) {
    return false;
  }
  const std::string orientation = _detect_stream_orientation(stream_id);
  int claimable = 0;
  for (const auto& entry : _relay_targets) {
    if (!entry.enabled) continue;
    const std::string mode = entry.mode.empty() ? "horizontal" : entry.mode;
    if ((mode == "horizontal" || mode == "vertical") && mode != orientation) continue;
    ++claimable;
    // The stored URL, not the resolved pair.
    if (!_multitrack_covers(stream_id, mode, entry.url)) return false;
  }
  return claimable > 0;
}

// ---------------------------------------------------------------------------
// Routing warnings
// ---------------------------------------------------------------------------

bool StreamController::_twitch_key_unused(const StreamId& stream_id) {
  if (!_multistream_mode()) return false;
  const bool* connected = _session_view(stream_id).connected.get();
  if (!connected || !*connected) return false;
  const std::string* key = _session_view(stream_id).obs_key.get();
  if (!_looks_like_twitch_key(key ? *key : std::string())) return false;
  // An enabled Twitch entry counts whatever its mode, key or connection state.
  for (const auto& entry : _relay_targets) {
    if (entry.enabled && _is_twitch_url(entry.url)) return false;
  }
  return true;
}

bool StreamController::_enhanced_key_missing(const StreamId& stream_id) {
  if (!_multistream_mode()) return false;
  const bool* connected = _session_view(stream_id).connected.get();
  if (!connected || !*connected) return false;
  if (!_is_enhanced_feed(stream_id)) return false;
  // Routing had an Enhanced key to put in place of the destination's.
  if (!_enhanced_obs_key(stream_id).empty()) return false;
  for (const auto& relay : _relays(stream_id)) {
    if (_is_twitch_url(relay->server_url()) && _relay_mode(relay) == "passthrough") return true;
  }
  return false;
}

}  // namespace qh
