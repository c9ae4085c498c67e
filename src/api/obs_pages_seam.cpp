// The encoder-page tracking of the status poll, until the streaming-software
// endpoints land: it notes nothing. When its own definition arrives, the
// linker names the pair; delete this file.
#include "controller/server.hpp"

namespace qh {

void StreamController::_note_obs_client(const http::Request& request) { (void)request; }

}  // namespace qh
