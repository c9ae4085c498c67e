// The outgoing HTTPS client against the local fake service and proxy.
#include "infra/https_client.hpp"

#include "aio/task.hpp"
#include "support/fake_https.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::FakeHttpsService;

// One io_context carries the service, the client and the requests, so nothing moves unless a
// helper runs the loop. Client and service share the fake clock, so a limit or a trickle pause
// runs out only when a test advances it. The order of the members matters: ctx_, clock_ and ca_
// stand before svc_ and client_, which are built from them, and are destroyed after them.
class HttpsClientTest : public ::testing::Test {
 protected:
  // No proxy from the machine running the tests.
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::TestCa ca_{{"localhost"}};
  FakeHttpsService svc_{ctx_.get_executor(), ca_, &clock_};
  infra::HttpsClient client_{support::client_context_trusting(ca_), &clock_};

  // Stopping the service is itself a coroutine on ctx_, so it has to run here, while ctx_ still
  // exists. Only svc_ is covered: a test that makes another service or a proxy stops it itself.
  void TearDown() override { support::run(ctx_, svc_.stop()); }

  // Runs one request to its end on the loop and returns its result; a null client means the
  // fixture's own. The fake clock is not moved here, so tests about limits use start() together
  // with advance_with_io() instead.
  infra::HttpsResult call(infra::HttpsRequest req, const infra::HttpsClient* client = nullptr) {
    infra::HttpsResult out;
    auto body = [](const infra::HttpsClient* c, infra::HttpsRequest r, infra::HttpsResult* o) -> aio::Awaitable<void> {
      *o = co_await c->request(std::move(r));
    };
    support::run(ctx_, body(client ? client : &client_, std::move(req), &out));
    return out;
  }

  // Moves the fake clock in small steps; after each, the loop carries the
  // bytes now due between the service and the client (loopback I/O takes a
  // moment of real time that the clock does not see).
  void advance_with_io(double total) {
    // 0.25 is exact in binary, so advance_with_io(9.0) makes exactly 36 steps. A total that is not
    // a multiple of 0.25 is overrun to the next quarter.
    for (double moved = 0; moved < total; moved += 0.25) {
      clock_.advance(0.25);
      ctx_.run_for(std::chrono::milliseconds(10));
      // When run_for runs out of work it leaves the context stopped, and a stopped context returns
      // at once from the next run. The restart keeps later steps from doing nothing.
      ctx_.restart();
    }
  }

  // Starts a request as a task, for tests that move the clock or cancel it.
  aio::Task start(infra::HttpsRequest req, infra::HttpsResult* out) {
    // The lambda captures nothing on purpose. The coroutine goes on after start() has returned and
    // this closure is gone; parameters are kept in the coroutine's own frame, while captures would
    // dangle. The object behind out is not kept, so the caller must let it live until the task is
    // done.
    auto body = [](const infra::HttpsClient* c, infra::HttpsRequest r, infra::HttpsResult* o) -> aio::Awaitable<void> {
      *o = co_await c->request(std::move(r));
    };
    return aio::Task::spawn(ctx_.get_executor(), "request", body(&client_, std::move(req), out));
  }
};

TEST_F(HttpsClientTest, StatusAndBodyAsAnswered) {
  struct Case {
    int status;
    std::string body;
    // When false, body_limit stays unset and the body must come back empty: the service answers
    // 201 with "made", and the result holds "".
    bool read_body;
  };
  for (const Case& c : std::vector<Case>{{200, "fine", true},
                                         {204, "", true},
                                         {201, "made", false},
                                         {404, "none here", true},
                                         {500, "broken", true}}) {
    SCOPED_TRACE(c.status);
    svc_.script("/s", {.status = c.status, .body = c.body});
    infra::HttpsRequest req{.method = "POST",
                            .url = svc_.url("/s?token=abc"),
                            .headers = {{"X-QH-Token", "t0k"}, {"Content-Type", "text/plain; charset=utf-8"}},
                            .body = "report",
                            .total_timeout = 10};
    if (c.read_body) req.body_limit = 1024;
    auto res = call(req);
    // ok() means that an answer arrived, not that it was a good one: 404 and 500 pass here too,
    // and the caller has to look at the status.
    ASSERT_TRUE(res.ok()) << res.kind_name() << ": " << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.read_body ? c.body : "");
    const auto seen = svc_.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/s?token=abc");
    EXPECT_EQ(seen.header("X-QH-Token"), "t0k");
    // The port belongs in the Host header because the service does not listen on 443, the default
    // for https.
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(svc_.port()));
    EXPECT_EQ(seen.body, "report");
  }
}

