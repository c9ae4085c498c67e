// The route table of the local HTTP application.
#include "controller/server.hpp"

namespace qh {

void StreamController::_init_routes() {
  // The routes, the three pages and the static files are registered here as
  // their handlers land; the Origin guard is wanted from the start.
  _origin_check_enabled = true;
}

}  // namespace qh
