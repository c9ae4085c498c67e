// TEMPORARY: the destination predicate of the media path's video intake, which
// lands on another branch, so that the publisher events build before it.
// Deleted when that branch is merged.
#include "controller/server.hpp"

namespace qh {

bool StreamController::_has_forwarding_config() const {
  if (_multistream_mode()) return !_relay_targets.empty();
  return !_forward_server_url().empty() && !_forward_stream_key().empty();
}

}  // namespace qh
