// Opening and ending the TikTok live on the controller, against a local fake of
// the service that records every start and end, on a fake clock.
#include "support/fake_https.hpp"
#include "support/scoped_env.hpp"
#include "support/tiktok_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;
using Mode = FakeHttpsService::Mode;

// Runs the controller's open and end coroutines against a scripted HTTPS fake, then compares three
// things: the session held by tiktok_live, the account's error text and code, and the requests the
// fake recorded. The fixture seeds a linked account and one relay entry, so a test changes only
// what it is about. Overlapping calls are built by holding the start answer, running the loop
// until the request arrives, and releasing it. Time limits pass when a test advances the fake
// clock, and teardown finally searches the logs for the token and the key.
const std::string kStart = "/api/v5/slobs/tiktok/stream/start";
const std::string kInfo = "/api/v5/slobs/tiktok/info";
// Teardown looks for the first 12 characters of this and of the key, so those prefixes must stay
// unlike anything a log line could hold by chance. The masked log line shows the key's last four
// characters, which that search does not cover.
const std::string kToken = "SENTINEL-tok-91c2aa";
const std::string kKey = "SENTINEL-key-live-5d1e";
// Takes the id already percent-encoded, since the fake is matched on the raw target: the id "a/b
// c" has to be passed as "a%2Fb%20c".
std::string end_path(const std::string& encoded_id) { return "/api/v5/slobs/tiktok/stream/" + encoded_id + "/end"; }
// The id and key are pasted in without JSON escaping, so they must hold no quote or backslash. The
// id becomes a JSON string; numeric ids need a body written out by hand, as the table of answers
// does.
std::string live_body(const std::string& id, const std::string& key = kKey) {
  return R"({"id": ")" + id + R"(", "rtmp": "rtmp://127.0.0.1:1/live", "key": ")" + key + R"("})";
}

class TikTokProvisionTest : public support::TikTokServiceFixture {
 protected:
  // The controller is made before the probe seeds it. The info route gets an answer here because a
  // failed start can launch an account refresh, which calls it.
  void SetUp() override {
    TikTokServiceFixture::SetUp();
    make_on_fake();
    ControllerProbe::tiktok_token(c()) = kToken;
    ControllerProbe::multistream_enabled(c()) = true;
    // The enabled flag is left at its default, and the tests that provision without touching it
    // rely on that default being on.
    RelayTarget tiktok_entry;
    tiktok_entry.id = "tt";
    tiktok_entry.provider = "tiktok";
    ControllerProbe::relay_targets(c()) = {tiktok_entry};
    svc_.script(kInfo, {.body = "{}"});
  }
  // A start still held by the test is released first, and the refresh is ended while the
  // controller and loop still exist. The log search comes last so that lines written during the
  // base teardown are covered too; 12 characters are enough to catch a secret that was cut short.
  void TearDown() override {
    svc_.release(kStart);
    end_refresh();
    TikTokServiceFixture::TearDown();
    for (const std::string& secret : {kToken, kKey}) {
      EXPECT_FALSE(logs_.contains_text(secret.substr(0, 12))) << "no secret in a log line";
    }
  }

