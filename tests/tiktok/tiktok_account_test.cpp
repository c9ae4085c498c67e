// The TikTok account on the controller: the account read as a table, and the
// status, login, refresh and logout routes through curl against run_server,
// with a fake browser, a local fake of the service and a fake clock.
#include "platform/browser_open.hpp"
#include "support/fake_browser_opener.hpp"
#include "support/fake_https.hpp"
#include "support/scoped_env.hpp"
#include "support/tiktok_fixture.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include <optional>
#include <string>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;
using Mode = FakeHttpsService::Mode;

// The account read, which the service gets once a login has its token and on every refresh of a
// linked account.
const std::string kInfo = "/api/v5/slobs/tiktok/info";
const std::string kExchange = "/api/v5/slobs/auth/data";
// Never printed: compared without being shown.
const std::string kToken = "SENTINEL-tok-4e7b21";
const std::string kCode = "SENTINEL-code-c03d";

// Drives a served controller from outside, with curl as both the web page and the returning
// browser, and reaches inside through ControllerProbe to set or check state that the routes do not
// show.
class TikTokAccountTest : public support::TikTokServiceFixture {
 protected:
  void TearDown() override {
    // A test that stops early at a failed assertion can leave the account read on hold. It is let
    // go first, so that ending the server does not meet a request that never gets its answer.
    svc_.release(kInfo);
    end_serving();
    TikTokServiceFixture::TearDown();
    for (const std::string& secret : {kToken, kCode}) {
      // The first eight characters are "SENTINEL", which both secrets share, so one search finds
      // either of them, and even a shortened token in a log line is caught.
      EXPECT_FALSE(logs_.contains_text(secret.substr(0, 8))) << "no secret, not even its head, in a log line";
    }
  }

  // A controller whose service host is the fake, served.
  void start(ControllerSeams seams = {}) {
    // A test that brings its own opener keeps it; the others get the fake, whose recorded
    // addresses they can read through opener_.
    if (!seams.browser_opener) seams.browser_opener = opener_;
    make_on_fake(std::move(seams));
    // Set before serving begins, so the first login address already points at the test host.
    ControllerProbe::services(c()).tiktok_login_host = "login.test";
    serve(false);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(web_port()); }

  // All routes without a body go through here, so each of their answers is searched for the head
  // of the secrets as well.
  support::CurlResult api(const std::string& method, const std::string& path) {
    auto res = curl_.run({.method = method, .url = base() + path});
    for (const std::string& secret : {kToken, kCode}) {
      EXPECT_EQ(res.body.find(secret.substr(0, 8)), std::string::npos) << "no secret in an answer";
    }
    return res;
  }
  Json status() { return Json::parse(api("GET", "/api/tiktok/status").body); }

  // The callback port is picked when the login starts, and the tests learn it the way a browser
  // would, from the login address.
  static int port_of(const std::string& login_url) {
    auto u = boost::urls::parse_uri(login_url);
    return std::stoi(std::string((*u->params().find("port")).value));
  }
  // The query is given with its question mark. Once the flow is closed nothing listens on that
  // port, and curl reports this through a non-zero exit code instead of a status.
  support::CurlResult browser_returns(const std::string& login_url, const std::string& query) {
    return curl_.run({.url = "http://127.0.0.1:" + std::to_string(port_of(login_url)) + "/" + query});
  }
  // False both while a login runs and when none was ever started, so it can be polled right after
  // the request.
  bool login_done() {
    const aio::Task& t = c().tiktok_live().login_task();
    return t && t.done();
  }

  // A missing file reads as an empty object, so a test can look up a key without checking first
  // that anything was saved.
  Json settings_file() {
    ControllerProbe::settings_saves(c()).wait_idle();  // saves made without a wait have landed
    auto text = support::read_file(config_path());
    return text ? Json::parse(*text) : Json::object();
  }

  std::shared_ptr<support::FakeBrowserOpener> opener_ = std::make_shared<support::FakeBrowserOpener>();
  support::Curl curl_{support::pump_loop(ctx_)};
};

