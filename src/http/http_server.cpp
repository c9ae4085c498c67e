// Routing through the middleware chain, the cross-origin rules, and the server
// that reads requests off its connections and writes the answers (see
// http/http_server.hpp). The one file of the program that speaks HTTP/1.1 on a
// socket, through Beast's parser and serializer.
#include "http/http_server.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/timeout.hpp"
#include "http/handler_forms.hpp"
#include "http/static_files.hpp"
#include "infra/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <sstream>

namespace qh::http {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("server");
  return l;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

using text::trim;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// ---- answers ------------------------------------------------------------------------

aio::Awaitable<Response> ready(Response res) { co_return res; }

Handler fixed_answer(Response res) {
  return [res = std::move(res)](const Request&) { return ready(res); };
}

bool is_simple_response_header(std::string_view name) {
  static constexpr std::string_view simple[] = {"Cache-Control", "Content-Language", "Content-Type",
                                                "Expires",       "Last-Modified",    "Pragma"};
  return std::any_of(std::begin(simple), std::end(simple), [&](std::string_view s) { return iequals(s, name); });
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A route of exactly this method and path; HEAD finds the GET route.
const Route* route_for(const WebApp& app, std::string_view method, std::string_view path) {
  if (const Route* r = app.find_route(method, path)) return r;
  if (method == "HEAD") return app.find_route("GET", path);
  return nullptr;
}

bool path_known(const WebApp& app, std::string_view path) {
  return std::any_of(app.routes.begin(), app.routes.end(), [&](const Route& r) { return r.path == path; });
}

// The answer to a cross-origin preflight (an OPTIONS request).
Response preflight(const WebApp& app, const Request& req) {
  auto refuse = [](const std::string& why) { return Response::text("CORS preflight request failed: " + why, 403); };
  const auto origin = req.header("Origin");
  if (!origin) return refuse("origin header is not specified in the request");
  const auto method = req.header("Access-Control-Request-Method");
  if (!method) return refuse("'Access-Control-Request-Method' header is not specified");
  if (!contains(app.cors->origins, *origin)) return refuse("origin '" + *origin + "' is not allowed");
  if (!contains(app.cors->methods, *method) && !route_for(app, *method, req.path)) {
    return refuse("request method '" + *method + "' is not allowed for '" + *origin + "' origin");
  }
  Response res = Response::text("", 200, "");
  res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  res.headers.emplace_back("Access-Control-Allow-Methods", *method);
  std::vector<std::string> names;
  const std::string requested = req.header("Access-Control-Request-Headers").value_or("");
  std::string_view rest = requested;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string name(trim(rest.substr(0, comma)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!name.empty() && !contains(names, name)) names.push_back(std::move(name));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!names.empty()) res.headers.emplace_back("Access-Control-Allow-Headers", join(names, ","));
  return res;
}

// Grants a routed answer to one of the allowed origins: Allow-Origin, and every
// header of the answer but the simple ones as Expose-Headers.
void add_cors_headers(const WebApp& app, const Request& req, Response& res) {
  const auto origin = req.header("Origin");
  if (!origin || !contains(app.cors->origins, *origin)) return;
  std::vector<std::string> exposed;
  auto expose = [&](const std::string& name) {
    if (is_simple_response_header(name)) return;
    if (std::none_of(exposed.begin(), exposed.end(), [&](const std::string& e) { return iequals(e, name); })) {
      exposed.push_back(name);
    }
  };
  if (!res.content_type.empty()) expose("Content-Type");
  expose("Content-Length");
  for (const auto& [name, value] : res.headers) expose(name);
  res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  res.headers.emplace_back("Access-Control-Expose-Headers", join(exposed, ","));
}

struct Chain {
  std::vector<NamedMiddleware> middlewares;
  Handler terminal;
};

aio::Awaitable<Response> run_chain(std::shared_ptr<const Chain> chain, size_t index, const Request& req) {
  if (index < chain->middlewares.size()) {
    const Handler next = [chain, index](const Request& r) { return run_chain(chain, index + 1, r); };
    co_return co_await chain->middlewares[index].fn(req, next);
  }
  co_return co_await chain->terminal(req);
}

}  // namespace

// ---- routing --------------------------------------------------------------------------

std::vector<std::string> allowed_methods(const WebApp& app, std::string_view path) {
  std::set<std::string> methods;
  if (app.static_dir) methods.insert({"GET", "HEAD"});  // the static files cover every path
  for (const auto& r : app.routes) {
    if (r.path != path) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  if (app.cors && !methods.empty()) methods.insert("OPTIONS");
  return {methods.begin(), methods.end()};
}

aio::Awaitable<Response> handle(std::shared_ptr<const WebApp> app, const Request& req) {
  auto chain = std::make_shared<Chain>();
  chain->middlewares = app->middlewares;
  bool routed = false;
  if (app->cors && req.method == "OPTIONS") {
    chain->terminal = fixed_answer(preflight(*app, req));
  } else if (const Route* route = route_for(*app, req.method, req.path)) {
    // A body over the cap is refused on every route, read or not.
    chain->terminal = req.body_error ? fixed_answer(BodyTooLarge(*req.body_error).response()) : route->handler;
    routed = true;
  } else if (app->static_dir && (req.method == "GET" || req.method == "HEAD")) {
    chain->terminal = [app](const Request& r) { return ready(file_answer(*app->static_dir, r.path, r)); };
    routed = true;
  } else if (path_known(*app, req.path) || app->static_dir) {
    Response res = Response::text("405: Method Not Allowed", 405);
    res.headers.emplace_back("Allow", join(allowed_methods(*app, req.path), ","));
    chain->terminal = fixed_answer(std::move(res));
  } else {
    chain->terminal = fixed_answer(Response::text("404: Not Found", 404));
  }

  Response res;
  std::string failure;
  try {
    res = co_await run_chain(chain, 0, req);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const ApiError& e) {
    res = e.response();
  } catch (const std::exception& e) {
    failure = aio::describe(e);
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) {
    logger()->error("Error handling request {} {}: {}", req.method, req.path, failure);
    res = Response::text("500 Internal Server Error\n\nServer got itself in trouble", 500);
  }
  if (routed && app->cors) add_cors_headers(*app, req, res);
  co_return res;
}

// ---- HttpServer -------------------------------------------------------------------------

namespace {

namespace bhttp = boost::beast::http;

// A body declared larger than the cap is read and dropped up to this size;
// beyond it the connection is closed after the answer.
constexpr uint64_t kDiscardLimit = 16ull * 1024 * 1024;

std::string format_remote(const aio::tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string ip = address.to_string();
  return (address.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

// The wire form of an answer (for HEAD, its header only: Content-Length still
// counts the body).
std::string serialize(const Response& answer, unsigned version, bool keep_alive, bool header_only) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), version};
  if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream os;
  if (header_only) {
    os << res.base();
  } else {
    os << res;
  }
  return std::move(os).str();
}

// A window [offset, offset + length) of an open file, as the File of Beast's
// file body: the body's size is the window's, and reading starts at its offset.
class FileWindow {
 public:
  using native_handle_type = int;
  FileWindow() = default;
  FileWindow(int fd, uint64_t offset, uint64_t length, boost::system::error_code& ec) : length_(length) {
    file_.native_handle(fd);
    file_.seek(offset, ec);
  }
  bool is_open() const { return file_.is_open(); }
  void close(boost::system::error_code& ec) { file_.close(ec); }
  void open(char const*, boost::beast::file_mode, boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
  }
  uint64_t size(boost::system::error_code& ec) const {
    ec = {};
    return length_;
  }
  uint64_t pos(boost::system::error_code& ec) const { return file_.pos(ec); }
  void seek(uint64_t offset, boost::system::error_code& ec) { file_.seek(offset, ec); }
  size_t read(void* buffer, size_t n, boost::system::error_code& ec) const { return file_.read(buffer, n, ec); }
  size_t write(void const*, size_t, boost::system::error_code& ec) {
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
    return 0;
  }

 private:
  boost::beast::file_posix file_;
  uint64_t length_ = 0;
};

using FileWindowBody = bhttp::basic_file_body<FileWindow>;

// How much of an answer may wait in the stream's buffer before its writer waits.
constexpr size_t kFileWriteHighWater = 256 * 1024;

// Returns once the peer has sent something (or closed); throws when the
// stream is aborted.
aio::Awaitable<void> readable(aio::Stream& stream) {
  co_await stream.socket().async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
}

// How often, in graces, the server looks at the backlog while newcomers wait
// there: a connection made between two looks counts its wait from the later.
constexpr double kBacklogLooksPerGrace = 4;

// Connections the kernel has made on the listening socket that wait to be
// accepted (Linux gives the count in the listener's TCP_INFO); none when it
// cannot be read.
std::optional<uint64_t> backlog_length(aio::Listener& listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener.acceptor().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_state != TCP_LISTEN) {
    return std::nullopt;
  }
  return info.tcpi_unacked;
}

}  // namespace

