// The HTTP application and its server, through a real HTTP client on loopback:
// exact routing with HEAD twins, 405/404, the middleware chain, the body forms,
// the cross-origin rules, and a stop bounded whatever the clients do.
#include "http/handler_forms.hpp"
#include "http/http_server.hpp"

#include "aio/sync.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>

namespace qh::http {
namespace {

using support::header_of;
using support::HttpCall;
using support::HttpResponse;

aio::Awaitable<Response> answer(Json body) { co_return Response::json(body); }

Handler returns(Json body) {
  return [body = std::move(body)](const Request&) { return answer(body); };
}

// Looks up "x" in the JSON object of the body and echoes it.
aio::Awaitable<Response> echo_x(Json body) { co_return Response::json(Json{{"x", body.at("x")}}); }

Handler reads_body() {
  return [](const Request& req) { return echo_x(read_json_object(req)); };
}

class HttpAppTest : public ::testing::Test {
 protected:
  void start(HttpServer::Options options = {}) {
    server = HttpServer::create(ctx.get_executor(), app, options);
    server->listen("127.0.0.1", 0);
    port = server->port();
  }
  void TearDown() override {
    if (server) support::run(ctx, server->stop(), 10.0);
  }
  HttpResponse call(HttpCall c) {
    HttpResponse res;
    auto body = [](uint16_t port, HttpCall c, HttpResponse* out) -> aio::Awaitable<void> {
      *out = co_await support::http_request(port, std::move(c));
    };
    support::run(ctx, body(port, std::move(c), &res), 15.0);
    return res;
  }

