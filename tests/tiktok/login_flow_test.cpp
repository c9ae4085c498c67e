// The browser login: the PKCE pair and the login address as tables, the
// callback server driven with curl against the flow's port, the code
// exchange against a local fake of the service, and the time-out and
// clean-up on a fake clock.
#include "aio/task.hpp"
#include "infra/unicode_text.hpp"
#include "support/fake_https.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/web_clients.hpp"
#include "tiktok/tiktok_live.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

namespace qh::tiktok {
namespace {

using support::FakeHttpsService;

// The path as the fake sees it. The base handed to the flow already holds "/api/v5/slobs/", so the
// flow itself adds only "auth/data".
const std::string kExchange = "/api/v5/slobs/auth/data";
// Never printed: compared without being shown.
const std::string kToken = "SENTINEL-oauth-5d1c";
const std::string kCode = "SENTINEL-code-91ab";

// The lengths follow from base64url without padding, at six bits a character: a SHA-256 digest is
// 256 bits, which takes 43 characters, and 86 characters hold 64 bytes. Recomputing each challenge
// from its verifier ties the two halves of a pair together.
TEST(Pkce, TheChallengeIsTheRfcVectorAndPairsAreFreshAndUnpadded) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto [v1, c1] = make_pkce();
  const auto [v2, c2] = make_pkce();
  EXPECT_NE(v1, v2);
  EXPECT_NE(c1, c2);
  for (const auto& [verifier, challenge] : {std::pair{v1, c1}, std::pair{v2, c2}}) {
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge, pkce_challenge(verifier));
    for (const std::string& s : {verifier, challenge}) {
      EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << "the URL alphabet, no padding";
    }
  }
}

// The whole address is compared as one string, so a change in parameter order fails here. "tiktok"
// and "force_verify" must stay bare: a query builder that writes "tiktok=" would break the match.
TEST(LoginUrl, ExactOrderBareFlagsAndTheEncodedChallenge) {
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_EQ(build_login_url(49152, challenge, "https://login.test/slobs/login"),
            "https://login.test/slobs/login?skip_splash=true&external=electron&tiktok&force_verify&origin=slobs"
            "&port=49152&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_flow=true");
  EXPECT_EQ(LOGIN_BASE("web.test"), "https://web.test/slobs/login");
  // Without a third argument the address is built on LOGIN_BASE() with its default host.
  EXPECT_TRUE(build_login_url(1, "x").starts_with(LOGIN_BASE()));
  // Outside the unreserved set, everything is encoded, "/" included.
  EXPECT_NE(build_login_url(7, "a/b+c=").find("&code_challenge=a%2Fb%2Bc%3D&code_flow=true"), std::string::npos);
}

// Members are built from top to bottom and destroyed in reverse. The service and the HTTPS client
// take ctx_, ca_ and the address of clock_, so those three must stay declared above them.
class LoginFlowTest : public ::testing::Test {
 protected:
  // As the first member it is in place before the HTTPS client and curl are built, and it goes
  // only after both are destroyed.
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  support::LogCapture logs_;
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::TestCa ca_{{"localhost"}};
  FakeHttpsService svc_{ctx_.get_executor(), ca_, &clock_};
  infra::HttpsClient http_{support::client_context_trusting(ca_), &clock_};
  // The callback server runs on ctx_, so the loop has to turn while curl waits for its answer; the
  // pump passed here does that.
  support::Curl curl_{support::pump_loop(ctx_)};

  // The fake is stopped while ctx_ can still run its coroutine. The log check comes last, so it
  // covers everything a test wrote, including during its clean-up.
  void TearDown() override {
    support::run(ctx_, svc_.stop());
    for (const std::string& secret : {kToken, kCode}) {
      EXPECT_FALSE(logs_.contains_text(secret.substr(0, 8) + secret.substr(8))) << "no secret in a log line";
    }
  }

  // Builds a flow without starting it. The callback host is the loopback address, and the login
  // page's base is a name that is only compared as text.
  std::shared_ptr<LoginFlow> make_flow() {
    return std::make_shared<LoginFlow>(ctx_.get_executor(), "127.0.0.1", svc_.url("/api/v5/slobs/"),
                                       "https://login.test/slobs/login", http_);
  }

  // The flow is a parameter of the lambda and not a capture: a coroutine copies its parameters
  // into its own frame, while captures live in the lambda object and would dangle if that went
  // first.
  std::shared_ptr<LoginFlow> started() {
    auto flow = make_flow();
    auto body = [](std::shared_ptr<LoginFlow> f) -> aio::Awaitable<void> { co_await f->start(); };
    support::run(ctx_, body(flow));
    return flow;
  }