HttpServer::HttpServer(const aio::Executor& ex, std::shared_ptr<const WebApp> app, Options options)
    : ex_(ex), app_(std::move(app)), options_(options) {}

std::shared_ptr<HttpServer> HttpServer::create(const aio::Executor& ex, std::shared_ptr<const WebApp> app,
                                               Options options) {
  return std::make_shared<HttpServer>(ex, std::move(app), options);
}

void HttpServer::listen(const std::string& host, uint16_t port) {
  if (listening()) throw std::logic_error("the HTTP server is already listening");
  auto listener = std::make_shared<aio::Listener>(ex_, host, port);
  listener_ = listener;
  stopping_ = false;
  accepted_ = 0;
  backlog_marks_.clear();
  accept_task_ = aio::Task::spawn(ex_, "http-accept", accept_loop(std::move(listener)));
}

uint16_t HttpServer::port() const { return listener_ ? listener_->port() : 0; }

bool HttpServer::listening() const { return listener_ && listener_->is_open(); }

size_t HttpServer::connection_count() const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& entry) { return !entry.second->evicted; }));
}

bool HttpServer::nothing_unread(const Connection& conn) {
  // Bytes the kernel holds for it are a request on its way in.
  boost::system::error_code ec;
  const size_t unread = conn.stream->socket().available(ec);
  return !ec && unread == 0;
}