// Each row calls the account read directly on a prepared state. A 403 says that the account may
// not use the service, so the link is dropped; a 500 or an unreadable body says nothing about the
// account, so nothing is changed or saved.
TEST_F(TikTokAccountTest, TheAccountReadAsATable) {
  start();
  struct Case {
    const char* name;
    std::string token;
    std::optional<FakeHttpsService::Script> answer;  // none: no call expected
    std::string username, application_status, last_error, last_error_code;
    std::optional<bool> can_go_live;
    bool written;
    std::string line;  // the INFO line, empty for none
  };
  const Case cases[] = {
      {"no token", "", std::nullopt, "old", "", "start failed", "start_failed", std::nullopt, false, ""},
      {"403 drops the link", kToken, FakeHttpsService::Script{.status = 403, .body = R"({"message":"gone"})"}, "", "",
       "GET /tiktok/info refusé (HTTP 403) : gone", "not_eligible", std::nullopt, true,
       "TikTok : lecture du compte impossible (GET /tiktok/info refusé (HTTP 403) : gone)"},
      {"500 changes nothing", kToken, FakeHttpsService::Script{.status = 500}, "old", "", "start failed",
       "start_failed", std::nullopt, false, "TikTok : lecture du compte impossible (GET /tiktok/info refusé (HTTP 500))"},
      {"not JSON", kToken, FakeHttpsService::Script{.body = "<html>"}, "old", "", "start failed", "start_failed",
       std::nullopt, false, "TikTok : lecture du compte impossible (parse_error)"},
      {"an empty name keeps the old one", kToken,
       FakeHttpsService::Script{.body = R"({"can_be_live": true, "application_status": "approved"})"}, "old",
       "approved", "start failed", "start_failed", true, true, ""},
      {"not eligible, status unknown", kToken,
       FakeHttpsService::Script{.body = R"({"username": "dana", "can_be_live": false})"}, "dana", "", "start failed",
       "start_failed", false, true, "TikTok : ce compte n'est pas autorisé à passer en direct (demande : inconnue)"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ControllerProbe::tiktok_token(c()) = cs.token;
    ControllerProbe::tiktok_username(c()) = "old";
    auto& account = c().tiktok_live().account();
    // The old values are chosen to be recognisable: "start failed" shows whether the last error
    // was touched, and "never_applied" has to be replaced by an answer that was understood, even
    // with an empty text when the status is absent.
    account = {"start failed", "start_failed", std::nullopt, "never_applied"};
    if (cs.token.empty()) account.application_status.clear();
    if (cs.answer) svc_.queue(kInfo, *cs.answer);
    // The counter runs on through the whole table, so each row compares with the count taken just
    // before its call.
    const size_t calls = svc_.count(kInfo);
    ::unlink(config_path().c_str());
    // Drops the lines of earlier rows; without it a row that expects no line would find the
    // previous one's.
    logs_.clear();
    await(ControllerProbe::refresh_tiktok_account(c()));
    EXPECT_EQ(svc_.count(kInfo), calls + (cs.answer ? 1 : 0));
    EXPECT_EQ(ControllerProbe::tiktok_username(c()), cs.username);
    // The token ends up empty in two cases: there was none to begin with, or the 403 row dropped
    // it.
    EXPECT_EQ(ControllerProbe::tiktok_token(c()).empty(), cs.token.empty() || cs.last_error_code == "not_eligible");
    EXPECT_EQ(account.last_error, cs.last_error);
    EXPECT_EQ(account.last_error_code, cs.last_error_code);
    EXPECT_EQ(account.can_go_live, cs.can_go_live);
    // The application status is compared only where the service gave an answer that could be read.
    if (cs.answer && cs.answer->status == 200 && cs.answer->body != "<html>") {
      EXPECT_EQ(account.application_status, cs.application_status);
    }
    ControllerProbe::settings_saves(c()).wait_idle();  // the read's save does not wait for the disk
    // The file was deleted before the call, so its mere existence shows that this read saved
    // something.
    EXPECT_EQ(support::read_file(config_path()).has_value(), cs.written);
    if (cs.line.empty()) {
      EXPECT_FALSE(logs_.contains_text("TikTok :")) << logs_.dump();
    } else {
      EXPECT_EQ(logs_.count(spdlog::level::info, cs.line), 1u) << logs_.dump();
    }
  }
}

// Follows one login from start to logout. Holding the account read opens a gap between storing the
// token and the end of the login task, in which the status must already say connected while the
// login is still pending.
TEST_F(TikTokAccountTest, ALoginLinksTheAccountThroughTheBrowserReturn) {
  svc_.script(kExchange, {.body = R"({"data": {"oauth_token": ")" + kToken + R"("}})"});
  svc_.script(kInfo, {.mode = Mode::hold, .body = R"({"data": {"username": "dana", "can_be_live": true}})"});
  start();
  // Left over from an earlier attempt, to show that starting a login clears it.
  c().tiktok_live().account().last_error = "old failure";
  ControllerProbe::tiktok_title(c()) = "Mon live";

  const auto first = api("POST", "/api/tiktok/login");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = Json::parse(first.body);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["opened"], true);
  const std::string url = answer["login_url"];
  EXPECT_TRUE(url.starts_with("https://login.test/slobs/login?skip_splash=true&external=electron&tiktok&")) << url;
  EXPECT_EQ(opener_->urls, std::vector<std::string>{url});
  EXPECT_EQ(status()["login_pending"], true);
  EXPECT_EQ(status()["last_error"], "") << "a new login empties the last error";

  // A second login during the wait: the same address, and nothing else.
  const Json again = Json::parse(api("POST", "/api/tiktok/login").body);
  // The repeated request answers with "pending" and without "opened", as no browser is opened a
  // second time.
  EXPECT_EQ(again, Json({{"success", true}, {"login_url", url}, {"pending", true}}));
  EXPECT_EQ(opener_->urls.size(), 1u);

  EXPECT_EQ(browser_returns(url, "?code=" + kCode).status, 200);
  // The account read is held: connected before the login ends.
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kInfo) == 1; }));
  Json during = status();
  EXPECT_EQ(during["connected"], true);
  EXPECT_EQ(during["login_pending"], true);
  EXPECT_EQ(c().tiktok_live().login(), nullptr) << "the flow is released before the token is stored";

  svc_.release(kInfo);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  const Json after = status();
  ASSERT_EQ(after.size(), 12u);
  const std::vector<std::string> keys = {"connected", "username", "title", "category_id", "category_name",
                                         "audience_type", "live", "login_pending", "last_error", "last_error_code",
                                         "can_go_live", "application_status"};
  size_t i = 0;
  // The keys must come in this order, which is not alphabetical. The size was asserted above, so
  // the index stays within the twelve names.
  for (auto& [key, value] : after.items()) EXPECT_EQ(key, keys[i++]);
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["username"], "dana");
  EXPECT_EQ(after["login_pending"], false);
  EXPECT_EQ(after["can_go_live"], true);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "TikTok : compte connecté (dana)"));

  const Json stored = settings_file()["tiktok"];
  // The stored token carries the prefix of its protected form; the search of the whole file below
  // makes sure that the plain text is not written anywhere else in it.
  EXPECT_TRUE(stored["token"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(stored["username"], "dana");
  const std::string file = support::read_file(config_path()).value_or("");
  EXPECT_EQ(file.find(kToken.substr(0, 8)), std::string::npos) << "the token is stored only protected";

  // The exchange went to the service's base; the port is closed again.
  ASSERT_EQ(svc_.count(kExchange), 1u);
  // The exchange has to be the first request, because the account can be read only with the token
  // it returns.
  EXPECT_NE(svc_.requests().front().target.find("code=" + kCode), std::string::npos);
  EXPECT_NE(browser_returns(url, "?code=again").exit_code, 0) << "the callback server is gone";

  // Logout: the account goes, the live settings stay.
  EXPECT_EQ(Json::parse(api("POST", "/api/tiktok/logout").body), Json({{"success", true}}));
  const Json out = status();
  EXPECT_EQ(out["connected"], false);
  EXPECT_EQ(out["username"], "");
  EXPECT_EQ(out["can_go_live"], nullptr);
  EXPECT_EQ(out["title"], "Mon live");
  // Logout also reaches the disk: the token is saved as an empty string, so a restart would not
  // bring the account back.
  EXPECT_EQ(settings_file()["tiktok"]["token"], "");
}

// Logout ends an open live, forgets the account and keeps the live's
// settings; a login still waiting goes on and links the account again.
TEST_F(TikTokAccountTest, LogoutDuringAPendingLoginLetsTheLoginFinish) {
  svc_.script(kExchange, {.body = R"({"oauth_token": ")" + kToken + R"("})"});
  svc_.script(kInfo, {.body = R"({"username": "dana"})"});
  start();
  // An older account is already linked and live when the new login starts, which gives logout both
  // something to end and something to forget.
  ControllerProbe::tiktok_token(c()) = "SENTINEL-older";
  ControllerProbe::tiktok_username(c()) = "old";
  ControllerProbe::tiktok_title(c()) = "Titre";
  ControllerProbe::tiktok_category_id(c()) = "42";
  ControllerProbe::tiktok_category_name(c()) = "Chess";
  ControllerProbe::tiktok_audience_type(c()) = "1";
  c().tiktok_live().session() = tiktok::TikTokSession{"live-1", "rtmp://push.test/live", "k"};
  const std::string url = Json::parse(api("POST", "/api/tiktok/login").body)["login_url"];

  EXPECT_EQ(Json::parse(api("POST", "/api/tiktok/logout").body), Json({{"success", true}}));
  Json s = status();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["live"], false) << "the open live ends first";
  ASSERT_EQ(svc_.count("/api/v5/slobs/tiktok/stream/live-1/end"), 1u);
  for (const auto& r : svc_.requests()) {
    // The end of the live must carry the old token, so it has to be sent before logout clears it.
    if (r.target.ends_with("/live-1/end")) EXPECT_EQ(r.header("Authorization"), "Bearer SENTINEL-older");
  }
  EXPECT_EQ(s["username"], "");
  EXPECT_EQ(s["login_pending"], true) << "the pending login is not cancelled";
  for (const auto& [key, value] : {std::pair{"title", "Titre"}, std::pair{"category_id", "42"},
                                   std::pair{"category_name", "Chess"}, std::pair{"audience_type", "1"}}) {
    EXPECT_EQ(s[key], value) << key;
  }

  EXPECT_EQ(browser_returns(url, "?code=" + kCode).status, 200);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  s = status();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["username"], "dana");
}

