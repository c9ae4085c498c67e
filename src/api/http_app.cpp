/*
 * Serves HTTP/1 requests from aio streams and turns the outcome of each routed handler into an
 * answer. HttpServer's accept loop spawns one task per connection; that task reads request after
 * request with a Beast parser, fills a Request and awaits WebApp::handle, which runs the
 * middlewares and then the route's handler or a fixed answer. Handlers read JSON bodies through
 * Request::json, which also accepts NaN and the infinities, and signal refusals by throwing
 * ApiError. The connection map, each connection's busy flag and stopping_ tie the connection tasks
 * to stop(), which lets running requests finish within a grace period.
 */
#include "api/http_app.hpp"

#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/timeout.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace qh::api {

namespace {

// Built on the first call, so it does not depend on the order in which static objects of other
// files are initialized.
const log::Logger& logger() {
  static const log::Logger l = log::get("server");
  return l;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// The result is a view into s, so the text behind s must outlive it. A text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// ---- JSON bodies --------------------------------------------------------------------

// The charset parameter of a Content-Type value, empty when there is none.
std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      // The quotes are optional in a parameter, so charset="utf-8" and charset=utf-8 give the same
      // name.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from the start of rest, which is pos + 1 in content_type, hence the sum. With no
    // further semicolon, npos ends the loop.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

bool is_utf8_name(std::string_view charset) {
  return charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
}

// The body converted from `charset` to UTF-8.
std::string to_utf8(const std::string& body, const std::string& charset) {
  // A charset that iconv does not know is a BodyReadError, while bytes that do not fit a known
  // charset are a JsonDecodeError below; read_json_strict treats the two differently.
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw BodyReadError("unknown charset: " + charset);
  // iconv is called once, without a loop that enlarges the buffer, so the room is reserved up
  // front: four output bytes per input byte and a little more. Running out of room would return -1
  // just as invalid input does.
  std::string out(body.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char* dst = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw JsonDecodeError("the body is not valid " + charset + " text");
  // out_left is what iconv did not use, so the difference is the length of the converted text.
  out.resize(out.size() - out_left);
  return out;
}

// What a number token of the body stands for.
enum class Special : uint8_t { none, nan, pos_inf, neg_inf };

// Replaces the bare tokens NaN, Infinity and -Infinity outside strings by 0 and
// records, for each number token in order, which value it stands for. Strings
// are copied through untouched; anything malformed is left for the parser.
std::string rewrite_special_numbers(std::string_view text, std::vector<Special>& numbers) {
  std::string out;
  out.reserve(text.size());
  // Signs and dots belong to a token, so 1.5e-3 is taken whole and gets one entry in numbers, as
  // the parser will report one number for it.
  auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      // Steps over the closing quote. In an unterminated string j may already stand at or past the
      // end, after a trailing backslash for example, and the minimum keeps the range inside the
      // text.
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || std::isalnum(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < text.size() && token_char(text[j])) ++j;
      const std::string_view token = text.substr(i, j - i);
      Special kind = Special::none;
      if (token == "NaN") kind = Special::nan;
      if (token == "Infinity") kind = Special::pos_inf;
      if (token == "-Infinity") kind = Special::neg_inf;
      if (kind != Special::none) {
        // The 0 keeps the text valid JSON while the entry keeps the meaning: [NaN, 5] becomes [0,
        // 5] with the entries nan and none.
        numbers.push_back(kind);
        out += '0';
      } else {
        // Only tokens that the parser will report as numbers get an entry. Words such as true and
        // null are copied without one; an entry for them would shift the values of the numbers
        // that follow.
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) numbers.push_back(Special::none);
        out.append(token);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The DOM builder of the JSON library, with the numbers that stood for NaN and
// the infinities put back.
class SpecialNumberSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // numbers is kept by reference and must outlive this object. The true makes the DOM builder
  // throw on a parse error instead of only returning false.
  SpecialNumberSax(Json& result, const std::vector<Special>& numbers) : dom_(result, true), numbers_(numbers) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // Each of the three number callbacks takes one entry, even for an ordinary number, which keeps
  // the entries in step with the parser. A replacement 0 arrives as an unsigned number and leaves
  // as a floating-point one.
  bool number_integer(number_integer_t v) {
    if (auto special = next_special()) return dom_.number_float(*special, {});
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (auto special = next_special()) return dom_.number_float(*special, {});
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    if (auto special = next_special()) return dom_.number_float(*special, s);
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  // Moves on by one entry per call, whatever the entry says. Beyond the end of the list a number
  // counts as ordinary.
  std::optional<double> next_special() {
    const Special kind = next_ < numbers_.size() ? numbers_[next_] : Special::none;
    ++next_;
    switch (kind) {
      case Special::nan: return std::numeric_limits<double>::quiet_NaN();
      case Special::pos_inf: return std::numeric_limits<double>::infinity();
      case Special::neg_inf: return -std::numeric_limits<double>::infinity();
      case Special::none: break;
    }
    return std::nullopt;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::vector<Special>& numbers_;
  size_t next_ = 0;
};

// Rewrites the text first, then parses it with the recorded entries at hand. A position named in
// an error message counts in the rewritten text, where each NaN before it is two characters
// shorter.
Json parse_json_text(std::string_view text) {
  std::vector<Special> numbers;
  const std::string rewritten = rewrite_special_numbers(text, numbers);
  Json result;
  SpecialNumberSax sax(result, numbers);
  try {
    Json::sax_parse(rewritten, &sax);
  } catch (const Json::exception& e) {
    throw JsonDecodeError(e.what());
  }
  return result;
}

// ---- answers ------------------------------------------------------------------------

aio::Awaitable<Response> ready(Response res) { co_return res; }

// The stored answer is copied at each call, so the handler can run more than once and the
// coroutine owns the copy it returns.
Handler fixed_answer(Response res) {
  return [res = std::move(res)](Request&) { return ready(res); };
}

// These headers can be read by a page of another origin without being listed, so add_cors_headers
// leaves them out of the exposed names.
bool is_simple_response_header(std::string_view name) {
  static constexpr std::string_view simple[] = {"Cache-Control", "Content-Language", "Content-Type",
                                                "Expires",       "Last-Modified",    "Pragma"};
  return std::any_of(std::begin(simple), std::end(simple), [&](std::string_view s) { return iequals(s, name); });
}

}  // namespace

// ---- ApiError ---------------------------------------------------------------------

ApiError::ApiError(unsigned status, std::string error, Json extra)
    : std::runtime_error(error), status_(status), error_(std::move(error)), extra_(std::move(extra)) {}

// The members success and error are fixed by this class: entries of the same name in extra are
// dropped, and an extra that is not an object adds nothing.
Json ApiError::body() const {
  Json body = Json::object();
  body["success"] = false;
  body["error"] = error_;
  if (extra_.is_object()) {
    for (const auto& [key, value] : extra_.items()) {
      if (key != "success" && key != "error") body[key] = value;
    }
  }
  return body;
}

Response ApiError::response() const { return json_response(body(), status_); }

Response json_response(const Json& body, unsigned status) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, JSON_CONTENT_TYPE);
  // Non-ASCII characters are written as escapes, and bytes that are not valid UTF-8 are replaced
  // instead of making dump throw. NaN and the infinities have no JSON form here and come out as
  // null.
  res.body() = body.dump(-1, ' ', true, Json::error_handler_t::replace);
  return res;
}

Response text_response(unsigned status, std::string text) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// ---- Request ------------------------------------------------------------------------

std::string Request::method() const { return std::string(message.method_string()); }

// An absent header and an empty one both give an empty string; has_header tells them apart. Of
// several fields with the same name the first is returned.
std::string Request::header(std::string_view name) const {
  auto it = message.find(name);
  return it == message.end() ? std::string() : std::string(it->value());
}

bool Request::has_header(std::string_view name) const { return message.find(name) != message.end(); }

std::string Request::text() const {
  // serve_one sets body_error and clears the body when the body is over the cap. Throwing here
  // keeps a handler from taking that for an empty body, while handlers that never read the body
  // still work.
  if (body_error) throw BodyReadError(*body_error);
  const std::string charset = charset_of(header("Content-Type"));
  if (is_utf8_name(charset)) return message.body();
  return to_utf8(message.body(), charset);
}

Json Request::json() const { return parse_json_text(text()); }

// ---- the handler forms ----------------------------------------------------------------

namespace {
// The handler and the prefix are taken by value so that they live in the coroutine's frame; the
// request is a reference and must outlive the call. Cancellation and ApiError pass through, the
// first to end the task, the second to be turned into its own answer by WebApp::handle. Any other
// exception becomes a 500 whose error member carries the exception's text.
aio::Awaitable<Response> run_guarded(Handler handler, std::string log_prefix, Request& req) {
  std::string failure;
  try {
    // Awaited here and not handed on, since otherwise the handler's exceptions would surface
    // outside this try block.
    co_return co_await handler(req);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!log_prefix.empty()) logger()->error("{}{}", log_prefix, failure);
  co_return ApiError(500, failure).response();
}
}  // namespace

Handler guarded(Handler handler, std::string log_prefix) {
  return [handler = std::move(handler), log_prefix = std::move(log_prefix)](Request& req) {
    return run_guarded(handler, log_prefix, req);
  };
}

// Text that is not JSON gives a 400 with the caller's wording. A body that could not be read at
// all does so only with any_read_failure; otherwise the BodyReadError is left to the caller.
Json read_json_strict(const Request& req, const std::string& text, bool any_read_failure) {
  try {
    return req.json();
  } catch (const JsonDecodeError&) {
    throw ApiError(400, text);
  } catch (const BodyReadError&) {
    if (any_read_failure) throw ApiError(400, text);
    throw;
  }
}

// An empty result means unreadable or not JSON. A body holding the JSON value null still gives a
// filled optional, with null inside.
std::optional<Json> read_json_lenient(const Request& req) {
  try {
    return req.json();
  } catch (const JsonDecodeError&) {
  } catch (const BodyReadError&) {
  }
  return std::nullopt;
}

// ---- WebApp ---------------------------------------------------------------------------

struct Next::Chain {
  std::vector<Middleware> middlewares;
  Handler terminal;
};

// Each step hands the middleware a Next that is one place further. With two middlewares, index 0
// runs the first, index 1 the second, and index 2 awaits the terminal handler. A middleware that
// does not call its Next ends the request with its own answer.
aio::Awaitable<Response> Next::operator()(Request& req) const {
  if (index_ < chain_->middlewares.size()) {
    co_return co_await chain_->middlewares[index_].fn(req, Next(chain_, index_ + 1));
  }
  co_return co_await chain_->terminal(req);
}

void WebApp::add_route(const std::string& method, const std::string& path, Handler handler) {
  for (const auto& r : routes_) {
    // find_route returns the first match, so a second registration could never be reached; it is
    // refused here instead.
    if (r.method == method && r.path == path) throw std::logic_error("route registered twice: " + method + " " + path);
  }
  routes_.push_back({method, path, std::move(handler)});
}

// Paths and methods are compared exactly. A HEAD request without a route of its own falls back to
// the GET route of the path; the result points into routes_.
const WebApp::Route* WebApp::find_route(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.path == path && r.method == method) return &r;
  }
  if (method == "HEAD") return find_route("GET", path);
  return nullptr;
}

