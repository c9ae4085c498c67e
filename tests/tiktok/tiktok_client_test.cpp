// The TikTok service client against a local fake of the service (TLS with a
// test CA, or plain HTTP on loopback), on a fake clock.
#include "aio/task.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "tiktok/tiktok_live.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qh::tiktok {
namespace {

using support::FakeHttpsService;
using Mode = FakeHttpsService::Mode;

// Never printed: tests compare it without showing it.
const std::string kToken = "SENTINEL-tok-7f3a9";
const std::string kInfo = "/api/v5/slobs/tiktok/info";

// What a call ended with: a value, a TikTokLiveError, or another failure.
struct Outcome {
  // Stays null when the call throws.
  Json value;
  std::optional<std::string> error;  // TikTokLiveError's message
  std::optional<int> status;
  bool needs_login = false;
  // Holds what is not a TikTokLiveError, such as Json::parse_error, so that a test can rethrow it
  // and check its type.
  std::exception_ptr other;
  // True after a value or a stored failure, but false after a cancellation, which leaves capture
  // before this is set.
  bool done = false;
};

// Members are built in the order declared and destroyed in reverse, so the loop, the clock and the
// CA must stay above the service and the HTTP client that are made from them.
class TikTokClientTest : public ::testing::Test {
 protected:
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  support::LogCapture logs_;
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::TestCa ca_{{"localhost"}};
  // The service and the HTTP client share one fake clock, so moving it affects the waits of both.
  FakeHttpsService svc_{ctx_.get_executor(), ca_, &clock_};
  infra::HttpsClient http_{support::client_context_trusting(ca_), &clock_};

  // The service is stopped first, and the count of open connections is read after that. Every test
  // of the fixture gets these two checks, whatever it did itself.
  void TearDown() override {
    support::run(ctx_, svc_.stop());
    EXPECT_EQ(svc_.open_connections(), 0u);
    EXPECT_FALSE(logs_.contains_text(kToken)) << "the token never reaches a log line";
  }

  // An empty base means the fixture's own TLS service; tests pass another base to reach a
  // different server.
  TikTokLiveClient client(const std::string& base = "") const {
    return TikTokLiveClient(kToken, base.empty() ? svc_.url("/api/v5/slobs") : base, http_);
  }

  // The callable is taken by value because the lambdas passed in are themselves coroutines. They
  // reach their captures through the closure, which must therefore live in this frame until the
  // call ends. The outcome is a plain pointer, so the caller keeps it alive.
  static aio::Awaitable<void> capture(std::function<aio::Awaitable<Json>()> call, Outcome* out) {
    try {
      out->value = co_await call();
    } catch (const TikTokLiveError& e) {
      out->error = e.what();
      out->status = e.status();
      out->needs_login = e.needs_login();
    } catch (const aio::Cancelled&) {
      // Passed on so that the task itself ends as cancelled. This handler must come before the
      // catch-all, which would otherwise store the cancellation as an ordinary failure.
      throw;
    } catch (...) {
      out->other = std::current_exception();
    }
    out->done = true;
  }

  // Runs a call to its end; the fake clock moves only for the category
  // search's pauses (each recorded in `pauses`).
  Outcome run(std::function<aio::Awaitable<Json>()> call) {
    Outcome out;
    aio::Task task = aio::Task::spawn(ctx_.get_executor(), "call", capture(std::move(call), &out));
    // The predicate also drives the clock: when something sleeps, it looks at the nearest deadline
    // and jumps to it if it is short enough. Without that, a call waiting between two attempts
    // would never finish, as fake time does not pass by itself.
    EXPECT_TRUE(support::run_until(ctx_, [&] {
      if (task.done()) return true;
      if (clock_.sleepers() > 0) {
        const double due = clock_.next_deadline() - clock_.monotonic();
        // A pause of 0.4 s passes this test and is skipped at once, while a request limit 20 s
        // away is left alone, so waiting for real I/O cannot trigger a timeout. The small margin
        // absorbs rounding in the subtraction.
        if (due <= CATEGORY_RETRY_S + 1e-6) {
          pauses.push_back(due);
          clock_.advance(due);
        }
      }
      return false;
    }));
    // Checked for every call made through run(), not just in the tests about refusals.
    if (out.error) EXPECT_EQ(out.error->find(kToken), std::string::npos) << "the token never reaches a message";
    return out;
  }

