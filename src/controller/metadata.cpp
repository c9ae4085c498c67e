// The merged Twitch metadata of a group, from the metadata its streams sent
// (the message itself: media/metadata_codec.hpp).
#include "controller/server.hpp"

#include <vector>

namespace qh {

Bytes StreamController::_build_twitch_dual_metadata(const MergedTwitchGroup& group) {
  std::vector<media::MergedTrack> streams;
  streams.reserve(group.streams.size());
  for (const auto& [id, index] : group.streams) {
    const std::optional<SharedBytes>& stored = _session_view(id).metadata;
    streams.push_back({index, stored ? *stored : nullptr});
  }
  return media::_twitch_dual_metadata(streams);
}

}  // namespace qh
