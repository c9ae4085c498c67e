// Destination shaping as the forwarding sees it until relay routing II lands:
// no merged group, every relay takes the frame as received. Goes away with it.
#include "controller/server.hpp"

namespace qh {

std::shared_ptr<MergedTwitchGroup> StreamController::_merged_group(const StreamId& stream_id, const RelayPtr& relay) {
  (void)stream_id, (void)relay;
  // Neither argument is read, so the null relay that the declaration gives by default is as good
  // as a real one.
  return nullptr;
}

void StreamController::_dump_packet(std::string_view label, std::span<const uint8_t> data) { (void)label, (void)data; }

Bytes StreamController::_enhanced_video_wrap(std::span<const uint8_t> payload, int inner_pt, int frame_type,
                                             int track) {
  (void)inner_pt, (void)frame_type, (void)track;
  // Copies the bytes into a buffer of its own, so the result outlives the span; no header is
  // added, and 5 bytes in give the same 5 out.
  return Bytes(payload.begin(), payload.end());
}

std::optional<std::pair<int, Bytes>> StreamController::_legacy_video_payload(std::span<const uint8_t> data) {
  (void)data;
  return std::nullopt;
}

std::optional<std::pair<int, Bytes>> StreamController::_legacy_audio_payload(std::span<const uint8_t> data) {
  (void)data;
  // None differs from a pair with an empty payload: there is no packet type to read either.
  return std::nullopt;
}

Bytes StreamController::_enhanced_audio_wrap(std::span<const uint8_t> payload, int packet_type) {
  (void)packet_type;
  return Bytes(payload.begin(), payload.end());
}

std::string StreamController::_relay_mode(const RelayPtr& relay, const std::optional<StreamId>& stream_id) {
  (void)relay, (void)stream_id;
  // With this constant, the mode test in _enhanced_key_missing holds for each relay, leaving the
  // Twitch URL to decide.
  return "passthrough";
}

std::optional<Bytes> StreamController::_enhanced_to_legacy_video(std::span<const uint8_t> data, int track) {
  (void)data, (void)track;
  return std::nullopt;
}

std::optional<int> StreamController::_target_track(const RelayPtr& relay, const StreamId& stream_id,
                                                   const std::string& mode) {
  (void)relay, (void)stream_id, (void)mode;
  // None is not track 0: _log_extracted_track_choice returns at once on none, but would log 0 as a
  // choice.
  return std::nullopt;
}

}  // namespace qh
