// The HTTP application and its server, through a real HTTP client on loopback:
// exact routing with HEAD twins, 405/404, the middleware chain, the body forms,
// the cross-origin rules, and a stop bounded whatever the clients do.
#include "api/http_app.hpp"

#include "aio/sync.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cmath>

namespace qh::http {
namespace {

using support::header_of;
using support::HttpCall;
using support::HttpResponse;

// Exercises routing, middleware, body reading, cross-origin rules and shutdown with client and
// server sharing one io_context on one thread. A test registers routes on the app, calls start()
// to listen on a free port, and then uses call(), which runs the loop until the answer is in. The
// small handlers below either return a fixed JSON value or echo a field of the request, so
// failures can be provoked by the body alone. The JSON reader is also tested directly, without a
// server, and the stop test uses raw sockets and a fake clock in place of the normal client.
aio::Awaitable<Response> answer(Json body) { co_return Response::json(body); }

// The handler keeps its own copy of the body and passes a fresh one to answer() for each request,
// so the coroutine frame owns what it sends.
Handler returns(Json body) {
  return [body = std::move(body)](const Request&) { return answer(body); };
}

// Looks up "x" in the JSON body and echoes it.
aio::Awaitable<Response> echo_x(Json body) { co_return Response::json(Json{{"x", body.at("x")}}); }

// The lambda is not a coroutine: read_json runs and may throw as soon as the handler is called,
// before there is anything to await. A missing "x" throws later, inside echo_x. A wrapper such as
// guarded() has to catch both.
Handler reads_body() {
  return [](const Request& req) { return echo_x(read_json(req)); };
}

// Holds one application and one server per test, both running on the fixture's context.
class HttpAppTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back once listening has begun. Tests
  // that need the port in their data have to call this first.
  void start(HttpServer::Options options = {}) {
    server = HttpServer::create(ctx.get_executor(), app, options);
    server->listen("127.0.0.1", 0);
    port = server->port();
  }
  // Stops the server while the context still exists, within 10 seconds. A test that has already
  // released its server leaves nothing to do here.
  void TearDown() override {
    if (server) support::run(ctx, server->stop(), 10.0);
  }
  // Runs one request to completion, or fails after the 15-second bound.
  HttpResponse call(HttpCall c) {
    HttpResponse res;
    // The coroutine lambda captures nothing and takes its data as parameters, because parameters
    // are copied into the coroutine frame while captures stay in the lambda object.
    auto body = [](uint16_t port, HttpCall c, HttpResponse* out) -> aio::Awaitable<void> {
      *out = co_await support::http_request(port, std::move(c));
    };
    support::run(ctx, body(port, std::move(c), &res), 15.0);
    return res;
  }