  void close(const std::shared_ptr<LoginFlow>& flow) {
    auto body = [](std::shared_ptr<LoginFlow> f) -> aio::Awaitable<void> { co_await f->close(); };
    support::run(ctx_, body(flow));
  }

  // Plays the browser's return. The flow must have been started, since its port is read here, and
  // the target brings its own leading slash.
  support::CurlResult back(const LoginFlow& flow, const std::string& target, const std::string& method = "GET") {
    return curl_.run({.method = method, .url = "http://127.0.0.1:" + std::to_string(flow.port) + target});
  }

  // How one wait ended. A TikTokLiveError fills error, status and needs_login together; a
  // cancellation sets only its flag, and whatever else was thrown is kept in other, to be rethrown
  // by the test. The done flag is set in each of these cases.
  struct Outcome {
    std::optional<std::string> token;
    std::optional<std::string> error;  // TikTokLiveError
    std::optional<int> status;
    bool needs_login = false;
    std::exception_ptr other;
    bool cancelled = false;
    bool done = false;
  };

  // Turns every ending of the wait into fields of the outcome, so the task itself ends without an
  // exception. The outcome is written through a plain pointer and must outlive the task.
  static aio::Awaitable<void> wait(std::shared_ptr<LoginFlow> flow, double timeout, Outcome* out) {
    try {
      out->token = co_await flow->wait_for_token(timeout);
    } catch (const TikTokLiveError& e) {
      out->error = e.what();
      out->status = e.status();
      out->needs_login = e.needs_login();
    } catch (const aio::Cancelled&) {
      // Cancelled has its own handler ahead of the catch-all; otherwise a closed flow would look
      // like an unexpected error in other.
      out->cancelled = true;
    } catch (...) {
      out->other = std::current_exception();
    }
    out->done = true;
  }

  // Waits for a result that is already there or only needs the exchange. The fake clock is not
  // moved here, so the time-out plays no part. The loop runs until the task is done because the
  // task writes into the local outcome.
  Outcome wait_now(const std::shared_ptr<LoginFlow>& flow) {
    Outcome out;
    aio::Task t = aio::Task::spawn(ctx_.get_executor(), "wait", wait(flow, LOGIN_TIMEOUT_S, &out));
    EXPECT_TRUE(support::run_until(ctx_, [&] { return t.done(); }));
    return out;
  }

  static std::string param(const std::string& target, const std::string& name) {
    auto u = boost::urls::parse_origin_form(target);
    auto it = u->params().find(name);
    return it == u->params().end() ? "<none>" : std::string((*it).value);
  }
};

TEST_F(LoginFlowTest, AReturnBeforeTheWaitIsHeldAndExchangedOnce) {
  svc_.script(kExchange, {.body = R"({"data": {"oauth_token": ")" + kToken + R"("}})"});
  auto flow = started();
  EXPECT_NE(flow->port, 0);
  EXPECT_EQ(flow->login_url, build_login_url(flow->port, flow->_challenge_(), "https://login.test/slobs/login"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "TikTok: attente du retour de connexion sur le port " + std::to_string(flow->port)));

  // The code is given twice and the first one counts: the exchange below must carry kCode and not
  // "ignored". The extra state parameter is accepted and has no effect.
  const auto first = back(*flow, "/?code=" + kCode + "&code=ignored&state=x");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.body, callback_page("Compte connecté", "Tu peux fermer cet onglet et revenir dans Quillhaven."));
  // A second return with another code changes nothing.
  EXPECT_EQ(back(*flow, "/?code=other-code").body, first.body);

  const Outcome out = wait_now(flow);
  EXPECT_EQ(out.token, kToken);
  // Two returns came in, yet one exchange goes out, and it goes out with the first code.
  ASSERT_EQ(svc_.count(kExchange), 1u);
  const auto req = svc_.requests().back();
  EXPECT_TRUE(req.target.starts_with("/api/v5/slobs/auth/data?code_verifier=")) << "the verifier first";
  EXPECT_EQ(param(req.target, "code_verifier"), flow->_verifier_());
  EXPECT_EQ(param(req.target, "code"), kCode);
  EXPECT_EQ(req.header("User-Agent"), std::string(USER_AGENT));
  // The exchange is authenticated by the code and its verifier alone; there is no token yet to
  // send.
  EXPECT_EQ(req.header("Authorization"), "");
  close(flow);
}