bool WebApp::has_route(std::string_view method, std::string_view path) const {
  return find_route(method, path) != nullptr;
}

bool WebApp::has_path(std::string_view path) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
}

// The set removes duplicates and sorts the names. A path with GET and POST gives GET, HEAD,
// OPTIONS, POST when cross-origin rules are set, and the same without OPTIONS when they are not.
std::vector<std::string> WebApp::allowed_methods(std::string_view path) const {
  std::set<std::string> methods;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
  }
  if (cors_ && !methods.empty()) methods.insert("OPTIONS");
  return {methods.begin(), methods.end()};
}

void WebApp::set_cors(CorsRules rules) { cors_ = std::move(rules); }

// An empty name matches nothing, so middlewares without a name cannot be found this way.
bool WebApp::has_middleware(std::string_view name) const {
  return !name.empty() && std::any_of(middlewares.begin(), middlewares.end(),
                                      [&](const Middleware& m) { return m.name == name; });
}

// Reads cors_ without testing it, so rules must have been set; handle calls it only then.
Response WebApp::preflight(const Request& req) const {
  auto refuse = [](const std::string& why) { return text_response(403, "CORS preflight request failed: " + why); };
  if (!req.has_header("Origin")) return refuse("origin header is not specified in the request");
  const std::string origin = req.header("Origin");
  if (!req.has_header("Access-Control-Request-Method")) {
    return refuse("'Access-Control-Request-Method' header is not specified");
  }
  const std::string method = req.header("Access-Control-Request-Method");
  const auto& origins = cors_->origins;
  // The origin must equal a listed one character for character, scheme and port included.
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    return refuse("origin '" + origin + "' is not allowed");
  }
  const auto& methods = cors_->methods;
  // A method outside the general list still passes when this path has a route for it, HEAD on a
  // GET route included.
  if (std::find(methods.begin(), methods.end(), method) == methods.end() && !has_route(method, req.path)) {
    return refuse("request method '" + method + "' is not allowed for '" + origin + "' origin");
  }
  Response res{http::status::ok, 11};
  res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Methods", method);
  std::vector<std::string> names;
  std::string requested = req.header("Access-Control-Request-Headers");
  std::string_view rest = requested;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string name(trim(rest.substr(0, comma)));
    // Header names ignore case, so they are brought to one form before the duplicate test: "x-a,
    // X-A" yields X-A once.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!names.empty()) res.set("Access-Control-Allow-Headers", join(names, ","));
  return res;
}

