// The Host and Origin guard: the Host test and the origin test as tables, then
// the guard at work through a real HTTP client against run_server on free
// loopback ports: who passes, who gets 421 or 403 (or 400 for two Host
// headers), and one WARNING per refusal.
#include "http/handler_forms.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::header_of;
using support::HttpCall;

// Tests share one order of steps: make() sets up the controller that c() returns, routes and
// settings are changed next, serve() puts it on a port, and only then do web_port() and call()
// have a server to talk to. The two table tests for Host and Origin stop after make(), since they
// call the controller directly.
class GuardTest : public support::ControllerFixture {
 protected:
  // A route for every method on one API path, answering 200.
  void add_probe() {
    // The coroutine is a static function without parameters or captures, so its frame refers to
    // nothing that could die before it finishes. The route lambda below only starts it and returns
    // the awaitable.
    struct Probe {
      static aio::Awaitable<http::Response> ok() { co_return http::Response::json(Json{{"ok", true}}); }
    };
    // HEAD and OPTIONS are left out, yet the big table sends both to this path: HEAD is expected
    // to be answered with 200, and OPTIONS to be decided before any route handler matters.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      support::ControllerProbe::web_app(c())->add_route(method, "/api/probe",
                                                        [](const http::Request&) { return Probe::ok(); });
    }
  }
};

// Calls the Host test directly, without a server, so each spelling is judged on its own and no
// HTTP client can alter or reject it first.
TEST_F(GuardTest, HostTestAcceptsLoopbackNamesOnAnyPortOnly) {
  make();
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"127.0.0.1:3000", true},
      {"LOCALHOST", true},
      {"localhost.:3000", true},
      {"localhost:5173", true},
      {"[::1]:3000", true},
      {"[::1]", true},
      {"::1", true},
      {"127.0.0.1:abc", true},
      {" localhost ", true},
      {"localhost..", true},
      {"[::1", false},
      {"127.0.0.2", false},
      {"0.0.0.0:3000", false},
      {"::ffff:127.0.0.1", false},
      {"localhost:3000:1", false},
      {"evil.example", false},
      {"evil.example:3000", false},
      {"[::2]:3000", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(c()._host_allowed(host), allowed) << "Host '" << host << "'";

  // Bound to [::1] the check applies the same; off loopback it does not apply.
  c().bind_host = "[::1]";
  EXPECT_FALSE(c()._host_allowed("evil.example"));
  EXPECT_TRUE(c()._host_allowed("localhost:1"));
  c().bind_host = "0.0.0.0";
  EXPECT_TRUE(c()._host_allowed("evil.example"));
}