  // Cancelling only asks the task to end, so the loop is then run until it has. An empty task has
  // nothing to wait for, hence the test before the wait.
  void end_refresh() {
    if (!controller_) return;
    aio::Task& refresh = c().tiktok_live().refresh_task();
    refresh.cancel();
    if (refresh) support::run(ctx_, refresh.wait());
  }
  // Returns once the operation is over. A test that needs something to happen in the middle of a
  // start uses spawn instead.
  void provision() { await(ControllerProbe::provision_tiktok(c())); }
  void end(const std::string& reason) { await(ControllerProbe::end_tiktok_session(c(), reason)); }
  // The task makes progress only while the test runs ctx_, so two tasks spawned back to back are
  // both pending before either has moved.
  aio::Task spawn(aio::Awaitable<void> op) { return aio::Task::spawn(ctx_.get_executor(), "op", std::move(op)); }
  std::optional<tiktok::TikTokSession>& live() { return c().tiktok_live().session(); }
  tiktok::AccountStatus& account() { return c().tiktok_live().account(); }
  // Used in failure messages, to show which calls were made and in which order.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : svc_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// The cases share one controller and one request count, so the case that opens must stay last: the
// counts run 0, 0, 1, and the lock and session checks of the first two hold only while nothing has
// been opened yet.
TEST_F(TikTokProvisionTest, OnlyAnEnabledTikTokEntryInMultistreamModeOpensALive) {
  struct Case {
    const char* name;
    bool multistream;
    bool enabled;
    bool opens;
  };
  const Case cases[] = {
      {"another mode", false, true, false},
      {"entry disabled", true, false, false},
      {"entry enabled (also when the setting is absent)", true, true, true},
  };
  svc_.script(kStart, {.body = live_body("L1")});
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ControllerProbe::multistream_enabled(c()) = cs.multistream;
    ControllerProbe::relay_targets(c()).front().enabled = cs.enabled;
    provision();
    EXPECT_EQ(svc_.count(kStart), cs.opens ? 1u : 0u);
    EXPECT_EQ(c().tiktok_live().has_lock(), cs.opens) << "no lock is made for nothing";
    EXPECT_EQ(live().has_value(), cs.opens);
    EXPECT_EQ(account().last_error_code, "");
  }
  // Routing resolves the destination to the live's address and key.
  const auto [url, key] = ControllerProbe::resolved_target(c(), ControllerProbe::relay_targets(c()).front());
  // SetUp gave the entry neither an address nor a key, so both values can only come from the open
  // session.
  EXPECT_EQ(url, "rtmp://127.0.0.1:1/live");
  EXPECT_EQ(key, kKey);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "TikTok : live demarre sur rtmp://127.0.0.1:1/live (cle ***5d1e)"))
      << logs_.dump();
}