// Each refusal is sent before the wait starts, so the flow has to keep it until someone asks. An
// empty error counts as no error, which leaves the missing code as the reason.
TEST_F(LoginFlowTest, RefusalsMakeOneLineMessagesAndTheFailurePage) {
  const std::string failure_page = callback_page("Connexion échouée", "Retourne dans Quillhaven et réessaie.");
  // 300 characters with a line break in the middle. For the query that one character is replaced
  // by "%0A", so the flow decodes it back to the same 300.
  std::string long_reason(300, 'x');
  long_reason[150] = '\n';
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"/?error=access_denied", "connexion refusée (access_denied)"},
      {"/?code=&error=", "connexion refusée (aucun code reçu)"},
      {"/?code=", "connexion refusée (aucun code reçu)"},
      {"/", "connexion refusée (aucun code reçu)"},
      {"/?error=ligne%0Aforg%C3%A9e%09ici", "connexion refusée (ligne forgée ici)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto flow = started();
    const auto page = back(*flow, c.query);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, failure_page);
    // A code after the refusal: the success page, and the refusal stands.
    EXPECT_EQ(back(*flow, "/?code=late").body.find("Compte connecté") != std::string::npos, true);
    // The late code was answered with the success page, but the first result is the one that the
    // wait reports.
    const Outcome out = wait_now(flow);
    EXPECT_EQ(out.error, c.message);
    EXPECT_EQ(out.status, std::nullopt);
    close(flow);
  }
  auto flow = started();
  back(*flow, "/?error=" + long_reason.replace(150, 1, "%0A"));
  const Outcome out = wait_now(flow);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->find('\n'), std::string::npos);
  // The limit is counted in characters, since "é" takes two bytes in UTF-8. The closing bracket
  // must survive as well, so the reason is shortened and not the finished message.
  EXPECT_LE(text::count_chars(*out.error), 200u);
  EXPECT_TRUE(out.error->starts_with("connexion refusée (xxx"));
  EXPECT_TRUE(out.error->ends_with(")"));
  close(flow);
  EXPECT_EQ(svc_.count(kExchange), 0u);
}

// Every request here carries a code, or would if it were accepted, so a single one taken by
// mistake would settle the result and fail the pending check at the end.
TEST_F(LoginFlowTest, OtherPathsMethodsAndOversizedRequestsLeaveTheResultPending) {
  auto flow = started();
  EXPECT_EQ(back(*flow, "/other?code=x").status, 404);
  EXPECT_EQ(back(*flow, "/?code=x", "POST").status, 405);
  // A query or a header of 1 MiB is refused at the bound.
  const std::string huge(1 << 20, 'a');
  for (const support::HttpCall& call :
       {support::HttpCall{.target = "/?code=" + huge}, support::HttpCall{.target = "/?code=x", .headers = {{"X-Big", huge}}}}) {
    int status = 0;
    // Port and call are passed by value, so the coroutine owns them for its whole life. The server
    // may answer with an error status or just close the connection, which becomes -1; either is
    // fine as long as it is not 200.
    auto body = [](uint16_t port, support::HttpCall c, int* out) -> aio::Awaitable<void> {
      try {
        *out = (co_await support::http_request(port, std::move(c))).result_int();
      } catch (const std::exception&) {
        *out = -1;  // closed without an answer
      }
    };
    support::run(ctx_, body(static_cast<uint16_t>(flow->port), call, &status));
    EXPECT_NE(status, 200);
  }
  EXPECT_TRUE(flow->result_pending());
  close(flow);
  EXPECT_FALSE(logs_.contains_text("/other")) << "no request is logged";
}

// Each row runs a full login with a fresh flow, as a flow holds only one result. A top-level token
// that is not a string ends the search: with "token": 5 the valid data.oauth_token is not used.
TEST_F(LoginFlowTest, TheExchangeAnswerDecides) {
  struct Case {
    const char* name;
    FakeHttpsService::Script script;
    std::optional<std::string> token;
    std::optional<std::string> error;
    std::optional<int> status;
  };
  const std::string no_token = "réponse sans jeton d'authentification";
  const Case cases[] = {
      {"data.oauth_token", {.body = R"({"data": {"oauth_token": "tok-1"}})"}, "tok-1", {}, {}},
      {"top-level api_token", {.body = R"({"api_token": "tok-2"})"}, "tok-2", {}, {}},
      {"token 5 beats data", {.body = R"({"token": 5, "data": {"oauth_token": "tok-3"}})"}, {}, no_token, {}},
      {"empty body", {.body = ""}, {}, no_token, {}},
      {"blank body", {.body = "  \n"}, {}, no_token, {}},
      {"a list", {.body = R"(["tok"])"}, {}, no_token, {}},
      {"a string", {.body = R"("tok")"}, {}, no_token, {}},
      {"401", {.status = 401, .body = R"({"message": "nope"})"}, {}, "échange du code refusé (HTTP 401)", 401},
      {"500", {.status = 500}, {}, "échange du code refusé (HTTP 500)", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.queue(kExchange, c.script);
    auto flow = started();
    back(*flow, "/?code=c1");
    const Outcome out = wait_now(flow);
    EXPECT_EQ(out.token, c.token);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.status, c.status);
    // An empty optional never equals 401, so rows without a status expect false, and so does the
    // 500. Only a 401 asks for a new login.
    EXPECT_EQ(out.needs_login, c.status == 401);
    close(flow);
  }
  // A body that is not UTF-8: the JSON reader's own error passes out.
  svc_.queue(kExchange, {.body = "{\"token\": \"\xff\xfe\"}"});
  auto flow = started();
  back(*flow, "/?code=c1");
  const Outcome out = wait_now(flow);
  // The error arrives as it was thrown and is not wrapped in a TikTokLiveError, so it lands in
  // other and not in error.
  ASSERT_TRUE(out.other);
  EXPECT_THROW(std::rethrow_exception(out.other), Json::parse_error);
  close(flow);
}

