// The outgoing HTTPS client: Beast's message serializer and parser over the
// kit's streams, the time limits through aio::with_timeout on the caller's clock.
#include "infra/https_client.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/stream.hpp"
#include "aio/timeout.hpp"
#include "infra/runtime_helpers.hpp"
#include "infra/secrets.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <sstream>
#include <stdexcept>

namespace qh::infra {

namespace http = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The whole text must be digits and give 1 to 65535: "8443" passes, while "0", "65536" and an
// empty port throw. request() turns that exception into a failed result.
uint16_t checked_port(std::string_view text, const std::string& url) {
  // Boost.URL takes any run of digits as a port: the range is ours to check.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    throw std::invalid_argument("invalid port in address " + redact_url(url));
  }
  return static_cast<uint16_t>(value);
}

// An IPv6 host comes back without its brackets, the form used for connecting; where an authority
// is written, they have to be put back.
std::string host_of(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return u.host();
}

// The proxy's host and port from _system_https_proxy's value ("host:port" or
// "http://[user@]host:port").
std::pair<std::string, uint16_t> parse_proxy(std::string value) {
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed || parsed->scheme() != "http" || parsed->encoded_host().empty()) {
    throw aio::StreamError(aio::ErrorKind::other, {}, "unusable proxy address " + redact_url(value));
  }
  uint16_t port = parsed->has_port() ? checked_port(parsed->port(), value) : 80;
  return {host_of(*parsed), port};
}

// Closes the connection whatever way the exchange ends: politely after a
// complete answer, at once otherwise (a failure or the caller's cancellation).
struct ConnectionGuard {
  // Resetting this hands the connection on: the destructor then leaves it open.
  std::shared_ptr<aio::Stream> stream;
  // Starts false, so an exception or a destroyed coroutine frame ends in abort() without further
  // code.
  bool done = false;
  ~ConnectionGuard() {
    if (!stream) return;
    if (done) {
      stream->close();
    } else {
      stream->abort();
    }
  }
};

// One HTTP/1.1 exchange's answer: the status line, the headers and, when
// asked, the body.
struct Answer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
};

// Carries one request through its redirects: run() loops over one(), and each hop gets a new
// connection. It holds only references, so the request, TLS context, clock and result must outlive
// it. Progress is written to `result_` as it happens, so that request() still knows how far things
// went when the run is cut short.
class Exchange {
 public:
  Exchange(const HttpsRequest& req, asio::ssl::context& tls, aio::Clock& clock, HttpsResult& result)
      : req_(req), tls_(tls), clock_(clock), result_(result) {}

  aio::Awaitable<void> run() {
    std::string url = req_.url;
    for (int redirects = 0;; ++redirects) {
      HttpsTarget target = parse_https_url(url, req_.allow_http);
      Answer answer = co_await one(target);
      // Stored before the redirect is judged, so a redirect that is not followed is returned with
      // its own status and body.
      result_.status = answer.status;
      result_.body = std::move(answer.body);
      result_.content_type = std::move(answer.content_type);
      const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                            answer.status == 307 || answer.status == 308;
      // A redirect status without a Location leads nowhere and counts as the final answer.
      if (!redirect || answer.location.empty()) co_return;
      // With an effective limit of 2, the answers at counts 0 and 1 are followed; a third
      // redirect, at count 2, is not.
      const bool more = redirects < std::min(req_.max_redirects, kMaxRedirects);
      std::optional<std::string> next;
      if (req_.same_origin_redirects) {
        // Checked before the count, so a redirect to another origin reports that reason even when
        // the limit is reached too. In this mode an unfollowed redirect is a failure; in the other
        // it is the answer.
        next = same_origin(url, target, answer.location);
        if (!more) throw aio::StreamError(aio::ErrorKind::redirect, {}, "too many redirects");
      } else {
        if (!more) co_return;
        next = resolve(url, answer.location);
        if (!next) co_return;  // not followed: the redirect is the answer
      }
      url = *next;
      // These flags describe the current hop: if the next connection fails, the result must not
      // claim that its request was sent or answered.
      result_.sent = false;
      result_.answered = false;
      result_.body.clear();
    }
  }

  // The status of the last answer whose head arrived (0 before any).
  int head_status = 0;