void WebApp::add_cors_headers(const Request& req, Response& res) const {
  if (!req.has_header("Origin")) return;
  const std::string origin = req.header("Origin");
  const auto& origins = cors_->origins;
  if (std::find(origins.begin(), origins.end(), origin) == origins.end()) return;
  // Sets the length header before the fields are listed, so that it can be among the exposed
  // names. The two headers set after the loop do not list themselves.
  res.prepare_payload();
  std::vector<std::string> exposed;
  for (const auto& field : res) {
    std::string name(field.name_string());
    if (is_simple_response_header(name)) continue;
    if (std::none_of(exposed.begin(), exposed.end(), [&](const std::string& e) { return iequals(e, name); })) {
      exposed.push_back(name);
    }
  }
  res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Expose-Headers", join(exposed, ","));
}

// Chooses the terminal handler first and then runs the middlewares around it, so they also see
// preflights and requests that end in 404 or 405. ApiError and other exceptions become answers
// here; only cancellation leaves.
aio::Awaitable<Response> WebApp::handle(Request& req) const {
  auto chain = std::make_shared<Next::Chain>();
  // The request works on its own copy of the list, shared by the Next objects that hold the chain.
  chain->middlewares = middlewares;
  const std::string method = req.method();
  bool routed = false;
  // Comes before the route lookup, so once rules are set an OPTIONS request is answered as a
  // preflight even if a route is registered for that method.
  if (cors_ && method == "OPTIONS") {
    chain->terminal = fixed_answer(preflight(req));
  } else if (const Route* route = find_route(method, req.path)) {
    chain->terminal = route->handler;
    routed = true;
  } else if (has_path(req.path)) {
    Response res = text_response(405, "405: Method Not Allowed");
    res.set(http::field::allow, join(allowed_methods(req.path), ","));
    chain->terminal = fixed_answer(std::move(res));
  } else {
    chain->terminal = fixed_answer(text_response(404, "404: Not Found"));
  }

  Response res;
  std::string failure;
  try {
    const Next first(chain, 0);
    res = co_await first(req);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const ApiError& e) {
    res = e.response();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) {
    logger()->error("Error handling request {} {}: {}", method, req.path, failure);
    res = text_response(500, "500 Internal Server Error\n\nServer got itself in trouble");
  }
  // Done after exceptions have become answers, so an allowed origin can also read a routed
  // request's error. Preflight, 404 and 405 answers get nothing added here.
  if (routed && cors_) add_cors_headers(req, res);
  co_return res;
}

