#pragma once
// The runtime configuration given to the controller, and the error that
// refuses it (construction: controller/construction.cpp).
#include "controller/server_unit.hpp"

#include <stdexcept>
#include <string>

namespace qh {

// The runtime configuration given to the controller. Values are used as given,
// except bind_host, which must be a loopback address.
struct ControllerConfig {
  std::string bind_host = "127.0.0.1";
  int web_port = 3000;
  int ingest_port = 1935;
  double buffer_seconds = MAX_DELAY_S;
  std::string stream_key;
};

// A construction refused because of its configuration.
class ControllerConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace qh