  // Goes through _request, so the test sees the answer as parsed, without what account_info does
  // to it afterwards. The client is captured by reference; a temporary is fine because run()
  // finishes within the same expression.
  Outcome info(const TikTokLiveClient& c) {
    return run([&c]() -> aio::Awaitable<Json> { co_return co_await c._request("GET", "/tiktok/info"); });
  }

  // Starts a call as a task, for tests that move the clock by hand.
  aio::Task start(const TikTokLiveClient& c, Outcome* out) {
    // Returns while the call is still in progress, so both the client and the outcome must outlive
    // the task.
    return aio::Task::spawn(ctx_.get_executor(), "call",
                            capture([&c]() -> aio::Awaitable<Json> { co_return co_await c.account_info(); }, out));
  }

  // Moves the fake clock in small steps, letting loopback I/O run between them.
  void advance_with_io(double total) {
    // A total of 19.0 takes 38 steps of half a second. After each one the loop gets up to 5 ms of
    // real time, so that socket events and expired timers are handled in between instead of after
    // one large jump.
    for (double moved = 0; moved < total; moved += 0.5) {
      clock_.advance(0.5);
      ctx_.run_for(std::chrono::milliseconds(5));
      // run_for can leave the context stopped when it runs out of work, and a stopped context runs
      // nothing until it is restarted.
      ctx_.restart();
    }
  }

  // Keeps the order of arrival, so a test can compare the full set of headers and not just look
  // for some of them.
  static std::vector<std::string> header_names(const FakeHttpsService::Recorded& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    return names;
  }

  // Returns the decoded value. The two marker strings keep a bad target and an absent parameter
  // apart from a parameter that was sent empty.
  static std::string query_param(const std::string& target, const std::string& name) {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return "<bad target>";
    auto it = u->params().find(name);
    return it == u->params().end() ? "<none>" : std::string((*it).value);
  }

  // Added to by run() and not cleared there, so a test that makes several calls has to empty it
  // before each one it measures.
  std::vector<double> pauses;
};

TEST_F(TikTokClientTest, RequestsCarryTheTwoHeadersTheMethodPathAndEncodedQueryOrForm) {
  svc_.script(kInfo, {.body = R"({"username": "dana"})"});
  svc_.script("/api/v5/slobs/tiktok/stream/start", {.body = R"({"id": "1"})"});
  // Trailing slashes on the base must be dropped, since paths begin with one: a base ending in
  // "///" still has to give a target with single slashes.
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base ending in '" + suffix + "'");
    const auto c = client(svc_.url("/api/v5/slobs") + suffix);
    EXPECT_EQ(c.api_base(), svc_.url("/api/v5/slobs"));
    const auto out = info(c);
    ASSERT_TRUE(out.done && !out.error && !out.other);
    EXPECT_EQ(out.value, Json::parse(R"({"username": "dana"})"));
    const auto seen = svc_.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, kInfo);
    // The complete list is compared, so a header added by the client or by the HTTP layer makes
    // this fail, as does a change of order.
    EXPECT_EQ(header_names(seen), (std::vector<std::string>{"Host", "Authorization", "User-Agent", "Connection"}));
    EXPECT_TRUE(seen.header("Authorization") == "Bearer " + kToken) << "the bearer token, as given";
    EXPECT_EQ(seen.header("User-Agent"), USER_AGENT);
  }

  const auto c = client();
  // Contains the characters that have a meaning in a target: an unencoded & or # would end the
  // value early, and a bare + could be read as a space.
  const std::string query = "a b&c=d+é/?#";
  auto got = run([&]() -> aio::Awaitable<Json> {
    co_return co_await c._request("GET", "/tiktok/info", {.params = {{"category", query}}});
  });
  ASSERT_TRUE(got.done && !got.error);
  EXPECT_EQ(query_param(svc_.requests().back().target, "category"), query) << svc_.requests().back().target;

  // Entries in data go into the request body as a form, while params above went into the query.
  got = run([&]() -> aio::Awaitable<Json> {
    co_return co_await c._request("POST", "/tiktok/stream/start",
                                  {.data = {{{"title", "Mon live & co = 100% +fun"}, {"category", "Jeux vidéo"}}}});
  });
  ASSERT_TRUE(got.done && !got.error);
  EXPECT_EQ(got.value, Json::parse(R"({"id": "1"})"));
  const auto post = svc_.requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v5/slobs/tiktok/stream/start");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding writes a space as + and therefore a real plus as %2B; é becomes its two UTF-8
  // bytes, %C3%A9. The fields keep the order in which they were given.
  EXPECT_EQ(post.body, "title=Mon+live+%26+co+%3D+100%25+%2Bfun&category=Jeux+vid%C3%A9o");
}

