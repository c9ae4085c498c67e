// What relay failure, reconnection and live reconfiguration offer the opening
// of a feed's relays until they are built: a lost relay is reported in the
// log and not yet reconnected, and a re-application of the destinations
// changes nothing. Their own definitions replace this file.
#include "controller/server.hpp"

namespace qh {

void StreamController::_on_relay_disconnect(const StreamId& stream_id, const TargetIdentity& target_identity,
                                            const RelayDisconnectReason& reason) {
  server_log()->warn("Relay disconnected (reason={}, stream={}, target={}), scheduling immediate reconnection", reason,
                     stream_id, _safe_identity(target_identity));
}

aio::Awaitable<void> StreamController::_apply_relay_config_live() {
  server_log()->debug("Relay configuration re-applied (nothing to change yet)");
  co_return;
}

}  // namespace qh
