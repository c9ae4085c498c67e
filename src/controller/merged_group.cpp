// The merged Twitch groups: one Twitch connection shared by a horizontal and a
// vertical feed as two tracks of one Enhanced RTMP publish. Lookups by feed
// and by relay; relays are compared by object identity, never by address or
// key. Event loop only.
#include "controller/server.hpp"

namespace qh {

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

}  // namespace qh