TEST_F(TikTokAccountTest, ACallbackServerThatCannotStartAnswers500AndChangesNothing) {
  // This seam sets the address the callback server binds to, unlike the login host set in start(),
  // which names the login page. A documentation address is not normally owned by the machine, so
  // the listen fails.
  start({.tiktok_login_host = "192.0.2.1"});
  c().tiktok_live().account().last_error = "earlier";
  const auto res = api("POST", "/api/tiktok/login");
  EXPECT_EQ(res.status, 500);
  const Json body = Json::parse(res.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_EQ(status()["login_pending"], false);
  // A failed start keeps the earlier error: it is emptied only once a login is really under way.
  EXPECT_EQ(status()["last_error"], "earlier");
  EXPECT_TRUE(opener_->urls.empty());
}

TEST_F(TikTokAccountTest, NoReturnWithin180sFailsTheLoginOnce) {
  start();
  // The opener reports failure, yet the login goes on waiting, since the user can still open the
  // address by hand from the answer.
  opener_->answer = false;
  const Json answer = Json::parse(api("POST", "/api/tiktok/login").body);
  EXPECT_EQ(answer["opened"], false);
  // 179 seconds leave the login pending; two more make 181 and pass the limit of 180.
  support::advance(ctx_, sleeper_, 179.0, 1.0);
  EXPECT_EQ(status()["login_pending"], true);
  support::advance(ctx_, sleeper_, 2.0, 0.5);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  const Json s = status();
  EXPECT_EQ(s["login_pending"], false);
  EXPECT_EQ(s["last_error"], "connexion abandonnée (aucun retour du navigateur)");
  EXPECT_EQ(s["last_error_code"], "login_failed");
  // The text is only the start of the line, and the count of one makes sure that the failure is
  // not logged a second time on the way out.
  EXPECT_EQ(logs_.count(spdlog::level::warn, "TikTok : connexion échouée (connexion abandonnée"), 1u);
  EXPECT_EQ(c().tiktok_live().login(), nullptr);
}

TEST_F(TikTokAccountTest, AnExchangeBodyThatIsNotUtf8FailsWithTheKindsName) {
  // The byte 0xFF never occurs in valid UTF-8, so the JSON reader refuses the body although its
  // structure is complete.
  svc_.script(kExchange, {.body = "{\"oauth_token\": \"\xff\"}"});
  start();
  const std::string url = Json::parse(api("POST", "/api/tiktok/login").body)["login_url"];
  browser_returns(url, "?code=" + kCode);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  // The status shows only the kind of the error, not the reader's full message, which could quote
  // parts of an answer that holds a token.
  EXPECT_EQ(status()["last_error"], "parse_error");
  EXPECT_EQ(status()["last_error_code"], "login_failed");
  EXPECT_EQ(logs_.count(spdlog::level::warn, "TikTok : connexion impossible (parse_error)"), 1u);
  EXPECT_EQ(status()["connected"], false);
}

TEST_F(TikTokAccountTest, RefreshWithoutAnAccountAndWithA403) {
  start();
  Json r = Json::parse(api("POST", "/api/tiktok/refresh").body);
  // The twelve keys of the status plus "success".
  EXPECT_EQ(r.size(), 13u);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["connected"], false);
  // With no token there is nothing to ask about, so the refresh succeeds without calling the
  // service.
  EXPECT_EQ(svc_.count(kInfo), 0u);

  ControllerProbe::tiktok_token(c()) = kToken;
  svc_.queue(kInfo, {.status = 403});
  const auto res = api("POST", "/api/tiktok/refresh");
  EXPECT_EQ(res.status, 200);
  r = Json::parse(res.body);
  // The service did answer, so the refresh counts as a success even though its result is that the
  // account is no longer linked.
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["connected"], false);
  EXPECT_EQ(r["last_error_code"], "not_eligible");
}

