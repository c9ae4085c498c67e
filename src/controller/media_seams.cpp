// What the forwarding needs of neighbours that are not built yet.
//   _handle_connection_failure: relay management's reconnection of one
//     destination; until it lands, a destination handed over is left as it is.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_handle_connection_failure(StreamId stream_id, TargetIdentity target_key) {
  (void)stream_id, (void)target_key;
  co_return;
}

}  // namespace qh
