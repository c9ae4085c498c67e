#pragma once
// The local HTTP application and the server that runs it on the event loop.
//
// WebApp is what the controller owns: the route table (exact paths; a GET route
// answers HEAD too), an ordered list of named middleware, and the cross-origin
// rules. HttpServer serves one WebApp on a loopback address: it owns the task of
// every connection it accepts and, on stop(), lets a request being handled end
// within a grace period, then closes every connection with a bounded flush and
// aborts what is left.
//
//   auto app = std::make_shared<api::WebApp>();
//   app->add_route("GET", "/api/status", [this](api::Request& r) { return _api_status(r); });
//   auto server = api::HttpServer::create(ex, app);
//   server->listen("127.0.0.1", 3000);
//   ...
//   co_await server->stop();
//
// Handlers and middleware are plain (non-coroutine) callables that return the
// awaitable of a coroutine taking its inputs as parameters, so that no coroutine
// frame keeps a pointer to a lambda stored in a container.
#include "aio/clock.hpp"
#include "aio/stream.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qh::api {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;
using Response = http::response<http::string_body>;

// The server refuses to read a request body larger than this.
inline constexpr size_t MAX_BODY_BYTES = 1'048'576;
inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// A body that could not be read: larger than MAX_BODY_BYTES, or in a charset
// that cannot be decoded.
struct BodyReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A body that was read but is not valid JSON.
struct JsonDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error body of the local API, {"success": false, "error": E, ...extra},
// sent with a status of 400 or more. Thrown from a handler (or a body reader),
// it is the answer of that request whatever the handler's form.
class ApiError : public std::runtime_error {
 public:
  ApiError(unsigned status, std::string error, Json extra = Json::object());
  unsigned status() const { return status_; }
  const std::string& error() const { return error_; }
  Json body() const;
  Response response() const;

 private:
  unsigned status_;
  std::string error_;
  Json extra_;
};

class Request {
 public:
  http::request<http::string_body> message;
  std::string path;     // percent-decoded, without the query
  std::string query;    // as received, without the "?"
  std::string peer_ip;  // the peer's IP address, empty when unknown
  // Set by the server when the body could not be read (it is then empty).
  std::optional<std::string> body_error;

  std::string method() const;
  // The first value of a header (names compared without regard to case); empty when missing.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // The body decoded to UTF-8 text with the charset the Content-Type names
  // (UTF-8 when it names none). Throws BodyReadError.
  std::string text() const;
  // The body read as JSON: the number tokens NaN, Infinity and -Infinity are
  // accepted, and a key given twice keeps its last value. Throws BodyReadError
  // or JsonDecodeError.
  Json json() const;
};

using Handler = std::function<aio::Awaitable<Response>(Request&)>;

class WebApp;

// The rest of the middleware chain, ending at the request's handler.
class Next {
 public:
  aio::Awaitable<Response> operator()(Request& req) const;

 private:
  friend class WebApp;
  struct Chain;
  Next(std::shared_ptr<const Chain> chain, size_t index) : chain_(std::move(chain)), index_(index) {}
  std::shared_ptr<const Chain> chain_;
  size_t index_;
};

struct Middleware {
  std::string name;  // may be empty
  std::function<aio::Awaitable<Response>(Request&, Next)> fn;
};

// The cross-origin rules of the application (no credentials; every response
// header exposed; every request header allowed; no max age).
struct CorsRules {
  // The origins granted, compared with the Origin header exactly.
  std::vector<std::string> origins;
  std::vector<std::string> methods{"GET", "POST", "OPTIONS"};
};

class WebApp {
 public:
  // Registers a handler for one method and one exact path; a GET route also
  // answers HEAD. A second handler for the same method and path is refused.
  void add_route(const std::string& method, const std::string& path, Handler handler);
  bool has_route(std::string_view method, std::string_view path) const;
  bool has_path(std::string_view path) const;
  // The methods a path accepts, sorted, as an Allow header lists them.
  std::vector<std::string> allowed_methods(std::string_view path) const;

