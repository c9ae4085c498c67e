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
#include <optional>
#include <string>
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

// The relay registry as the dispatch threads see it: an immutable copy of
// every feed's relays and wanted destinations.
struct RelayRegistryView {
  OrderedMap<StreamId, std::vector<RelayPtr>> relays;
  OrderedMap<StreamId, WantedTargets> wanted;
};

}  // namespace qh