  asio::io_context ctx;
  std::shared_ptr<WebApp> app = std::make_shared<WebApp>();
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;
};

TEST_F(HttpAppTest, RoutesExactPathsWithHeadTwinsAnd405Or404AndLogsNoAccessLine) {
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  app->add_route("POST", "/api/stop", returns({{"success", true}}));
  start();
  support::LogCapture logs;

  const HttpResponse get = call({.target = "/api/status"});
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(header_of(get, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Json::parse(get.body()), Json({{"running", true}}));

  const HttpResponse head = call({.method = "HEAD", .target = "/api/status"});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(get.body().size()));
  EXPECT_EQ(header_of(head, "Content-Type"), header_of(get, "Content-Type"));
  EXPECT_TRUE(head.body().empty());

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
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(HttpAppTest, MiddlewareRunsInOrderAndMayAnswerItself) {
  struct Trail {
    static aio::Awaitable<Response> mark(std::string name, const Request& req, const Handler& next) {
      if (req.path == "/blocked" && name == "outer") co_return Response::text("refused by " + name, 418);
      Response res = co_await next(req);
      res.headers.emplace_back("X-Trail", name);
      co_return res;
    }
  };
  for (const char* name : {"outer", "inner"}) {
    app->middlewares.push_back(
        {name, [name = std::string(name)](const Request& r, const Handler& n) { return Trail::mark(name, r, n); }});
  }
  app->add_route("GET", "/open", returns({{"ok", true}}));
  app->add_route("GET", "/blocked", returns({{"ok", true}}));
  start();

  const HttpResponse open = call({.target = "/open"});
  std::vector<std::string> trail;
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
  EXPECT_FALSE(app->has_middleware(""));
}

TEST_F(HttpAppTest, EachBodyFormAnswersUnreadableBodiesItsOwnWayAndClientErrorsAre4xxWithoutALogLine) {
  // guarded with a log line; strict on invalid JSON only, then guarded; strict on
  // any read failure without a catch-all; lenient; no form at all.
  app->add_route("POST", "/guarded", guarded(reads_body(), "Error guarded: "));
  struct Strict {
    static aio::Awaitable<Response> body(const Request& req) {
      Json j = read_json_strict(req, "Invalid JSON");
      co_return co_await echo_x(std::move(j));
    }
    static aio::Awaitable<Response> any(const Request& req) {
      Json j = read_json_strict(req, "invalid_json", true);
      co_return co_await echo_x(std::move(j));
    }
    static aio::Awaitable<Response> lenient(const Request& req) {
      auto j = read_json_lenient(req);
      if (!j || !j->is_object() || !j->contains("x")) throw ApiError(400, "missing \"x\"");
      co_return co_await echo_x(std::move(*j));
    }
  };
  app->add_route("POST", "/strict", guarded([](const Request& r) { return Strict::body(r); }, "Error strict: "));
  app->add_route("POST", "/strict_any", [](const Request& r) { return Strict::any(r); });
  app->add_route("POST", "/lenient", [](const Request& r) { return Strict::lenient(r); });
  app->add_route("POST", "/plain", reads_body());
  app->add_route("POST", "/ignores", returns({{"x", 1}}));
  start();

  const std::string big = "{\"x\": \"" + std::string(MAX_BODY_BYTES, 'a') + "\"}";
  const std::string object = "{\"x\": 1}";
  const std::string not_json = "abc";
  const std::string array = "[1]";
  const std::string string = "\"x\"";
  const std::string unknown = "application/json; charset=no-such-charset";
  // Expected answers: status and, for an ApiError, its "error" (empty: the
  // handler's success; "*": the reader's own message). Every refused body is
  // the client's error, whatever the form; one over the cap is refused before
  // any handler, one that never reads its body included.
  struct Case {
    std::string path, body;
    unsigned status;
    std::string error;
    std::string content_type = "application/json";
  };
  const Case cases[] = {
      {"/guarded", object, 200, ""},
      {"/guarded", not_json, 400, "*"},
      {"/guarded", array, 400, "*"},
      {"/guarded", string, 400, "*"},
      {"/guarded", big, 413, "*"},
      {"/guarded", object, 400, "*", unknown},
      {"/strict", object, 200, ""},
      {"/strict", not_json, 400, "Invalid JSON"},
      {"/strict", array, 400, "Invalid JSON"},
      {"/strict", string, 400, "Invalid JSON"},
      {"/strict", big, 413, "*"},
      {"/strict", object, 400, "unknown charset: no-such-charset", unknown},
      {"/strict_any", object, 200, ""},
      {"/strict_any", not_json, 400, "invalid_json"},
      {"/strict_any", array, 400, "invalid_json"},
      {"/strict_any", big, 413, "*"},
      {"/strict_any", object, 400, "invalid_json", unknown},
      {"/lenient", object, 200, ""},
      {"/lenient", not_json, 400, "missing \"x\""},
      {"/lenient", array, 400, "missing \"x\""},
      {"/lenient", big, 413, "*"},
      {"/lenient", object, 400, "missing \"x\"", unknown},
      {"/plain", object, 200, ""},
      {"/plain", not_json, 400, "*"},
      {"/plain", array, 400, "*"},
      {"/plain", big, 413, "*"},
      {"/ignores", object, 200, ""},
      {"/ignores", big, 413, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with a body of " + std::to_string(c.body.size()) + " bytes: " + c.body.substr(0, 8) + " (" +
                 c.content_type + ")");
    support::LogCapture logs;
    const HttpResponse res =
        call({.method = "POST", .target = c.path, .headers = {{"Content-Type", c.content_type}}, .body = c.body});
    EXPECT_EQ(res.result_int(), c.status);
    if (c.error.empty()) {
      EXPECT_EQ(Json::parse(res.body()), Json({{"x", 1}}));
    } else {
      EXPECT_EQ(header_of(res, "Content-Type"), JSON_CONTENT_TYPE);
      const Json body = Json::parse(res.body());
      EXPECT_EQ(body.at("success"), false);
      EXPECT_FALSE(body.at("error").get<std::string>().empty());
      if (c.error != "*") EXPECT_EQ(body.at("error"), c.error);
    }
    // A refused body is the client's error: no ERROR line arms a log report for it.
    EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u) << logs.dump();
  }
  // The connection that carried a body over the cap still answered (the body was read past).
  EXPECT_EQ(call({.method = "POST", .target = "/plain", .body = object}).result_int(), 200);
}

TEST(JsonBody, AcceptsNaNAndInfinityKeepsTheLastDuplicateAndDecodesTheCharset) {
  Request req;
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
  EXPECT_TRUE(std::isnan(read_json(req)[0].get<double>()));
  for (const char* bad : {"-NaN", "nan", "NaNa", "[Infinity1]", "", "{\"a\": 1} x", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    req.body = bad;
    EXPECT_THROW(read_json(req), JsonDecodeError);
  }

  req.headers = {{"content-type", "application/json; charset=ISO-8859-1"}};
  req.body = "{\"name\": \"caf\xe9\"}";
  EXPECT_EQ(read_json(req).at("name"), "caf\xc3\xa9");
  req.headers = {{"Content-Type", "application/json; charset=\"no-such-charset\""}};
  EXPECT_THROW(read_json(req), BodyReadError);

  EXPECT_FALSE(read_json_lenient(req).has_value());

  req.body_error = "request body larger than 1048576 bytes";
  EXPECT_THROW(read_json(req), BodyTooLarge);
  EXPECT_THROW(read_json_lenient(req), BodyTooLarge);
}

TEST(RequestParam, TheFirstValueDecodedWithPlusAsABlank) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"q=a+b%2Bc&q=second", "q", "a b+c"}, {"x=1&code=%C3%A9t%C3%A9", "code", "\xc3\xa9t\xc3\xa9"},
      {"flag&other=1", "flag", ""},         {"a%20b=1", "a b", "1"},
      {"a=1", "b", std::nullopt},           {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    EXPECT_EQ(req.param(c.name), c.value);
  }
}

TEST_F(HttpAppTest, CrossOriginRulesGrantPreflightsOfTheTwoOriginsAndDecorateRoutedAnswers) {
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  app->add_route("POST", "/api/stop", returns({{"success", true}}));
  start();
  const std::string local = "http://localhost:" + std::to_string(port);
  const std::string loop4 = "http://127.0.0.1:" + std::to_string(port);
  app->cors = CorsRules{.origins = {loop4, local}};

  struct Preflight {
    std::string path, origin, method, headers;
    unsigned status;
    std::string allow_headers;
  };
  const std::string v6 = "http://[::1]:" + std::to_string(port);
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
      EXPECT_EQ(header_of(res, "Access-Control-Allow-Methods"), p.method);
      EXPECT_TRUE(res.body().empty());
    } else {
      EXPECT_EQ(header_of(res, "Access-Control-Allow-Origin"), "");
    }
    EXPECT_EQ(header_of(res, "Access-Control-Allow-Headers"), p.allow_headers);
    EXPECT_EQ(header_of(res, "Access-Control-Max-Age"), "");
    EXPECT_EQ(header_of(res, "Access-Control-Allow-Credentials"), "");
  }