TEST_F(TikTokClientTest, RefusalsGiveTheMessageStatusAndSafeDetail) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool needs_login;
  };
  // The common start of the messages. The status and a closing bracket follow, and then " : " with
  // the detail, but just when there is one: the HTML body of the 401 leaves the message ending at
  // the bracket.
  const std::string refused = "GET /tiktok/info refusé (HTTP ";
  const std::vector<Case> cases = {
      {401, "<html><body>Unauthorized</body></html>", refused + "401)", true},
      {403, R"({"message": "Forbidden"})", refused + "403) : Forbidden", true},
      {404, "", refused + "404)", false},
      {422, R"({"message": "X", "errors": {"category": ["Y", "Z"]}})", refused + "422) : X | category: Y; Z", false},
      {500, R"({"message": "jeton )" + kToken + R"( invalide", "error": "Bearer )" + kToken + R"("})",
       refused + "500) : jeton *** invalide | Bearer ***", false},
      {400, R"({"message": ")" + std::string(300, 'm') + R"("})", refused + "400) : " + std::string(199, 'm') + "…",
       false},
      // 10 MiB: only the first bytes are read, no longer JSON once cut.
      {502, R"({"message": ")" + std::string(10 * 1024 * 1024, 'x') + R"("})", refused + "502)", false},
  };
  const auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    // Replaces the answer for the same path, so one client can go through all the cases.
    svc_.script(kInfo, {.status = k.status, .body = k.body});
    const auto out = info(c);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(*out.error, k.message);
    EXPECT_EQ(out.status, k.status);
    EXPECT_EQ(out.needs_login, k.needs_login);
  }
}

TEST_F(TikTokClientTest, TimeOutsOnTheFakeClock) {
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
    std::string message;
    std::optional<int> status;
  };
  // The limit covers the body as well as the status line. Once a refusal's status is known, a late
  // body costs no more than the detail: the error still carries 401, where the other two carry no
  // status.
  const std::vector<Case> cases = {
      {"status held", {.mode = Mode::hold, .body = "{}"}, "GET /tiktok/info : délai dépassé", std::nullopt},
      {"success body held", {.mode = Mode::hold_body, .body = "{}"}, "GET /tiktok/info : délai dépassé", std::nullopt},
      {"refusal body held",
       {.mode = Mode::hold_body, .status = 401, .body = R"({"message": "late"})"},
       "GET /tiktok/info refusé (HTTP 401)",
       401},
  };
  const auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    svc_.script(kInfo, k.script);
    const size_t before = svc_.count(kInfo);
    Outcome out;
    aio::Task task = start(c, &out);
    // The clock must not move until the request has arrived, or the limit could expire while still
    // connecting. The count is compared with its earlier value because it runs on across the
    // cases.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kInfo) > before; }));
    advance_with_io(19.0);
    EXPECT_FALSE(task.done()) << "nothing ends before 20 s";
    // Brings the total from 19.0 to 20.5 s, so the two checks lie on either side of the 20 s
    // limit.
    advance_with_io(1.5);
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(*out.error, k.message);
    EXPECT_EQ(out.status, k.status);
  }
  // Lets the held answers go before TearDown stops the service.
  svc_.release(kInfo);
}