// ---- HttpServer -------------------------------------------------------------------------

namespace {

// A body declared larger than the cap is read and dropped up to this size;
// beyond it the connection is closed after the answer.
constexpr uint64_t kDiscardLimit = 16ull * 1024 * 1024;

// For HEAD only the header goes out, with the fields that describe the body left as they are.
std::string serialize(Response& res, bool header_only) {
  std::ostringstream os;
  if (header_only) {
    os << res.base();
  } else {
    os << res;
  }
  return std::move(os).str();
}

// Waits for a task's end whatever it ended with; only the waiter's own
// cancellation is passed on.
aio::Awaitable<void> wait_done(aio::Task task) {
  try {
    co_await task.join();
  } catch (const aio::Cancelled&) {
    // The same exception type can come from the awaited task or from the waiter's own
    // cancellation. If the task is done, the exception was its way of ending and is dropped; if
    // not, the waiter was cancelled.
    if (!task.done()) throw;
  } catch (...) {
  }
}

}  // namespace

HttpServer::HttpServer(const aio::Executor& ex, std::shared_ptr<const WebApp> app, Options options)
    : ex_(ex), app_(std::move(app)), options_(options) {}

// The accept loop and the connection tasks call shared_from_this, which needs the server to be
// owned by a shared_ptr.
std::shared_ptr<HttpServer> HttpServer::create(const aio::Executor& ex, std::shared_ptr<const WebApp> app,
                                               Options options) {
  return std::make_shared<HttpServer>(ex, std::move(app), options);
}