  const HttpResponse granted = call({.target = "/api/status", .headers = {{"Origin", loop4}}});
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Origin"), loop4);
  const std::string exposed = header_of(granted, "Access-Control-Expose-Headers");
  EXPECT_NE(exposed.find("Content-Length"), std::string::npos);
  EXPECT_EQ(exposed.find("Content-Type"), std::string::npos);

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
  EXPECT_EQ(header_of(wrong, "Allow"), "GET,HEAD,OPTIONS");
  EXPECT_EQ(header_of(wrong, "Access-Control-Allow-Origin"), "");
}

// A client that connects and sends only part of a request, or nothing.
aio::Awaitable<void> open_raw(uint16_t port, asio::ip::tcp::socket* socket, std::string first_bytes) {
  co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  if (!first_bytes.empty()) co_await asio::async_write(*socket, asio::buffer(first_bytes), asio::use_awaitable);
}

TEST_F(HttpAppTest, StopIsBoundedWhateverTheClientsDo) {
  aio::FakeClock clock;
  aio::Event never;
  bool stuck_entered = false;
  bool big_answered = false;
  struct Handlers {
    static aio::Awaitable<Response> stuck(aio::Event* never, bool* entered) {
      *entered = true;
      co_await never->wait();
      co_return Response::text("late");
    }
    static aio::Awaitable<Response> big(bool* answered) {
      *answered = true;
      co_return Response::text(std::string(16 * 1024 * 1024, 'b'));
    }
  };
  app->add_route("GET", "/stuck", [&](const Request&) { return Handlers::stuck(&never, &stuck_entered); });
  app->add_route("GET", "/big", [&](const Request&) { return Handlers::big(&big_answered); });
  start({.stop_grace_s = 2.0, .close_flush_s = 1.0, .clock = &clock});

  // An idle connection, one whose handler never returns, one that never reads
  // its 16 MiB answer, and one stopped in the middle of its header.
  asio::ip::tcp::socket idle(ctx), stuck(ctx), deaf(ctx), partial(ctx);
  const std::string request_end = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  support::run(ctx, open_raw(port, &idle, ""));
  support::run(ctx, open_raw(port, &stuck, "GET /stuck" + request_end));
  support::run(ctx, open_raw(port, &deaf, "GET /big" + request_end));
  support::run(ctx, open_raw(port, &partial, "GET /big HTTP/1.1\r\nHo"));
  ASSERT_TRUE(
      support::run_until(ctx, [&] { return stuck_entered && big_answered && server->connection_count() == 4; }));

  auto stopping = aio::Task::spawn(ctx.get_executor(), "stop", server->stop());
  support::poll(ctx);
  EXPECT_FALSE(stopping.done());  // the two busy requests have their grace period
  support::advance(ctx, clock, 2.0, 0.1);
  support::advance(ctx, clock, 1.0, 0.1);
  ASSERT_TRUE(support::run_until(
      ctx, [&] { return stopping.done(); }, 5.0));
  EXPECT_EQ(stopping.exception(), nullptr);
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_FALSE(server->listening());

  // Every client finds its connection closed, and nobody accepts any more.
  auto closed = [](asio::ip::tcp::socket* s, bool* done) -> aio::Awaitable<void> {
    std::vector<char> sink(1 << 20);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    *done = true;
  };
  for (auto* s : {&idle, &stuck, &deaf, &partial}) {
    bool done = false;
    support::run(ctx, closed(s, &done), 10.0);
    EXPECT_TRUE(done);
  }
  asio::ip::tcp::socket late(ctx);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the listener is closed";
  server.reset();  // its bounds read the fake clock, which ends with this test
}