// Each row queues one answer to a start and names the session, error text, code, refresh and end
// call that must follow. The form sent is the same for all rows, since the settings do not change
// between them.
TEST_F(TikTokProvisionTest, TheStartFormAndItsAnswersAsATable) {
  struct Case {
    const char* name;
    FakeHttpsService::Script answer;
    std::optional<std::string> id;  // the live opened; none: a failure
    std::string last_error, code;
    // Whether an account refresh is started after the failure. An answer that is not JSON fails
    // with the same code as the others but starts none.
    bool refresh;
    std::string end;  // the end call that follows, empty for none
  };
  // The rows fix how the answer is read. A numeric id 7 is kept as "7", while 0 counts as absent;
  // a top-level id beats one under data, yet the key is still found there. The error lists just
  // the absent fields, in the order id, rtmp, key. An answer with an id but no address has opened
  // something remotely, so it is closed again, with the slash in its id sent as %2F.
  const Case cases[] = {
      {"values under data", {.body = R"({"data": {"id": 7, "rtmp_url": "rtmp://a/b", "stream_key": "k"}})"}, "7", "",
       "", false, ""},
      {"top-level stream_id wins over data id",
       {.body = R"({"stream_id": "top", "server": "rtmp://a/b", "data": {"id": "under", "key": "k"}})"}, "top", "", "",
       false, ""},
      {"empty body", {.body = ""}, std::nullopt, "démarrage sans id, rtmp, key dans la réponse", "start_failed", true,
       ""},
      {"a zero id counts as missing", {.body = R"({"id": 0, "rtmp": "rtmp://a/b", "key": "k"})"}, std::nullopt,
       "démarrage sans id dans la réponse", "start_failed", true, ""},
      {"an id without address or key is ended", {.body = R"({"id": "half/open"})"}, std::nullopt,
       "démarrage sans rtmp, key dans la réponse", "start_failed", true, end_path("half%2Fopen")},
      {"refused 500", {.status = 500, .body = R"({"message": "busy"})"}, std::nullopt,
       "POST /tiktok/stream/start refusé (HTTP 500) : busy", "start_failed", true, ""},
      {"not JSON", {.body = "<html>"}, std::nullopt, "parse_error", "start_failed", false, ""},
  };
  // With all three settings empty the form still carries every field: title and category stay
  // blank, and the audience is sent as 0.
  ControllerProbe::tiktok_title(c()) = "";
  ControllerProbe::tiktok_category_id(c()) = "";
  ControllerProbe::tiktok_audience_type(c()) = "";
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A session left by the previous row would be reused and no start would be sent. The old
    // refresh is ended and replaced by an empty task, so the checks below see only a refresh that
    // this row started.
    live().reset();
    end_refresh();
    c().tiktok_live().refresh_task() = aio::Task();
    // The fake keeps its requests across rows. This index finds the row's own start, and the info
    // count is taken now so that the refresh shows up as exactly one more.
    const size_t before = svc_.requests().size();
    const size_t infos = svc_.count(kInfo);
    svc_.queue(kStart, cs.answer);
    logs_.clear();
    provision();
    const auto requests = svc_.requests();
    ASSERT_GT(requests.size(), before);
    const auto& start = requests[before];
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.body, "title=&device_platform=win32&category=&audience_type=0");
    EXPECT_EQ(start.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(live() ? std::optional<std::string>(live()->id) : std::nullopt, cs.id);
    EXPECT_EQ(account().last_error, cs.last_error);
    EXPECT_EQ(account().last_error_code, cs.code);
    if (cs.refresh) {
      ASSERT_TRUE(c().tiktok_live().refresh_task());
      // The refresh is a task of its own that may outlive the provisioning, so the loop has to run
      // until it is done before its request can be counted.
      ASSERT_TRUE(support::run_until(ctx_, [&] { return c().tiktok_live().refresh_task().done(); }));
      EXPECT_EQ(svc_.count(kInfo), infos + 1);
    } else {
      EXPECT_FALSE(c().tiktok_live().refresh_task());
    }
    if (!cs.end.empty()) EXPECT_EQ(svc_.count(cs.end), 1u) << "the half-open live is ended";
    if (!cs.id) {
      EXPECT_TRUE(logs_.contains(spdlog::level::warn, "TikTok : demarrage du live")) << logs_.dump();
    }
  }
}

// The second half depends on the first: the 403 clears the token, and that empty token is what
// makes the next provisioning report not_connected.
TEST_F(TikTokProvisionTest, ARefusalOfTheLinkDropsTheAccountAndNoAccountSkipsTheDestination) {
  ControllerProbe::tiktok_username(c()) = "dana";
  svc_.queue(kStart, {.status = 403, .body = R"({"message": "forbidden"})"});
  provision();
  EXPECT_FALSE(live());
  EXPECT_EQ(ControllerProbe::tiktok_token(c()), "");
  EXPECT_EQ(ControllerProbe::tiktok_username(c()), "");
  // A 403 gets its own code, where the 500 in the table above gives start_failed and keeps the way
  // open for a refresh.
  EXPECT_EQ(account().last_error_code, "not_eligible");
  EXPECT_EQ(account().last_error, "POST /tiktok/stream/start refusé (HTTP 403) : forbidden");
  EXPECT_FALSE(c().tiktok_live().refresh_task()) << "no refresh after a refused link";
  ControllerProbe::settings_saves(c()).wait_idle();  // the refusal's save does not wait for the disk
  struct stat st{};
  EXPECT_EQ(::stat(config_path().c_str(), &st), 0) << "the settings are written";

  // Now without an account: no call, the WARNING line, the code.
  logs_.clear();
  provision();
  // Still the one call from the first half, so the missing account was noticed before anything was
  // sent.
  EXPECT_EQ(svc_.count(kStart), 1u);
  EXPECT_EQ(account().last_error_code, "not_connected");
  EXPECT_EQ(account().last_error, "not_connected");
  EXPECT_EQ(logs_.count(spdlog::level::warn, "TikTok : aucun compte connecte - destination ignoree"), 1u);
}

// The answer is held so that only the time limit can end the first start. The second start then
// has to open a live normally and clear the error code the first one left.
TEST_F(TikTokProvisionTest, ATimeOutFailsTheStartAndTheNextConnectionTriesAgain) {
  ControllerProbe::tiktok_title(c()) = "Mon live & co";
  ControllerProbe::tiktok_category_id(c()) = "42";
  ControllerProbe::tiktok_audience_type(c()) = "1";
  svc_.queue(kStart, {.mode = Mode::hold, .body = live_body("late")});
  aio::Task first = spawn(ControllerProbe::provision_tiktok(c()));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kStart) == 1; }));
  // Up to 50 steps of half a second give 25 s of fake time. The 5 ms of real time per step let the
  // sockets and timers react before the next one, and restart is needed because a context that ran
  // out of work stays stopped.
  for (int i = 0; i < 50 && !first.done(); ++i) {
    sleeper_.advance(0.5);
    ctx_.run_for(std::chrono::milliseconds(5));
    ctx_.restart();
  }
  ASSERT_TRUE(support::run_until(ctx_, [&] { return first.done(); }));
  EXPECT_FALSE(live());
  EXPECT_EQ(account().last_error, "POST /tiktok/stream/start : délai dépassé");
  EXPECT_EQ(account().last_error_code, "start_failed");
  EXPECT_TRUE(c().tiktok_live().refresh_task());
  // Form encoding, unlike the encoding of an id in a path: the blank becomes a plus sign and the
  // ampersand %26, so a title cannot split into extra fields.
  EXPECT_EQ(svc_.requests().front().body, "title=Mon+live+%26+co&device_platform=win32&category=42&audience_type=1");

  svc_.queue(kStart, {.body = live_body("L2")});
  provision();
  ASSERT_TRUE(live());
  EXPECT_EQ(live()->id, "L2");
  EXPECT_EQ(account().last_error_code, "");
}