bool HttpServer::make_room(std::optional<double>& next_chance) {
  next_chance.reset();
  const size_t open = connection_count();
  if (options_.max_connections == 0 || open < options_.max_connections) {
    at_bound_logged_ = false;
    return true;
  }
  // The connection that has waited longest for its peer makes room: one idle
  // after its answer, or one that has sent nothing since it was made for the
  // grace in which a client's request arrives. A connection just made keeps
  // its place; one whose request has begun to arrive, or has arrived unread,
  // is never closed.
  const double now = options_.clock->monotonic();
  std::vector<Connection*> candidates;
  for (const auto& [id, conn] : connections_) {
    if (conn->busy || conn->evicted || !conn->parked || conn->partial) continue;
    if (!conn->answered) {
      const double chance = conn->waiting_since + options_.silent_grace_s;
      if (now < chance) {
        if (!next_chance || chance < *next_chance) next_chance = chance;
        continue;
      }
    }
    candidates.push_back(conn.get());
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Connection* a, const Connection* b) { return a->waiting_since < b->waiting_since; });
  const auto oldest =
      std::find_if(candidates.begin(), candidates.end(), [](const Connection* c) { return nothing_unread(*c); });
  if (!at_bound_logged_) {
    at_bound_logged_ = true;
    logger()->info(
        "HTTP connections at their limit ({}): a new one waits until a connection ends, is idle after its answer, "
        "or has sent nothing for {:g} s since it was made, and then takes its place",
        options_.max_connections, options_.silent_grace_s);
  }
  if (oldest == candidates.end()) return false;
  // Aborted here, so that its descriptor is free before the new connection is kept.
  (*oldest)->evicted = true;
  (*oldest)->stream->abort();
  (*oldest)->task.cancel();
  return true;
}