// The origin test is stricter than the Host test: scheme, host and port must all fit, and the port
// is compared with web_port, which is therefore set before the table runs.
TEST_F(GuardTest, OriginTestTakesHttpLoopbackOriginsOnTheWebPortOnly) {
  make();
  c().web_port = 3000;
  struct Case {
    const char* value;
    bool allowed;
  };
  // The port is compared as a number, so "03000" equals 3000, while 70000 lies above the limit of
  // 65535. An origin without a port, or with an empty one, does not fit 3000. Path, query,
  // fragment and user info are ignored. The host is taken literally: "%6cocalhost" is not decoded
  // to localhost, and "localhost." is refused here although the Host test accepts it.
  const Case cases[] = {
      {"http://127.0.0.1:3000", true},
      {"http://localhost:3000", true},
      {"http://[::1]:3000", true},
      {"HTTP://LocalHost:3000", true},
      {"http://127.0.0.1:3000/index.html?tab=2#top", true},
      {"http://user:pw@localhost:3000", true},
      {"http://127.0.0.1:03000", true},
      {"https://127.0.0.1:3000", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},
      {"http://localhost:80", false},
      {"http://localhost:3001", false},
      {"http://127.0.0.2:3000", false},
      {"http://localhost:abc", false},
      {"http://[::1:3000", false},
      {"http://localhost:70000", false},
      {"http://%6cocalhost:3000", false},
      {"http://localhost.:3000", false},
      {"//localhost:3000", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [value, allowed] : cases) EXPECT_EQ(c()._is_allowed_origin(value), allowed) << value;
  // The stored callable has to be set before it is called, so an empty one ends the test here and
  // the calls below are not tried.
  ASSERT_TRUE(support::ControllerProbe::origin_allowed(c()));
  EXPECT_TRUE(support::ControllerProbe::origin_allowed(c())("http://localhost:3000"));
  c().web_port = 3001;  // read at each call
  // The same callable now accepts the new port without being assigned again, so it must not hold a
  // copy of the port from the time it was made.
  EXPECT_TRUE(support::ControllerProbe::origin_allowed(c())("http://localhost:3001"));
}

// Runs every row against one server and checks status, body and log together. The rows cover the
// order of the checks as well as their results: Host first, then Origin or Referer, then routing.
TEST_F(GuardTest, RefusesForeignHostsAndCrossOriginStateChangesThroughHttp) {
  make();
  add_probe();
  serve();
  const std::string port = std::to_string(web_port());
  const std::string own = "http://127.0.0.1:" + port;
  // no_host asks the client to leave the Host header out, which differs from sending an empty one;
  // the first two rows cover both. A 403 with an empty warning means that something other than the
  // guard refused the request.
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool no_host;
    unsigned status;
    std::string warning;  // the one WARNING line expected, empty for none
  };
  // Each prefix ends at the opening bracket, and the row adds method, path, peer address and,
  // except for a null origin, the offending value. A refused Referer is also reported under the
  // label Origin, as the DELETE row shows.
  const std::string host_line = "Host check: rejected request for a foreign host (";
  const std::string null_line = "Origin check: rejected request with null Origin (";
  const std::string cross_line = "Origin check: rejected cross-origin request (";
  // An empty Origin counts as missing, so the Referer decides: Origin "" with Referer "null" is
  // reported as a null origin. With neither header the POST passes. The prefix "/api/" includes
  // its last slash, so a POST to "/api" from a foreign origin gets past the guard and ends with
  // 405 from routing.
  const std::vector<Case> cases = {
      // Host, on every method and path.
      {"GET", "/api/probe", {}, true, 200, ""},
      {"GET", "/api/probe", {{"Host", ""}}, false, 200, ""},
      {"GET", "/api/probe", {{"Host", "LOCALHOST"}}, false, 200, ""},
      {"GET", "/api/probe", {{"Host", "localhost.:" + port}}, false, 200, ""},
      {"GET", "/api/probe", {{"Host", "localhost:5173"}}, false, 200, ""},
      {"GET", "/api/probe", {{"Host", "[::1]:" + port}}, false, 200, ""},
      {"GET", "/api/probe", {{"Host", "::1"}}, false, 200, ""},
      {"GET",
       "/api/probe",
       {{"Host", "evil.example"}},
       false,
       421,
       host_line + "GET /api/probe from 127.0.0.1, Host='evil.example')"},
      {"GET",
       "/nowhere",
       {{"Host", "127.0.0.2:" + port}},
       false,
       421,
       host_line + "GET /nowhere from 127.0.0.1, Host='127.0.0.2:" + port + "')"},
      {"OPTIONS",
       "/api/probe",
       {{"Host", "0.0.0.0"}, {"Origin", own}, {"Access-Control-Request-Method", "POST"}},
       false,
       421,
       host_line + "OPTIONS /api/probe from 127.0.0.1, Host='0.0.0.0')"},
      // A target in absolute form names its host too: it is checked like Host, and so is
      // the Host header beside it.
      {"GET",
       "http://attacker.example/api/probe",
       {},
       false,
       421,
       host_line + "GET /api/probe from 127.0.0.1, Host='attacker.example')"},
      {"GET", "http://localhost:" + port + "/api/probe", {}, false, 200, ""},
      {"GET",
       "http://127.0.0.1:" + port + "/api/probe",
       {{"Host", "evil.example"}},
       false,
       421,
       host_line + "GET /api/probe from 127.0.0.1, Host='evil.example')"},
      // Two Host headers: which one names the host is anyone's guess.
      {"GET", "/api/probe", {{"Host", "127.0.0.1:" + port}, {"Host", "evil.example"}}, false, 400, ""},
      // The Host check comes first: a foreign Host with a valid Origin gets 421, never 403.
      {"POST",
       "/api/probe",
       {{"Host", "evil.example"}, {"Origin", own}},
       false,
       421,
       host_line + "POST /api/probe from 127.0.0.1, Host='evil.example')"},
      // Origin and Referer on state-changing requests under "/api/".
      {"POST", "/api/probe", {}, false, 200, ""},
      {"POST", "/api/probe", {{"Origin", own}}, false, 200, ""},
      {"POST", "/api/probe", {{"Origin", "http://localhost:" + port}}, false, 200, ""},
      {"POST", "/api/probe", {{"Origin", "http://[::1]:" + port}}, false, 200, ""},
      {"POST", "/api/probe", {{"Origin", "HTTP://LOCALHOST:" + port}}, false, 200, ""},
      {"POST", "/api/probe", {{"Referer", own + "/index.html?tab=2"}}, false, 200, ""},
      {"POST", "/api/probe", {{"Origin", "null"}}, false, 403, null_line + "POST /api/probe from 127.0.0.1)"},
      {"POST",
       "/api/probe",
       {{"Origin", ""}, {"Referer", "null"}},
       false,
       403,
       null_line + "POST /api/probe from 127.0.0.1)"},
      {"POST",
       "/api/probe",
       {{"Origin", "https://127.0.0.1:" + port}},
       false,
       403,
       cross_line + "POST /api/probe from 127.0.0.1, Origin='https://127.0.0.1:" + port + "')"},
      {"POST",
       "/api/probe",
       {{"Origin", "http://127.0.0.1"}},
       false,
       403,
       cross_line + "POST /api/probe from 127.0.0.1, Origin='http://127.0.0.1')"},
      {"POST",
       "/api/probe",
       {{"Origin", "http://127.0.0.1:70000"}},
       false,
       403,
       cross_line + "POST /api/probe from 127.0.0.1, Origin='http://127.0.0.1:70000')"},
      {"DELETE",
       "/api/probe",
       {{"Referer", "http://evil.example/page"}},
       false,
       403,
       cross_line + "DELETE /api/probe from 127.0.0.1, Origin='http://evil.example/page')"},
      {"PUT",
       "/api/probe",
       {{"Origin", "http://evil.example"}},
       false,
       403,
       cross_line + "PUT /api/probe from 127.0.0.1, Origin='http://evil.example')"},
      {"PATCH",
       "/api/probe",
       {{"Origin", "http://evil.example"}},
       false,
       403,
       cross_line + "PATCH /api/probe from 127.0.0.1, Origin='http://evil.example')"},
      // Reading requests, and paths outside "/api/", are never refused by the Origin check.
      {"GET", "/api/probe", {{"Origin", "http://evil.example"}}, false, 200, ""},
      {"HEAD", "/api/probe", {{"Origin", "null"}}, false, 200, ""},
      {"OPTIONS",
       "/api/probe",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}},
       false,
       403,
       ""},  // refused by the cross-origin rules, not by the guard
      {"POST", "/api", {{"Origin", "http://evil.example"}}, false, 405, ""},
      {"POST", "/", {{"Origin", "http://evil.example"}}, false, 405, ""},
  };
  for (const auto& k : cases) {
    std::string trace = k.method + " " + k.path;
    for (const auto& [name, value] : k.headers) trace += " " + name + "='" + value + "'";
    SCOPED_TRACE(trace);
    // Created anew for each row and before the call, so the counts below cover this request alone.
    support::LogCapture logs;
    const auto res = call({.method = k.method, .target = k.path, .headers = k.headers, .no_host = k.no_host});
    EXPECT_EQ(res.result_int(), k.status);
    if (k.status == 421) {
      EXPECT_EQ(res.body(), "Misdirected Request");
      EXPECT_EQ(header_of(res, "Content-Type"), "text/plain; charset=utf-8");
    }
    // The status alone does not identify the guard: the OPTIONS row also ends in 403, but from the
    // cross-origin rules, so the JSON body is checked only where a guard warning is expected.
    if (!k.warning.empty() && k.status == 403) {
      EXPECT_EQ(Json::parse(res.body()), Json({{"error", "forbidden_origin"}}));
      EXPECT_EQ(header_of(res, "Content-Type"), http::JSON_CONTENT_TYPE);
    }
    // The empty text puts no condition on the message, so this is the total number of warnings.
    const auto warnings = logs.count(spdlog::level::warn, "");
    if (k.warning.empty()) {
      EXPECT_EQ(warnings, 0u) << logs.dump();
    } else {
      // The total excludes a second, unexpected warning, and the next count ties the single one to
      // the expected text.
      EXPECT_EQ(warnings, 1u) << logs.dump();
      EXPECT_EQ(logs.count(spdlog::level::warn, k.warning), 1u) << logs.dump();
    }
  }
  EXPECT_TRUE(support::ControllerProbe::running(c()).load()) << "no refused request reached a handler";
}

