#pragma once
// Destination: one outbound destination of one feed, in one object: the relay
// that stands for it now, what the frame path needs to know of it (whether it
// is a Twitch ingest, its mode and codec choice in the destination list,
// whether a passthrough to it needs one track extracted), and what is kept of
// it across its relays: its consecutive video send failures, its reconnection
// run, its flap record, the picture size last announced to it and its
// once-only extraction note.
//
// A record stands for one (feed, destination identity) pair and outlives the
// relay it holds: a reconnection that makes a new relay for the same
// destination finds the same record, and a record whose relay has left the
// feed's list is kept while it still holds one of those. The facts are made
// when what they read changes, never per frame: the list facts carry the
// generation of the destination list they were made for (StreamController
// bumps it at every change of the list, the multistream switch, the TikTok
// session or a relay's address), the extraction verdict the metadata and
// measured tracks it was weighed against; a new relay in the record drops
// both. Event loop only.
#include "aio/bytes.hpp"
#include "aio/task.hpp"
#include "controller/ordered_map.hpp"
#include "media/sps.hpp"
#include "relay/relay_forwarder.hpp"

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Time of a destination's last drop and the drops within FLAP_WINDOW_S.
struct FlapRecord {
  double at = 0.0;
  int count = 0;
};

class Destination {
 public:
  explicit Destination(TargetIdentity identity, RelayPtr relay = nullptr)
      : identity_(std::move(identity)), relay_(std::move(relay)) {}

  const TargetIdentity& identity() const { return identity_; }
  // A record made for a second relay of the same destination on one feed: it
  // holds that relay's facts only; what is counted goes to the feed's record
  // of the identity.
  bool stand_in() const { return stand_in_; }
  void mark_stand_in() { stand_in_ = true; }
  // The relay that stands for the destination now; null while it has none.
  const RelayPtr& relay() const { return relay_; }
  // Puts `relay` in the record; a relay other than the one it held drops the
  // facts made for that one.
  void attach(RelayPtr relay);
  void detach() { attach(nullptr); }

  // The facts made for `generation`; null when they were made for another one.
  const DestinationFacts* facts(uint64_t generation) const {
    return generation_ == generation ? &facts_ : nullptr;
  }
  const DestinationFacts& remember(uint64_t generation, DestinationFacts facts);

  // Whether a passthrough needs one track extracted, as weighed against this
  // metadata and this number of measured tracks; none when either differs.
  std::optional<bool> extraction(const SharedBytes& metadata, size_t measured_tracks) const;
  void remember_extraction(SharedBytes metadata, size_t measured_tracks, bool needed);

  // ---- consecutive video send failures ----
  int failures() const { return failures_; }
  int count_failure() { return ++failures_; }
  // A send went through; the count is written only when it is not zero.
  void clear_failures() {
    if (failures_ != 0) failures_ = 0;
  }
  void set_failures(int count) { failures_ = count; }

  // ---- reconnection run ----
  // The run, whatever its state; empty when none was registered.
  const aio::Task& retry() const { return retry_; }
  bool reconnecting() const { return retry_ && !retry_.done(); }
  void set_retry(aio::Task task) { retry_ = std::move(task); }
  // Forgets the run and hands it to the caller (empty when none).
  aio::Task take_retry() { return std::exchange(retry_, aio::Task{}); }

  // ---- flap damping ----
  const std::optional<FlapRecord>& flap() const { return flap_; }
  void set_flap(FlapRecord record) { flap_ = record; }

  // ---- the picture size announced in its metadata ----
  // Outer none: nothing announced yet; inner none: metadata without a size.
  const std::optional<std::optional<Resolution>>& announced() const { return announced_; }
  void set_announced(std::optional<Resolution> size) { announced_.emplace(size); }
  void forget_announced() { announced_.reset(); }

  // Whether the multitrack-passthrough extraction note was written; marks it.
  bool note_extraction_once() { return !std::exchange(extraction_noted_, true); }
  bool extraction_noted() const { return extraction_noted_; }

  // Holds nothing but, perhaps, a relay and facts (may be dropped once its
  // relay leaves the feed's list).
  bool keeps_nothing() const {
    return failures_ == 0 && !retry_ && !flap_ && !announced_ && !extraction_noted_;
  }

 private:
  TargetIdentity identity_;
  RelayPtr relay_;
  std::optional<uint64_t> generation_;
  DestinationFacts facts_;
  // The metadata is held, so that a new one is never taken for it.
  std::optional<std::pair<SharedBytes, size_t>> extraction_weighed_;
  bool extraction_needed_ = false;
  int failures_ = 0;
  aio::Task retry_;
  std::optional<FlapRecord> flap_;
  std::optional<std::optional<Resolution>> announced_;
  bool extraction_noted_ = false;
  bool stand_in_ = false;
};

using DestinationPtr = std::shared_ptr<Destination>;

// The destinations of one feed.
struct FeedDestinations {
  // One per relay of the feed's registry entry, in its order: what the frame
  // path sends to. Made again from the feed's registry entry whenever it is
  // published (StreamController::_sync_destinations).
  std::vector<DestinationPtr> live;
  // Every record of the feed by identity: those in `live`, and those whose
  // relay has left the list but that still keep something.
  OrderedMap<TargetIdentity, DestinationPtr> records;

  Destination* find(const TargetIdentity& identity) const {
    const DestinationPtr* found = records.get(identity);
    return found ? found->get() : nullptr;
  }
  // The record of `identity`, made when absent.
  Destination& record(const TargetIdentity& identity);
  // Hands over every registered reconnection run of the feed, forgotten here.
  std::vector<aio::Task> take_retries();
  bool empty() const { return live.empty() && records.empty(); }
};

}  // namespace qh