// Holding the first answer keeps the start open while the second task runs. That task has to wait
// for the result and take the same session; a start of its own would raise the count to 2.
TEST_F(TikTokProvisionTest, ConnectionsAtOnceShareOneLiveAndAReconnectReusesIt) {
  svc_.queue(kStart, {.mode = Mode::hold, .body = live_body("L1")});
  aio::Task horizontal = spawn(ControllerProbe::provision_tiktok(c()));
  aio::Task vertical = spawn(ControllerProbe::provision_tiktok(c()));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kStart) == 1; }));
  svc_.release(kStart);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return horizontal.done() && vertical.done(); }));
  provision();  // the publisher reconnects
  EXPECT_EQ(svc_.count(kStart), 1u);
  ASSERT_TRUE(live());
  EXPECT_EQ(live()->id, "L1");
}

TEST_F(TikTokProvisionTest, EndingSendsOneCallPerLive) {
  // No live: nothing at all.
  end("OBS deconnecte");
  // Relies on the setup sending nothing by itself.
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_FALSE(logs_.contains_text("TikTok :"));

  // Departure and stop at once: one call, one line; the identifier encoded.
  svc_.script(end_path("a%2Fb%20c"), {.body = ""});
  svc_.queue(kStart, {.body = live_body("a/b c")});
  provision();
  // Both tasks are spawned before the loop turns. The first takes the session and its reason
  // reaches the log; the second finds nothing left to end.
  aio::Task departure = spawn(ControllerProbe::end_tiktok_session(c(), "OBS deconnecte"));
  aio::Task stop = spawn(ControllerProbe::end_tiktok_session(c(), "arret de l'application"));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return departure.done() && stop.done(); }));
  EXPECT_EQ(svc_.count(end_path("a%2Fb%20c")), 1u) << testing::PrintToString(targets());
  EXPECT_EQ(logs_.count(spdlog::level::info, "TikTok : live termine ("), 1u);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "TikTok : live termine (OBS deconnecte)"));

  // 404: one WARNING with the refusal's text; the next provisioning opens a new live.
  svc_.queue(kStart, {.body = live_body("L404")});
  provision();
  // A refused end still drops the session. Had it been kept, the next provisioning would reuse
  // L404 and never reach the queued L3.
  svc_.script(end_path("L404"), {.status = 404, .body = R"({"message": "no such live"})"});
  logs_.clear();
  end("OBS non revenu");
  EXPECT_EQ(logs_.count(spdlog::level::warn,
                        "TikTok : fin de live refusee (POST /tiktok/stream/L404/end refusé (HTTP 404) : no such live)"),
            1u)
      << logs_.dump();
  EXPECT_FALSE(logs_.contains(spdlog::level::info, "TikTok : live termine"));
  svc_.queue(kStart, {.body = live_body("L3")});
  provision();
  ASSERT_TRUE(live());
  EXPECT_EQ(live()->id, "L3");

  // A token emptied while the live is open: dropped without a call or a line.
  ControllerProbe::tiktok_token(c()) = "";
  // Counted after the token is emptied, so the comparison below covers just the end that follows.
  const size_t calls = svc_.requests().size();
  logs_.clear();
  end("OBS deconnecte");
  EXPECT_FALSE(live());
  EXPECT_EQ(svc_.requests().size(), calls);
  EXPECT_FALSE(logs_.contains_text("TikTok :"));
}

