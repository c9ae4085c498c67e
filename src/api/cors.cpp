// Cross-origin rules: the UI's own origins are http addresses on a loopback
// name with the port web_port.
#include "controller/server.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace qh {

void StreamController::_init_cors() {
  _origin_allowed = [this](std::string_view origin) { return _is_allowed_origin(origin); };
}

bool StreamController::_is_allowed_origin(std::string_view origin) const {
  if (origin.empty()) return false;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" || !url.has_port()) return false;
  const std::string port(url.port());
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return false;
  }
  const int port_number = std::stoi(port);
  if (port_number > 65535 || port_number != web_port) return false;
  std::string host(url.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), host) != LOOPBACK_HOSTS.end();
}

}  // namespace qh