// A failure to read is told apart from a refusal of the account: the route still answers 200,
// success is false, and the token stays. For the closed connection only the start of the message
// is compared, because the rest comes from the transport.
TEST_F(TikTokAccountTest, ARefreshThatCouldNotReadTheAccountSaysSoAndKeepsIt) {
  start();
  struct Case {
    const char* name;
    FakeHttpsService::Script answer;
    bool success;
    std::string last_error;  // its start; empty: the one held before stays
  };
  const Case cases[] = {
      {"connection closed", {.mode = Mode::close}, false, "GET /tiktok/info : "},
      {"refused with 500", {.status = 500}, false, "GET /tiktok/info refusé (HTTP 500)"},
      {"not JSON", {.body = "<html>"}, false, "parse_error"},
      {"read", {.body = R"({"username": "dana", "can_be_live": true})"}, true, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ControllerProbe::tiktok_token(c()) = kToken;
    c().tiktok_live().account().last_error = "before";
    svc_.queue(kInfo, cs.answer);
    const auto res = api("POST", "/api/tiktok/refresh");
    EXPECT_EQ(res.status, 200);
    const Json r = Json::parse(res.body);
    EXPECT_EQ(r["success"], cs.success);
    EXPECT_EQ(r["connected"], true) << "the account is kept";
    const std::string shown = r["last_error"];
    if (cs.last_error.empty()) {
      // A good read does not clear an error that was there before; only a failed one replaces it.
      EXPECT_EQ(shown, "before");
    } else {
      EXPECT_TRUE(shown.starts_with(cs.last_error)) << shown;
    }
  }
}

// The switch must end the login before a token can arrive, or the account would be stored in a
// profile that did not ask for it.
TEST_F(TikTokAccountTest, AProfileSwitchEndsAPendingLoginAndStoresNothing) {
  svc_.script(kExchange, {.body = R"({"oauth_token": ")" + kToken + R"("})"});
  svc_.script(kInfo, {.body = R"({"username": "dana"})"});
  start();
  auto post = [&](const std::string& body) {
    return curl_.run({.method = "POST", .url = base() + "/api/profiles",
                      .headers = {{"Content-Type", "application/json"}}, .body = body});
  };
  ASSERT_EQ(post(R"({"action":"create","name":"B"})").status, 200);
  const Json profiles = Json::parse(api("GET", "/api/profiles").body)["profiles"];
  std::string other;
  // The new profile's id is made by the controller, so it is looked up by name in the list.
  for (const Json& p : profiles) {
    if (p["name"] == "B") other = p["id"];
  }
  ASSERT_FALSE(other.empty());
  const std::string url = Json::parse(api("POST", "/api/tiktok/login").body)["login_url"];
  ASSERT_EQ(post(R"({"action":"activate","id":")" + other + R"("})").status, 200);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  EXPECT_EQ(status()["login_pending"], false);
  EXPECT_NE(browser_returns(url, "?code=" + kCode).exit_code, 0) << "the flow is closed";
  // The login ended before any code came back, so no exchange was made, and the late return found
  // the port closed.
  EXPECT_EQ(svc_.count(kExchange), 0u);
  ControllerProbe::settings_saves(c()).wait_idle();
  const std::string file = support::read_file(config_path()).value_or("");
  EXPECT_EQ(file.find("dpapi:"), std::string::npos) << "no token in either profile";
  EXPECT_EQ(status()["connected"], false);
}

TEST_F(TikTokAccountTest, StopClosesAPendingLoginAndFreesItsPort) {
  start();
  const std::string url = Json::parse(api("POST", "/api/tiktok/login").body)["login_url"];
  await(c().stop());
  // Checked straight after stop() without turning the loop again, so stop() itself has to wait for
  // the login task to finish.
  EXPECT_TRUE(c().tiktok_live().login_task().done());
  EXPECT_EQ(c().tiktok_live().login(), nullptr);
  asio::ip::tcp::acceptor again(ctx_);
  boost::system::error_code ec;
  again.open(asio::ip::tcp::v4());
  // Binding the port taken from the login address fails if the callback server still holds it.
  again.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_of(url))}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(TikTokAccountTest, TheApiBaseOverrideTakesTheExchangeAndTheReadButNotTheLoginPage) {
  FakeHttpsService other(ctx_.get_executor(), ca_);
  other.script(kExchange, {.body = R"({"oauth_token": ")" + kToken + R"("})"});
  other.script(kInfo, {.body = R"({"username": "eve"})"});
  {
    // The variable is set only while the controller is made and served. The login happens after it
    // is gone again, so the base must have been read and kept at the start.
    support::ScopedEnv env({{"QH_TIKTOK_API_BASE", other.url("/api/v5/slobs")}});
    start();
  }
  const std::string url = Json::parse(api("POST", "/api/tiktok/login").body)["login_url"];
  EXPECT_TRUE(url.starts_with("https://login.test/slobs/login?"));
  browser_returns(url, "?code=" + kCode);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  EXPECT_EQ(other.count(kExchange), 1u);
  EXPECT_EQ(other.count(kInfo), 1u);
  EXPECT_EQ(svc_.requests().size(), 0u);
  EXPECT_EQ(status()["username"], "eve");
  // The second fake is local to this test and is destroyed before TearDown runs, so the controller
  // that talks to it is ended first and the fake stopped after. TearDown then calls end_serving()
  // again.
  end_serving();
  support::run(ctx_, other.stop());
}