 private:
  // The redirect's address when it stays at the same scheme, host and port;
  // the failure `redirect` otherwise.
  std::string same_origin(const std::string& base, const HttpsTarget& from, const std::string& location) const {
    auto ref = boost::urls::parse_uri_reference(location);
    auto origin = boost::urls::parse_uri(base);
    boost::urls::url dest;
    if (ref && origin && boost::urls::resolve(*origin, *ref, dest)) {
      try {
        // An address this client could not request itself throws here; the catch drops that
        // exception, and the redirect failure below is reported instead.
        const HttpsTarget to = parse_https_url(std::string(dest.buffer()), req_.allow_http);
        // Default ports are already filled in, so an explicit 443 equals an https address without
        // a port. Comparing `tls` refuses a change between http and https even on the same host.
        if (to.tls == from.tls && boost::urls::grammar::ci_is_equal(to.host, from.host) && to.port == from.port) {
          return std::string(dest.buffer());
        }
      } catch (const std::invalid_argument&) {
      }
    }
    throw aio::StreamError(aio::ErrorKind::redirect, {}, "redirect to another origin not followed");
  }

  // The redirect's address when it may be followed (https only).
  static std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    auto ref = boost::urls::parse_uri_reference(location);
    auto from = boost::urls::parse_uri(base);
    if (!ref || !from) return std::nullopt;
    boost::urls::url dest;
    if (!boost::urls::resolve(*from, *ref, dest)) return std::nullopt;
    // Applies even when allow_http let the first address be plain http.
    if (dest.scheme() != "https") {
      log::get("https")->debug("Redirect to a non-https address not followed: {}", redact_url(dest.buffer()));
      return std::nullopt;
    }
    return std::string(dest.buffer());
  }

  // Limits a single wait, such as a connect, a handshake or one read. A slow answer that keeps
  // moving restarts this limit with each read, so its whole duration is bounded only by the
  // total_timeout in request().
  template <class T>
  aio::Awaitable<T> step(aio::Awaitable<T> op) {
    co_return co_await aio::with_timeout(std::move(op), req_.step_timeout, clock_);
  }

  // Gives a stream that leads to the target, either directly or through a proxy's CONNECT tunnel,
  // which plain http targets use as well. TLS to the target has not started yet; one() does that.
  aio::Awaitable<std::shared_ptr<aio::Stream>> connect(const HttpsTarget& target) {
    std::optional<std::string> proxy = req_.use_proxy ? _system_https_proxy() : std::nullopt;
    if (!proxy) co_return co_await step(aio::open_connection(target.host, target.port));
    auto [proxy_host, proxy_port] = parse_proxy(*proxy);
    auto stream = co_await step(aio::open_connection(proxy_host, proxy_port));
    // Aborts the proxy connection if any step before the hand-over below fails.
    ConnectionGuard guard{stream};
    // A colon in the host means IPv6, whose brackets host_of removed; without them the port could
    // not be told from the address.
    std::string authority = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    authority += ":" + std::to_string(target.port);
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    write_message(*stream, connect);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body: the tunnel follows it
    std::string pending;
    co_await read_into(*stream, parser, pending, true);
    // Only the stream is handed back, so bytes left in `pending` would be lost to the TLS
    // handshake or the answer that follows.
    if (!pending.empty()) throw aio::StreamError(aio::ErrorKind::other, {}, "proxy sent data before the tunnel");
    const int status = static_cast<int>(parser.get().result_int());
    // Integer division accepts 200 to 299; 407 gives 4 and fails.
    if (status / 100 != 2) {
      throw aio::StreamError(aio::ErrorKind::other, {}, "proxy refused the tunnel: HTTP " + std::to_string(status));
    }
    // The tunnel now belongs to the caller; if the guard kept it, its destructor would abort it on
    // return.
    guard.stream.reset();
    co_return stream;
  }

  template <class Message>
  static void write_message(aio::Stream& stream, const Message& message) {
    std::ostringstream out;
    out << message;
    const std::string text = out.str();
    stream.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Feeds the parser from the stream until the header (or the whole message)
  // is parsed; bytes past it stay in `pending`.
  template <class Parser>
  // `drain`, when given, runs after each step of the parser.
  aio::Awaitable<void> read_into(aio::Stream& stream, Parser& parser, std::string& pending, bool header_only,
                                 const std::function<void()>& drain = {}) {
    for (;;) {
      // Tested before any read, so a message that is already complete does not wait for bytes that
      // may never come.
      if (header_only ? parser.is_header_done() : parser.is_done()) co_return;
      // Leftover bytes go first: the read that completed the head may have brought part of the
      // body.
      if (!pending.empty()) {
        boost::beast::error_code ec;
        const size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        // Runs before the error check, so body bytes parsed ahead of a failure still reach the
        // sink.
        if (drain) drain();
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          aio::throw_stream_error(ec, "answer");
        }
        // When nothing was consumed, the parser needs more than `pending` holds; looping again
        // would spin, so control falls through to a read.
        if (used > 0) continue;
      }
      Bytes chunk = co_await step(stream.read_some(kReadChunk));
      // An empty chunk is the end of the stream.
      if (chunk.empty()) {
        if (!parser.got_some()) {
          throw aio::StreamError(aio::ErrorKind::eof, {}, "the server closed the connection without an answer");
        }
        boost::beast::error_code ec;
        // The end of the stream completes a body that has neither a length nor chunks, but is an
        // error for one that promised more. With a Content-Length of 100 and 60 bytes received,
        // short_body_ends accepts the 60; otherwise the exchange fails.
        parser.put_eof(ec);
        if (ec == http::error::partial_message && req_.short_body_ends && parser.is_header_done()) co_return;
        if (ec) aio::throw_stream_error(ec, "answer");
        co_return;
      }
      pending.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
  }

  // Makes one hop: connect, TLS if wanted, write the request, read the answer. The two reading
  // branches differ in when the parser may touch the body: with error_peek it stops after the
  // head, otherwise head and body may be parsed together.
  aio::Awaitable<Answer> one(const HttpsTarget& target) {
    auto stream = co_await connect(target);
    ConnectionGuard guard{stream};
    if (target.tls) co_await step(stream->start_tls_client(tls_, target.host));

    http::request<http::string_body> request;
    request.method_string(req_.method);
    request.target(target.target);
    request.version(11);
    request.set(http::field::host, target.host_header);
    for (const auto& [name, value] : req_.headers) request.insert(name, value);
    // Set after the caller's headers, so it replaces any Connection among them; the stream is not
    // reused after this answer.
    request.set(http::field::connection, "close");
    request.body() = req_.body;
    // Adds the Content-Length. An empty POST or PUT states a length of 0, while an empty GET
    // carries none.
    if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT") request.prepare_payload();
    write_message(*stream, request);
    // From here on a failure no longer means that the server saw nothing, which matters to a
    // caller deciding whether to repeat the request.
    result_.sent = true;

    http::response_parser<http::string_body> parser;
    std::string pending;
    // A HEAD answer may state a Content-Length with no body behind it, so waiting for one would
    // stall.
    const bool read_body = req_.body_limit && req_.method != "HEAD";
    // Body bytes go to the sink as they arrive, once the answer is known to be a 2xx one.
    bool to_sink = false;
    // Clearing the body after each hand-over keeps a long download from piling up in memory. The
    // parser's limit still counts the body as a whole.
    std::function<void()> drain = [&] {
      auto& body = parser.get().body();
      if (!to_sink || body.empty()) return;
      req_.body_sink(body);
      body.clear();
    };
    if (req_.error_peek) {
      // The head alone first: what comes of the body depends on the status.
      parser.eager(false);
      // With a bound in place, a large Content-Length would fail the head's read, and the status
      // of a refusal would be lost.
      parser.body_limit(boost::none);
      co_await read_into(*stream, parser, pending, true);
      result_.answered = true;
      head_status = static_cast<int>(parser.get().result_int());
      if (head_status >= 400) {
        Answer answer;
        answer.status = head_status;
        answer.body = co_await peek_body(*stream, parser, pending, *req_.error_peek);
        co_return answer;  // the rest is left unread: the guard aborts the connection
      }
      if (read_body) {
        // The head was parsed without a bound, so its stated length is compared here; the limit
        // set next catches bodies that grow past it without stating a length.
        const auto length = parser.content_length();
        if (length && *length > *req_.body_limit) body_over_bound();
        parser.body_limit(*req_.body_limit);
        parser.eager(true);
        try {
          co_await read_into(*stream, parser, pending, false);
        } catch (const aio::StreamError& e) {
          if (e.code() == http::error::body_limit) body_over_bound();
          throw;
        }
      }
    } else {
      parser.eager(true);
      if (req_.body_limit) parser.body_limit(*req_.body_limit);
      try {
        co_await read_into(*stream, parser, pending, true);
        result_.answered = true;
        head_status = static_cast<int>(parser.get().result_int());
        if (req_.body_sink && read_body) {
          // For other statuses the body is neither passed on nor read to its end, and `guard.done`
          // stays false below.
          to_sink = head_status / 100 == 2;
          if (to_sink) {
            // Hands over the body bytes that were parsed together with the head, before more are
            // read.
            drain();
            co_await read_into(*stream, parser, pending, false, drain);
            drain();
          }
        } else if (read_body) {
          co_await read_into(*stream, parser, pending, false);
        }
      } catch (const aio::StreamError& e) {
        // The parser reads on past the head as bytes come: a body over the bound
        // may fail the head's read already.
        if (parser.is_header_done()) result_.answered = true;
        if (e.code() == http::error::body_limit) body_over_bound();
        throw;
      }
    }
    Answer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    if (auto it = parser.get().find(http::field::location); it != parser.get().end()) {
      answer.location = std::string(it->value());
    }
    if (auto it = parser.get().find(http::field::content_type); it != parser.get().end()) {
      answer.content_type = std::string(it->value());
    }
    if (read_body && !req_.body_sink) answer.body = std::move(parser.get().body());
    // With a sink and a 404 this is false and the connection is aborted with its body unread; with
    // a 200 it is true and the stream is closed politely.
    guard.done = !req_.body_sink || to_sink;
    co_return answer;
  }

  // Keeps the parser's error code next to a text that names the bound.
  [[noreturn]] void body_over_bound() const {
    throw aio::StreamError(aio::ErrorKind::other, http::error::body_limit,
                           "answer body over the bound of " + std::to_string(*req_.body_limit) + " bytes");
  }

  // At most `limit` bytes of the body: those already read with the head, or
  // else what one read brings. A failure of that read gives what was there.
  aio::Awaitable<std::string> peek_body(aio::Stream& stream, http::response_parser<http::string_body>& parser,
                                        std::string& pending, size_t limit) {
    parser.eager(true);
    try {
      // Reads only when the head brought no body bytes and the answer is not already complete, as
      // it is with a Content-Length of 0.
      if (!parser.is_done() && pending.empty()) {
        Bytes chunk = co_await step(stream.read_some(limit));
        pending.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      }
      if (!parser.is_done() && !pending.empty()) {
        boost::beast::error_code ec;
        // The error code is not looked at: whatever was parsed before it is still useful. With a
        // limit of 1000 and 6000 bytes pending, the parser gets 5096 and the text is cut to 1000
        // below.
        parser.put(asio::buffer(pending.data(), std::min(pending.size(), limit + 4096)), ec);
      }
    } catch (const aio::StreamError&) {
    } catch (const aio::TimeoutError&) {
    }
    std::string body = std::move(parser.get().body());
    if (body.size() > limit) body.resize(limit);
    co_return body;
  }

  const HttpsRequest& req_;
  asio::ssl::context& tls_;
  aio::Clock& clock_;
  HttpsResult& result_;
};

