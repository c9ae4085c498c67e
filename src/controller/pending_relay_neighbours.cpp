// TEMPORARY: stand-ins for operations of relay routing II and media path I,
// which land on other branches, so that relay management can be built and
// tested before them. The tag converters and group lookups are copies of
// relay routing II's; the rest follow their Parts closely enough for these
// tests. Deleted when those branches are merged.
#include "controller/server.hpp"
#include "rtmp/constants.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace qh {

namespace {

using Span = std::span<const uint8_t>;

// The FourCC of a legacy codec id: "hvc1" for 12, "av01" for 13, "avc1" for 7
// and any other id.
std::string_view fourcc_of_codec_id(int codec_id) {
  for (const auto& [id, name] : StreamController::CODEC_NAMES) {
    if (id == codec_id) return name;
  }
  return "avc1";
}

// The legacy codec id of a FourCC: 12 for "hvc1", 13 for "av01", 7 for "avc1",
// any other FourCC and one of fewer than four bytes.
int codec_id_of_fourcc(Span fourcc) {
  if (fourcc.size() == 4) {
    const std::string_view text(reinterpret_cast<const char*>(fourcc.data()), 4);
    for (const auto& [id, name] : StreamController::CODEC_NAMES) {
      if (name == text) return id;
    }
  }
  return rtmp::FLV_VIDEO_AVC;
}

// Bits 6-4 of a rewritten byte 0: a keyframe stays one, every other frame type
// (a generated keyframe, a command frame...) becomes an inter frame.
uint8_t frame_bits(int frame_type) {
  return uint8_t((frame_type == rtmp::FLV_FRAME_KEY ? rtmp::FLV_FRAME_KEY : rtmp::FLV_FRAME_INTER) << 4);
}

// The bytes of `data` from `offset` on (none when it is shorter).
Span tail(Span data, size_t offset) { return offset < data.size() ? data.subspan(offset) : Span{}; }

Bytes with_payload(std::initializer_list<uint8_t> head, std::string_view fourcc, Span payload,
                   std::initializer_list<uint8_t> after_fourcc = {}) {
  Bytes out;
  out.reserve(head.size() + fourcc.size() + after_fourcc.size() + payload.size());
  out.insert(out.end(), head);
  out.insert(out.end(), fourcc.begin(), fourcc.end());
  out.insert(out.end(), after_fourcc);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::optional<std::pair<int, Bytes>> StreamController::_legacy_video_payload(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  if (data[0] & rtmp::VIDEO_EX_HEADER) return std::nullopt;
  const int codec_id = data[0] & 0x0F;
  if (codec_id != rtmp::FLV_VIDEO_AVC && codec_id != rtmp::FLV_VIDEO_HEVC && codec_id != rtmp::FLV_VIDEO_AV1) {
    return std::nullopt;
  }
  const int packet_type = data[1];
  // An end-of-sequence tag (2) is not carried over.
  if (packet_type != rtmp::AVC_SEQUENCE_HEADER && packet_type != rtmp::AVC_NALU) return std::nullopt;
  // Bytes 2-4, the composition time offset, belong to neither result.
  const Span payload = tail(data, 5);
  return std::pair<int, Bytes>{packet_type, Bytes(payload.begin(), payload.end())};
}

std::optional<std::pair<int, Bytes>> StreamController::_legacy_audio_payload(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  if ((data[0] >> 4) != rtmp::FLV_AUDIO_AAC) return std::nullopt;
  const Span payload = tail(data, 2);
  // The AAC packet type is returned as found.
  return std::pair<int, Bytes>{data[1], Bytes(payload.begin(), payload.end())};
}

Bytes StreamController::_enhanced_video_wrap(std::span<const uint8_t> payload, int inner_pt, int frame_type, int track,
                                             int codec_id) {
  // Refused rather than cut: a track id written modulo 256 would put the frame
  // on another track, and a packet type above 15 would overwrite the frame bits.
  if (track < 0 || track > 255) throw std::out_of_range(fmt::format("track id {} does not fit one byte", track));
  if (inner_pt < 0 || inner_pt > 15) {
    throw std::out_of_range(fmt::format("packet type {} does not fit four bits", inner_pt));
  }
  const std::string_view fourcc = fourcc_of_codec_id(codec_id);
  const uint8_t bits = frame_bits(frame_type);
  if (track == 0) {
    return with_payload({uint8_t(rtmp::VIDEO_EX_HEADER | inner_pt | bits)}, fourcc, payload);
  }
  // A one-track multitrack packet: multitrack type 0 in the high half of byte 1.
  return with_payload({uint8_t(rtmp::VIDEO_EX_HEADER | rtmp::VIDEO_PACKET_MULTITRACK | bits), uint8_t(inner_pt)},
                      fourcc, payload, {uint8_t(track)});
}

Bytes StreamController::_enhanced_audio_wrap(std::span<const uint8_t> payload, int packet_type) {
  const uint32_t code = rtmp::FOURCC_MP4A;
  const char mp4a[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  return with_payload({uint8_t((rtmp::FLV_AUDIO_EX_HEADER << 4) | (packet_type & 0x0F))}, std::string_view(mp4a, 4),
                      payload);
}

std::optional<Bytes> StreamController::_enhanced_to_legacy_video(std::span<const uint8_t> data, int track) {
  if (data.size() < 2) return std::nullopt;
  if (!(data[0] & rtmp::VIDEO_EX_HEADER)) {
    // A legacy tag is already the form wanted, and it carries track 0 only.
    if (track != 0) return std::nullopt;
    return Bytes(data.begin(), data.end());
  }
  const int frame_type = (data[0] >> 4) & 0x07;
  int inner_pt;
  Span fourcc;
  Span payload;
  if ((data[0] & 0x0F) == rtmp::VIDEO_PACKET_MULTITRACK) {
    // Every multitrack packet is read as a one-track packet.
    if (data.size() <= rtmp::MULTITRACK_TRACK_ID_AT || data[rtmp::MULTITRACK_TRACK_ID_AT] != track) {
      return std::nullopt;
    }
    inner_pt = data[1] & 0x0F;
    fourcc = data.subspan(2, 4);
    payload = tail(data, rtmp::MULTITRACK_TRACK_ID_AT + 1);
  } else {
    if (track != 0) return std::nullopt;
    inner_pt = data[0] & 0x0F;
    fourcc = data.subspan(1, std::min<size_t>(4, data.size() - 1));
    payload = tail(data, 5);
  }
  const uint8_t first = uint8_t(frame_bits(frame_type) | codec_id_of_fourcc(fourcc));
  switch (inner_pt) {
    case rtmp::VIDEO_PACKET_SEQUENCE_START:
      return with_payload({first, rtmp::AVC_SEQUENCE_HEADER, 0, 0, 0}, {}, payload);
    case rtmp::VIDEO_PACKET_CODED_FRAMES:
      // The payload's first three bytes, the composition time offset, become
      // bytes 2-4 of the legacy tag.
      return with_payload({first, rtmp::AVC_NALU}, {}, payload);
    case rtmp::VIDEO_PACKET_CODED_FRAMES_X:
      return with_payload({first, rtmp::AVC_NALU, 0, 0, 0}, {}, payload);
    default:
      // SequenceEnd, metadata, a nested multitrack packet and the rest.
      return std::nullopt;
  }
}

std::shared_ptr<MergedTwitchGroup> StreamController::_merged_group(const StreamId& stream_id, const RelayPtr& relay) {
  for (const auto& [identity, group] : _merged_twitch) {
    if (!group || !group->streams.contains(stream_id)) continue;
    if (relay && group->relay != relay) continue;
    return group;
  }
  return nullptr;
}

std::shared_ptr<MergedTwitchGroup> StreamController::_merged_group_for_relay(const RelayPtr& relay) {
  if (!relay) return nullptr;
  for (const auto& [identity, group] : _merged_twitch) {
    if (group && group->relay == relay) return group;
  }
  return nullptr;
}


// ---- stand-ins (relay routing II) ----

void StreamController::_dump_packet(std::string_view label, std::span<const uint8_t> data) { (void)label, (void)data; }

bool StreamController::_is_multitrack_video(const StreamId& stream_id) {
  if (const auto* meta = _stream_metadata.get(stream_id); meta && *meta && !(*meta)->empty()) {
    const std::string_view text(reinterpret_cast<const char*>((*meta)->data()), (*meta)->size());
    if (text.find("trackinfo") != std::string_view::npos) return true;
  }
  const auto* tracks = _stream_track_resolutions.get(stream_id);
  return tracks && tracks->size() > 1;
}

bool StreamController::_passthrough_needs_extraction(const RelayPtr& relay, const StreamId& stream_id) {
  if (_is_twitch_url(relay->server_url)) return false;
  if (!_is_multitrack_video(stream_id)) return false;
  const std::string key = stream_id + "|" + relay->server_url + "|" + relay->broadcast_key;
  if (_passthrough_extraction_logged.insert(key).second) {
    server_log()->info(
        "[{}] {} : flux multi-pistes en passthrough vers une plateforme autre que Twitch, qui ne sait pas le lire — "
        "extraction de la piste {}",
        stream_id, relay->server_url, _detect_stream_orientation(stream_id));
  }
  return true;
}

std::string StreamController::_relay_mode(const RelayPtr& relay, const std::optional<StreamId>& stream_id) {
  if (!_multistream_mode()) {
    if (stream_id && _passthrough_needs_extraction(relay, *stream_id)) return _detect_stream_orientation(*stream_id);
    return "passthrough";
  }
  auto entry = _target_entry_for_relay(relay);
  std::string mode = entry ? (entry->mode.empty() ? "horizontal" : entry->mode) : "passthrough";
  if (mode == "passthrough" && stream_id && _passthrough_needs_extraction(relay, *stream_id)) {
    return _detect_stream_orientation(*stream_id);
  }
  return mode;
}

std::optional<int> StreamController::_target_track(const RelayPtr& relay, const StreamId& stream_id,
                                                   const std::string& mode) {
  (void)relay;
  const auto* tracks = _stream_track_resolutions.get(stream_id);
  if (!tracks) tracks = _stream_tracks.get(stream_id);
  if (!tracks) return std::nullopt;
  std::optional<int> best;
  int64_t best_area = -1;
  for (const auto& [track, size] : *tracks) {
    if (mode == "horizontal" && !(size.first > size.second)) continue;
    if (mode == "vertical" && !(size.second > size.first)) continue;
    if (size.first * size.second > best_area) {
      best = track;
      best_area = size.first * size.second;
    }
  }
  return best;
}

std::optional<Resolution> StreamController::_track_resolution(const StreamId& stream_id, int track) {
  if (const auto* tracks = _stream_track_resolutions.get(stream_id)) {
    if (const auto* size = tracks->get(track)) return *size;
  }
  if (const auto* tracks = _stream_tracks.get(stream_id)) {
    if (const auto* size = tracks->get(track)) return *size;
  }
  return Resolution{1920, 1080};
}

void StreamController::_log_extracted_track_choice(const StreamId& stream_id, const std::string& mode,
                                                   std::optional<int> track) {
  const std::string key = fmt::format("{}|{}|{}", stream_id, mode, track.value_or(-1));
  if (!_track_choice_logged.insert(key).second) return;
  const auto size = _track_resolution(stream_id, track.value_or(0)).value_or(Resolution{1920, 1080});
  server_log()->info("[{}] {}: extracting track {} ({}x{}, avc1)", stream_id, mode, track.value_or(0), size.first,
                     size.second);
}

std::pair<SharedBytes, std::optional<Resolution>> StreamController::_metadata_for_target(
    const RelayPtr& relay, const StreamId& stream_id, const std::optional<std::string>& mode_in) {
  const auto* stored = _stream_metadata.get(stream_id);
  if (!stored || !*stored || (*stored)->empty()) return {nullptr, std::nullopt};
  SharedBytes meta = *stored;
  std::optional<Resolution> announced;
  const std::string mode = mode_in ? *mode_in : _relay_mode(relay, stream_id);
  if (mode == "horizontal" || mode == "vertical") {
    if (auto track = _target_track(relay, stream_id, mode)) {
      _log_extracted_track_choice(stream_id, mode, *track);
      announced = _track_resolution(stream_id, *track);
      Json values = {{"width", double(announced->first)}, {"height", double(announced->second)},
                     {"videocodecid", 7.0}};
      meta = std::make_shared<const Bytes>(_set_metadata_numbers(*meta, values));
    }
  }
  if (_is_twitch_direct()) meta = _modify_audio_track_metadata(meta);
  return {meta, announced};
}

void StreamController::_remember_announced_resolution(const RelayPtr& relay, const StreamId& stream_id,
                                                      std::optional<Resolution> announced) {
  _target_meta_res.insert_or_assign(StreamTarget{stream_id, _relay_target_key(relay)}, announced);
}

void StreamController::_reannounce_resolution_if_stale(const RelayPtr& relay, const StreamId& stream_id,
                                                       const std::string& mode) {
  auto track = _target_track(relay, stream_id, mode);
  if (!track) return;
  auto* stored = _target_meta_res.get(StreamTarget{stream_id, _relay_target_key(relay)});
  if (!stored) return;
  if (*stored == _track_resolution(stream_id, *track)) return;
  auto [meta, announced] = _metadata_for_target(relay, stream_id, mode);
  if (!meta) return;
  *stored = announced;
  auto send = [](RelayPtr r, SharedBytes m) -> aio::Awaitable<void> { co_await r->send_metadata(std::move(m)); };
  if (auto loop = _loop()) aio::Task::spawn(*loop, "reannounce", send(relay, meta));
}

std::vector<ResolvedTarget> StreamController::_effective_relay_targets(const StreamId& stream_id,
                                                                       const std::string& orientation) {
  (void)stream_id;
  std::vector<ResolvedTarget> out;
  if (!_multistream_mode()) {
    auto url = _forward_server_url();
    auto key = _forward_stream_key();
    if (!url.empty() && !key.empty()) out.push_back({_adjust_url_for_orientation(url, orientation), key, "passthrough"});
    return out;
  }
  for (const auto& entry : _relay_targets) {
    if (!entry.enabled) continue;
    auto [url, key] = _resolved_target(entry);
    const std::string mode = entry.mode.empty() ? "horizontal" : entry.mode;
    if ((mode == "horizontal" || mode == "vertical") && mode != orientation) continue;
    if (!url.empty() && !key.empty()) out.push_back({url, key, mode});
  }
  return out;
}

bool StreamController::_stream_is_redundant(const StreamId& stream_id) {
  (void)stream_id;
  return false;
}

bool StreamController::_carries_both_orientations(const StreamId& stream_id) {
  const auto* meta = _stream_metadata.get(stream_id);
  if (!meta || !*meta) return false;
  const std::string_view text(reinterpret_cast<const char*>((*meta)->data()), (*meta)->size());
  return text.find("trackinfo") != std::string_view::npos;
}

bool StreamController::_is_enhanced_feed(const StreamId& stream_id) {
  if (const auto* tracks = _stream_tracks.get(stream_id); tracks && !tracks->empty()) return true;
  const auto* init = _stream_video_init.get(stream_id);
  return init && *init && !(*init)->empty() && ((**init)[0] & 0x80);
}

// ---- stand-ins (media path I) ----

aio::Awaitable<void> StreamController::_handle_connection_failure(StreamId stream_id, TargetIdentity target_key) {
  (void)stream_id, (void)target_key;
  co_return;
}

}  // namespace qh