aio::Awaitable<void> send_raw(asio::ip::tcp::socket* socket, std::string bytes) {
  co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
}

TEST_F(HttpAppTest, IdleConnectionsAndRequestsThatNeverFinishArrivingAreClosedOnTime) {
  aio::FakeClock clock;
  app->add_route("GET", "/ok", returns({{"ok", true}}));
  app->add_route("POST", "/ok", returns({{"ok", true}}));
  start({.keep_alive_s = 75.0, .request_timeout_s = 10.0, .clock = &clock});

  const std::string get = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string first;  // sent at the start
    double every;       // then one more byte this often (0: nothing more)
    double closes_at;   // seconds after the start
  };
  const Case cases[] = {
      {"a connection that never sends anything", "", 0, 75.0},
      {"a keep-alive connection idle after its answer", get, 0, 75.0},
      {"a header byte every 25 s", "G", 25.0, 10.0},
      {"a header byte every 2 s", "GET /ok HTTP/1.1\r\nHo", 2.0, 10.0},
      {"a body byte every 2 s", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", 2.0, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket socket(ctx);
    support::run(ctx, open_raw(port, &socket, c.first));
    // The server waits on the fake clock: for a request to begin, or for the rest of it.
    const double start = clock.monotonic();
    const double first_limit = c.first.empty() || c.first == get ? 75.0 : 10.0;
    ASSERT_TRUE(support::run_until(ctx, [&] {
      return server->connection_count() == 1 && clock.sleepers() > 0 &&
             std::abs(clock.next_deadline() - (start + first_limit)) < 1e-6;
    }));
    double sent_at = 0;
    while (clock.monotonic() - start < c.closes_at - 0.5) {
      support::advance(ctx, clock, 0.5, 0.5);
      const double now = clock.monotonic() - start;
      if (c.every > 0 && now - sent_at >= c.every && now < c.closes_at - 0.5) {
        support::run(ctx, send_raw(&socket, "x"));
        sent_at = now;
      }
    }
    support::poll(ctx);
    EXPECT_EQ(server->connection_count(), 1u) << "still open at " << clock.monotonic() - start << " s";
    support::advance(ctx, clock, 1.0, 0.5);
    EXPECT_TRUE(support::run_until(ctx, [&] { return server->connection_count() == 0; }))
        << "still open at " << clock.monotonic() - start << " s";
  }
  server.reset();  // its bounds read the fake clock, which ends with this test
}