TEST_F(TikTokClientTest, SuccessfulAnswersAndTheirReader) {
  const auto c = client();
  svc_.script(kInfo, {.body = ""});
  EXPECT_EQ(info(c).value, Json(nullptr));
  svc_.script(kInfo, {.body = " \n "});
  EXPECT_EQ(info(c).value, Json(nullptr));
  svc_.script(kInfo,
              {.body = "{\"username\": \"Ren\xe9\"}", .headers = {{"Content-Type", "text/plain; charset=latin-1"}}});
  EXPECT_EQ(info(c).value, Json::parse(R"({"username": "René"})"));
  // An array answer of account_info is the empty object.
  svc_.script(kInfo, {.body = R"([{"username": "x"}])"});
  auto array = run([&c]() -> aio::Awaitable<Json> { co_return co_await c.account_info(); });
  EXPECT_EQ(array.value, Json::object());

  struct Bad {
    std::string name;
    std::string body;
  };
  // Parsing problems in a successful answer are not turned into TikTokLiveError, so code that
  // catches just that type does not catch these.
  for (const Bad& b : std::vector<Bad>{{"HTML", "<html>Bad gateway</html>"},
                                       {"not UTF-8", "{\"username\": \"Ren\xe9\"}"},
                                       {"nested deep", std::string(200000, '[') + std::string(200000, ']')}}) {
    SCOPED_TRACE(b.name);
    svc_.script(kInfo, {.body = b.body});
    const auto out = info(c);
    // The call ended, although with a failure: done does not mean success.
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.error) << "not a TikTokLiveError";
    ASSERT_TRUE(out.other);
    EXPECT_THROW(std::rethrow_exception(out.other), Json::parse_error);
  }
}

