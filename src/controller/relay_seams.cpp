// Relay management as delay control needs it before relay management lands:
// the sequence-header resend that a delay change or a skip to live asks for
// serves no relay yet. It leaves one DEBUG line, so that a request can be seen.
#include "controller/server.hpp"

namespace qh {

aio::Awaitable<void> StreamController::_resend_sequence_headers(std::string why) {
  server_log()->debug("Sequence headers resend requested after {} (no relay yet)", why);
  co_return;
}

}  // namespace qh