// Whether the server has closed the connection (what it answered is read past).
bool closed_by_server(asio::ip::tcp::socket& s) {
  char sink[512];
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || errno != EAGAIN;  // end of stream or reset; EAGAIN: still open
  }
}

TEST_F(HttpAppTest, BeyondTheBoundOnlyAConnectionIdleAfterItsAnswerOrSilentPastTheGraceMakesRoom) {
  aio::FakeClock clock;
  aio::Event release;
  int stuck_entered = 0;
  struct Handlers {
    static aio::Awaitable<Response> stuck(aio::Event* release, int* entered) {
      ++*entered;
      co_await release->wait();
      co_return Response::text("done");
    }
  };
  app->add_route("GET", "/ok", returns({{"ok", true}}));
  app->add_route("GET", "/stuck", [&](const Request&) { return Handlers::stuck(&release, &stuck_entered); });
  const double grace = HttpServer::Options{}.silent_grace_s;
  start({.max_connections = 3, .keep_alive_s = 75.0, .request_timeout_s = 10.0, .clock = &clock});
  const double t0 = clock.monotonic();
  auto at = [&](double t) { support::advance(ctx, clock, t0 + t - clock.monotonic(), 0.5); };

  auto open = [&](asio::ip::tcp::socket* s, std::string first) {
    const size_t before = server->connection_count();
    support::run(ctx, open_raw(port, s, std::move(first)));
    ASSERT_TRUE(support::run_until(ctx, [&] { return server->connection_count() == before + 1; }));
  };
  auto closes = [&](asio::ip::tcp::socket& s) { return support::run_until(ctx, [&] { return closed_by_server(s); }); };
  // A newcomer answered has gone (it asks to close): the count has come back.
  auto count_settles_at = [&](size_t n) { return support::run_until(ctx, [&] { return server->connection_count() == n; }); };
  // A newcomer's request, answered later perhaps. Its answer is shared with
  // the request, which the loop may still run if the test ends early.
  using Later = std::shared_ptr<std::optional<HttpResponse>>;
  auto ask = [&] {
    auto out = std::make_shared<std::optional<HttpResponse>>();
    auto body = [](uint16_t port, Later out) -> aio::Awaitable<void> {
      *out = co_await support::http_request(port, {.target = "/ok"});
    };
    asio::co_spawn(ctx, body(port, out), asio::detached);
    return out;
  };
  auto answered_soon = [&](const Later& late) {
    return support::run_until(
               ctx, [&] { return late->has_value(); }, 1.0) &&
           (*late)->result_int() == 200;
  };
  const std::string get = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string stuck = "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n";

  // a and b have sent nothing yet; k has had its answer and keeps its
  // connection. A newcomer takes k's place at once.
  asio::ip::tcp::socket a(ctx), b(ctx), k(ctx), c(ctx), d(ctx), e(ctx), f(ctx);
  open(&a, "");
  open(&b, "");
  open(&k, get);
  EXPECT_EQ(call({.target = "/ok"}).result_int(), 200);
  EXPECT_TRUE(closes(k)) << "the connection idle after its answer made room";

  // c sends part of a header halfway through the grace. A connection just
  // made may be about to send its request, and c has sent part of one: a
  // newcomer waits.
  at(grace / 2);
  open(&c, "GET /ok HT");
  const Later second = ask();
  EXPECT_FALSE(answered_soon(second));
  EXPECT_EQ(server->connection_count(), 3u);
  // Once a has sent nothing for the grace, it makes room, the oldest of the two.
  at(grace);
  EXPECT_TRUE(answered_soon(second));
  EXPECT_TRUE(closes(a));
  EXPECT_FALSE(closed_by_server(b));
  ASSERT_TRUE(count_settles_at(2u));  // b and c
  // With d just opened, b, silent as long as a, makes room for the next one
  // at once.
  open(&d, "");
  EXPECT_EQ(call({.target = "/ok"}).result_int(), 200);
  EXPECT_TRUE(closes(b));
  ASSERT_TRUE(count_settles_at(2u));  // c and d

  // A connection with a header under way is never closed for a newcomer,
  // however long it has waited. With c and e sending theirs, d makes room
  // once its grace is over; with c, e and f, the next newcomer waits until
  // c's request runs out of time, 10 s after its first byte.
  open(&e, "GET /ok HT");
  const Later third = ask();
  at(2 * grace);
  EXPECT_TRUE(answered_soon(third)) << "d, silent for the grace, made room";
  EXPECT_TRUE(closes(d));
  ASSERT_TRUE(count_settles_at(2u));  // c and e
  open(&f, "GET /ok HT");
  const Later fourth = ask();
  at(grace / 2 + 10.0 - 0.2);
  EXPECT_FALSE(answered_soon(fourth));
  EXPECT_FALSE(closed_by_server(c));
  at(grace / 2 + 10.0 + 0.1);
  EXPECT_TRUE(closes(c)) << "its request ran out of time";
  EXPECT_TRUE(answered_soon(fourth));
  for (auto* s : {&e, &f}) s->close();
  ASSERT_TRUE(count_settles_at(0u));

  // A connection that waited in the backlog has been silent since it was
  // made, not since its accept. q, silent, fills the bound beside two
  // requests being handled; w arrives at once and waits in the backlog.
  asio::ip::tcp::socket s1(ctx), s2(ctx), s3(ctx), q(ctx), w(ctx), n(ctx);
  open(&s1, stuck);
  open(&s2, stuck);
  ASSERT_TRUE(support::run_until(ctx, [&] { return stuck_entered == 2; }));
  open(&q, "");
  const double made = clock.monotonic() - t0;
  w.connect({asio::ip::make_address("127.0.0.1"), port});
  // The server has seen w and waits on its clock for q's grace to end.
  ASSERT_TRUE(support::run_until(ctx, [&] { return clock.next_deadline() <= t0 + made + grace + 1e-9; }));
  at(made + grace);
  EXPECT_TRUE(closes(q)) << "w took q's place";
  // Halfway through a second grace, n arrives and takes w's place at once:
  // w has sent nothing since before q's grace ended.
  at(made + 1.5 * grace);
  n.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(closes(w)) << "w, silent since it was made, made room at once";
  // n itself keeps its place for its own grace.
  const Later fifth = ask();
  EXPECT_FALSE(answered_soon(fifth));
  at(made + 2.5 * grace - 0.01);
  EXPECT_FALSE(answered_soon(fifth));
  EXPECT_FALSE(closed_by_server(n));
  at(made + 2.5 * grace);
  EXPECT_TRUE(answered_soon(fifth));
  EXPECT_TRUE(closes(n));
  ASSERT_TRUE(count_settles_at(2u));  // s1 and s2

  // Three requests being handled are never closed for a newcomer: the
  // newcomer waits, and is answered once one of them is.
  open(&s3, stuck);
  ASSERT_TRUE(support::run_until(ctx, [&] { return stuck_entered == 3; }));
  const Later late = ask();
  at(made + 30.0);
  EXPECT_FALSE(answered_soon(late));
  EXPECT_EQ(server->connection_count(), 3u);
  release.set();
  ASSERT_TRUE(support::run_until(ctx, [&] { return late->has_value(); }));
  EXPECT_EQ((*late)->result_int(), 200);
  support::run(ctx, server->stop(), 10.0);
  server.reset();  // its bounds read the fake clock, which ends with this test
}