TEST_F(TikTokClientTest, TransportFailuresAndRedirects) {
  support::TestCa other_ca{{"localhost"}};
  FakeHttpsService foreign(ctx_.get_executor(), other_ca);  // a certificate from another CA
  FakeHttpsService elsewhere(ctx_.get_executor(), ca_);     // trusted, at another port
  elsewhere.script(kInfo, {.body = R"({"stolen": true})"});
  // Nothing listens on a port that was just found free, so the connection is refused.
  const std::string nobody = "https://127.0.0.1:" + std::to_string(support::free_port()) + "/api/v5/slobs";

  // The target has a certificate from the trusted CA and differs by its port alone, so the failure
  // expected below comes from the redirect rule and not from TLS.
  svc_.script("/api/v5/slobs/to-port", {.status = 302, .headers = {{"Location", elsewhere.url(kInfo)}}});
  svc_.script("/api/v5/slobs/to-http",
              {.status = 301, .headers = {{"Location", "http://127.0.0.1:" + std::to_string(svc_.port()) + kInfo}}});
  // A relative location stays on the same origin and is followed, with its query kept.
  svc_.script("/api/v5/slobs/same", {.status = 307, .headers = {{"Location", "/api/v5/slobs/final?x=1"}}});
  svc_.script("/api/v5/slobs/final", {.body = R"({"here": 1})"});
  svc_.script("/api/v5/slobs/loop", {.status = 302, .headers = {{"Location", "/api/v5/slobs/loop"}}});

  struct Case {
    std::string name;
    std::string base;
    std::string path;
    std::string message;
  };
  // Failures without a usable answer put a short kind after the colon: refused, tls or redirect.
  // An empty base uses the fixture's service, where the redirects above are scripted.
  const std::vector<Case> cases = {
      {"refused", nobody, "/tiktok/info", "GET /tiktok/info : refused"},
      {"another CA", foreign.url("/api/v5/slobs"), "/tiktok/info", "GET /tiktok/info : tls"},
      {"redirect to another port", "", "/to-port", "GET /to-port : redirect"},
      {"redirect to http", "", "/to-http", "GET /to-http : redirect"},
      {"more than 3 redirects", "", "/loop", "GET /loop : redirect"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto c = client(k.base);
    const auto out = run([&]() -> aio::Awaitable<Json> { co_return co_await c._request("GET", k.path); });
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(*out.error, k.message);
    EXPECT_EQ(out.status, std::nullopt);
    EXPECT_FALSE(out.needs_login);
  }
  // The handshake fails before any request is sent, so the token did not leave the client.
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token never goes to another origin";
  EXPECT_EQ(svc_.count("/api/v5/slobs/loop"), 4u) << "the first request and 3 redirects";

  const auto c = client();
  const auto same = run([&]() -> aio::Awaitable<Json> { co_return co_await c._request("GET", "/same"); });
  EXPECT_EQ(same.value, Json::parse(R"({"here": 1})"));
  const auto followed = svc_.requests().back();
  EXPECT_EQ(followed.target, "/api/v5/slobs/final?x=1");
  // Within the same origin the token is sent again with the redirected request.
  EXPECT_TRUE(followed.header("Authorization") == "Bearer " + kToken);
  // TearDown stops the fixture's own service; the ones made here have to be stopped by the test.
  support::run(ctx_, foreign.stop());
  support::run(ctx_, elsewhere.stop());
}

TEST_F(TikTokClientTest, PlainHttpOnlyToALoopbackBase) {
  FakeHttpsService plain(ctx_.get_executor(), ca_, &clock_, /*tls=*/false);
  plain.script(kInfo, {.body = R"({"username": "local"})"});
  // The address and the name are both tried, since loopback has to be recognised in either form.
  const auto local = info(client(plain.url("/api/v5/slobs", "127.0.0.1")));
  EXPECT_EQ(local.value, Json::parse(R"({"username": "local"})"));
  const auto by_name = info(client(plain.url("/api/v5/slobs", "localhost")));
  EXPECT_EQ(by_name.value, Json::parse(R"({"username": "local"})"));
  EXPECT_EQ(plain.count(kInfo), 2u);
  support::run(ctx_, plain.stop());
}

TEST_F(TikTokClientTest, NoProxyAndABoundedAnswer) {
  support::FakeConnectProxy proxy(ctx_.get_executor());
  // Set after http_ was built, so this checks that the variables are not followed when a request
  // is made. Both spellings of the name are covered.
  support::ScopedEnv env({{"https_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"all_proxy", proxy.url()}});
  svc_.script(kInfo, {.body = R"({"username": "direct"})"});
  const auto c = client();
  EXPECT_EQ(info(c).value, Json::parse(R"({"username": "direct"})"));
  EXPECT_TRUE(proxy.targets().empty()) << "never through a proxy";
  // A successful answer past the bound is a failure of the call, not read whole.
  svc_.script(kInfo, {.body = "[" + std::string(ANSWER_BODY_MAX, ' ') + "]"});
  // The body is valid JSON, an empty array padded with spaces, and is two bytes over the bound
  // because of the brackets. Its size is thus the one thing that can fail it.
  const auto big = info(c);
  ASSERT_TRUE(big.error.has_value());
  EXPECT_EQ(*big.error, "GET /tiktok/info : other");
  support::run(ctx_, proxy.stop());
}

TEST_F(TikTokClientTest, CancellationLeavesNothingOpen) {
  svc_.script(kInfo, {.mode = Mode::hold});
  const auto c = client();
  // Repeated so that a connection or timer left behind by one cancellation would add up and show
  // in the two checks after the loop.
  for (int i = 0; i < 20; ++i) {
    Outcome out;
    aio::Task task = start(c, &out);
    // Waits until the request is held by the service, so the cancellation hits a call that is
    // waiting for its answer.
    ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kInfo) == static_cast<size_t>(i + 1); }));
    task.cancel();
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    EXPECT_TRUE(task.cancelled()) << "the cancellation passes through";
    EXPECT_FALSE(out.done);
  }
  // The service notices a closed connection when the loop next runs, so this is awaited and not
  // read at once.
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.open_connections() == 0; }));
  EXPECT_EQ(clock_.sleepers(), 0u) << "no time limit left armed";
}

// ---- account and categories -------------------------------------------------------