// Each case fails before the request is sent. That is why sent must be false for all of them, and
// why neither of the two extra services may have seen a request.
TEST_F(HttpsClientTest, ConnectionFailuresByKind) {
  support::TestCa other_ca{{"localhost"}};
  FakeHttpsService foreign(ctx_.get_executor(), other_ca);  // a certificate from another CA
  support::TestCa elsewhere{{"elsewhere.example"}};
  FakeHttpsService misnamed(ctx_.get_executor(), elsewhere);  // a certificate for another name
  // This client trusts the CA of the misnamed service, so the host name is all that can fail in
  // that case. With client_ the unknown CA would already end the handshake, and the name check
  // would go untested.
  infra::HttpsClient trusts_elsewhere(support::client_context_trusting(elsewhere), &clock_);
  const uint16_t nobody = support::free_port();
  struct Case {
    std::string name;
    std::string url;
    const infra::HttpsClient* client;
    aio::ErrorKind kind;
  };
  // The last two cases fail on the URL alone: plain http is refused because allow_http is not set,
  // and 70000 lies above 65535, the highest port.
  for (const Case& c : std::vector<Case>{
           {"refused", "https://127.0.0.1:" + std::to_string(nobody) + "/", &client_, aio::ErrorKind::refused},
           {"another host name", misnamed.url("/", "localhost"), &trusts_elsewhere, aio::ErrorKind::tls},
           {"another CA", foreign.url("/"), &client_, aio::ErrorKind::tls},
           {"not https", "http://127.0.0.1:1/", &client_, aio::ErrorKind::other},
           {"port out of range", "https://127.0.0.1:70000/", &client_, aio::ErrorKind::other},
       }) {
    SCOPED_TRACE(c.name);
    auto res = call({.url = c.url, .total_timeout = 10}, c.client);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.failure, c.kind) << res.kind_name() << ": " << res.error;
    EXPECT_FALSE(res.error.empty());
    EXPECT_FALSE(res.sent);
  }
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
  // TearDown stops only svc_, so the local services are stopped here, before they go out of scope.
  support::run(ctx_, foreign.stop());
  support::run(ctx_, misnamed.stop());
}

// A held answer and a trickle against the two kinds of limit, on the fake clock.
TEST_F(HttpsClientTest, LimitsRunOnTheCallersClock) {
  // In this mode the request is received and counted but gets no answer, so only a limit can end
  // the call.
  svc_.script("/held", {.mode = FakeHttpsService::Mode::hold});
  svc_.script("/trickle", {.mode = FakeHttpsService::Mode::trickle, .body = "abcdefgh", .trickle_interval = 2.0});
  struct Case {
    std::string path;
    // In seconds; 0 switches that limit off. With total 0 the trickle may take its full 16 s,
    // since no single wait comes near the 10 s step.
    double total, step;
    bool times_out;
    // Tells a timeout before the answer began from one in the middle of the body. The trickle
    // under a total of 10 s has already delivered its status and some bytes, so it counts as
    // answered although it fails.
    bool answered;
  };
  for (const Case& c : std::vector<Case>{
           {"/held", 10, 0, true, false},
           {"/held", 0, 10, true, false},
           // One byte every 2 s for 16 s: each read is within a 10 s step, the whole is not within 10 s.
           {"/trickle", 0, 10, false, true},
           {"/trickle", 10, 0, true, true},
       }) {
    SCOPED_TRACE(c.path + (c.total > 0 ? " total" : " step"));
    infra::HttpsResult res;
    // Each path is used by two cases and the service's count goes on growing, so the arrival is
    // seen as a rise over this value.
    const size_t before = svc_.count(c.path);
    aio::Task task =
        start({.url = svc_.url(c.path), .total_timeout = c.total, .step_timeout = c.step, .body_limit = 1024}, &res);
    // The clock must not move before the request has arrived; otherwise part of the 10 s could
    // pass while the client is still connecting, and the case would test something else.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(c.path) > before; }));
    advance_with_io(9.0);
    EXPECT_FALSE(task.done()) << "nothing ends before the limit";
    // 9 s and 8 s make 17 s: past the limit of 10 s, and past the 16 s that the eight trickled
    // bytes need.
    advance_with_io(8.0);
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    if (c.times_out) {
      EXPECT_EQ(res.failure, aio::ErrorKind::timeout) << res.kind_name() << ": " << res.error;
      EXPECT_TRUE(res.sent);
      EXPECT_EQ(res.answered, c.answered);
    } else {
      ASSERT_TRUE(res.ok()) << res.kind_name() << ": " << res.error;
      EXPECT_EQ(res.body, "abcdefgh");
    }
  }
}

