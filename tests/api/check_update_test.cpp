// GET "/api/check_update" over HTTP against a local fake of the download host:
// the offer recorded and answered, nothing found leaving an earlier offer in
// place, the loop serving on while the manifest is awaited, and one manifest
// request shared by concurrent checks.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_https.hpp"
#include "support/ffmpeg.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace qh {
namespace {

using support::FakeHttpsService;

constexpr const char* kManifestPath = "/update-manifest.json";

Json manifest(const std::string& version) {
  return Json{{"version", version},
              {"installer_url", "https://dl.example/Quillhaven-Setup.exe"},
              {"sha256", "ABCDEF0123"},
              {"release_notes", "Notes"},
              {"release_notes_en", "English notes"}};
}

const Json kOffer = Json::parse(R"({"version": "4.3", "installer_url": "https://dl.example/Quillhaven-Setup.exe",
  "sha256": "abcdef0123", "release_notes": "Notes", "release_notes_fr": "", "release_notes_en": "English notes"})");

class CheckUpdateTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    make({.tls_context = support::client_context_trusting(ca_), .manifest_url = svc_.url(kManifestPath)});
    support::ControllerProbe::version(c()) = "4.2.12";
  }
  void TearDown() override {
    svc_.release(kManifestPath);
    ControllerFixture::TearDown();
    support::run(ctx_, svc_.stop());
  }
  Json get_json(const std::string& target) {
    auto res = call({.target = target});
    EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
    return Json::parse(res.body());
  }
  // Starts GET "/api/check_update" as a task; its answer lands in `out`.
  aio::Task start_check(support::HttpResponse* out) {
    auto body = [](uint16_t port, support::HttpResponse* o) -> aio::Awaitable<void> {
      *o = co_await support::http_request(port, {.target = "/api/check_update", .timeout = 60});
    };
    return aio::Task::spawn(ctx_.get_executor(), "check", body(web_port(), out));
  }

  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  support::TestCa ca_;
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
};

TEST_F(CheckUpdateTest, NewerVersionIsRecordedAndAnswered) {
  serve(false);
  // An earlier failed install attempt is replaced whole.
  c().set_pending_update(std::make_shared<const update::PendingUpdate>(
      Json{{"version", "4.2.12"}, {"release_notes", ""}, {"failed_attempt", true}}));
  svc_.script(kManifestPath, {.body = manifest("4.3").dump()});
  auto res = call({.target = "/api/check_update"});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const Json answer = Json::parse(res.body());
  Json want = Json{{"update_available", true}};
  for (const auto& [k, v] : kOffer.items()) want[k] = v;
  EXPECT_EQ(answer, want);
  EXPECT_EQ(answer.dump(), want.dump()) << "the keys in order";
  EXPECT_EQ(get_json("/api/status")["update_available"].dump(), kOffer.dump());
  ASSERT_TRUE(c().pending_update());
  EXPECT_EQ(c().pending_update()->dump(), kOffer.dump());
}

// Nothing newer, or no answer from the host: false, and an earlier offer stays.
TEST_F(CheckUpdateTest, NothingFoundLeavesTheEarlierOffer) {
  serve(false);
  auto earlier = std::make_shared<const update::PendingUpdate>(kOffer);
  c().set_pending_update(earlier);
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
  };
  for (const Case& cs : std::vector<Case>{{"equal version", {.body = manifest("4.2.12").dump()}},
                                          {"older version", {.body = manifest("4.2").dump()}},
                                          {"host unreachable", {.mode = FakeHttpsService::Mode::close}},
                                          {"500", {.status = 500}},
                                          {"not JSON", {.body = "<html>"}}}) {
    SCOPED_TRACE(cs.name);
    svc_.script(kManifestPath, cs.script);
    EXPECT_EQ(get_json("/api/check_update").dump(), R"({"update_available":false})");
    EXPECT_EQ(c().pending_update(), earlier) << "the record is left exactly as it was";
    EXPECT_EQ(get_json("/api/status")["update_available"], kOffer);
  }
}