TEST_F(TikTokClientTest, AccountAndUsernameFromOneRequestEach) {
  svc_.script(kInfo, {.body = R"({"data": {"user": {"display_name": "Dana"}, "application_status": {"status":
                                 "never_applied"}, "can_be_live": false}})"});
  const auto c = client();
  Account account;
  std::string name;
  // Captures by reference, which holds because the lambda stays in scope and the next statement
  // runs the coroutine to its end.
  auto body = [&]() -> aio::Awaitable<void> {
    account = co_await c.account();
    name = co_await c.username();
  };
  support::run(ctx_, body());
  // Found two levels down, at data.user.display_name.
  EXPECT_EQ(account.username, "Dana");
  EXPECT_EQ(account.application_status, "never_applied");
  EXPECT_EQ(account.can_go_live, false);
  EXPECT_EQ(name, "Dana");
  // One request for account() and one for username(): the first answer is not kept for the second
  // call.
  EXPECT_EQ(svc_.count(kInfo), 2u);

  svc_.script(kInfo, {.status = 401, .body = "{}"});
  // Wrapped to return JSON because run() expects it; the refusal is thrown before the null is
  // returned.
  auto refused = run([&c]() -> aio::Awaitable<Json> {
    co_await c.account();
    co_return nullptr;
  });
  EXPECT_TRUE(refused.needs_login);
}

// Turns the list into JSON so that a search can go through run() and be compared with a literal.
Json categories_json(const std::vector<Category>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back({{"id", c.id}, {"name", c.name}});
  return out;
}

TEST_F(TikTokClientTest, CategorySearchRetriesAndList) {
  using S = FakeHttpsService::Script;
  struct Case {
    std::string name;
    std::string query;
    std::vector<S> answers;  // in order; the path answers 404 past them
    std::string expected;    // the list as JSON, or the error message
    size_t requests;
    std::vector<double> pauses;
  };
  const std::string ok_list = R"({"categories": [{"game_mask_id": 12, "full_name": "Fortnite"}]})";
  // A failure or an empty list is asked again once, after 0.4 s, unless the query is blank; if
  // both attempts fail, the second error is reported. An entry named Other with an empty id closes
  // the list unless the service sent that name in any letter case. Entries without a usable label
  // are dropped, a numeric id becomes text, and blank fields fall through to the next:
  // game_mask_id "" with id 9 gives "9".
  const std::vector<Case> cases = {
      {"500 then success",
       "fort",
       {{.status = 500, .body = "{}"}, {.body = ok_list}},
       R"([{"id": "12", "name": "Fortnite"}, {"id": "", "name": "Other"}])",
       2,
       {0.4}},
      {"two 401s",
       "fort",
       {{.status = 401, .body = R"({"message": "first"})"}, {.status = 401, .body = R"({"message": "second"})"}},
       "GET /tiktok/info refusé (HTTP 401) : second",
       2,
       {0.4}},
      {"three failures: still two requests",
       "fort",
       {{.status = 500}, {.status = 500}, {.status = 500}},
       "GET /tiktok/info refusé (HTTP 500)",
       2,
       {0.4}},
      {"empty first answer asked again",
       "fort",
       {{.body = R"({"categories": []})"}, {.body = ok_list}},
       R"([{"id": "12", "name": "Fortnite"}, {"id": "", "name": "Other"}])",
       2,
       {0.4}},
      {"empty twice", "fort", {{.body = "{}"}, {.body = "{}"}}, R"([{"id": "", "name": "Other"}])", 2, {0.4}},
      {"empty query asked once", "   ", {{.body = R"({"categories": []})"}}, R"([{"id": "", "name": "Other"}])", 1, {}},
      {"OTHER from the service",
       "o",
       {{.body = R"({"data": {"categories": [{"id": 1, "name": "OTHER"}]}})"}},
       R"([{"id": "1", "name": "OTHER"}])",
       1,
       {}},
      {"' Other' is not other",
       "o",
       {{.body = R"({"categories": [{"id": "7", "title": " Other"}]})"}},
       R"([{"id": "7", "name": " Other"}, {"id": "", "name": "Other"}])",
       1,
       {}},
      {"entries without label or id",
       "o",
       {{.body = R"({"categories": [{"id": 1}, {"id": 2, "name": ""}, {"id": 3, "name": 5}, "x",
                                    {"name": "No id"}, {"id": "", "game_mask_id": "", "full_name": "Blank id"},
                                    {"game_mask_id": "", "id": 9, "full_name": "", "name": "Fallbacks"}]})"}},
       R"([{"id": "", "name": "No id"}, {"id": "", "name": "Blank id"}, {"id": "9", "name": "Fallbacks"},
           {"id": "", "name": "Other"}])",
       1,
       {}},
      {"categories as an object",
       "o",
       {{.body = R"({"categories": {"id": 1, "name": "A"}})"}},
       R"([{"id": "", "name": "Other"}])",
       1,
       {}},
  };
  const auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The lasting answer of the path, set before the queued ones that are served ahead of it.
    svc_.script(kInfo, {.status = 404, .body = "{}"});
    for (const S& s : k.answers) svc_.queue(kInfo, s);
    const size_t before = svc_.count(kInfo);
    pauses.clear();
    const auto out =
        run([&]() -> aio::Awaitable<Json> { co_return categories_json(co_await c.search_categories(k.query)); });
    // An expected text that begins with a bracket is a list; any other is an error message.
    if (k.expected.front() == '[') {
      ASSERT_FALSE(out.error) << *out.error;
      EXPECT_EQ(out.value, Json::parse(k.expected));
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(*out.error, k.expected);
    }
    EXPECT_EQ(svc_.count(kInfo) - before, k.requests);
    ASSERT_EQ(pauses.size(), k.pauses.size());
    // Compared with a margin, since each pause was computed by subtracting two clock readings.
    for (size_t i = 0; i < pauses.size(); ++i) EXPECT_NEAR(pauses[i], k.pauses[i], 1e-6);
    // Drop what a case left queued.
    while (svc_.count(kInfo) - before < k.answers.size()) {
      // Each of these calls uses up one queued answer. The case with three failures queues 3 and
      // takes 2, so one call here keeps the third from reaching the next case.
      info(c);
    }
  }
}

