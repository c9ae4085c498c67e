#pragma once
// Destination: one outbound destination of one feed, in one object: its relay
// and what the frame path needs to know of it (its identity, whether it is a
// Twitch ingest, its mode and codec choice in the destination list, whether a
// passthrough to it needs one track extracted). Those facts are made when what
// they read changes, never per frame: the list facts carry the generation of
// the destination list they were made for (StreamController bumps it at every
// change of the list, the multistream switch, the TikTok session or a relay's
// address), the extraction verdict the metadata and measured tracks it was
// weighed against. A relay added to a feed gets a new record (none of its
// facts made yet). Event loop only.
#include "aio/bytes.hpp"
#include "relay/relay_forwarder.hpp"

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qh {

using RelayPtr = std::shared_ptr<RelayForwarder>;

// One outbound destination: its URL and stream key, held apart (not joined
// with "|" into one text), so that a "|" in either part cannot make two
// destinations one, and the log form masks the whole key. Independent of the
// feed and of the relay's message stream id. Holds the key in clear: a map key
// and a comparison value only, logged only through _safe_identity.
struct TargetIdentity {
  std::string url;
  std::string key;
  auto operator<=>(const TargetIdentity&) const = default;
};

// What the relay's address and the destination list say of a destination.
struct DestinationFacts {
  TargetIdentity target_key;
  bool twitch = false;                // the relay publishes to a Twitch ingest
  std::string mode = "passthrough";   // its list entry's mode; passthrough outside multistream
  bool prefer_quality = true;         // its codec choice is not "compat"
};

class Destination {
 public:
  explicit Destination(RelayPtr relay) : relay_(std::move(relay)) {}

  const RelayPtr& relay() const { return relay_; }

  // The facts made for `generation`; null when they were made for another one.
  const DestinationFacts* facts(uint64_t generation) const {
    return generation_ == generation ? &facts_ : nullptr;
  }
  const DestinationFacts& remember(uint64_t generation, DestinationFacts facts);

  // Whether a passthrough needs one track extracted, as weighed against this
  // metadata and this number of measured tracks; none when either differs.
  std::optional<bool> extraction(const SharedBytes& metadata, size_t measured_tracks) const;
  void remember_extraction(SharedBytes metadata, size_t measured_tracks, bool needed);

 private:
  RelayPtr relay_;
  std::optional<uint64_t> generation_;
  DestinationFacts facts_;
  // The metadata is held, so that a new one is never taken for it.
  std::optional<std::pair<SharedBytes, size_t>> extraction_weighed_;
  bool extraction_needed_ = false;
};

}  // namespace qh