  // Declared first and so destroyed last, after the server and app that use it.
  asio::io_context ctx;
  // Shared with the server and still reachable from the test, which lets the cross-origin test set
  // rules while the server is running.
  std::shared_ptr<WebApp> app = std::make_shared<WebApp>();
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;
};

TEST_F(HttpAppTest, RoutesExactPathsWithHeadTwinsAnd405Or404AndLogsNoAccessLine) {
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  app->add_route("POST", "/api/stop", returns({{"success", true}}));
  start();
  // Opened after start(), so only lines written while requests are answered count.
  support::LogCapture logs;

  const HttpResponse get = call({.target = "/api/status"});
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(header_of(get, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Json::parse(get.body()), Json({{"running", true}}));

  const HttpResponse head = call({.method = "HEAD", .target = "/api/status"});
  EXPECT_EQ(head.result_int(), 200);
  // HEAD announces the size of the body that GET sent, although its own body is empty.
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(get.body().size()));
  EXPECT_EQ(header_of(head, "Content-Type"), header_of(get, "Content-Type"));
  EXPECT_TRUE(head.body().empty());

  // An empty allow means the answer must carry no Allow value.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/api/status?verbose=1", 200, ""},  // the query plays no part
      {"GET", "/api/st%61tus", 200, ""},          // the decoded path is matched
      {"GET", "/api/status/", 404, ""},           // no trailing-slash variant
      {"POST", "/api/status", 405, "GET,HEAD"},
      {"GET", "/api/stop", 405, "POST"},
      {"DELETE", "/api/stop", 405, "POST"},
      {"GET", "/api/unknown", 404, ""},
      {"POST", "/api/unknown", 404, ""},
      {"OPTIONS", "/api/status", 405, "GET,HEAD"},  // no cross-origin rules here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse res = call({.method = c.method, .target = c.target});
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(header_of(res, "Allow"), c.allow);
  }
  // Covers the refused requests too: neither a 404 nor a 405 leaves a line.
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(HttpAppTest, MiddlewareRunsInOrderAndMayAnswerItself) {
  // A static function with parameters keeps the name in the coroutine frame. The request and the
  // next handler are references, so they must stay alive until the awaited answer is complete.
  struct Trail {
    static aio::Awaitable<Response> mark(std::string name, const Request& req, const Handler& next) {
      // Returning without calling next ends the chain: neither the inner middleware nor the route
      // runs, although /blocked has a route.
      if (req.path == "/blocked" && name == "outer") co_return Response::text("refused by " + name, 418);
      Response res = co_await next(req);
      // Added after next has returned, so the header order records the way back out: inner first,
      // then outer.
      res.headers.emplace_back("X-Trail", name);
      co_return res;
    }
  };
  for (const char* name : {"outer", "inner"}) {
    // The position in this list is the nesting order, so the first one pushed is the outermost.
    app->middlewares.push_back(
        {name, [name = std::string(name)](const Request& r, const Handler& n) { return Trail::mark(name, r, n); }});
  }
  app->add_route("GET", "/open", returns({{"ok", true}}));
  app->add_route("GET", "/blocked", returns({{"ok", true}}));
  start();

  const HttpResponse open = call({.target = "/open"});
  std::vector<std::string> trail;
  // The header occurs once per middleware, so the fields are walked in order instead of looking up
  // a single value.
  for (const auto& f : open) {
    if (f.name_string() == "X-Trail") trail.emplace_back(f.value());
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"inner", "outer"}));  // the innermost returns first

  const HttpResponse blocked = call({.target = "/blocked"});
  EXPECT_EQ(blocked.result_int(), 418);
  EXPECT_EQ(blocked.body(), "refused by outer");
  // The middleware sees unknown paths too.
  EXPECT_EQ(call({.target = "/nowhere"}).result_int(), 404);
  EXPECT_TRUE(app->has_middleware("inner"));
  // An empty name must not match any entry.
  EXPECT_FALSE(app->has_middleware(""));
}