TEST_F(TikTokClientTest, CategorySearchCancelledDuringItsPause) {
  svc_.script(kInfo, {.status = 500, .body = "{}"});
  const auto c = client();
  Outcome out;
  aio::Task task = aio::Task::spawn(
      ctx_.get_executor(), "search",
      capture([&c]() -> aio::Awaitable<Json> { co_return categories_json(co_await c.search_categories("fort")); },
              &out));
  // Recognises the pause by its length: one sleeper with a deadline 0.4 s away cannot be the 20 s
  // limit of a request. The task is driven here and not through run(), which would skip the pause.
  ASSERT_TRUE(support::run_until(ctx_, [&] {
    return svc_.count(kInfo) == 1 && clock_.sleepers() == 1 &&
           std::abs(clock_.next_deadline() - clock_.monotonic() - CATEGORY_RETRY_S) < 1e-6;
  })) << "the pause of 0.4 s after the first failure";
  task.cancel();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  // Goes past the 0.4 s, so a timer that survived the cancellation would fire now and send the
  // second request.
  clock_.advance(1.0);
  support::poll(ctx_);
  EXPECT_EQ(svc_.count(kInfo), 1u) << "no second attempt";
}

TEST_F(TikTokClientTest, CategoryQueryTrimmedThenCutTo25Characters) {
  // The list is not empty, so no search is repeated and the last recorded request belongs to the
  // query under test.
  svc_.script(kInfo, {.body = R"({"categories": [{"id": 1, "name": "A"}]})"});
  const auto c = client();
  struct Case {
    std::string query;
    std::string sent;
  };
  // Characters are counted, not bytes: five é and the 20 letters a to t make 25 characters in 30
  // bytes. Trimming covers the wide space U+3000 and comes before the cut; 24 x, a space and y are
  // 26 characters, so the cut removes the y and the space before it stays at the end.
  for (const Case& k : std::vector<Case>{
           {"  ééééé" + std::string("abcdefghijklmnopqrstuvwxyz0123456789") + " \t", "éééééabcdefghijklmnopqrst"},
           {"\u3000 fort nite  ", "fort nite"},
           {std::string(24, 'x') + " y", std::string(24, 'x') + " "},
           {"", ""}}) {
    SCOPED_TRACE(k.query);
    const auto out =
        run([&]() -> aio::Awaitable<Json> { co_return categories_json(co_await c.search_categories(k.query)); });
    ASSERT_FALSE(out.error);
    EXPECT_EQ(query_param(svc_.requests().back().target, "category"), k.sent);
  }
}

}  // namespace
}  // namespace qh::tiktok