// Refused while a listener is open. After stop() has closed it the server can listen again, which
// is why stopping_ is reset.
void HttpServer::listen(const std::string& host, uint16_t port) {
  if (listener_ && listener_->is_open()) throw std::logic_error("the HTTP server is already listening");
  auto listener = std::make_shared<aio::Listener>(ex_, host, port);
  listener_ = listener;
  stopping_ = false;
  accept_task_ = aio::Task::spawn(ex_, "http-accept", accept_loop(std::move(listener)));
}

uint16_t HttpServer::port() const { return listener_ ? listener_->port() : 0; }

bool HttpServer::listening() const { return listener_ && listener_->is_open(); }

aio::Awaitable<void> HttpServer::accept_loop(std::shared_ptr<aio::Listener> listener) {
  // Keeps the server alive as long as the loop runs, even if its owner lets go of it.
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<aio::Stream> stream;
    try {
      stream = co_await listener->accept();
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // Closing the listener also makes accept fail, and that ends the loop. With the listener
      // still open, the failure concerns one attempt and the loop goes on.
      if (!listener->is_open()) co_return;
      logger()->debug("HTTP accept failed: {}", e.what());
      continue;
    }
    if (stopping_) {
      stream->abort();
      continue;
    }
    auto conn = std::make_shared<Connection>();
    conn->id = ++next_id_;
    conn->stream = std::move(stream);
    // Entered before the task is spawned, since serve removes the entry by this id when it ends.
    connections_[conn->id] = conn;
    conn->task = aio::Task::spawn(ex_, "http-connection", serve(conn));
  }
}

aio::Awaitable<void> HttpServer::serve(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  // Lives as long as the connection, so bytes of a following request that arrived with the current
  // one are kept for the next serve_one.
  std::string inbuf;
  try {
    while (co_await serve_one(*conn, inbuf)) {
    }
  } catch (const aio::Cancelled&) {
  } catch (const std::exception& e) {
    logger()->debug("HTTP connection ended: {}", e.what());
  }
  conn->busy = false;
  conn->stream->close();
  try {
    // Pending output gets a bounded time to leave. A timeout, or a further cancellation from
    // stop(), falls to the abort below, so the entry is still removed afterwards.
    co_await aio::with_timeout(conn->stream->wait_closed(), options_.close_flush_s, *options_.clock);
  } catch (...) {
    conn->stream->abort();
  }
  connections_.erase(conn->id);
}

