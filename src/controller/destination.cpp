// The destinations of each feed: one record per relay of the feed, made again
// from the relay registry whenever it is published, and the facts the frame
// path reads from each record. The facts are made on the first frame after
// what they read has changed, and looked up on every other frame. Event loop
// only.
#include "controller/destination.hpp"

#include "controller/server.hpp"

namespace qh {

const DestinationFacts& Destination::remember(uint64_t generation, DestinationFacts facts) {
  generation_ = generation;
  facts_ = std::move(facts);
  // The verdict leans on the relay's address.
  extraction_weighed_.reset();
  return facts_;
}

std::optional<bool> Destination::extraction(const SharedBytes& metadata, size_t measured_tracks) const {
  if (!extraction_weighed_ || extraction_weighed_->first != metadata || extraction_weighed_->second != measured_tracks) {
    return std::nullopt;
  }
  return extraction_needed_;
}

void Destination::remember_extraction(SharedBytes metadata, size_t measured_tracks, bool needed) {
  extraction_weighed_.emplace(std::move(metadata), measured_tracks);
  extraction_needed_ = needed;
}

const std::vector<std::shared_ptr<Destination>>& StreamController::_destinations_of(const StreamId& stream_id) const {
  static const std::vector<std::shared_ptr<Destination>> none;
  const auto* list = _destinations.get(stream_id);
  return list ? *list : none;
}

void StreamController::_sync_destinations() {
  OrderedMap<StreamId, std::vector<std::shared_ptr<Destination>>> synced;
  for (const auto& [stream_id, relays] : _stream_relays) {
    const auto& before = _destinations_of(stream_id);
    std::vector<std::shared_ptr<Destination>> list;
    list.reserve(relays.size());
    for (const RelayPtr& relay : relays) {
      auto kept = std::find_if(before.begin(), before.end(), [&](const auto& d) { return d->relay() == relay; });
      list.push_back(kept != before.end() ? *kept : std::make_shared<Destination>(relay));
    }
    synced.insert_or_assign(stream_id, std::move(list));
  }
  _destinations = std::move(synced);
}

const DestinationFacts& StreamController::_destination_facts(Destination& destination) {
  if (const DestinationFacts* facts = destination.facts(_destination_facts_gen)) return *facts;
  const RelayPtr& relay = destination.relay();
  DestinationFacts facts;
  facts.target_key = _relay_target_key(relay);
  facts.twitch = _is_twitch_url(relay->server_url());
  // Outside multistream the single destination is never looked up in the
  // list (see _relay_mode and _relay_codec_pref).
  if (_multistream_mode()) {
    if (const auto entry = _target_entry_for_relay(relay)) {
      facts.mode = entry->mode.empty() ? "horizontal" : entry->mode;
      facts.prefer_quality = entry->codec.empty() || entry->codec == "quality";
    }
  }
  return destination.remember(_destination_facts_gen, std::move(facts));
}

std::string StreamController::_destination_mode(Destination& destination, const StreamId& stream_id) {
  const DestinationFacts& facts = _destination_facts(destination);
  if (facts.mode != "passthrough" || facts.twitch) return facts.mode;
  const SharedBytes* stored = _stream_metadata.get(stream_id);
  const SharedBytes metadata = stored ? *stored : nullptr;
  const auto* measured = _stream_track_resolutions.get(stream_id);
  const size_t measured_tracks = measured ? measured->size() : 0;
  std::optional<bool> needed = destination.extraction(metadata, measured_tracks);
  if (!needed) {
    needed = _passthrough_needs_extraction(destination.relay(), stream_id);
    destination.remember_extraction(metadata, measured_tracks, *needed);
  }
  return *needed ? _detect_stream_orientation(stream_id) : facts.mode;
}

bool StreamController::_stream_departed(const StreamId& stream_id) const {
  return _disconnected_streams.contains(stream_id) && _session(stream_id) == nullptr;
}

}  // namespace qh