void HttpServer::note_backlog(aio::Listener& listener) {
  const auto waiting = backlog_length(listener);
  if (!waiting || *waiting == 0) return;
  const uint64_t upto = accepted_ + *waiting;
  // The backlog is taken in order: the connections up to `upto` were all made
  // by now. Those an earlier look counted keep its earlier time.
  if (!backlog_marks_.empty() && backlog_marks_.back().upto >= upto) return;
  backlog_marks_.push_back({upto, options_.clock->monotonic()});
}

double HttpServer::made_by(uint64_t accept_number) {
  while (!backlog_marks_.empty() && backlog_marks_.front().upto < accept_number) backlog_marks_.pop_front();
  return backlog_marks_.empty() ? options_.clock->monotonic() : backlog_marks_.front().since;
}

aio::Awaitable<void> HttpServer::accept_loop(std::shared_ptr<aio::Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    if (options_.max_connections != 0 && connection_count() >= options_.max_connections) {
      // At the bound: nothing is accepted until a newcomer waits in the
      // backlog and a place is made for it.
      auto [ec] = co_await listener->acceptor().async_wait(asio::ip::tcp::acceptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
      if (stopping_ || !listener->is_open()) co_return;
      if (ec) continue;
      note_backlog(*listener);
      std::optional<double> next_chance;
      while (!make_room(next_chance)) {
        room_.clear();
        // Until a place may be made, or the next look at the backlog.
        const double now = options_.clock->monotonic();
        std::optional<double> wake = next_chance;
        if (options_.silent_grace_s > 0) {
          wake = std::min(wake.value_or(std::numeric_limits<double>::infinity()),
                          now + options_.silent_grace_s / kBacklogLooksPerGrace);
        }
        if (!wake) {
          co_await room_.wait();
        } else if (*wake > now) {
          try {
            co_await aio::with_timeout(room_.wait(), *wake - now, *options_.clock);
          } catch (const aio::TimeoutError&) {
          }
        }
        if (stopping_ || !listener->is_open()) co_return;
        note_backlog(*listener);
      }
    }
    std::shared_ptr<aio::Stream> stream;
    try {
      stream = co_await listener->accept();  // rides out passing failures itself
    } catch (const aio::StreamError&) {
      co_return;  // the listener was closed
    }
    const double made = made_by(++accepted_);
    if (stopping_) {
      stream->abort();
      continue;
    }
    auto conn = std::make_shared<Connection>();
    conn->id = ++next_id_;
    conn->stream = std::move(stream);
    conn->waiting_since = made;
    connections_[conn->id] = conn;
    conn->task = aio::Task::spawn(ex_, "http-connection", serve(conn));
  }
}

aio::Awaitable<void> HttpServer::serve(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  std::string inbuf;
  try {
    while (co_await serve_one(*conn, inbuf)) {
    }
  } catch (const aio::Cancelled&) {
  } catch (const std::exception& e) {
    logger()->debug("HTTP connection ended: {}", aio::describe(e));
  }
  conn->busy = false;
  conn->parked = false;
  conn->stream->close();
  try {
    co_await aio::with_timeout(conn->stream->wait_closed(), options_.close_flush_s, *options_.clock);
  } catch (...) {
    conn->stream->abort();
  }
  connections_.erase(conn->id);
  room_.set();
}

