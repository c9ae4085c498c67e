#pragma once
// Local stand-ins for the outside HTTPS services and the system's proxy, on
// free loopback ports of the test's own loop.
//
//   support::TestCa ca;
//   support::FakeHttpsService svc(ctx.get_executor(), ca);
//   svc.script("/update-manifest.json", {.status = 200, .body = R"({"version": "9.0"})"});
//   ... svc.url("/update-manifest.json") ...
//   support::run(ctx, svc.stop());
//
// FakeHttpsService answers over TLS with the TestCa's server certificate and
// records every request. Each path has its script: an answer; an answer held
// until release(); a connection closed without an answer; a body trickled one
// byte per interval of a clock. A path without a script answers 404.
// FakeConnectProxy records each CONNECT target and tunnels the connection.
// Both stop() cleanly: the listener closes and every connection task is
// cancelled and awaited, each within a bound.
#include "aio/clock.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/ssl/context.hpp>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::support {

// A client TLS context that trusts the test CA (what the controller's TLS seam
// takes in tests).
std::shared_ptr<asio::ssl::context> client_context_trusting(const TestCa& ca);

// The proxy variables cleared, so that the machine's own proxy plays no part.
inline const std::vector<std::pair<std::string, std::optional<std::string>>> kNoProxyEnv = {
    {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
    {"HTTP_PROXY", std::nullopt},  {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};

class FakeHttpsService {
 public:
  // hold_body: the head at once, the body held until release().
  enum class Mode { answer, hold, close, trickle, hold_body };
  struct Script {
    Mode mode = Mode::answer;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double trickle_interval = 1.0;  // trickle: seconds of the service's clock between bytes
    // The Content-Length sent: the body's own by default; another value (a
    // body that stops early); or none at all (the body ends with the connection).
    std::optional<size_t> announced_length;
    bool no_length = false;
  };
  struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first value, empty when missing
  };

  // `clock` paces the trickle (null: the system clock). Without `tls` it
  // answers plain HTTP.
  FakeHttpsService(const aio::Executor& ex, const TestCa& ca, aio::Clock* clock = nullptr, bool tls = true);
  ~FakeHttpsService();
  FakeHttpsService(const FakeHttpsService&) = delete;
  FakeHttpsService& operator=(const FakeHttpsService&) = delete;

  uint16_t port() const { return port_; }
  // https://host:port + path (http:// without TLS).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  void script(const std::string& path, Script script);
  // The next request of `path` takes this script, once (queued in order,
  // before the path's script).
  void queue(const std::string& path, Script script);
  // Lets every held answer of `path` go, now and later.
  void release(const std::string& path);
  std::vector<Recorded> requests() const;
  size_t count(const std::string& path) const;
  // Connections accepted so far, and those still open.
  size_t accepted() const;
  size_t open_connections() const;
  aio::Awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(const aio::Executor& ex);
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The target of each CONNECT ("host:port"), in order.
  std::vector<std::string> targets() const;
  aio::Awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace qh::support