// The real opener: xdg-open hands the address to $BROWSER, a script that
// plays the browser's return with curl.
TEST_F(TikTokAccountTest, TheRealOpenerRunsXdgOpenWithTheBrowserVariable) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-utils is not installed";
  svc_.script(kExchange, {.body = R"({"oauth_token": ")" + kToken + R"("})"});
  svc_.script(kInfo, {.body = R"({"username": "dana"})"});
  support::TempDir xdg;
  ::mkdir(xdg.file("data").c_str(), 0700);
  ::mkdir(xdg.file("dirs").c_str(), 0700);
  const std::string browser = xdg.file("browser.sh");
  // The script cuts the digits between "&port=" and the next "&" out of the address, so
  // "&port=49152&code_challenge=" gives 49152. This relies on the port being neither the first nor
  // the last parameter.
  support::write_file(browser,
                      "#!/bin/sh\n"
                      "port=$(printf '%s' \"$1\" | sed -n 's/.*&port=\\([0-9]*\\)&.*/\\1/p')\n"
                      "/usr/bin/curl -s -o /dev/null \"http://127.0.0.1:$port/?code=" + kCode + "\"\n");
  ::chmod(browser.c_str(), 0755);
  const std::string refusing = xdg.file("refusing.sh");
  support::write_file(refusing, "#!/bin/sh\nexit 3\n");
  ::chmod(refusing.c_str(), 0755);
  // With empty data directories, no desktop name and no display, xdg-open finds no desktop handler
  // to prefer and falls back to $BROWSER, whatever is installed on the machine.
  support::ScopedEnv env({{"BROWSER", browser},
                          {"XDG_DATA_HOME", xdg.file("data")},
                          {"XDG_DATA_DIRS", xdg.file("dirs")},
                          {"XDG_CURRENT_DESKTOP", std::nullopt},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt}});
  start({.browser_opener = std::make_shared<platform::XdgBrowserOpener>()});
  const Json answer = Json::parse(api("POST", "/api/tiktok/login").body);
  EXPECT_EQ(answer["opened"], true) << answer.dump();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return login_done(); }));
  EXPECT_EQ(status()["connected"], true);
  EXPECT_EQ(status()["username"], "dana");

  // Replaces the variable while the controller is running, and the next login must see it, so the
  // environment is read each time the opener runs. The script's exit code 3 has to come back as
  // "opened": false.
  support::ScopedEnv refuse({{"BROWSER", refusing}});
  const Json refused = Json::parse(api("POST", "/api/tiktok/login").body);
  EXPECT_EQ(refused["opened"], false) << refused.dump();
}

}  // namespace
}  // namespace qh
