#pragma once
// Destination URLs of the relay client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh::relay {

// What a destination URL names. `port` is kept as written (it may be out of
// range); check_destination() says whether a connection can be opened.
struct Destination {
  bool use_tls = false;
  std::string host;
  // The host part as written (host and port, and whatever else stood there).
  std::string authority;
  int64_t port = 1935;
  std::string app_name = "live";
  // Set when the port text was not an integer: the default port used instead.
  std::optional<int64_t> invalid_port_default;
  // Set when the URL named no application ("live" is used).
  bool no_application = false;
};

// Reads "rtmp://host[:port][/app...]" or "rtmps://..." (scheme in any letter
// case; no scheme reads as rtmp). Never fails: odd text falls back to defaults.
Destination parse_destination(std::string_view url);

// Why a parsed destination cannot be connected to, or nothing when it can: an
// empty host, a host that is not a host name or address (user info included), a
// port outside 1..65535.
std::optional<std::string> check_destination(const Destination& dest);

}  // namespace qh::relay