// Reads one request and answers it; false when the connection is to be closed.
aio::Awaitable<bool> HttpServer::serve_one(Connection& conn, std::string& inbuf) {
  aio::Stream& stream = *conn.stream;
  aio::Clock& clock = *options_.clock;
  auto write_text = [&](std::string_view wire) {
    stream.write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  };
  auto refuse = [&](int status, std::string text) -> aio::Awaitable<bool> {
    write_text(serialize(Response::text(std::move(text), status), 11, false, false));
    co_await aio::with_timeout(stream.drain(), options_.io_timeout_s, clock);
    co_return false;
  };
  // Whether a byte of this request has been taken.
  bool begun = !inbuf.empty();
  // Appends what the peer sends next; false at its end or once `deadline` (on
  // the options' clock) has passed.
  auto read_more = [&](double deadline) -> aio::Awaitable<bool> {
    const double left = deadline - clock.monotonic();
    if (left <= 0) co_return false;
    Bytes more;
    // Waiting for the peer without reading: what it sends stays in the kernel
    // until taken below, so that a connection closed to make room never has a
    // request taken and dropped.
    conn.parked = true;
    conn.partial = begun;
    room_.set();
    try {
      co_await aio::with_timeout(readable(stream), left, clock);
      conn.parked = false;
      // Everything the stream holds, so that nothing waits in it unseen by
      // the next wait above.
      more = co_await aio::with_timeout(stream.read_some(std::numeric_limits<size_t>::max()), left, clock);
    } catch (const aio::TimeoutError&) {
      conn.parked = false;
      co_return false;
    } catch (...) {
      conn.parked = false;
      throw;
    }
    if (more.empty()) co_return false;
    inbuf.append(reinterpret_cast<const char*>(more.data()), more.size());
    begun = true;
    co_return true;
  };
  const std::string too_large = "request body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";

  // Idle until the request's first byte, then the whole request within its own
  // time limit: a peer cannot hold the connection by sending a byte now and then.
  const double idle_deadline = clock.monotonic() + options_.keep_alive_s;
  if (inbuf.empty() && !co_await read_more(idle_deadline)) co_return false;
  const double request_deadline = clock.monotonic() + options_.request_timeout_s;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
  // The cap is applied to the body once the header is in (a declared length
  // over it is answered, not refused as a malformed header).
  parser.body_limit(boost::none);

  // The header.
  for (;;) {
    if (!inbuf.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.put(asio::buffer(inbuf), ec);
      inbuf.erase(0, used);
      if (!ec && parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit) co_return co_await refuse(431, "431: Request Header Fields Too Large");
      if (ec && ec != bhttp::error::need_more) co_return co_await refuse(400, "400: Bad Request");
    }
    if (!co_await read_more(request_deadline)) co_return false;
  }
  conn.busy = true;

  Request req;
  bool keep_alive = parser.get().keep_alive();
  // The body, up to the cap. A larger one is not kept: the request is answered
  // without it.
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    const bool wants_continue = iequals(parser.get()[bhttp::field::expect], "100-continue");
    if (length && *length > MAX_BODY_BYTES) {
      req.body_error = too_large;
      if (*length > kDiscardLimit) {
        keep_alive = false;
      } else {
        // Read past the body without keeping it, so that the client, still
        // sending, gets the answer rather than a reset connection.
        if (wants_continue) write_text("HTTP/1.1 100 Continue\r\n\r\n");
        uint64_t left = *length;
        const auto buffered = static_cast<size_t>(std::min<uint64_t>(left, inbuf.size()));
        inbuf.erase(0, buffered);
        left -= buffered;
        while (left > 0) {
          const size_t before = inbuf.size();
          if (!co_await read_more(request_deadline)) co_return false;
          const auto take = static_cast<size_t>(std::min<uint64_t>(left, inbuf.size() - before));
          inbuf.erase(before, take);
          left -= take;
        }
      }
    } else {
      if (wants_continue) write_text("HTTP/1.1 100 Continue\r\n\r\n");
      parser.body_limit(MAX_BODY_BYTES);
      parser.eager(true);
      while (!parser.is_done()) {
        if (!inbuf.empty()) {
          boost::system::error_code ec;
          const size_t used = parser.put(asio::buffer(inbuf), ec);
          inbuf.erase(0, used);
          if (ec == bhttp::error::body_limit) {
            // A chunked body over the cap: the rest is not read, the connection closes.
            req.body_error = too_large;
            keep_alive = false;
            break;
          }
          if (ec && ec != bhttp::error::need_more) co_return co_await refuse(400, "400: Bad Request");
          if (parser.is_done()) break;
          if (used > 0 && !inbuf.empty()) continue;
        }
        if (!co_await read_more(request_deadline)) co_return false;
      }
    }
  }

  auto message = parser.release();
  // One Host header at most: with two, which one names the host is anyone's guess.
  if (message.count(bhttp::field::host) > 1) {
    co_return co_await refuse(400, "400: Bad Request");
  }
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  {
    auto parsed = boost::urls::parse_origin_form(req.target);
    if (!parsed) {
      // The absolute form ("http://host:port/path"): the host it names must be
      // there, and is checked like the Host header.
      parsed = boost::urls::parse_absolute_uri(req.target);
      if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        co_return co_await refuse(400, "400: Bad Request");
      }
      req.authority = std::string(parsed->encoded_host_and_port());
    }
    req.path = parsed->path();
    if (req.path.empty()) req.path = "/";
    req.query = std::string(parsed->encoded_query());
  }
  for (const auto& field : message) req.headers.emplace_back(field.name_string(), field.value());
  if (!req.body_error) req.body = std::move(message.body());
  if (auto peer = stream.peer_endpoint()) req.remote = format_remote(*peer);

  const Response res = co_await handle(app_, req);

  if (stopping_) keep_alive = false;
  const bool header_only = message.method() == bhttp::verb::head;
  try {
    if (res.file) {
      // Sent from the file through Beast's file body, a buffer at a time.
      const int fd = ::dup(res.file->fd);
      if (fd < 0) co_return false;
      bhttp::response<FileWindowBody> msg{static_cast<bhttp::status>(res.status), message.version()};
      if (!res.content_type.empty()) msg.set(bhttp::field::content_type, res.content_type);
      for (const auto& [name, value] : res.headers) msg.insert(name, value);
      boost::system::error_code ec;
      msg.body().reset(FileWindow(fd, res.file->offset, res.file->length, ec), ec);
      if (ec) co_return false;
      msg.keep_alive(keep_alive);
      msg.prepare_payload();
      bhttp::response_serializer<FileWindowBody> sr{msg};
      sr.split(true);
      while (!sr.is_done() && !(header_only && sr.is_header_done())) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
          size_t n = 0;
          for (const auto b : boost::beast::buffers_range_ref(buffers)) {
            stream.write(std::span(static_cast<const uint8_t*>(b.data()), b.size()));
            n += b.size();
          }
          sr.consume(n);
        });
        if (ec) co_return false;  // the file could not be read: the answer is cut short
        if (stream.write_buffer_size() > kFileWriteHighWater) {
          co_await aio::with_timeout(stream.drain(), options_.io_timeout_s, clock);
        }
      }
    } else {
      write_text(serialize(res, message.version(), keep_alive, header_only));
    }
    co_await aio::with_timeout(stream.drain(), options_.io_timeout_s, clock);
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
  conn.busy = false;
  conn.answered = true;
  conn.waiting_since = clock.monotonic();
  co_return keep_alive && !stopping_;
}

aio::Awaitable<void> HttpServer::stop() {
  auto self = shared_from_this();
  stopping_ = true;
  if (listener_) listener_->close();
  room_.set();
  if (accept_task_) co_await accept_task_.wait();

  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [id, conn] : connections_) open.push_back(conn);
  // Idle connections close now; a request being handled may finish first.
  for (const auto& conn : open) {
    if (!conn->busy) conn->task.cancel();
  }
  aio::Clock& clock = *options_.clock;
  const double deadline = clock.monotonic() + options_.stop_grace_s;
  for (const auto& conn : open) {
    const double left = deadline - clock.monotonic();
    if (!conn->task.done() && left > 0) {
      try {
        co_await aio::with_timeout(conn->task.wait(), left, clock);
      } catch (const aio::TimeoutError&) {
      }
    }
    conn->task.cancel();
  }
  // Every task now closes its connection within the flush bound.
  for (const auto& conn : open) {
    co_await conn->task.wait();
    conn->stream->abort();  // a task cancelled before its first run never closed it
  }
  connections_.clear();
}

}  // namespace qh::http
