#pragma once
// The local HTTP application: the route table, the static files and the named
// middleware that the HTTP server serves. This header holds the vocabulary only
// (requests, answers, handlers, the route table); the server that listens and
// parses is http/http_server.hpp.
//
// An application is all the HTTP library knows of its owner: the owner registers
// its handlers as routes, and the checks it makes of every request (which hosts
// and origins it serves) as named middleware, which see each request before its
// route, the refused paths included. The library keeps no pointer to the owner.
#include "aio/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query, or an absolute URL
  // The host and port that an absolute-form target names ("http://host:port/path"),
  // empty for the usual form ("/path").
  std::string authority;
  std::string path;    // decoded path
  std::string query;   // the text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the peer's "ip:port" ("[ip]:port" for IPv6)
  // Set by the server when the body could not be read (larger than the cap);
  // the body is then empty and reading it as JSON fails with this text.
  std::optional<std::string> body_error;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of that query parameter, decoded ("+" as a blank), or none.
  std::optional<std::string> param(std::string_view name) const;
};

// An open file whose bytes [offset, offset + length) are an answer's body,
// sent from the file by the server (never read whole). Owns the descriptor.
struct FileBody {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  FileBody(int fd_, uint64_t offset_, uint64_t length_) : fd(fd_), offset(offset_), length(length_) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body comes from this file and `body` is unused.
  std::shared_ptr<const FileBody> file;

  // A JSON answer (non-ASCII escaped).
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
};

// Every handler takes the request and answers; the server keeps the request
// alive until the handler has finished.
using Handler = std::function<aio::Awaitable<Response>(const Request&)>;
// A middleware sees the request before the route and decides whether to pass
// it on to `next`.
using Middleware = std::function<aio::Awaitable<Response>(const Request&, const Handler& next)>;

struct NamedMiddleware {
  std::string name;  // may be empty
  Middleware fn;
};

// The cross-origin rules of an application (see http/http_server.hpp): no
// credentials, every response header exposed, every request header allowed, no
// max age.
struct CorsRules {
  // The origins granted, compared with the Origin header exactly.
  std::vector<std::string> origins;
  std::vector<std::string> methods{"GET", "POST", "OPTIONS"};
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

class WebApp {
 public:
  // Registers one handler for one method and path.
  void add_route(std::string method, std::string path, Handler handler) {
    routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  }
  const Route* find_route(std::string_view method, std::string_view path) const {
    for (const auto& r : routes) {
      if (r.method == method && r.path == path) return &r;
    }
    return nullptr;
  }
  bool has_middleware(std::string_view name) const {
    for (const auto& m : middlewares) {
      if (!m.name.empty() && m.name == name) return true;
    }
    return false;
  }

  std::vector<Route> routes;
  std::vector<NamedMiddleware> middlewares;
  // Folder of the front-end's static files; none when there are no static
  // files. Set: GET and HEAD of every path without a route of its own answer
  // the file of that path beneath the folder (http/static_files.hpp); an empty
  // folder name serves nothing (every such path answers 404).
  std::optional<std::string> static_dir;
  // Set: OPTIONS requests are preflights (answered for every path) and routed
  // answers to a granted origin carry the cross-origin headers.
  std::optional<CorsRules> cors;
};

}  // namespace qh::http