// Takes the pointer by value, so the coroutine's own frame keeps the Exchange alive while run() is
// suspended.
aio::Awaitable<void> run_exchange(std::shared_ptr<Exchange> exchange) { co_await exchange->run(); }

}  // namespace

// Splits an address into what connecting and the request line need, or throws
// std::invalid_argument. For https with "example:8443/a?b=1#c", the port is 8443, the target
// "/a?b=1" and the Host header "example:8443"; the fragment is dropped.
HttpsTarget parse_https_url(const std::string& url, bool allow_http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("not an address: " + redact_url(url));
  const bool plain = allow_http && parsed->scheme() == "http";
  if (parsed->scheme() != "https" && !plain) throw std::invalid_argument("not an https address: " + redact_url(url));
  if (parsed->encoded_host().empty()) throw std::invalid_argument("no host in address " + redact_url(url));
  // Boost.URL reads "https://127.0.0.1.x/" as the address 127.0.0.1 and the path ".x/".
  if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') {
    throw std::invalid_argument("no host in address " + redact_url(url));
  }
  HttpsTarget t;
  t.tls = !plain;
  t.host = host_of(*parsed);
  t.port = parsed->has_port() ? checked_port(parsed->port(), url) : (plain ? 80 : 443);
  t.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  // Taken from the encoded form, so an IPv6 host keeps its brackets here, unlike in `host`. The
  // port is added only when the address names one.
  t.host_header = std::string(parsed->encoded_host());
  if (parsed->has_port()) t.host_header += ":" + std::to_string(t.port);
  return t;
}

