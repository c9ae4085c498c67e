#pragma once
// The server's entry points (controller/entry.cpp): the HTTP server and the
// controller on a loop, and the console entry.
#include "aio/types.hpp"
#include "controller/controller_config.hpp"
#include "controller/ingest_unavailable.hpp"

#include <memory>
#include <string_view>

namespace qh {

class StreamController;

// Runs the HTTP server and the controller on the current loop until cancelled
// (controller/entry.cpp). A controller start that fails because the ingest
// cannot listen (logged by the start) does not end the run: the HTTP server
// serves on, with the controller stopped, so that POST "/api/start" can try
// again; `on_ingest_unavailable` learns of it first.
aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller, IngestNotice on_ingest_unavailable = {});
// The console entry. `banner_end` follows the banner's frame: an empty line
// here, a line of 8 blanks for the desktop program's console road, which
// also gives the notice of a start without the ingest (see run_server).
void main(bool silent = false, std::string_view banner_end = "\n", IngestNotice on_ingest_unavailable = {});
// The console entry's body with a given configuration (main passes the
// default one; tests pass free ports).
void run_main(ControllerConfig config, bool silent = false, std::string_view banner_end = "\n",
              IngestNotice on_ingest_unavailable = {});

}  // namespace qh
