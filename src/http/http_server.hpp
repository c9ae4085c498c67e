#pragma once
// The HTTP application at work: routing through the middleware chain, the
// cross-origin rules, and the server that serves a WebApp (http/web_app.hpp) on
// the event loop. The forms in which handlers read bodies and answer failures
// are in http/handler_forms.hpp.
//
//   auto server = http::HttpServer::create(ex, app);
//   server->listen("127.0.0.1", 3000);
//   ...
//   co_await server->stop();
//
// Routing: paths are matched exactly (decoded, without the query); a GET route
// answers HEAD too (same status and headers, no body). Then, when the application
// has a static folder, GET and HEAD of any other path answer its file
// (http/static_files.hpp). A path asked with a method none of its routes (nor the
// static files) accepts answers 405 with Allow; an unknown path without static
// files answers 404. A file answer's body is sent from the file. With cross-origin
// rules set, every OPTIONS request is a preflight. Every request, those that end
// in 404 or 405 included, passes through the middleware list first.
//
// The server owns the task of every connection it accepts, and keeps at most
// Options::max_connections of them open, so that clients that open connections
// and send nothing cannot take the process's descriptors. At the bound it
// accepts no more: a newcomer waits in the listen backlog until a place frees,
// and takes the place of a connection that waits for its peer with nothing
// unread, once that one is idle after its answer or has sent nothing for
// silent_grace_s since it was made; never of one that has sent any of a
// request, so that every request that arrived is answered. A connection that
// waited in the backlog has been silent for as long as it waited there (the
// server reads how many wait each time it looks at the backlog), so silent
// ones ahead of a request make room for it as fast as they are accepted: the
// request waits a grace or two, not a grace for each bound's worth of them.
// A connection that has begun no request within keep_alive_s is closed, and
// so is one whose request has not fully arrived within request_timeout_s of
// its first byte. A request with two Host headers, or an absolute-form target
// without a host, is refused (400). Its stop() lets a request being handled end
// within a grace period, then closes every connection with a bounded flush and
// aborts what is left. It writes no line per request.
//
// Handlers and middleware are plain (non-coroutine) callables that return the
// awaitable of a coroutine taking its inputs as parameters, so that no coroutine
// frame keeps a pointer to a callable stored in a container.
#include "aio/clock.hpp"
#include "aio/stream.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "http/web_app.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::http {

// ---- routing ------------------------------------------------------------------------

// The methods a path accepts, sorted, as an Allow header lists them (HEAD with
// GET; OPTIONS when cross-origin rules are set).
std::vector<std::string> allowed_methods(const WebApp& app, std::string_view path);

// Runs one request through the application: middleware, then the route, the
// preflight, or the 405/404 answer. An ApiError becomes its answer; any other
// failure is logged and answered with the server's generic 500.
aio::Awaitable<Response> handle(std::shared_ptr<const WebApp> app, const Request& req);

// ---- the server -----------------------------------------------------------------------

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  struct Options {
    // Connections open at once. A connection waiting beyond it takes the
    // place of the one that has waited longest for its peer, among those idle
    // after an answer and those silent for silent_grace_s since they were
    // made; until there is one, it waits in the listen backlog.
    size_t max_connections = 256;
    // How long a connection that has sent nothing since it was made keeps its
    // place at the bound: long enough for a local client's request to follow
    // its connect on a loaded machine, short enough that connections that
    // never send anything hold a request up only briefly.
    double silent_grace_s = 0.5;
    // A connection that has not begun a request this long after its accept or
    // its last answer is closed.
    double keep_alive_s = 75.0;
    // A request's header and body must have arrived this long after its first
    // byte, however the peer spaces what it sends.
    double request_timeout_s = 10.0;
    // Limit of writing an answer.
    double io_timeout_s = 30.0;
    // At stop: how long a request being handled may still take.
    double stop_grace_s = 2.0;
    // At stop: how long closing a connection may take before it is aborted.
    double close_flush_s = 1.0;
    size_t header_limit = 8192;
    // Clock of the connection deadlines and of the two stop bounds (tests pass a fake one).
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
  // Connections open now (those closed to make room no longer count).
  size_t connection_count() const;

  // Stops accepting, lets requests being handled finish within the grace
  // period, then closes every connection (bounded flush, then abort) and waits
  // for every connection task. Bounded whatever the peers do; safe to repeat.
  aio::Awaitable<void> stop();

  HttpServer(const aio::Executor& ex, std::shared_ptr<const WebApp> app, Options options);

 private:
  struct Connection {
    uint64_t id = 0;
    std::shared_ptr<aio::Stream> stream;
    aio::Task task;
    bool busy = false;      // from a complete request header to its answer
    bool answered = false;  // has answered a request
    bool evicted = false;   // closed to make room; its task is ending
    // Waiting for the peer's next bytes, nothing of them taken yet; `partial`:
    // with part of a request in hand.
    bool parked = false;
    bool partial = false;
    // Since when the peer owes its next request, on the options' clock: its
    // last answer, or when the connection was made (as far as the backlog
    // tells, else its accept).
    double waiting_since = 0;
  };
  // Connections numbered up to `upto` in the order of their accept were made
  // by `since`: they waited in the backlog when the server looked at it.
  struct BacklogMark {
    uint64_t upto = 0;
    double since = 0;
  };
  // Makes room for one more connection: true when there is room or a
  // connection was closed for it. Otherwise `next_chance` is set to when a
  // connection silent since it was made may be closed (none: only once a
  // place frees or a connection goes idle).
  bool make_room(std::optional<double>& next_chance);
  // Whether the peer has sent nothing the connection has not read.
  static bool nothing_unread(const Connection& conn);
  // Notes how many connections wait in the backlog now.
  void note_backlog(aio::Listener& listener);
  // When the connection accepted `accept_number`-th was made at the latest.
  double made_by(uint64_t accept_number);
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
  // Connections accepted from the listener, and what the looks at its backlog told.
  uint64_t accepted_ = 0;
  std::deque<BacklogMark> backlog_marks_;
  // Set when a place may have freed: a connection ended or waits for its peer.
  aio::Event room_;
  bool stopping_ = false;
  bool at_bound_logged_ = false;
};

}  // namespace qh::http