TEST_F(HttpAppTest, EveryRequestThatArrivedIsAnsweredWhateverTheBound) {
  app->add_route("GET", "/ok", returns({{"ok", true}}));
  struct Case {
    size_t bound;
    int clients;
  };
  for (const Case cs : {Case{4, 40}, Case{16, 120}, Case{1, 12}}) {
    SCOPED_TRACE(std::to_string(cs.clients) + " clients, bound " + std::to_string(cs.bound));
    if (server) support::run(ctx, server->stop(), 10.0);
    start({.max_connections = cs.bound});
    // Every client connects first, then every one sends its request.
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    for (int i = 0; i < cs.clients; ++i) {
      sockets.push_back(std::make_unique<asio::ip::tcp::socket>(ctx));
      sockets.back()->connect({asio::ip::make_address("127.0.0.1"), port});
    }
    for (auto& s : sockets)
      asio::write(*s, asio::buffer(std::string("GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
    int answered = 0, closed = 0;
    auto read_all = [](asio::ip::tcp::socket* s, int* answered, int* closed) -> aio::Awaitable<void> {
      std::string got;
      char buf[512];
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf, n);
        if (ec) break;
      }
      ++*(got.starts_with("HTTP/1.1 200") ? answered : closed);
    };
    for (auto& s : sockets) asio::co_spawn(ctx, read_all(s.get(), &answered, &closed), asio::detached);
    ASSERT_TRUE(support::run_until(
        ctx, [&] { return answered + closed == cs.clients; }, 30.0));
    EXPECT_EQ(answered, cs.clients);
  }
}

// Room for `needed` open descriptors: the soft limit is raised when it is lower.
::testing::AssertionResult room_for_descriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ::testing::AssertionFailure() << "getrlimit failed";
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return ::testing::AssertionSuccess();
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
  if (raised.rlim_cur < needed) {
    return ::testing::AssertionFailure() << "the hard limit on open files (" << limit.rlim_max
                                         << ") is too low for this test";
  }
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return ::testing::AssertionFailure() << "setrlimit failed";
  return ::testing::AssertionSuccess();
}