// The end arrives while no session exists but a start is under way. It returns at once although
// the start is still held, and the start itself must then close what it opened, under the reason
// the end gave.
TEST_F(TikTokProvisionTest, AnEndDuringAStartEndsTheLiveThatStartOpens) {
  svc_.queue(kStart, {.mode = Mode::hold, .body = live_body("racing")});
  svc_.script(end_path("racing"), {.body = R"({"success": true})"});
  aio::Task opening = spawn(ControllerProbe::provision_tiktok(c()));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kStart) == 1; }));
  end("OBS deconnecte");
  EXPECT_EQ(svc_.count(end_path("racing")), 0u) << "nothing is open yet";
  svc_.release(kStart);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return opening.done(); }));
  EXPECT_FALSE(live()) << "the new live is not kept";
  EXPECT_EQ(svc_.count(end_path("racing")), 1u) << "starts and ends pair up";
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "TikTok : live termine (OBS deconnecte)")) << logs_.dump();
  // The end call is the last request, and it has to carry the account's token just like a start.
  const auto requests = svc_.requests();
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + kToken);
}

// The shell's exit waits about 3 s for the stop: the live goes off air before
// the last telemetry sends, each of which may take its whole bound.
TEST_F(TikTokProvisionTest, AStopEndsTheLiveBeforeTheLastTelemetrySends) {
  // The delay-share service is pointed at the same fake, so its request and the live's end are
  // recorded in one place.
  ControllerProbe::services(c()).delay_share_host = "127.0.0.1:" + std::to_string(svc_.port());
  ControllerProbe::services(c()).delay_push_token = "push-token";
  ControllerProbe::delay_share_enabled(c()) = true;
  ControllerProbe::delay_share_id(c()) = "abcdefghijklmnopqrstuvwxyz";
  ControllerProbe::delay_share_secret(c()) = std::string(64, 'e');
  c().telemetry().delay_share().last_ms = 5000;
  // The held push never answers by itself, which makes that send last as long as its limit allows.
  // If the stop sent it first, the live's end would not be logged until the clock moved.
  svc_.script("/api/push", {.mode = Mode::hold});
  svc_.script(end_path("on-air"), {.body = ""});
  // The session is placed directly, without a start, so the stop has something to end.
  live() = tiktok::TikTokSession{"on-air", "rtmp://127.0.0.1:1/live", kKey};

  // The clock is not advanced until the end has been logged, and the comparison with this reading
  // proves that no fake time was needed.
  const double t0 = sleeper_.monotonic();
  aio::Task stop = spawn(c().stop());
  ASSERT_TRUE(support::run_until(ctx_, [&] {
    return logs_.contains(spdlog::level::info, "TikTok : live termine (arret de l'application)");
  })) << "the live ends with no time passed: " << testing::PrintToString(targets());
  EXPECT_EQ(svc_.count(end_path("on-air")), 1u);
  EXPECT_EQ(sleeper_.monotonic(), t0);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count("/api/push") == 1; }))
      << "the delay-share clear still goes out";
  // At most 20 s of fake time, in half-second steps, for the held push to run out. It is released
  // afterwards in case the stop is still waiting on it, as teardown frees only the start route.
  for (int i = 0; i < 40 && !stop.done(); ++i) {
    sleeper_.advance(0.5);
    ctx_.run_for(std::chrono::milliseconds(5));
    ctx_.restart();
  }
  svc_.release("/api/push");
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stop.done(); }));
}

}  // namespace
}  // namespace qh
