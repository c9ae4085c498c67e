#pragma once
// The failure of a controller start whose ingest cannot listen
// (controller/lifecycle.cpp), and the notice through which run_server's owner
// learns of it while the HTTP server goes on serving (controller/entry.cpp).
//
//   run_server(controller, [](const IngestUnavailable& e) { tell_the_user(e.port, e.holder.name); });
#include "platform/tcp_listeners.hpp"

#include <functional>
#include <stdexcept>
#include <string>

namespace qh {

class IngestUnavailable : public std::runtime_error {
 public:
  // `reason`: the system's words ("Address already in use"). When `in_use`,
  // the message names the holder as far as it was found.
  IngestUnavailable(int port, bool in_use, const std::string& reason, platform::PortOwner holder);

  int port = 0;
  // Another socket listens on the port; else the reason is another one.
  bool in_use = false;
  std::string reason;
  // The program that listens on the port, as far as it can be found.
  platform::PortOwner holder;
};

// Called on the loop once a start of run_server's own has failed that way.
using IngestNotice = std::function<void(const IngestUnavailable&)>;

}  // namespace qh