// Many clients at once, each connecting and sending its request as soon as its
// connection is made, while the server accepts: some connections are accepted
// before their request is on its way, and none may be closed for a newcomer.
TEST_F(HttpAppTest, ClientsConnectingAndAskingAtOnceBeyondTheBoundAreEveryOneAnswered) {
  // One descriptor per client and one per server side of each open connection.
  ASSERT_TRUE(room_for_descriptors(2500));
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  for (const int clients : {300, 1000}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    if (server) support::run(ctx, server->stop(), 10.0);
    start();  // the default bound
    int answered = 0, unanswered = 0;
    std::string first_failure;
    auto client = [](uint16_t port, int* answered, int* unanswered, std::string* failure) -> aio::Awaitable<void> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                           asio::as_tuple(asio::use_awaitable));
      std::string got;
      if (!ec) {
        const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::tie(ec, std::ignore) =
            co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      }
      char buf[512];
      while (!ec && got.find("\r\n\r\n") == std::string::npos) {
        size_t n = 0;
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.append(buf, n);
      }
      if (got.starts_with("HTTP/1.1 200")) {
        ++*answered;
      } else {
        if (failure->empty()) failure->assign(ec ? ec.message() : got);
        ++*unanswered;
      }
    };
    // The clients run on a loop of their own, as other programs would.
    asio::io_context clients_ctx;
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(clients_ctx, client(port, &answered, &unanswered, &first_failure), asio::detached);
    }
    std::atomic<bool> done = false;
    std::thread clients_thread([&] {
      clients_ctx.run_for(std::chrono::seconds(60));
      done = true;
    });
    const bool finished = support::run_until(ctx, [&] { return done.load(); }, 70.0);
    clients_thread.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(answered + unanswered, clients);
    EXPECT_EQ(answered, clients) << "first failure: " << first_failure;
  }
}