TEST_F(HttpAppTest, EachBodyFormAnswersUnreadableBodiesItsOwnWay) {
  // guarded with a log line; strict on invalid JSON only, then guarded; strict on
  // any read failure without a catch-all; lenient; no form at all.
  app->add_route("POST", "/guarded", guarded(reads_body(), "Error guarded: "));
  struct Strict {
    static aio::Awaitable<Response> body(const Request& req) {
      // Reads inside the coroutine, so a bad body throws once the handler is awaited, unlike
      // reads_body(), which throws on the call.
      Json j = read_json_strict(req, "Invalid JSON");
      co_return co_await echo_x(std::move(j));
    }
    static aio::Awaitable<Response> any(const Request& req) {
      // The third argument widens the 400 from invalid JSON to other read failures: the oversized
      // body is 400 here but 500 on /strict.
      Json j = read_json_strict(req, "invalid_json", true);
      co_return co_await echo_x(std::move(j));
    }
    static aio::Awaitable<Response> lenient(const Request& req) {
      auto j = read_json_lenient(req);
      // An unreadable body comes back as an empty optional, so bad JSON, an array and an oversized
      // body all end in this one message. No guard surrounds the handler, yet the ApiError is
      // still answered as JSON with its own status.
      if (!j || !j->is_object() || !j->contains("x")) throw ApiError(400, "missing \"x\"");
      co_return co_await echo_x(std::move(*j));
    }
  };
  // Guarded without a prefix: failures are answered with their message, but no ERROR line is
  // written.
  app->add_route("POST", "/strict", guarded([](const Request& r) { return Strict::body(r); }));
  app->add_route("POST", "/strict_any", [](const Request& r) { return Strict::any(r); });
  app->add_route("POST", "/lenient", [](const Request& r) { return Strict::lenient(r); });
  app->add_route("POST", "/plain", reads_body());
  start();

  // Well-formed JSON that is too long: the text around the filler adds 9 bytes, so the body
  // exceeds the cap by 9 and only its size can make it fail.
  const std::string big = "{\"x\": \"" + std::string(MAX_BODY_BYTES, 'a') + "\"}";
  const std::string object = "{\"x\": 1}";
  const std::string not_json = "abc";
  const std::string not_object = "[1]";
  // Expected answers: status and, for an ApiError, its "error" (empty: the
  // handler's success; "*": the failure's own message; "generic": the server's 500).
  struct Case {
    std::string path, body;
    unsigned status;
    std::string error;
  };
  // The array "[1]" is valid JSON, so the strict readers let it through and the failure comes from
  // echo_x looking up "x". On /strict the guard turns that into a 500 with its message; on
  // /strict_any nothing catches it, so the server's own 500 answers.
  const Case cases[] = {
      {"/guarded", object, 200, ""},
      {"/guarded", not_json, 500, "*"},
      {"/guarded", not_object, 500, "*"},
      {"/guarded", big, 500, "*"},
      {"/strict", object, 200, ""},
      {"/strict", not_json, 400, "Invalid JSON"},
      {"/strict", not_object, 500, "*"},
      {"/strict", big, 500, "*"},
      {"/strict_any", object, 200, ""},
      {"/strict_any", not_json, 400, "invalid_json"},
      {"/strict_any", not_object, 500, "generic"},
      {"/strict_any", big, 400, "invalid_json"},
      {"/lenient", object, 200, ""},
      {"/lenient", not_json, 400, "missing \"x\""},
      {"/lenient", not_object, 400, "missing \"x\""},
      {"/lenient", big, 400, "missing \"x\""},
      {"/plain", object, 200, ""},
      {"/plain", not_json, 500, "generic"},
      {"/plain", big, 500, "generic"},
  };
  support::LogCapture logs;
  for (const auto& c : cases) {
    // Only the first 8 bytes are shown, because the oversized body would flood the trace.
    SCOPED_TRACE(c.path + " with a body of " + std::to_string(c.body.size()) + " bytes: " + c.body.substr(0, 8));
    const HttpResponse res = call({.method = "POST", .target = c.path, .body = c.body});
    EXPECT_EQ(res.result_int(), c.status);
    if (c.error.empty()) {
      EXPECT_EQ(Json::parse(res.body()), Json({{"x", 1}}));
    } else if (c.error == "generic") {
      // The server's own 500 is plain text rather than JSON, so only its type is checked.
      EXPECT_EQ(header_of(res, "Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(header_of(res, "Content-Type"), JSON_CONTENT_TYPE);
      const Json body = Json::parse(res.body());
      EXPECT_EQ(body.at("success"), false);
      EXPECT_FALSE(body.at("error").get<std::string>().empty());
      if (c.error != "*") EXPECT_EQ(body.at("error"), c.error);
    }
  }
  // Only the guarded handler with a prefix writes its ERROR line: once per failure.
  EXPECT_EQ(logs.count(spdlog::level::err, "Error guarded: "), 3u) << logs.dump();
  // The connection that carried a body over the cap still answered (the body was read past).
  EXPECT_EQ(call({.method = "POST", .target = "/plain", .body = object}).result_int(), 200);
}

TEST(JsonBody, AcceptsNaNAndInfinityKeepsTheLastDuplicateAndDecodesTheCharset) {
  Request req;
  // One text covers several rules: "a" occurs twice with different values, the bare words stand
  // for numbers, and the same words inside the string "s" must come through untouched.
  req.body = R"({"a": NaN, "b": [Infinity, -Infinity, 1.5, -2], "s": "NaN -Infinity", "a": 7, "k": 1})";
  const Json j = read_json(req);
  EXPECT_EQ(j.at("a"), 7);
  EXPECT_EQ(j.begin().key(), "a");  // the first position, the last value
  EXPECT_TRUE(std::isinf(j.at("b")[0].get<double>()) && j.at("b")[0].get<double>() > 0);
  EXPECT_TRUE(std::isinf(j.at("b")[1].get<double>()) && j.at("b")[1].get<double>() < 0);
  EXPECT_EQ(j.at("b")[2], 1.5);
  EXPECT_EQ(j.at("b")[3], -2);
  EXPECT_EQ(j.at("s"), "NaN -Infinity");
  EXPECT_EQ(j.at("k"), 1);

  req.body = "[NaN]";
  // NaN never equals itself, so it needs isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(read_json(req)[0].get<double>()));
  // Near misses: a sign belongs only before Infinity, the words are case-sensitive and must end
  // where the value ends, text after the value is an error, and so is the empty body. The last one
  // holds the byte 0xff, which never occurs in UTF-8.
  for (const char* bad : {"-NaN", "nan", "NaNa", "[Infinity1]", "", "{\"a\": 1} x", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    req.body = bad;
    EXPECT_THROW(read_json(req), JsonDecodeError);
  }

  // The header name is in lower case here and in mixed case below, and both are found. In
  // ISO-8859-1 the byte 0xe9 is é, which becomes the two bytes 0xc3 0xa9 in UTF-8.
  req.headers = {{"content-type", "application/json; charset=ISO-8859-1"}};
  req.body = "{\"name\": \"caf\xe9\"}";
  EXPECT_EQ(read_json(req).at("name"), "caf\xc3\xa9");
  req.headers = {{"Content-Type", "application/json; charset=\"no-such-charset\""}};
  // An unknown charset counts as a failure to read the body, not as invalid JSON, so it has the
  // other exception type.
  EXPECT_THROW(read_json(req), BodyReadError);

  req.body_error = "request body larger than 1048576 bytes";
  EXPECT_THROW(read_json(req), BodyReadError);
  // For the same request the lenient reader gives an empty optional where read_json throws.
  EXPECT_FALSE(read_json_lenient(req).has_value());
}

TEST_F(HttpAppTest, CrossOriginRulesGrantPreflightsOfTheTwoOriginsAndDecorateRoutedAnswers) {
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  app->add_route("POST", "/api/stop", returns({{"success", true}}));
  start();
  const std::string local = "http://localhost:" + std::to_string(port);
  const std::string loop4 = "http://127.0.0.1:" + std::to_string(port);
  // Set after start() because the origins contain the port. The rules therefore have to take
  // effect on a server that is already listening.
  app->cors = CorsRules{.origins = {loop4, local}};

  // An empty origin, method or headers means that the request header is left out. allow_headers is
  // the exact text expected back.
  struct Preflight {
    std::string path, origin, method, headers;
    unsigned status;
    std::string allow_headers;
  };
  const std::string v6 = "http://[::1]:" + std::to_string(port);
  // In the second case the requested names are trimmed, put in upper case and stripped of the
  // empty entry after the last comma: " x-one , Content-Type," becomes "X-ONE,CONTENT-TYPE".
  const Preflight preflights[] = {
      {"/api/stop", local, "POST", "Content-Type", 200, "CONTENT-TYPE"},
      {"/api/stop", loop4, "POST", " x-one , Content-Type,", 200, "X-ONE,CONTENT-TYPE"},
      {"/api/status", loop4, "HEAD", "", 200, ""},    // HEAD: the path has a GET route
      {"/api/stop", loop4, "HEAD", "", 403, ""},      // ... and this one has not
      {"/api/status", loop4, "POST", "", 200, ""},    // granted; the POST itself gets 405
      {"/anything/else", loop4, "GET", "", 200, ""},  // preflights are answered for every path
      {"/api/stop", v6, "POST", "", 403, ""},         // not one of the two origins
      {"/api/stop", local, "PUT", "", 403, ""},
      {"/api/stop", local + "/", "POST", "", 403, ""},  // compared exactly
      {"/api/stop", "", "POST", "", 403, ""},           // no Origin header
      {"/api/stop", local, "", "", 403, ""},            // no Access-Control-Request-Method
  };
  for (const auto& p : preflights) {
    SCOPED_TRACE(p.path + " " + p.origin + " " + p.method);
    HttpCall c{.method = "OPTIONS", .target = p.path};
    if (!p.origin.empty()) c.headers.emplace_back("Origin", p.origin);
    if (!p.method.empty()) c.headers.emplace_back("Access-Control-Request-Method", p.method);
    if (!p.headers.empty()) c.headers.emplace_back("Access-Control-Request-Headers", p.headers);
    const HttpResponse res = call(c);
    EXPECT_EQ(res.result_int(), p.status);
    if (p.status == 200) {
      EXPECT_EQ(header_of(res, "Access-Control-Allow-Origin"), p.origin);
      // The grant repeats only the method that was asked for, not the list of methods the path
      // supports.
      EXPECT_EQ(header_of(res, "Access-Control-Allow-Methods"), p.method);
      EXPECT_TRUE(res.body().empty());
    } else {
      EXPECT_EQ(header_of(res, "Access-Control-Allow-Origin"), "");
    }
    // Checked for refusals as well, where the expected text is empty: a refused preflight must not
    // list headers.
    EXPECT_EQ(header_of(res, "Access-Control-Allow-Headers"), p.allow_headers);
    EXPECT_EQ(header_of(res, "Access-Control-Max-Age"), "");
    EXPECT_EQ(header_of(res, "Access-Control-Allow-Credentials"), "");
  }

  const HttpResponse granted = call({.target = "/api/status", .headers = {{"Origin", loop4}}});
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Origin"), loop4);
  const std::string exposed = header_of(granted, "Access-Control-Expose-Headers");
  EXPECT_NE(exposed.find("Content-Length"), std::string::npos);
  // The CORS standard already lets scripts read Content-Type, so it need not be exposed.
  EXPECT_EQ(exposed.find("Content-Type"), std::string::npos);

  // Reading requests from other origins are still answered with 200. Without the grant header the
  // browser keeps the answer from the calling script.
  for (const std::string& origin : {std::string("http://evil.example"), v6, std::string()}) {
    HttpCall c{.target = "/api/status"};
    if (!origin.empty()) c.headers.emplace_back("Origin", origin);
    const HttpResponse res = call(c);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(header_of(res, "Access-Control-Allow-Origin"), "") << origin;
  }
  // A 405 reaches no route: no cross-origin header. Allow now names OPTIONS too.
  const HttpResponse wrong = call({.method = "POST", .target = "/api/status", .headers = {{"Origin", loop4}}});
  EXPECT_EQ(wrong.result_int(), 405);
  // The same path answered "GET,HEAD" in the routing test, where no cross-origin rules were set.
  EXPECT_EQ(header_of(wrong, "Allow"), "GET,HEAD,OPTIONS");
  EXPECT_EQ(header_of(wrong, "Access-Control-Allow-Origin"), "");
}

// A client that connects and sends only part of a request, or nothing.
aio::Awaitable<void> open_raw(uint16_t port, asio::ip::tcp::socket* socket, std::string first_bytes) {
  // The caller owns the socket and must keep it alive: the connection stays open after this
  // returns, which is what the stop test relies on.
  co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  // first_bytes is a by-value parameter, so the buffer stays valid while the write is suspended.
  if (!first_bytes.empty()) co_await asio::async_write(*socket, asio::buffer(first_bytes), asio::use_awaitable);
}

// Holds four connections in different unfinished states and checks that stop() ends them all
// within its two time limits.
TEST_F(HttpAppTest, StopIsBoundedWhateverTheClientsDo) {
  // The server's limits run on this clock, so they expire only when the test advances it.
  aio::FakeClock clock;
  // Nothing sets this event, so the handler that waits on it cannot finish by itself.
  aio::Event never;
  bool stuck_entered = false;
  bool big_answered = false;
  // Each handler raises its flag on entry, which tells the test that the request has been parsed
  // and dispatched before the stop begins.
  struct Handlers {
    static aio::Awaitable<Response> stuck(aio::Event* never, bool* entered) {
      *entered = true;
      co_await never->wait();
      co_return Response::text("late");
    }
    static aio::Awaitable<Response> big(bool* answered) {
      *answered = true;
      // Far more than a loopback connection normally buffers, so the write stays pending while the
      // client does not read.
      co_return Response::text(std::string(16 * 1024 * 1024, 'b'));
    }
  };
  app->add_route("GET", "/stuck", [&](const Request&) { return Handlers::stuck(&never, &stuck_entered); });
  app->add_route("GET", "/big", [&](const Request&) { return Handlers::big(&big_answered); });
  start({.stop_grace_s = 2.0, .close_flush_s = 1.0, .clock = &clock});

  // An idle connection, one whose handler never returns, one that never reads
  // its 16 MiB answer, and one stopped in the middle of its header.
  asio::ip::tcp::socket idle(ctx), stuck(ctx), deaf(ctx), partial(ctx);
  // The blank line completes a request header. The partial client stops at "Ho", so its request
  // never reaches a handler.
  const std::string request_end = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  support::run(ctx, open_raw(port, &idle, ""));
  support::run(ctx, open_raw(port, &stuck, "GET /stuck" + request_end));
  support::run(ctx, open_raw(port, &deaf, "GET /big" + request_end));
  support::run(ctx, open_raw(port, &partial, "GET /big HTTP/1.1\r\nHo"));
  ASSERT_TRUE(
      support::run_until(ctx, [&] { return stuck_entered && big_answered && server->connection_count() == 4; }));

  // Spawned instead of run to completion, because the stop waits on the fake clock and the test
  // has to go on to move it.
  auto stopping = aio::Task::spawn(ctx.get_executor(), "stop", server->stop());
  support::poll(ctx);
  EXPECT_FALSE(stopping.done());  // the two busy requests have their grace period
  // Uses up the grace period of 2.0 in steps of 0.1, so work that becomes due on the way gets its
  // turn.
  support::advance(ctx, clock, 2.0, 0.1);
  // Uses up the 1.0 allowed for flushing on close, which brings the fake total to 3.0.
  support::advance(ctx, clock, 1.0, 0.1);
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return stopping.done(); }, 5.0));
  // Cutting the busy requests short must not surface as a failure of the stop itself.
  EXPECT_EQ(stopping.exception(), nullptr);
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_FALSE(server->listening());

  // Every client finds its connection closed, and nobody accepts any more.
  auto closed = [](asio::ip::tcp::socket* s, bool* done) -> aio::Awaitable<void> {
    std::vector<char> sink(1 << 20);
    for (;;) {
      // as_tuple returns the error as a value, so end of stream and a reset both end the loop
      // without an exception. The unread client may first receive whatever part of its large
      // answer was already buffered.
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    *done = true;
  };
  for (auto* s : {&idle, &stuck, &deaf, &partial}) {
    bool done = false;
    // A connection left open would keep the read waiting, so the 10-second bound is what exposes
    // it.
    support::run(ctx, closed(s, &done), 10.0);
    EXPECT_TRUE(done);
  }
  asio::ip::tcp::socket late(ctx);
  boost::system::error_code ec;
  // A blocking connect needs no loop: the system itself refuses it once the listening socket is
  // gone.
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener is closed";
  // TearDown then finds no server and does not stop it a second time.
  server.reset();  // its bounds read the fake clock, which ends with this test
}

}  // namespace
}  // namespace qh::http