TEST_F(HttpsClientTest, BodyBoundAndBodylessReads) {
  svc_.script("/big", {.body = std::string(2048, 'x')});
  // The bound is inclusive: 2048 bytes fail against 2047 and pass against 2048. The failure comes
  // after the status has arrived, so answered is true although ok() is false.
  auto over = call({.url = svc_.url("/big"), .total_timeout = 10, .body_limit = 2047});
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.answered);
  EXPECT_NE(over.error.find("over the bound of 2047 bytes"), std::string::npos) << over.error;
  auto exact = call({.url = svc_.url("/big"), .total_timeout = 10, .body_limit = 2048});
  ASSERT_TRUE(exact.ok()) << exact.error;
  EXPECT_EQ(exact.body.size(), 2048u);
  // Unasked, a body is never read, whatever its size.
  auto status_only = call({.url = svc_.url("/big"), .total_timeout = 10});
  ASSERT_TRUE(status_only.ok()) << status_only.error;
  EXPECT_EQ(status_only.status, 200);
  EXPECT_TRUE(status_only.body.empty());
}

TEST_F(HttpsClientTest, RedirectsOnlyWhenAskedAndOnlyToHttps) {
  svc_.script("/final", {.body = "here"});
  svc_.script("/to-final", {.status = 302, .headers = {{"Location", "/final"}}});
  svc_.script("/to-plain", {.status = 301, .headers = {{"Location", "http://127.0.0.1:1/final"}}});
  svc_.script("/loop", {.status = 307, .headers = {{"Location", "/loop"}}});
  struct Case {
    std::string path;
    int max_redirects;
    int status;
    std::string body;
  };
  // A redirect that is not followed is no failure in this mode: the 3xx answer itself comes back.
  // That holds when redirects are not asked for, when the target is plain http, and when the three
  // allowed hops are used up.
  for (const Case& c : std::vector<Case>{{"/to-final", 0, 302, ""},
                                         {"/to-final", 3, 200, "here"},
                                         {"/to-plain", 3, 301, ""},
                                         {"/loop", 3, 307, ""}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_redirects));
    const size_t loops_before = svc_.count("/loop");
    auto res =
        call({.url = svc_.url(c.path), .total_timeout = 10, .max_redirects = c.max_redirects, .body_limit = 1024});
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.path == "/loop") EXPECT_EQ(svc_.count("/loop") - loops_before, 4u) << "the first request and 3 redirects";
  }
}