// Connections that never send a byte, four times the bound, held open, and a
// request made after them. A connection just made keeps its place for a short
// grace, in which a client's request arrives; one that has sent nothing for
// longer makes room. Those that waited in the backlog have been silent as long
// as they waited, so they make room at once when they are accepted, not a
// round of the bound per grace: the request waits for one grace.
TEST_F(HttpAppTest, ConnectionsThatNeverSendAByteKeepARequestWaitingOnlyForTheGrace) {
  ASSERT_TRUE(room_for_descriptors(2500));
  aio::FakeClock clock;
  app->add_route("GET", "/api/status", returns({{"running", true}}));
  start({.clock = &clock});  // the default bound and grace
  const size_t bound = HttpServer::Options{}.max_connections;
  const double grace = HttpServer::Options{}.silent_grace_s;

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 1100; ++i) {
    silent.push_back(std::make_unique<asio::ip::tcp::socket>(ctx));
    boost::system::error_code ec;
    silent.back()->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  ASSERT_TRUE(support::run_until(ctx, [&] { return server->connection_count() == bound; }));
  auto closed_count = [&] {
    return std::count_if(silent.begin(), silent.end(), [](const auto& s) { return closed_by_server(*s); });
  };

  // The request, and the head of its answer as it comes (shared with the
  // reader, which the loop may still run if the test ends early).
  struct Asker {
    explicit Asker(asio::io_context& ctx) : socket(ctx) {}
    asio::ip::tcp::socket socket;
    std::string answer;
    bool ended = false;
  };
  auto asker = std::make_shared<Asker>(ctx);
  support::run(ctx, open_raw(port, &asker->socket, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto read_head = [](std::shared_ptr<Asker> a) -> aio::Awaitable<void> {
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await a->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      a->answer.append(buf, n);
      if (ec || a->answer.find("\r\n\r\n") != std::string::npos) break;
    }
    a->ended = true;
  };
  asio::co_spawn(ctx, read_head(asker), asio::detached);
  const double asked = clock.monotonic();

  // Within the grace every connection keeps its place.
  clock.advance(grace * 0.9);
  EXPECT_FALSE(support::run_until(
      ctx, [&] { return asker->ended; }, 0.5));
  EXPECT_EQ(closed_count(), 0);
  // Once it has passed, the request is answered: the test moves the server's
  // clock on by the rest of the grace and no further, so an answer here is an
  // answer within the grace.
  clock.advance(grace * 0.1);
  EXPECT_TRUE(support::run_until(
      ctx, [&] { return asker->ended; }, 30.0))
      << "no answer " << clock.monotonic() - asked << " s after the request on the server's clock";
  EXPECT_TRUE(asker->answer.starts_with("HTTP/1.1 200")) << asker->answer;
  EXPECT_LE(server->connection_count(), bound);
  EXPECT_GE(closed_count(), 1100 - static_cast<long>(bound)) << "the silent ones ahead of it made room";

  support::run(ctx, server->stop(), 10.0);
  server.reset();  // its bounds read the fake clock, which ends with this test
}

TEST_F(HttpAppTest, TwoHostHeadersAreRefusedAndAnAbsoluteTargetCarriesItsHost) {
  std::string authority = "unset";
  struct Seen {
    static aio::Awaitable<Response> record(std::string* authority, std::string value) {
      *authority = std::move(value);
      co_return Response::json(Json{{"ok", true}});
    }
  };
  app->add_route("GET", "/api/status", [&](const Request& r) { return Seen::record(&authority, r.authority); });
  start();
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string authority;
  };
  const Case cases[] = {
      {"/api/status", {}, 200, ""},
      {"/api/status", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 400, "unset"},
      {"/api/status", {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}}, 400, "unset"},
      {"http://attacker.example/api/status", {}, 200, "attacker.example"},
      {"http://[::1]:3000/api/status?x=1", {}, 200, "[::1]:3000"},
      {"HTTP://user@Localhost:80/api/status", {}, 200, "Localhost:80"},
      {"http:/api/status", {}, 400, "unset"},
      {"http:///api/status", {}, 400, "unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with " + std::to_string(c.headers.size()) + " headers");
    authority = "unset";
    const HttpResponse res = call({.target = c.target, .headers = c.headers});
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(authority, c.authority);
  }
}

}  // namespace
}  // namespace qh::http