// Reads one request, answers it; false when the connection is to be closed.
aio::Awaitable<bool> HttpServer::serve_one(Connection& conn, std::string& inbuf) {
  aio::Stream& stream = *conn.stream;
  auto send = [&](Response& res, bool header_only) {
    const std::string wire = serialize(res, header_only);
    stream.write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  };
  // Returns false in every case: after a parse error the start of the next request cannot be found
  // in the stream, so the connection has to close.
  auto bad_request = [&](unsigned status, std::string text) -> aio::Awaitable<bool> {
    Response res = text_response(status, std::move(text));
    res.keep_alive(false);
    res.prepare_payload();
    send(res, false);
    co_await aio::with_timeout(stream.drain(), options_.io_timeout_s);
    co_return false;
  };
  auto read_more = [&](double limit) -> aio::Awaitable<bool> {
    Bytes more = co_await stream.read_some(64 * 1024, limit);
    if (more.empty()) co_return false;
    inbuf.append(reinterpret_cast<const char*>(more.data()), more.size());
    co_return true;
  };

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
  // The cap is applied to the body once the header is read (a declared length
  // over it is answered, not refused as a malformed header).
  parser.body_limit(boost::none);

  // The header.
  for (;;) {
    // Bytes left from the previous request are parsed before any read, as they may already hold a
    // whole header.
    if (!inbuf.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.put(asio::buffer(inbuf), ec);
      // Only what the parser consumed is removed. An incomplete header stays and is offered again
      // with more bytes; after a complete one, the start of the body remains here.
      inbuf.erase(0, used);
      if (!ec && parser.is_header_done()) break;
      if (ec == http::error::header_limit) co_return co_await bad_request(431, "431: Request Header Fields Too Large");
      if (ec && ec != http::error::need_more) co_return co_await bad_request(400, "400: Bad Request");
    }
    // Waiting for a new request is bounded by the keep-alive time; once a byte of it has arrived,
    // the I/O timeout applies.
    const bool between_requests = inbuf.empty() && !parser.got_some();
    bool got = false;
    try {
      got = co_await read_more(between_requests ? options_.keep_alive_s : options_.io_timeout_s);
    } catch (const aio::TimeoutError&) {
      co_return false;
    }
    if (!got) co_return false;
  }
  // From here on stop() waits for this request. A connection still receiving its header counts as
  // idle and is cancelled at once.
  conn.busy = true;

  Request req;
  bool keep_alive = parser.get().keep_alive();
  // The body, up to the cap. A larger one is not read: the request is answered
  // without it and the connection closed afterwards.
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    const bool wants_continue = iequals(parser.get()[http::field::expect], "100-continue");
    auto send_continue = [&] {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.write(std::span(reinterpret_cast<const uint8_t*>(cont.data()), cont.size()));
    };
    // Only a declared length can be judged here; a chunked body has none and meets the cap while
    // it is parsed below.
    if (length && *length > MAX_BODY_BYTES) {
      req.body_error = "request body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";
      if (*length > kDiscardLimit) {
        keep_alive = false;
      } else {
        // Read past the body without keeping it, so that the client, still
        // sending, gets the answer rather than a reset connection.
        if (wants_continue) send_continue();
        uint64_t left = *length;
        // Should inbuf hold more than the body, the surplus belongs to the next request and stays.
        const size_t buffered = static_cast<size_t>(std::min<uint64_t>(left, inbuf.size()));
        inbuf.erase(0, buffered);
        left -= buffered;
        while (left > 0) {
          Bytes more;
          try {
            // Never asks for more than is left of the body, so the next request's bytes are not
            // swallowed.
            more = co_await stream.read_some(static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024)),
                                             options_.io_timeout_s);
          } catch (const aio::TimeoutError&) {
            co_return false;
          }
          if (more.empty()) co_return false;
          left -= more.size();
        }
      }
    } else {
      if (wants_continue) send_continue();
      parser.body_limit(MAX_BODY_BYTES);
      // Lets one put run on through the body; without it the parser stops after each part it
      // completes.
      parser.eager(true);
      while (!parser.is_done()) {
        if (!inbuf.empty()) {
          boost::system::error_code ec;
          const size_t used = parser.put(asio::buffer(inbuf), ec);
          inbuf.erase(0, used);
          if (ec == http::error::body_limit) {
            req.body_error = "request body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";
            // How much of the body is still to come is not known at this point, so the connection
            // cannot be used for another request.
            keep_alive = false;
            break;
          }
          if (ec && ec != http::error::need_more) co_return co_await bad_request(400, "400: Bad Request");
          if (parser.is_done()) break;
          // The parser made progress and bytes remain, so it is tried again before waiting for the
          // peer. If it consumed nothing, only more input can help.
          if (used > 0 && !inbuf.empty()) continue;
        }
        bool got = false;
        try {
          got = co_await read_more(options_.io_timeout_s);
        } catch (const aio::TimeoutError&) {
          co_return false;
        }
        if (!got) co_return false;
      }
    }
  }

  req.message = parser.release();
  // Drops the part that was read before the cap was hit.
  if (req.body_error) req.message.body().clear();
  {
    // The parsed result is a view into this string, which therefore has to stay in scope until
    // path and query are copied.
    const std::string target(req.message.target());
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) parsed = boost::urls::parse_uri(target);
    if (!parsed) co_return co_await bad_request(400, "400: Bad Request");
    // The path is percent-decoded before routing, so /a%20b is looked up with a space, while the
    // query is stored still encoded.
    req.path = parsed->path();
    if (req.path.empty()) req.path = "/";
    req.query = std::string(parsed->encoded_query());
  }
  if (auto peer = stream.peer_endpoint()) req.peer_ip = peer->address().to_string();

  Response res = co_await app_->handle(req);

  // stop() may have begun while the handler ran.
  if (stopping_) keep_alive = false;
  // The version is set before keep_alive, because the Connection header needed to keep or close a
  // connection differs between HTTP/1.0 and 1.1.
  res.version(req.message.version());
  res.keep_alive(keep_alive);
  res.prepare_payload();
  send(res, req.message.method() == http::verb::head);
  try {
    co_await aio::with_timeout(stream.drain(), options_.io_timeout_s);
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
  // Cleared only after the answer has been flushed, so stop() does not take a connection that is
  // still sending for an idle one.
  conn.busy = false;
  co_return keep_alive && !stopping_;
}

