#pragma once
// The controller's records of relays beyond one feed's destinations: a
// departed publisher's held relay, a merged Twitch connection, and the relay
// registry as the dispatch threads read it (controller/orphans.cpp,
// merged_group.cpp, construction.cpp).
#include "aio/bytes.hpp"
#include "aio/task.hpp"
#include "controller/destination.hpp"
#include "controller/ordered_map.hpp"
#include "controller/relay_targets.hpp"
#include "controller/stream_session.hpp"
#include "ingest/rtmp_server.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qh {

// A departed publisher's connected relay, kept for _RELAY_GRACE_S.
struct OrphanedRelay {
  RelayPtr relay;
  MediaMap<int64_t> last_ts;
  // The departed feed's anchor record, when it had one.
  std::optional<StreamAnchor> anchor;
  SharedBytes video_init;  // null when none
  SharedBytes audio_init;  // null when none
  OrderedMap<int, SharedBytes> audio_init_ex;
  aio::Task expiry;
};

// One Twitch connection carrying a horizontal feed (track 0) and a vertical
// feed (track 1) as two tracks of one Enhanced RTMP publish.
struct MergedTwitchGroup {
  std::string url;
  std::string key;
  RelayPtr relay;
  OrderedMap<StreamId, int> streams;  // first entry: the anchor feed
  std::optional<double> origin;       // high-resolution clock, seconds
};

// One feed's part of the relay registry as the dispatch threads see it: an
// immutable copy of its relays and of the destinations they were opened for,
// each absent when the feed has none.
struct FeedRegistration {
  std::optional<std::vector<RelayPtr>> relays;
  std::optional<WantedTargets> wanted;
};

// The relay registry as threads other than the loop read it: each feed's
// registration, replaced whole by the loop when that feed's relays or wanted
// change, so that a change costs the same however many feeds are registered.
// A reader co-owns the registration it took for as long as it keeps it, and
// sees the feed's list and wanted whole, never half changed. The lock is held
// only to find or swap one feed's pointer, never while a registration is
// built, walked or destroyed.
class RelayRegistry {
 public:
  // The feed's registration; null when it has neither relays nor wanted (any thread).
  std::shared_ptr<const FeedRegistration> feed(const StreamId& stream_id) const {
    std::lock_guard lock(mutex_);
    auto it = feeds_.find(stream_id);
    return it == feeds_.end() ? nullptr : it->second;
  }
  // Replaces the feed's registration (none, or one holding nothing, takes the
  // feed out). The loop only.
  void publish(const StreamId& stream_id, std::shared_ptr<const FeedRegistration> registration) {
    if (registration && !registration->relays && !registration->wanted) registration.reset();
    const bool lists = registration && registration->relays;
    {
      std::lock_guard lock(mutex_);
      auto it = feeds_.find(stream_id);
      if (it != feeds_.end()) {
        if (it->second->relays) --with_relays_;
        if (registration) {
          it->second.swap(registration);
        } else {
          registration = std::move(it->second);
          feeds_.erase(it);
        }
      } else if (registration) {
        feeds_.emplace(stream_id, std::move(registration));
      }
      if (lists) ++with_relays_;
    }
    // The previous registration is released here, outside the lock.
  }
  // How many feeds hold a relay list, an empty one included (the loop only).
  size_t feeds_with_relays() const {
    std::lock_guard lock(mutex_);
    return with_relays_;
  }
  // The feeds registered (the loop only, for tests and checks).
  size_t size() const {
    std::lock_guard lock(mutex_);
    return feeds_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<StreamId, std::shared_ptr<const FeedRegistration>> feeds_;
  size_t with_relays_ = 0;
};

}  // namespace qh
