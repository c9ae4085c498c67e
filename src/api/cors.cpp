// Cross-origin rules: the UI's two own origins may read the API's answers across
// origins (never with credentials), and the origin test with which the guard
// refuses state-changing requests from other origins.
#include "controller/server.hpp"

#include "infra/text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace qh {

void StreamController::_init_cors() {
  const std::string port = std::to_string(web_port);
  http::CorsRules rules;
  rules.origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  _web_app->cors = std::move(rules);
  _origin_allowed = [this](std::string_view origin) { return _is_allowed_origin(origin); };
}

bool StreamController::_is_allowed_origin(std::string_view origin) const {
  if (origin.empty()) return false;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (text::ascii_lower(url.scheme()) != "http") return false;
  // The host as written (not percent-decoded), lower case, without the brackets of an IPv6 literal.
  std::string host = text::ascii_lower(url.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), host) == LOOPBACK_HOSTS.end()) return false;
  // The port must be written, a number from 0 to 65535, and web_port.
  if (!url.has_port()) return false;
  const std::string_view port = url.port();
  unsigned long number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) return false;
  return static_cast<int>(number) == web_port;
}

}  // namespace qh
