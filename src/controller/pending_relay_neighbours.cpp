// TEMPORARY: a stand-in for the media path I's seam of relay failure, which
// lands on another branch, so that relay management builds before it. Deleted
// when that branch is merged.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_handle_connection_failure(StreamId stream_id, TargetIdentity target_key) {
  (void)stream_id, (void)target_key;
  co_return;
}

}  // namespace qh