aio::Awaitable<void> HttpServer::stop() {
  auto self = shared_from_this();
  stopping_ = true;
  if (listener_) listener_->close();
  // Once the accept loop has ended no connection can be added, so the list taken next is complete.
  if (accept_task_) co_await wait_done(accept_task_);

  // A separate list is needed because the tasks erase themselves from connections_ while this
  // coroutine waits.
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [id, conn] : connections_) open.push_back(conn);
  // Idle connections close now; a request being handled may finish first.
  for (const auto& conn : open) {
    if (!conn->busy) conn->task.cancel();
  }
  aio::Clock& clock = *options_.clock;
  // One deadline for all connections together: with a grace of 5 seconds, a first wait of 3 leaves
  // 2 for the rest.
  const double deadline = clock.monotonic() + options_.stop_grace_s;
  for (const auto& conn : open) {
    const double left = deadline - clock.monotonic();
    if (!conn->task.done() && left > 0) {
      try {
        co_await aio::with_timeout(wait_done(conn->task), left, clock);
      } catch (const aio::TimeoutError&) {
      }
    }
    // Reached after the wait whether or not it timed out, so a request that outlasts the grace
    // period is cut off here.
    conn->task.cancel();
  }
  // Every task now closes its connection within the flush bound.
  for (const auto& conn : open) {
    co_await wait_done(conn->task);
    conn->stream->abort();  // a task cancelled before its first run never closed it
  }
  connections_.clear();
}

}  // namespace qh::api
