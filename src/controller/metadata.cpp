// The merged Twitch metadata of a group, from the metadata its streams sent
// (the message itself: media/metadata_codec.hpp).
#include "controller/server.hpp"

#include <vector>

namespace qh {

Bytes StreamController::_build_twitch_dual_metadata(const MergedTwitchGroup& group) {
  std::vector<media::MergedTrack> streams;
  streams.reserve(group.streams.size());
  for (const auto& [id, index] : group.streams) {
    const SharedBytes* stored = _stream_metadata.get(id);
    streams.push_back({index, stored ? *stored : nullptr});
  }
  return media::_twitch_dual_metadata(streams);
}

}  // namespace qh