  // Turns on the cross-origin rules for every route: OPTIONS requests are then
  // preflights, answered for every path.
  void set_cors(CorsRules rules);
  const std::optional<CorsRules>& cors() const { return cors_; }

  // Applied in order, the first one outermost. Changed only while no request runs.
  std::vector<Middleware> middlewares;
  bool has_middleware(std::string_view name) const;

  // Routes the request through the middleware chain to its handler. An ApiError
  // becomes its answer; any other failure the server's generic 500.
  aio::Awaitable<Response> handle(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  const Route* find_route(std::string_view method, std::string_view path) const;
  Response preflight(const Request& req) const;
  void add_cors_headers(const Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::optional<CorsRules> cors_;
};

// ---- answers --------------------------------------------------------------------

// A JSON answer, "application/json; charset=utf-8"; non-ASCII text is escaped.
Response json_response(const Json& body, unsigned status = 200);
// A plain-text answer, "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string text);

// ---- the handler forms ------------------------------------------------------------

// Guarded: every failure of the handler (reading the body included) answers 500
// with ApiError carrying the failure's message; with a log prefix, one ERROR line
// (prefix + message) on the "server" logger comes first. An ApiError the handler
// throws is answered as it stands; a cancellation passes through.
Handler guarded(Handler handler, std::string log_prefix = {});

// Strict: the body as JSON, or ApiError(400, text) when it is not valid JSON.
// With `any_read_failure`, a body that cannot be read at all (too large) gives
// the same 400; otherwise that failure is thrown on as BodyReadError.
Json read_json_strict(const Request& req, const std::string& text, bool any_read_failure = false);

// Lenient: the body as JSON, or nothing when it cannot be read or is not JSON.
std::optional<Json> read_json_lenient(const Request& req);

// ---- the server -------------------------------------------------------------------

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  struct Options {
    // A connection idle between requests longer than this is closed.
    double keep_alive_s = 75.0;
    // Limit of each read inside a request and of writing its answer.
    double io_timeout_s = 30.0;
    // At stop: how long a request being handled may still take.
    double stop_grace_s = 2.0;
    // At stop: how long closing a connection may take before it is aborted.
    double close_flush_s = 1.0;
    size_t header_limit = 8192;
    // Clock of the stop bounds (tests pass a fake one).
    aio::Clock* clock = &aio::system_clock();
  };

  static std::shared_ptr<HttpServer> create(const aio::Executor& ex, std::shared_ptr<const WebApp> app,
                                            Options options);
  static std::shared_ptr<HttpServer> create(const aio::Executor& ex, std::shared_ptr<const WebApp> app) {
    return create(ex, std::move(app), Options{});
  }

  // Binds host:port and starts accepting. Throws boost::system::system_error
  // (address in use, ...). Port 0 picks a free port.
  void listen(const std::string& host, uint16_t port);
  uint16_t port() const;
  bool listening() const;
  size_t connection_count() const { return connections_.size(); }

  // Stops accepting, lets requests being handled finish within the grace
  // period, then closes every connection (bounded flush, then abort) and waits
  // for every connection task. Bounded whatever the peers do; safe to call twice.
  aio::Awaitable<void> stop();

  HttpServer(const aio::Executor& ex, std::shared_ptr<const WebApp> app, Options options);

 private:
  struct Connection {
    uint64_t id = 0;
    std::shared_ptr<aio::Stream> stream;
    aio::Task task;
    bool busy = false;  // between a complete request header and its answer
  };
  aio::Awaitable<void> accept_loop(std::shared_ptr<aio::Listener> listener);
  aio::Awaitable<void> serve(std::shared_ptr<Connection> conn);
  aio::Awaitable<bool> serve_one(Connection& conn, std::string& inbuf);

  aio::Executor ex_;
  std::shared_ptr<const WebApp> app_;
  Options options_;
  std::shared_ptr<aio::Listener> listener_;
  aio::Task accept_task_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
};

}  // namespace qh::api
