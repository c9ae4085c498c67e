// The Host and Origin guard: the one middleware of the local HTTP application.
// A request for a host name that is not a loopback name gets 421 (DNS
// rebinding), whether the Host header or an absolute-form target names it; a
// state-changing request under "/api/" from another origin gets 403.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "infra/text.hpp"

#include <algorithm>
#include <array>

namespace qh {

namespace {

bool is_loopback_name(std::string_view name) {
  return std::find(StreamController::LOOPBACK_HOSTS.begin(), StreamController::LOOPBACK_HOSTS.end(), name) !=
         StreamController::LOOPBACK_HOSTS.end();
}

// A path written the way the quoted values are, without the quotes: backslashes,
// quotes and control characters escaped, so that no request adds a line to the log.
std::string escaped(std::string_view text) {
  const std::string quoted = pyfmt::py_repr(text);
  return quoted.substr(1, quoted.size() - 2);
}

http::Response forbidden_origin() { return http::Response::json(Json{{"error", "forbidden_origin"}}, 403); }

// `allowed`: the controller's origin predicate, read on each request.
aio::Awaitable<http::Response> origin_check(StreamController* controller,
                                            const std::function<bool(std::string_view)>* allowed,
                                            const http::Request& req, const http::Handler& next) {
  const auto log = server_log();
  // 1. Host, on every request; the host of an absolute-form target ("GET
  // http://host/path") names the host as much as the Host header does.
  for (const std::string& host : {req.header("Host").value_or(""), req.authority}) {
    if (!controller->_host_allowed(host)) {
      log->warn("Host check: rejected request for a foreign host ({} {} from {}, Host={})", req.method,
                escaped(req.path), http::peer_ip(req), pyfmt::py_repr(host));
      co_return http::Response::text("Misdirected Request", 421);
    }
  }
  // 2-3. Only state-changing requests under "/api/" have their origin checked.
  static constexpr std::array<std::string_view, 4> changing = {"POST", "PUT", "PATCH", "DELETE"};
  if (std::find(changing.begin(), changing.end(), req.method) == changing.end() || !req.path.starts_with("/api/")) {
    co_return co_await next(req);
  }
  // 4-5. The Origin, or the Referer standing in for it; with neither, the request passes.
  std::string value = req.header("Origin").value_or("");
  if (value.empty()) value = req.header("Referer").value_or("");
  if (value.empty()) co_return co_await next(req);
  // 6-7.
  if (value == "null") {
    log->warn("Origin check: rejected request with null Origin ({} {} from {})", req.method, escaped(req.path),
              http::peer_ip(req));
    co_return forbidden_origin();
  }
  if (!*allowed || !(*allowed)(value)) {
    log->warn("Origin check: rejected cross-origin request ({} {} from {}, Origin={})", req.method, escaped(req.path),
              http::peer_ip(req), pyfmt::py_repr(value));
    co_return forbidden_origin();
  }
  co_return co_await next(req);
}

}  // namespace

bool StreamController::_host_allowed(std::string_view host_header) const {
  std::string_view bound = bind_host;
  while (!bound.empty() && (bound.front() == '[' || bound.front() == ']')) bound.remove_prefix(1);
  while (!bound.empty() && (bound.back() == '[' || bound.back() == ']')) bound.remove_suffix(1);
  if (!is_loopback_name(bound)) return true;  // no Host check off loopback

  const std::string host = text::ascii_lower(text::trim(host_header));
  if (host.empty()) return true;

  std::string name;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    name = close == std::string::npos ? host : host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    name = host.substr(0, host.find(':'));
  } else {
    name = host;  // no port, or a bare IPv6 address
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return is_loopback_name(name);  // the port is never examined
}

http::NamedMiddleware StreamController::_build_origin_middleware() {
  return {"_origin_check", [this](const http::Request& req, const http::Handler& next) {
            return origin_check(this, &_origin_allowed, req, next);
          }};
}

}  // namespace qh
