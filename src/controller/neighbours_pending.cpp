// Operations of relay management that the controller's stop and the delay
// control call, defined here only until relay management lands: when their own
// definitions arrive, the linker names the pairs; delete this file.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_close_relay_quietly(RelayPtr relay) {
  if (!relay) co_return;
  try {
    co_await relay->disconnect();
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
  }
}

// Serves no relay yet; one DEBUG line shows that a resend was asked for.
aio::Awaitable<void> StreamController::_resend_sequence_headers(std::string why) {
  server_log()->debug("Sequence headers resend requested after {} (no relay yet)", why);
  co_return;
}

}  // namespace qh
