// The destinations of each feed: one record per destination identity, whose
// relay is set again from the relay registry whenever it is published, and
// the facts the frame path reads from each record. The facts are made on the
// first frame after what they read has changed, and looked up on every other
// frame. Event loop only.
#include "controller/destination.hpp"

#include "controller/server.hpp"

namespace qh {

// Attaching the same relay again keeps its facts, so publishing an unchanged list costs no
// recomputation.
void Destination::attach(RelayPtr relay) {
  if (relay == relay_) return;
  relay_ = std::move(relay);
  // An empty generation equals no number, so facts() answers null until remember() runs again; the
  // old facts_ stay in place but are unreachable.
  generation_.reset();
  extraction_weighed_.reset();
}

// The returned reference points into this record and shows new values after the next call.
const DestinationFacts& Destination::remember(uint64_t generation, DestinationFacts facts) {
  generation_ = generation;
  facts_ = std::move(facts);
  // The verdict leans on the relay's address.
  extraction_weighed_.reset();
  return facts_;
}

// The metadata is compared by pointer, not by content. A verdict weighed with 1 measured track is
// refused once a second is measured, and the caller weighs again.
std::optional<bool> Destination::extraction(const SharedBytes& metadata, size_t measured_tracks) const {
  if (!extraction_weighed_ || extraction_weighed_->first != metadata ||
      extraction_weighed_->second != measured_tracks) {
    return std::nullopt;
  }
  return extraction_needed_;
}

void Destination::remember_extraction(SharedBytes metadata, size_t measured_tracks, bool needed) {
  extraction_weighed_.emplace(std::move(metadata), measured_tracks);
  extraction_needed_ = needed;
}

// The reference stays good when other records come or go, since each record is its own heap
// object; it ends when the last owner drops it.
Destination& FeedDestinations::record(const TargetIdentity& identity) {
  if (Destination* found = find(identity)) return *found;
  return *records.insert_or_assign(identity, std::make_shared<Destination>(identity));
}

// Records stay in place with an empty run; the caller becomes the holder of the tasks.
std::vector<aio::Task> FeedDestinations::take_retries() {
  std::vector<aio::Task> taken;
  for (auto& [identity, destination] : records) {
    if (aio::Task task = destination->take_retry()) taken.push_back(std::move(task));
  }
  return taken;
}

// Returns a reference, to a shared empty list for an unknown feed, so a frame copies nothing. The
// next sync of the feed replaces the contents.
const std::vector<DestinationPtr>& StreamController::_destinations_of(const StreamId& stream_id) const {
  static const std::vector<DestinationPtr> none;
  const FeedDestinations* feed = _destinations.get(stream_id);
  return feed ? feed->live : none;
}

// Creates nothing, unlike _destination, which makes both the feed and the record when absent.
Destination* StreamController::_find_destination(const StreamId& stream_id, const TargetIdentity& identity) const {
  const FeedDestinations* feed = _destinations.get(stream_id);
  return feed ? feed->find(identity) : nullptr;
}

Destination& StreamController::_destination(const StreamId& stream_id, const TargetIdentity& identity) {
  return _destinations[stream_id].record(identity);
}

std::vector<aio::Task> StreamController::_take_retries(const StreamId& stream_id) {
  FeedDestinations* feed = _destinations.get(stream_id);
  return feed ? feed->take_retries() : std::vector<aio::Task>{};
}

// Rebuilds the live list in relay order, reusing records by identity so that failure counts and
// retries survive a change of relay, then sweeps the records no relay claimed.
void StreamController::_sync_destinations(const StreamId& stream_id) {
  const std::vector<RelayPtr>* relays = _relay_list(stream_id);
  FeedDestinations* found = _destinations.get(stream_id);
  if (!found && !relays) return;
  ++_registry_feed_writes;
  FeedDestinations& feed = found ? *found : _destinations[stream_id];
  std::vector<DestinationPtr> live;
  live.reserve(relays ? relays->size() : 0);
  if (relays) {
    for (const RelayPtr& relay : *relays) {
      const TargetIdentity identity = _relay_target_key(relay);
      DestinationPtr* entry = feed.records.get(identity);
      DestinationPtr record = entry ? *entry : nullptr;
      const bool taken = record && std::any_of(live.begin(), live.end(), [&](const auto& d) { return d == record; });
      if (taken) {
        // A second relay for the same destination on one feed: a record of
        // its own for its facts (see Destination::stand_in).
        record = std::make_shared<Destination>(identity);
        // It never enters records, so the next sync makes a fresh one and its facts are computed
        // again.
        record->mark_stand_in();
      } else if (!record) {
        record = feed.records.insert_or_assign(identity, std::make_shared<Destination>(identity));
      }
      record->attach(relay);
      live.push_back(std::move(record));
    }
  }
  for (const TargetIdentity& identity : feed.records.keys()) {
    const DestinationPtr& record = feed.records.at(identity);
    if (std::find(live.begin(), live.end(), record) != live.end()) continue;
    // Detaching drops the relay and its facts only; a record with, say, 2 counted failures stays
    // for the next relay of that identity.
    record->detach();
    if (record->keeps_nothing()) feed.records.erase(identity);
  }
  feed.live = std::move(live);
  // Must come last: erasing the entry ends the life of what feed refers to.
  if (feed.empty()) _destinations.erase(stream_id);
}

// The runs are taken out before the erase, which would otherwise drop the records holding them.
std::vector<aio::Task> StreamController::_forget_destinations(const StreamId& stream_id) {
  std::vector<aio::Task> retries = _take_retries(stream_id);
  _destinations.erase(stream_id);
  return retries;
}

// Makes the facts once per list generation; later calls at the same generation return the stored
// ones.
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
      // An entry with an empty mode counts as horizontal, while a destination without an entry
      // keeps the passthrough default.
      facts.mode = entry->mode.empty() ? "horizontal" : entry->mode;
      facts.prefer_quality = entry->codec.empty() || entry->codec == "quality";
    }
  }
  return destination.remember(_destination_facts_gen, std::move(facts));
}

std::string StreamController::_destination_mode(Destination& destination, const StreamId& stream_id) {
  const DestinationFacts& facts = _destination_facts(destination);
  // Only a passthrough to a service other than Twitch goes on to the extraction check.
  if (facts.mode != "passthrough" || facts.twitch) return facts.mode;
  const StreamSession& session = _session_view(stream_id);
  const SharedBytes metadata = session.metadata ? *session.metadata : nullptr;
  const size_t measured_tracks = session.track_resolutions.size();
  std::optional<bool> needed = destination.extraction(metadata, measured_tracks);
  if (!needed) {
    needed = _passthrough_needs_extraction(destination.relay(), stream_id);
    destination.remember_extraction(metadata, measured_tracks, *needed);
  }
  // Only the yes or no is remembered; the orientation is detected at each call, so it can change
  // without a new verdict.
  return *needed ? _detect_stream_orientation(stream_id) : facts.mode;
}

bool StreamController::_stream_departed(const StreamId& stream_id) const {
  return _stream_departed(_session(stream_id), stream_id);
}

bool StreamController::_stream_departed(const StreamSession* session, const StreamId& stream_id) const {
  // An id still in the disconnected set does not count as departed once it has a session again.
  return session == nullptr && _disconnected_streams.contains(stream_id);
}

}  // namespace qh
