#pragma once
// The one client for outgoing HTTPS requests (log reports, usage statistics,
// the delay-share push, the update manifest). It runs on the caller's event
// loop, opens a fresh connection for each request and closes it at the end;
// a cancelled caller closes it at once.
//
//   infra::HttpsClient client{infra::client_context(), &clock};
//   auto res = co_await client.request({.url = "https://host/path", .total_timeout = 10});
//   if (!res.ok()) log(res.kind_name(), res.error);
//
// TLS always verifies the server's certificate and its host name (SNI sent for
// names). The proxy, the time limit, the redirects and the body are the
// caller's choice, per request.
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/types.hpp"
#include "infra/trust_store.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::infra {

struct HttpsRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path[?query]
  // Sent as given, after Host; the client adds only Host, Content-Length and
  // Connection: close.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Through the system's proxy (_system_https_proxy) with CONNECT, when it names one.
  bool use_proxy = false;
  // The time limit, one of two kinds (seconds; <= 0 for none):
  double total_timeout = 0;  // the whole exchange, redirects included
  double step_timeout = 0;   // each connection attempt (TLS included) and each read
  // Redirects (301, 302, 303, 307, 308) followed, to https addresses only; 0: none.
  int max_redirects = 0;
  // Redirects followed only to the same scheme, host and port: a redirect
  // elsewhere, or one past max_redirects, is the failure `redirect`.
  bool same_origin_redirects = false;
  // A plain http:// address is taken too, and reached without TLS. The caller
  // decides where that is acceptable.
  bool allow_http = false;
  // The answer's body is read when set, up to this many bytes; a longer body
  // is a failure. Unset: the status alone is read.
  std::optional<size_t> body_limit;
  // For an answer of status 400 or more: the body is instead one read of at
  // most this many bytes, of what has arrived, without waiting for the rest; a
  // failure or the time limit during that read leaves the body empty and the
  // status standing.
  std::optional<size_t> error_peek;
  // When set (with body_limit), the body of a final 2xx answer is handed over
  // piece by piece as it arrives instead of being kept in the result; what it
  // throws fails the request. Other answers' bodies are not read.
  std::function<void(std::string_view)> body_sink;
  // A body that ends before its announced length ends as a complete one: the
  // caller checks what it got.
  bool short_body_ends = false;
};

struct HttpsResult {
  int status = 0;            // the final answer's status; 0 on failure
  std::string body;          // read only when asked
  std::string content_type;  // the final answer's Content-Type, empty when none
  // The failure, sorted by aio::classify, with its text.
  std::optional<aio::ErrorKind> failure;
  std::string error;
  // True once the request went out on an established connection: a failure
  // after it happened while waiting for the answer or reading it.
  bool sent = false;
  // True once the status line of an answer arrived (a failure while reading the
  // body, or a time-out waiting for it, then has answered false).
  bool answered = false;

  bool ok() const { return !failure; }
  // The failure's short kind name ("refused", "tls", "timeout", ...); empty when none.
  std::string kind_name() const { return failure ? aio::to_string(*failure) : std::string(); }
};

// The most redirects any caller may ask for.
inline constexpr int kMaxRedirects = 5;

class HttpsClient {
 public:
  // `tls`: the context that verifies servers (null: the shared client_context());
  // `clock`: the clock of the time limits (null: the system clock).
  HttpsClient(SslContextPtr tls = nullptr, aio::Clock* clock = nullptr);

  // Never throws for a failure of the exchange (it is in the result); a
  // cancellation of the caller passes through as aio::Cancelled.
  aio::Awaitable<HttpsResult> request(HttpsRequest req) const;

  // The clock of the time limits.
  aio::Clock& clock() const { return *clock_; }
  // The same request for a thread that runs no event loop: it runs on a
  // private loop owned by the call, on the caller's thread, with the same TLS
  // context, time limits, proxy choice and bounds. A stop requested through
  // `stop` closes the connection at once; the result then fails as cancelled.
  HttpsResult request_blocking(HttpsRequest req, std::stop_token stop = {}) const;

 private:
  SslContextPtr tls_;
  aio::Clock* clock_;
};

// An address split for a request. Throws std::invalid_argument for an address
// that is not https:// (nor http:// when allowed), has no host or carries a
// port outside 1-65535.
struct HttpsTarget {
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 443;
  std::string target;  // path and query, "/" at least
  std::string host_header;
  bool tls = true;  // false for an http:// address
};
HttpsTarget parse_https_url(const std::string& url, bool allow_http = false);

}  // namespace qh::infra