TEST_F(LoginFlowTest, TheWaitTimesOutOnTheClockAndTheResultStaysPendingUntilClose) {
  auto flow = started();
  Outcome out;
  aio::Task t = aio::Task::spawn(ctx_.get_executor(), "wait", wait(flow, LOGIN_TIMEOUT_S, &out));
  // Lets the task run up to its timer before the clock moves; a timer set after the jump would
  // count from the later time.
  support::poll(ctx_);
  // One second short of the limit the wait must still be running. The next 1.5 seconds carry the
  // clock half a second past it.
  support::advance(ctx_, clock_, LOGIN_TIMEOUT_S - 1, 1.0);
  EXPECT_FALSE(t.done());
  support::advance(ctx_, clock_, 1.5, 0.5);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return t.done(); }));
  EXPECT_EQ(out.error, "connexion abandonnée (aucun retour du navigateur)");
  EXPECT_EQ(out.status, std::nullopt);
  // The time-out ends this wait only. The flow's result stays open, which is why the same flow can
  // be waited on again below.
  EXPECT_TRUE(flow->result_pending());

  // A cancelled wait leaves it pending too; close cancels it.
  Outcome second;
  aio::Task t2 = aio::Task::spawn(ctx_.get_executor(), "wait", wait(flow, LOGIN_TIMEOUT_S, &second));
  support::poll(ctx_);
  t2.cancel();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return t2.done(); }));
  EXPECT_TRUE(flow->result_pending());
  Outcome third;
  aio::Task t3 = aio::Task::spawn(ctx_.get_executor(), "wait", wait(flow, LOGIN_TIMEOUT_S, &third));
  support::poll(ctx_);
  close(flow);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return t3.done(); }));
  EXPECT_TRUE(third.cancelled) << "close ends a pending wait as cancelled";
  EXPECT_FALSE(flow->result_pending());
}

// Closing a flow that was never started still settles its result, and a second close returns
// normally.
TEST_F(LoginFlowTest, CloseIsIdempotentConcurrentAndFreesThePort) {
  auto unstarted = make_flow();
  close(unstarted);
  EXPECT_FALSE(unstarted->result_pending());
  close(unstarted);

  auto flow = started();
  const int port = flow->port;
  // Both closes are spawned before either is joined, so the second can begin while the first is
  // still under way. Both have to finish.
  auto both = [](std::shared_ptr<LoginFlow> f) -> aio::Awaitable<void> {
    aio::Task a = aio::Task::spawn(co_await asio::this_coro::executor, "close-a", f->close());
    aio::Task b = aio::Task::spawn(co_await asio::this_coro::executor, "close-b", f->close());
    co_await a.join();
    co_await b.join();
  };
  support::run(ctx_, both(flow));
  close(flow);
  // A plain bind on the same address and port reports an error in ec if the flow's listener is
  // still open.
  asio::ip::tcp::acceptor again(ctx_);
  boost::system::error_code ec;
  again.open(asio::ip::tcp::v4());
  again.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  EXPECT_FALSE(ec) << "the port can be bound again: " << ec.message();
}

// The host comes from the range reserved for documentation, which a machine does not normally own,
// so binding to it fails. The start must pass the system error to its caller, and the close
// afterwards must still complete.
TEST_F(LoginFlowTest, AListenThatFailsPassesOutAndCloseCleansUp) {
  auto flow = std::make_shared<LoginFlow>(ctx_.get_executor(), "192.0.2.1", svc_.url("/api/v5/slobs"),
                                          "https://login.test/slobs/login", http_);
  bool failed = false;
  auto body = [](std::shared_ptr<LoginFlow> f, bool* out) -> aio::Awaitable<void> {
    try {
      co_await f->start();
    } catch (const boost::system::system_error&) {
      *out = true;
    }
  };
  support::run(ctx_, body(flow, &failed));
  EXPECT_TRUE(failed);
  close(flow);
}

}  // namespace
}  // namespace qh::tiktok