TEST_F(HttpsClientTest, SameOriginRedirectsPlainHttpAndRefusalPeek) {
  // This service has a certificate from the same CA as svc_, so a followed redirect would succeed.
  // The refusal below can therefore only come from the other port, which makes it another origin.
  FakeHttpsService elsewhere(ctx_.get_executor(), ca_, &clock_);
  FakeHttpsService plain(ctx_.get_executor(), ca_, &clock_, /*tls=*/false);
  elsewhere.script("/final", {.body = "there"});
  plain.script("/final", {.body = "plain"});
  svc_.script("/final", {.body = "here"});
  svc_.script("/to-final", {.status = 302, .headers = {{"Location", "/final"}}});
  svc_.script("/to-port", {.status = 302, .headers = {{"Location", elsewhere.url("/final")}}});
  svc_.script("/loop", {.status = 307, .headers = {{"Location", "/loop"}}});
  svc_.script("/refused", {.status = 400, .body = std::string(100000, 'r')});
  svc_.script("/ok", {.status = 200, .body = std::string(3000, 'k')});
  struct Case {
    std::string name;
    std::string url;
    bool allow_http;
    // Empty when an answer came back, whatever its status. With same_origin_redirects a redirect
    // that may not be followed is a failure of kind redirect with status 0, unlike in the test
    // above, where the 3xx is returned.
    std::optional<aio::ErrorKind> failure;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"same origin followed", svc_.url("/to-final"), false, std::nullopt, 200, "here"},
      {"another port refused", svc_.url("/to-port"), false, aio::ErrorKind::redirect, 0, ""},
      {"too many", svc_.url("/loop"), false, aio::ErrorKind::redirect, 0, ""},
      {"plain http when allowed", plain.url("/final"), true, std::nullopt, 200, "plain"},
      {"plain http otherwise", plain.url("/final"), false, aio::ErrorKind::other, 0, ""},
      {"a refusal: what arrived, up to the peek", svc_.url("/refused"), false, std::nullopt, 400,
       std::string(1000, 'r')},
      {"a success: the whole body", svc_.url("/ok"), false, std::nullopt, 200, std::string(3000, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two limits treat a long body differently. The 400 answer has 100000 bytes, far over
    // body_limit, yet it is cut to the 1000 of error_peek without an error. The 200 answer ignores
    // the peek and is read whole, as its 3000 bytes fit into 4096.
    auto res = call({.url = c.url,
                     .total_timeout = 10,
                     .max_redirects = 3,
                     .same_origin_redirects = true,
                     .allow_http = c.allow_http,
                     .body_limit = 4096,
                     .error_peek = 1000});
    EXPECT_EQ(res.failure, c.failure) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(svc_.count("/loop"), 4u) << "the first request and 3 redirects";
  support::run(ctx_, elsewhere.stop());
  support::run(ctx_, plain.stop());
}

TEST_F(HttpsClientTest, ProxyOnlyForCallersThatAskForIt) {
  support::FakeConnectProxy proxy(ctx_.get_executor());
  support::ScopedEnv env({{"https_proxy", proxy.url()}});
  svc_.script("/p", {.body = "ok"});
  // The variable is set in both rounds, so the first shows that the environment alone does not
  // bring in the proxy. The proxy's list is never emptied: it must hold 0 targets after the first
  // round and 1 after the second, which depends on this order.
  for (bool use_proxy : {false, true}) {
    SCOPED_TRACE(use_proxy);
    const size_t before = svc_.count("/p");
    auto res = call({.url = svc_.url("/p"), .use_proxy = use_proxy, .total_timeout = 10, .body_limit = 100});
    ASSERT_TRUE(res.ok()) << res.kind_name() << ": " << res.error;
    EXPECT_EQ(res.body, "ok");
    EXPECT_EQ(svc_.count("/p"), before + 1) << "the request arrives";
    EXPECT_EQ(proxy.targets().size(), use_proxy ? 1u : 0u);
  }
  // The proxy is told only the host and port to connect to; the path "/p" does not show up there.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(svc_.port())});
  support::run(ctx_, proxy.stop());
}

TEST_F(HttpsClientTest, CancellationClosesTheConnection) {
  svc_.script("/held", {.mode = FakeHttpsService::Mode::hold});
  // A first request warms up what the process keeps once (the TLS context's store).
  svc_.script("/warm", {});
  ASSERT_TRUE(call({.url = svc_.url("/warm"), .total_timeout = 10}).ok());
  // Taken after the warm-up, so that descriptors the process opens once and keeps do not look like
  // a leak of the hundred requests below.
  const int fds_before = support::open_fd_count();
  for (int i = 0; i < 100; ++i) {
    infra::HttpsResult res;
    aio::Task task = start({.url = svc_.url("/held"), .step_timeout = 10, .body_limit = 100}, &res);
    // Waiting for the arrival makes the cancellation hit a request that is already waiting for its
    // answer, rather than one still connecting.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count("/held") == static_cast<size_t>(i + 1); }));
    task.cancel();
    // The coroutine holds a pointer to res, so the round may not end before the task has.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    EXPECT_TRUE(task.cancelled()) << "the cancellation passes through";
  }
  // The service's side of each connection ends once it sees the client gone.
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.open_connections() == 0; }));
  // At most, not equal: a descriptor still open at the first count, such as one of the warm-up
  // connection, may have been closed since.
  EXPECT_LE(support::open_fd_count(), fds_before);
}

}  // namespace
}  // namespace qh