TEST_F(CheckUpdateTest, RefusedConnectionAnswersFalse) {
  controller_.reset();
  make({.tls_context = support::client_context_trusting(ca_),
        .manifest_url = "https://127.0.0.1:" + std::to_string(support::free_port()) + kManifestPath});
  serve(false);
  EXPECT_EQ(get_json("/api/check_update").dump(), R"({"update_available":false})");
  EXPECT_EQ(c().pending_update(), nullptr);
}

TEST_F(CheckUpdateTest, NonTextVersionFailsTheRequest) {
  serve(false);
  svc_.script(kManifestPath, {.body = R"({"version": 5, "installer_url": "u", "sha256": "a"})"});
  auto res = call({.target = "/api/check_update"});
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(c().pending_update(), nullptr);
}

// The loop serves the status and an ingest publish while the manifest is
// awaited, and concurrent checks share one manifest request.
TEST_F(CheckUpdateTest, TheLoopServesOnWhileTheManifestIsHeld) {
  const bool with_ffmpeg = support::ffmpeg_available();
  serve(with_ffmpeg);
  svc_.script(kManifestPath, {.mode = FakeHttpsService::Mode::hold, .body = manifest("4.3").dump()});
  support::HttpResponse answers[3];
  std::vector<aio::Task> checks;
  checks.push_back(start_check(&answers[0]));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kManifestPath) == 1; }));
  checks.push_back(start_check(&answers[1]));
  checks.push_back(start_check(&answers[2]));

  // Held: the status answers, and a publisher's bytes keep arriving.
  EXPECT_EQ(get_json("/api/status")["update_available"], nullptr);
  std::optional<support::Process> publisher;
  if (with_ffmpeg) {
    publisher = support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/obs_key",
                                                {.seconds = 60}, dir_.file("ffmpeg.log"));
    // Video frames arrive, and more of them later (real time: a safety limit, not a timing).
    int64_t first = 0;
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return (first = get_json("/api/status")["video_frames"].get<int64_t>()) > 0; }, 30.0));
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return get_json("/api/status")["video_frames"].get<int64_t>() > first; }, 30.0));
  } else {
    std::cerr << "ffmpeg is not installed: the publish during the check is not run\n";
  }
  for (const auto& task : checks) EXPECT_FALSE(task.done()) << "every check still waits for the manifest";

  svc_.release(kManifestPath);
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return std::all_of(checks.begin(), checks.end(), [](const aio::Task& t) { return t.done(); }); }));
  EXPECT_EQ(svc_.count(kManifestPath), 1u) << "one manifest request for three checks";
  for (const auto& res : answers) {
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), answers[0].body());
  }
  EXPECT_EQ(Json::parse(answers[0].body())["update_available"], true);
  if (publisher) publisher->signal(SIGKILL);

  // A later check asks afresh.
  svc_.script(kManifestPath, {.body = manifest("4.2.12").dump()});
  EXPECT_EQ(get_json("/api/check_update")["update_available"], false);
  EXPECT_EQ(svc_.count(kManifestPath), 2u);
}

// A forged Host never reaches the check: no manifest request is made.
TEST_F(CheckUpdateTest, ForgedHostIsRefusedBeforeTheCheck) {
  serve(false);
  svc_.script(kManifestPath, {.body = manifest("4.3").dump()});
  auto res = call({.target = "/api/check_update", .headers = {{"Host", "evil.example"}}});
  EXPECT_EQ(res.result_int(), 421) << res.body();
  EXPECT_EQ(svc_.count(kManifestPath), 0u);
  EXPECT_EQ(c().pending_update(), nullptr);
}

// The server's clean-up ends a check still in flight and its connection; the
// request waiting for it fails rather than hang.
TEST_F(CheckUpdateTest, CleanUpEndsTheCheckInFlight) {
  serve(false);
  svc_.script(kManifestPath, {.mode = FakeHttpsService::Mode::hold, .body = manifest("4.3").dump()});
  support::HttpResponse answer;
  aio::Task check = start_check(&answer);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kManifestPath) == 1; }));
  end_serving();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return check.done() && svc_.open_connections() == 0; }));
  EXPECT_EQ(answer.result_int(), 500) << "the waiting request answers, within the server's grace";
  EXPECT_EQ(c().pending_update(), nullptr);
}

}  // namespace
}  // namespace qh