// The clock is not owned and must outlive the client's requests. A null `tls` is allowed: each
// request then takes client_context().
HttpsClient::HttpsClient(SslContextPtr tls, aio::Clock* clock)
    : tls_(std::move(tls)), clock_(clock ? clock : &aio::system_clock()) {}

// Reports failures in the result instead of throwing; a cancellation is the exception and passes
// through. The Exchange refers to the locals of this frame, which stay in place because the run is
// awaited here.
aio::Awaitable<HttpsResult> HttpsClient::request(HttpsRequest req) const {
  HttpsResult result;
  SslContextPtr tls = tls_ ? tls_ : client_context();
  auto exchange = std::make_shared<Exchange>(req, *tls, *clock_, result);
  try {
    co_await aio::with_timeout(run_exchange(exchange), req.total_timeout, *clock_);
  } catch (const aio::Cancelled&) {
    // Handled ahead of the general case, so that a cancellation is not turned into an ordinary
    // failed result.
    throw;
  } catch (const std::invalid_argument& e) {
    result = HttpsResult{};
    result.failure = aio::ErrorKind::other;
    result.error = e.what();
  } catch (const aio::TimeoutError& e) {
    // Resetting the result drops the status and body of an earlier hop, but how far the exchange
    // got must survive, so both flags are saved and put back.
    const bool sent = result.sent;
    const bool answered = result.answered;
    result = HttpsResult{};
    if (req.error_peek && answered && exchange->head_status >= 400) {
      // The time ran out while a refusal's body was read: the refusal stands.
      result.status = exchange->head_status;
    } else {
      result.failure = aio::ErrorKind::timeout;
      result.error = e.what();
    }
    result.sent = sent;
    result.answered = answered;
  } catch (const std::exception& e) {
    const aio::ErrorKind kind = aio::classify(e);
    const bool sent = result.sent;
    const bool answered = result.answered;
    result = HttpsResult{};
    // An error that did not come from a stream is still a failure, so it is reported as `other`.
    result.failure = kind == aio::ErrorKind::not_stream ? aio::ErrorKind::other : kind;
    result.error = aio::describe(e);
    result.sent = sent;
    result.answered = answered;
  }
  co_return result;
}

// Runs the request on a private loop in the calling thread and returns when it has ended; `stop`
// cancels it early.
HttpsResult HttpsClient::request_blocking(HttpsRequest req, std::stop_token stop) const {
  asio::io_context ctx;
  HttpsResult out;
  // Everything comes in as parameters, which are copied into the coroutine's frame; captures would
  // live in the lambda object instead.
  auto body = [](const HttpsClient* self, HttpsRequest r, HttpsResult* o) -> aio::Awaitable<void> {
    *o = co_await self->request(std::move(r));
  };
  aio::Task task = aio::Task::spawn(ctx.get_executor(), "https-blocking", body(this, std::move(req), &out));
  {
    // If a stop was requested beforehand, the callback runs right here, before the loop starts.
    // Leaving the block unregisters it, so it cannot fire while the result is examined.
    std::stop_callback on_stop(stop, [task] { task.cancel(); });
    ctx.run();
  }
  // The loop only runs out of work once the request has ended.
  if (task.cancelled() || task.exception()) {
    out = HttpsResult{};
    out.failure = aio::ErrorKind::cancelled;
    out.error = "request cancelled";
  }
  return out;
}

}  // namespace qh::infra