// Sends line breaks, quotes, a backslash and a tab in the path and the Origin, and expects them to
// stay visible as escapes within a single log line.
TEST_F(GuardTest, NoRequestAddsALineToTheLog) {
  make();
  add_probe();
  serve();
  support::LogCapture logs;
  const auto res = call({.method = "POST",
                         .target = "/api/%0D%0A2026-01-01%2000:00:00,000%20ERROR%20forged'%22%5C",
                         .headers = {{"Origin", "http://evil.example\tx"}}});
  // No route exists for this path. The guard answers before routing, so the result is 403 and not
  // 404.
  EXPECT_EQ(res.result_int(), 403);
  std::vector<support::LogCapture::Line> lines;
  // Lines below warning level are left out, so ordinary messages do not disturb the count.
  for (const auto& line : logs.lines()) {
    if (line.level >= spdlog::level::warn) lines.push_back(line);
  }
  // The checks below read lines[0], so the test must stop here if there is no line.
  ASSERT_EQ(lines.size(), 1u) << logs.dump();
  EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].text.find('\r'), std::string::npos);
  // The path is percent-decoded first and escaped afterwards: %0D%0A appears as the four
  // characters \r\n, %20 as a plain blank, and %5C as two backslashes. The single quote gets a
  // backslash because the value is printed between single quotes elsewhere in the line, while the
  // double quote from %22 stays as it is.
  EXPECT_NE(lines[0].text.find("POST /api/\\r\\n2026-01-01 00:00:00,000 ERROR forged\\'\"\\\\ from 127.0.0.1"),
            std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[0].text.find("Origin='http://evil.example\\tx'"), std::string::npos) << lines[0].text;
}

