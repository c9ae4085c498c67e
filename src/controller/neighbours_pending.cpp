// An operation of relay management that the controller's stop calls, defined
// here only until relay management lands: when its own definition arrives, the
// linker names the pair; delete this file.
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

}  // namespace qh
