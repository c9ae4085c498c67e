// TikTok LIVE as the controller's core needs it before the TikTok client
// lands: no live is ever opened, so there is never one to end.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_provision_tiktok_if_needed() { co_return; }

aio::Awaitable<void> StreamController::_end_tiktok_session(std::string reason) {
  (void)reason;
  if (!_tiktok.session()) co_return;
  // Cleared first, so that two callers never end the same live twice.
  _tiktok.session().reset();
  _destination_facts_changed();
}

}  // namespace qh