// The cross-origin rules and the guard keep separate views of which origins are acceptable. This
// test pins the one place where they differ, the IPv6 loopback origin.
TEST_F(GuardTest, PreflightFromTheUiOriginIsGrantedAndFromIpv6Refused) {
  make();
  serve();
  const std::string port = std::to_string(web_port());
  auto preflight = [&](const std::string& origin) {
    return call({.method = "OPTIONS",
                 .target = "/api/stop",
                 .headers = {{"Origin", origin},
                             {"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type"}}});
  };
  const auto granted = preflight("http://127.0.0.1:" + port);
  EXPECT_EQ(granted.result_int(), 200);
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Origin"), "http://127.0.0.1:" + port);
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Methods"), "POST");
  // The request names the header in lower case and the answer gives it in upper case. Header names
  // ignore case, so browsers treat both as the same.
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Headers"), "CONTENT-TYPE");
  EXPECT_EQ(header_of(granted, "Access-Control-Max-Age"), "");
  EXPECT_EQ(header_of(granted, "Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(preflight("http://localhost:" + port).result_int(), 200);

  const auto refused = preflight("http://[::1]:" + port);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(header_of(refused, "Access-Control-Allow-Origin"), "");
  // ... although the guard accepts a POST from that origin.
  const auto post = call({.method = "POST", .target = "/api/start", .headers = {{"Origin", "http://[::1]:" + port}}});
  // The request is carried out although the reply has no allow header. That header governs whether
  // a page of another origin may read the reply, not whether the server handles the request.
  EXPECT_EQ(post.result_int(), 200);
  EXPECT_EQ(header_of(post, "Access-Control-Allow-Origin"), "");
  const auto own =
      call({.method = "POST", .target = "/api/start", .headers = {{"Origin", "http://127.0.0.1:" + port}}});
  EXPECT_EQ(header_of(own, "Access-Control-Allow-Origin"), "http://127.0.0.1:" + port);
}

// The guard is added while the server starts, so a second run on the same controller must find the
// existing one and not stack another on top.
TEST_F(GuardTest, RunServerAddsTheGuardOnceAndOnlyWhenEnabled) {
  make();
  serve();
  end_serving();
  serve();  // a second run on the same controller
  // The size is asserted because the next line reads element 0.
  ASSERT_EQ(support::ControllerProbe::web_app(c())->middlewares.size(), 1u);
  EXPECT_EQ(support::ControllerProbe::web_app(c())->middlewares[0].name, "_origin_check");
  end_serving();

  // Without the flag: no guard, no check.
  make();
  // The flag is cleared before serve(), because that is when it is decided whether the guard is
  // added.
  support::ControllerProbe::origin_check_enabled(c()) = false;
  serve();
  EXPECT_TRUE(support::ControllerProbe::web_app(c())->middlewares.empty());
  // The foreign Host now gets 200, so the Host test depends on the same flag as the origin test,
  // despite the flag's name.
  EXPECT_EQ(call({.method = "POST", .target = "/api/start", .headers = {{"Host", "evil.example"}}}).result_int(), 200);
}

// Without an origin test the guard refuses: even the server's own address is turned away, whether
// it arrives as Origin or as Referer.
TEST_F(GuardTest, WithoutAnOriginTestEveryOriginIsRefused) {
  make();
  support::ControllerProbe::origin_allowed(c()) = nullptr;
  serve();
  const std::string own = "http://127.0.0.1:" + std::to_string(web_port());
  EXPECT_EQ(call({.method = "POST", .target = "/api/start", .headers = {{"Origin", own}}}).result_int(), 403);
  EXPECT_EQ(call({.method = "POST", .target = "/api/start", .headers = {{"Referer", own + "/"}}}).result_int(), 403);
  // With neither header there is no origin to judge, so the missing test is not needed and the
  // request passes.
  EXPECT_EQ(call({.method = "POST", .target = "/api/start"}).result_int(), 200);
}

}  // namespace
}  // namespace qh
