// The update-check thread against a local manifest service: the outcome of one
// check, the schedule of checks on a recording sleeper, a quit that wakes the
// sleep; what the previous run's install attempt left in the settings; and
// the automatic install after a start with the session, on a fake clock.
#include "controller/server.hpp"
#include "shell/desktop_app.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_https.hpp"
#include "support/fake_obs.hpp"
#include "support/install_tree.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "update/updater.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::ControllerProbe;
using support::FakeHttpsService;
using Mode = FakeHttpsService::Mode;
using Level = spdlog::level::level_enum;

// Every shell made by app() reports this version, so a manifest with 4.2.13 is an offer and one
// with 4.2.12 is not.
constexpr const char* kRunning = "4.2.12";
constexpr const char* kManifestPath = "/update-manifest.json";
// As long as a SHA-256 digest in hex: 64 characters. It goes into kNewer and newer_info(), and the
// published record is compared with it.
const std::string kSha = std::string(64, 'a');
const std::string kNewer = R"({"version": "4.2.13", "installer_url": "https://dl.example/Quillhaven-Setup-4.2.13.deb",
                              "sha256": ")" +
                           kSha + R"(", "release_notes": "notes"})";
const std::string kSame = R"({"version": "4.2.12", "installer_url": "https://dl.example/x.deb", "sha256": "ab"})";
// A "version" that is not text: the check itself raises.
const std::string kBroken = R"({"version": 5, "installer_url": "https://dl.example/x.deb", "sha256": "ab"})";
// The service drops the connection instead of answering. The checks below count that as "nothing
// found" (outcome 0), not as an error (outcome -1).
const FakeHttpsService::Script kRefuse{.mode = Mode::close};

// The manifest service runs on net_, and net_ only moves while the test's own thread runs it. Code
// that makes a blocking check therefore has to be on another thread; run on the test's thread, it
// would wait for an answer nobody is serving.
class UpdateCheck : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    env_.emplace(support::ScopedEnv::Vars{{"XDG_CONFIG_HOME", dir_.file("xdg")}});
  }
  // Stopping the service is itself work on net_, so it is run to its end while net_, the
  // certificate authority and the base fixture are still there. The environment is put back last,
  // the reverse of SetUp().
  void TearDown() override {
    support::run(net_, svc_.stop());
    ControllerFixture::TearDown();
    env_.reset();
  }

  // A shell on this test's settings, version and manifest service.
  std::unique_ptr<DesktopApp> app(bool minimized = false) {
    auto a = std::make_unique<DesktopApp>(minimized);
    a->_update_check_seams.app_version = kRunning;
    a->_install_seams.manifest_url = svc_.url(kManifestPath);
    // The service's certificate comes from the test's own authority, which a default TLS context
    // would not accept.
    a->_install_seams.tls = support::client_context_trusting(ca_);
    return a;
  }

  // Runs `body` on a thread of its own while this thread serves the manifest.
  void on_worker(const std::function<void()>& body, double limit_s = 60.0) {
    // Written by the worker and polled here, hence atomic. An exception that left `body` would end
    // the whole process, as from any plain std::thread, so bodies passed in must not throw.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done = true;
    });
    // EXPECT, not ASSERT: after a timeout the function must still reach the join, because
    // destroying a joinable std::thread terminates the process. The join then waits for as long as
    // the body runs.
    EXPECT_TRUE(support::run_until(
        net_, [&] { return done.load(); }, limit_s))
        << "the worker ends";
    worker.join();
  }
  // The manifest requests so far; from the worker thread while this one serves.
  size_t checks_from_worker() {
    // The count is read on the thread that runs net_, in turn with the service's own handlers, and
    // handed back through the future. Called from the thread that runs net_, get() would block the
    // very loop that has to fulfil the promise.
    std::promise<size_t> count;
    boost::asio::post(net_, [&] { count.set_value(svc_.count(kManifestPath)); });
    return count.get_future().get();
  }

  std::string settings_path() const { return dir_.file("Quillhaven/quillhaven_config.json"); }
  void write_settings(const Json& doc) {
    fs::create_directories(dir_.file("Quillhaven"));
    support::write_file(settings_path(), doc.dump());
  }
  // A missing file reads as JSON null rather than raising a parse error.
  Json read_settings() { return Json::parse(support::read_file(settings_path()).value_or("null")); }

  // Optional so that SetUp() can build it from the base fixture's dir_ and TearDown() can undo it
  // at a chosen moment.
  std::optional<support::ScopedEnv> env_;
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  asio::io_context net_;
  support::TestCa ca_;
  // Declared after net_ and ca_, which it is built from; members are destroyed in reverse order,
  // so it goes before them.
  FakeHttpsService svc_{net_.get_executor(), ca_};
};

// The offer of kNewer as the updater's own type, without the release notes, for tests that put an
// offer in place without a check.
update::UpdateInfo newer_info() {
  update::UpdateInfo info;
  info.version = "4.2.13";
  info.installer_url = "https://dl.example/Quillhaven-Setup-4.2.13.deb";
  info.sha256 = kSha;
  return info;
}

// No record becomes JSON null, so a case can write nullptr for "nothing on offer" and compare it
// like any other document.
Json offer_of(const std::shared_ptr<const update::PendingUpdate>& record) { return record ? *record : Json(); }

// --- one check ----------------------------------------------------------------------

TEST_F(UpdateCheck, OneCheckPublishesEachOfferWholeAndReportsItsOutcome) {
  make();
  // A record no check could produce, so it is easy to tell whether a check replaced it.
  const auto earlier = std::make_shared<const update::PendingUpdate>(update::failed_attempt_record("4.2.13"));
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: nothing listens at the address
    bool with_controller;
    // What _check_and_publish_update() returns: 1 when a newer version was found, 0 when there was
    // none or no answer came, -1 when the check raised.
    int outcome;
    bool published;
    const char* line;
    Level level;
  };
  const std::vector<Case> cases = {
      {"newer", kNewer, true, 1, true, "Update available: 4.2.13", Level::info},
      {"newer, no controller yet", kNewer, false, 1, true, "Update available: 4.2.13", Level::info},
      {"same version", kSame, true, 0, false, nullptr, Level::info},
      {"connection closed", std::nullopt, true, 0, false, nullptr, Level::info},
      {"version not text", kBroken, true, -1, false, "Update check failed", Level::warn},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.manifest) {
      svc_.script(kManifestPath, {.body = *k.manifest});
    } else {
      svc_.script(kManifestPath, kRefuse);
    }
    // The cases share one controller. Without this, the offer published by "newer" would still be
    // there when "same version" looks for the earlier record.
    c().set_pending_update(earlier);
    auto a = app();
    if (k.with_controller) a->controller = controller_;
    support::LogCapture logs;
    // A value outside the three outcomes, so a check that never assigned it fails the comparison.
    int outcome = 99;
    on_worker([&] { outcome = a->_check_and_publish_update(); });
    EXPECT_EQ(outcome, k.outcome);
    if (k.line) EXPECT_EQ(logs.count(k.level, k.line), 1u) << logs.dump();
    if (k.outcome == -1) EXPECT_TRUE(logs.contains_text("UpdateTypeError")) << logs.dump();
    // The shell keeps the offer itself as well as handing it to the controller. In "newer, no
    // controller yet" the shell has 4.2.13 while the controller, not attached to it, still has the
    // earlier record.
    EXPECT_EQ(a->pending_update() != nullptr, k.published);
    if (k.published) EXPECT_EQ(a->pending_update()->version, "4.2.13");
    const Json record = offer_of(c().pending_update());
    if (k.published && k.with_controller) {
      // The whole record is compared, so an extra or missing key fails too. The two translated
      // notes are absent from the manifest and come out as empty strings, not as missing keys.
      EXPECT_EQ(record, Json({{"version", "4.2.13"},
                              {"installer_url", "https://dl.example/Quillhaven-Setup-4.2.13.deb"},
                              {"sha256", kSha},
                              {"release_notes", "notes"},
                              {"release_notes_fr", ""},
                              {"release_notes_en", ""}}));
    } else {
      // A check that finds nothing leaves what is on offer.
      EXPECT_EQ(c().pending_update(), earlier);
    }
  }
}

TEST_F(UpdateCheck, NothingListeningIsNoUpdate) {
  auto a = app();
  // Here the connection itself is refused, whereas kRefuse accepts it and then closes it. Both
  // must give outcome 0.
  a->_install_seams.manifest_url = "https://127.0.0.1:" + std::to_string(support::free_port()) + kManifestPath;
  int outcome = 99;
  on_worker([&] { outcome = a->_check_and_publish_update(); });
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(a->pending_update(), nullptr);
}

// --- the schedule -------------------------------------------------------------------

constexpr double kSixHours = 21600.0;
// Negative, so it cannot be mistaken for a number of refusals.
constexpr int kAlways = -1;

TEST_F(UpdateCheck, ScheduleOfChecksOnARecordingSleeper) {
  using Waits = std::vector<double>;
  // The seven waits after the first check. A schedule that finds nothing goes through them all and
  // then settles on six-hour waits.
  const Waits startup = {2, 5, 10, 30, 60, 300, 900};
  struct Case {
    const char* name;
    int refusals;                 // checks refused before the manifest answers, or kAlways
    const std::string* manifest;  // the answer from then on
    Waits waits;                  // every sleep, the last one ending in a quit
    bool published;
    size_t auto_installs;
    size_t failures;  // "Update check failed" lines
  };
  // Takes the waits by value, so `startup` stays as it is for the next case.
  auto then = [](Waits w, std::initializer_list<double> more) {
    w.insert(w.end(), more);
    return w;
  };
  // The first check is made at once, so N refusals use up the check at the start and N - 1
  // retries. With 3, the checks at 0 s and after the waits of 2 and 5 fail, and the one after 10
  // succeeds. With 8, the start and all seven retries fail; the ninth check, after six hours,
  // publishes the offer but installs nothing, since only an offer found during the start-up
  // schedule leads to the automatic install.
  const std::vector<Case> cases = {
      {"network down", kAlways, &kNewer, then(startup, {kSixHours, kSixHours}), false, 0, 0},
      {"found at the third retry", 3, &kNewer, {2, 5, 10, kSixHours, kSixHours}, true, 1, 0},
      {"found at once", 0, &kNewer, {kSixHours, kSixHours}, true, 1, 0},
      {"found only at a 6-hourly check", 8, &kNewer, then(startup, {kSixHours, kSixHours}), true, 0, 0},
      {"every check raises", 0, &kBroken, then(startup, {kSixHours, kSixHours}), false, 0, 9},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    svc_.script(kManifestPath, {.body = *k.manifest});
    if (k.refusals == kAlways) {
      svc_.script(kManifestPath, kRefuse);
    } else {
      // Queued refusals are used up first, one per request; after them the scripted manifest
      // answers.
      for (int i = 0; i < k.refusals; ++i) svc_.queue(kManifestPath, kRefuse);
    }
    // The service counts requests over all the cases, so each case works with the difference from
    // here.
    const size_t before = svc_.count(kManifestPath);

    // A minimized start, because a start by the user never installs on its own. With the seams
    // below nothing else stands in the way, so the install count depends on the schedule alone.
    auto a = app(/*minimized=*/true);
    a->controller = controller_;
    a->_update_seams.stream_in_progress = [] { return false; };
    a->_update_seams.process_names = [] { return std::set<std::string>{}; };
    a->_update_seams.frozen = [] { return true; };
    a->_update_seams.program_path = [&] { return dir_.file("quillhaven"); };  // a user's folder
    size_t installs = 0;
    a->_update_check_seams.auto_install = [&] { ++installs; };
    // Each sleep records its length and the checks made before it; the quit
    // comes during the last expected sleep.
    Waits waits;
    std::vector<size_t> checks_at_sleep;
    // This runs on the worker thread, so the service's count has to be fetched through
    // checks_from_worker(). The vectors need no lock: the test reads them after on_worker() has
    // joined the thread.
    a->_update_check_seams.sleep = [&](double s) {
      waits.push_back(s);
      checks_at_sleep.push_back(checks_from_worker() - before);
      if (waits.size() == k.waits.size()) a->_is_quitting = true;
    };
    support::LogCapture logs;
    on_worker([&] { a->_update_check_loop(); });

    EXPECT_EQ(waits, k.waits) << logs.dump();
    // One check at once and one after each sleep but the one the quit ended.
    for (size_t i = 0; i < checks_at_sleep.size(); ++i) EXPECT_EQ(checks_at_sleep[i], i + 1) << "sleep " << i;
    // One check comes before each sleep and none after the last. "Found at once" has two sleeps
    // and so two checks, and although both find the offer, it is installed once.
    EXPECT_EQ(svc_.count(kManifestPath) - before, k.waits.size()) << "no check after the quit";
    EXPECT_EQ(a->pending_update() != nullptr, k.published);
    EXPECT_EQ(c().pending_update() != nullptr, k.published);
    EXPECT_EQ(installs, k.auto_installs);
    EXPECT_EQ(logs.count(Level::info, "Mise a jour automatique au demarrage (user)"), k.auto_installs);
    EXPECT_EQ(logs.count(Level::warn, "Update check failed"), k.failures);
    // Each pass makes its own controller, so this one stops serving and is let go before the next
    // make().
    end_serving();
    controller_.reset();
  }
}

TEST_F(UpdateCheck, AnErrorInTheAutomaticInstallEndsTheThreadOnly) {
  make();
  svc_.script(kManifestPath, {.body = kNewer});
  auto a = app(/*minimized=*/true);
  a->controller = controller_;
  a->_update_seams.stream_in_progress = [] { return false; };
  a->_update_seams.process_names = [] { return std::set<std::string>{}; };
  a->_update_seams.frozen = [] { return true; };
  // Raised while the install mode is being worked out, which is after the offer has been
  // published.
  a->_update_seams.program_path = []() -> std::string { throw std::runtime_error("no program path"); };
  std::vector<double> waits;
  a->_update_check_seams.sleep = [&](double s) {
    waits.push_back(s);
    // Not expected to run. If the loop did go on to sleep, the quit would end it instead of
    // letting it spin through sleeps that take no time.
    a->_is_quitting = true;
  };
  support::LogCapture logs;
  std::atomic<bool> done{false};
  // _spawn() catches and logs what leaves the body, where a plain std::thread would end the
  // process. The exception skips `done = true`, which is how the test knows that the loop did not
  // return normally.
  a->_spawn([&] {
    a->_update_check_loop();
    done = true;
  });
  EXPECT_TRUE(support::run_until(
      net_, [&] { return a->pending_update() != nullptr; }, 60.0))
      << "published";
  // The join comes before `waits` is read, as the thread may still write to it. net_ need not run
  // any more: the only request was answered before the offer appeared.
  a->_join_threads();
  EXPECT_FALSE(done) << "the error left the loop";
  EXPECT_TRUE(waits.empty()) << "no 6-hourly check follows";
  EXPECT_TRUE(logs.contains(Level::err, "no program path")) << logs.dump();
}

TEST_F(UpdateCheck, TheStartupScheduleMakesEightChecksIn21Min47s) {
  // 2 + 5 + 10 + 30 + 60 + 300 + 900 = 1307 s, which is 21 min 47 s.
  double total = 0;
  for (const double w : DesktopApp::_UPDATE_CHECK_RETRY_BACKOFF_S) total += w;
  EXPECT_EQ(total, 21 * 60 + 47);
  // One check at once and one after each of the seven waits.
  EXPECT_EQ(DesktopApp::_UPDATE_CHECK_RETRY_BACKOFF_S.size() + 1, 8u);
}

TEST_F(UpdateCheck, AQuitWakesTheSixHourSleepAtOnce) {
  svc_.script(kManifestPath, {.body = kSame});
  // Declared before the shell, so the shell, which keeps a pointer to it, is destroyed first.
  ShellWaits fake(/*fake=*/true);
  auto a = app();
  a->waits = &fake;
  const double start = fake.now();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    a->_update_check_loop();
    done = true;
  });
  // Through the start-up schedule on the fake clock, one wait at a time. The
  // thread's watcher for a quit waits all along: two waits while it sleeps.
  auto sleeping = [&] { return fake.waiting() == 2; };
  for (const double w : DesktopApp::_UPDATE_CHECK_RETRY_BACKOFF_S) {
    ASSERT_TRUE(support::run_until(net_, sleeping, 60.0));
    // The next check, not a glimpse of the wake (the thread may be asleep
    // again before the test looks).
    const size_t checks = svc_.count(kManifestPath);
    fake.advance(w);
    // `done` is part of the condition so that a loop that ended too early fails here quickly, on
    // the next ASSERT or count, instead of using up the whole time limit.
    ASSERT_TRUE(support::run_until(
        net_, [&] { return svc_.count(kManifestPath) > checks || done; }, 60.0));
  }
  ASSERT_TRUE(support::run_until(net_, sleeping, 60.0)) << "the 6-hour sleep";
  ASSERT_EQ(svc_.count(kManifestPath), 8u);
  a->_is_quitting = true;
  // The flag alone wakes nobody: the waiting threads look at it again only when notified or when
  // the clock moves.
  fake.notify();
  const bool ended = support::run_until(
      net_, [&] { return done.load(); }, 30.0);
  if (!ended) fake.advance(kSixHours);  // lets the thread go before the failure
  worker.join();
  EXPECT_TRUE(ended) << "the quit ends the sleep without the clock moving";
  // Only the start-up waits have passed on the fake clock, so the six-hour sleep was cut short and
  // did not run out.
  EXPECT_EQ(fake.now() - start, 1307.0);
  EXPECT_EQ(svc_.count(kManifestPath), 8u) << "no check after the quit";
}

TEST_F(UpdateCheck, TheApplicationsEndEndsTheThreadWithoutAQuit) {
  svc_.script(kManifestPath, {.body = kSame});
  ShellWaits fake(/*fake=*/true);
  auto a = app();
  // The thread takes the plain pointer because reset() empties the unique_ptr before it runs the
  // destructor, and the loop is still running at that time.
  DesktopApp* raw = a.get();
  a->waits = &fake;
  a->_spawn([raw] { raw->_update_check_loop(); });
  ASSERT_TRUE(support::run_until(
      net_, [&] { return fake.waiting() == 2; }, 60.0))
      << "the first retry's sleep";
  std::atomic<bool> gone{false};
  // The destructor waits for the update thread, so it runs on a thread of its own. The test's
  // thread can then go on serving net_ and notice when the destructor hangs.
  std::thread ender([&] {
    a.reset();
    gone = true;
  });
  const bool ended = support::run_until(
      net_, [&] { return gone.load(); }, 30.0);
  if (!ended) {
    raw->_is_quitting = true;  // still alive: its destructor waits for the thread
    fake.notify();
  }
  ender.join();
  EXPECT_TRUE(ended) << "the application's end wakes the sleep";
  EXPECT_EQ(svc_.count(kManifestPath), 1u);
}

TEST_F(UpdateCheck, AQuitStopsTheCheckInFlight) {
  // The service takes the request but keeps the answer back until release(), which leaves the
  // check in the middle of its request for as long as the test likes.
  svc_.script(kManifestPath, {.mode = Mode::hold, .body = kNewer});
  // The request's time limits never run out: only the quit can end it.
  aio::FakeClock still;
  auto a = app();
  a->_update_check_seams.clock = &still;
  std::vector<double> waits;
  a->_update_check_seams.sleep = [&](double s) { waits.push_back(s); };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    a->_update_check_loop();
    done = true;
  });
  // Waits until the request has arrived, so the quit meets a request in flight and not a loop that
  // has yet to start one.
  ASSERT_TRUE(support::run_until(
      net_, [&] { return svc_.count(kManifestPath) == 1; }, 60.0));
  a->_is_quitting = true;
  a->waits->notify();
  const bool ended = support::run_until(
      net_, [&] { return done.load(); }, 30.0);
  // The quit did not end the request, so the answer is let through; otherwise the join below could
  // wait for ever.
  if (!ended) {
    svc_.release(kManifestPath);
    support::run_until(
        net_, [&] { return done.load(); }, 30.0);
  }
  worker.join();
  EXPECT_TRUE(ended) << "the quit ends the request";
  // The loop leaves straight from the broken-off check, without starting the first retry's wait.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(a->pending_update(), nullptr);
  svc_.release(kManifestPath);
}

// --- the previous run's install attempt ----------------------------------------------

TEST_F(UpdateCheck, TheAttemptRecordTellsWhetherTheUpdateLanded) {
  const Json failed_newer = {{"version", "4.2.13"}, {"release_notes", ""}, {"failed_attempt", true}};
  struct Case {
    const char* name;
    std::optional<Json> attempt;  // the two keys (none: no settings file)
    std::optional<Json> automatic;
    std::optional<std::string> detected;
    // Each case starts minimized. Only an update installed by hand clears the flag; after an
    // automatic one the program stays minimized.
    bool minimized_after;       // for a --minimized start
    Json kept_after_detection;  // the keys left after _detect_post_update
    Json published;             // the controller's record after the thread's detection
    Json kept_after_thread;     // the keys left after it
  };
  const Json none = Json::object();
  const std::vector<Case> cases = {
      {"landed, automatic", "4.2.12", true, "auto", true, none, nullptr, none},
      {"landed, by hand", "4.2.12", false, "manual", false, none, nullptr, none},
      {"landed, no auto key", " 4.2.12.0 ", std::nullopt, "manual", false, none, nullptr, none},
      {"newer: never landed",
       "4.2.13",
       true,
       std::nullopt,
       true,
       {{"last_update_attempt", "4.2.13"}, {"last_update_auto", true}},
       failed_newer,
       {{"last_update_auto", true}}},
      {"older", "4.2.11", std::nullopt, std::nullopt, true, {{"last_update_attempt", "4.2.11"}}, nullptr, none},
      {"not a version",
       "tomorrow",
       std::nullopt,
       std::nullopt,
       true,
       {{"last_update_attempt", "tomorrow"}},
       {{"version", "tomorrow"}, {"release_notes", ""}, {"failed_attempt", true}},
       none},
      {"empty",
       "",
       false,
       std::nullopt,
       true,
       {{"last_update_attempt", ""}, {"last_update_auto", false}},
       nullptr,
       {{"last_update_auto", false}}},
      {"no settings file", std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    make();
    std::error_code ec;
    // Takes away the previous case's settings. With the error code, a file that is not there does
    // not throw.
    fs::remove(settings_path(), ec);
    if (k.attempt) {
      Json doc = {{"language", "en"}, {"last_update_attempt", *k.attempt}};
      if (k.automatic) doc["last_update_auto"] = *k.automatic;
      write_settings(doc);
    }
    // Only the update keys: the other keys are never touched.
    auto update_keys = [&]() -> Json {
      // Null for a missing file, so "no settings file" also proves that neither step creates one.
      if (!fs::exists(settings_path())) return nullptr;
      Json doc = read_settings();
      EXPECT_EQ(doc["language"], "en");
      doc.erase("language");
      return doc;
    };

    support::LogCapture logs;
    auto a = app(/*minimized=*/true);
    a->controller = controller_;
    // Runs before the thread's detection, which reads the same key: a landed update has its keys
    // removed here and so cannot be reported as failed afterwards.
    a->_settle_post_update();
    EXPECT_EQ(a->_post_update_version, k.detected ? std::optional<std::string>(kRunning) : std::nullopt);
    EXPECT_EQ(a->_start_minimized.load(), k.minimized_after);
    EXPECT_EQ(update_keys(), k.kept_after_detection);
    const size_t lines = logs.count(Level::info, "Detected successful update to 4.2.12");
    EXPECT_EQ(lines, k.detected ? 1u : 0u) << logs.dump();
    if (k.detected) {
      // The suffix is logged for an automatic install only; the count above matches the line with
      // or without it.
      EXPECT_EQ(logs.contains(Level::info, "Detected successful update to 4.2.12 (automatique)"),
                *k.detected == "auto");
    }

    a->_detect_failed_update_attempt();
    EXPECT_EQ(offer_of(c().pending_update()), k.published);
    EXPECT_EQ(update_keys(), k.kept_after_thread);
    end_serving();
    controller_.reset();
  }
}

TEST_F(UpdateCheck, AFailedAttemptWithoutAControllerIsForgottenAndAFoundOfferReplacesTheNotice) {
  make();
  write_settings({{"last_update_attempt", "4.2.13"}});
  {
    auto a = app();
    // With no controller there is nowhere to publish the notice, yet the key is removed all the
    // same, so the next start does not bring it up again.
    a->_detect_failed_update_attempt();
    EXPECT_FALSE(read_settings().contains("last_update_attempt"));
  }
  write_settings({{"last_update_attempt", "4.2.13"}});
  svc_.script(kManifestPath, {.body = kNewer});
  auto a = app();
  a->controller = controller_;
  std::vector<Json> seen;
  on_worker([&] {
    a->_detect_failed_update_attempt();
    // The record is copied between the two steps, since the check that follows replaces it.
    seen.push_back(offer_of(c().pending_update()));
    a->_check_and_publish_update();
    seen.push_back(offer_of(c().pending_update()));
  });
  // ASSERT, because the lines below index into the vector.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Json({{"version", "4.2.13"}, {"release_notes", ""}, {"failed_attempt", true}}));
  EXPECT_EQ(seen[1]["installer_url"], "https://dl.example/Quillhaven-Setup-4.2.13.deb");
  // The new offer replaces the whole record; merged into the old one, it would still be marked as
  // a failed attempt.
  EXPECT_FALSE(seen[1].contains("failed_attempt"));
}

TEST_F(UpdateCheck, TheLandedUpdateIsAnnouncedInThePagesLanguage) {
  make();
  using Sent = std::vector<std::pair<std::string, std::string>>;
  // Also the text used when the shell has no controller to take the language from: the first case
  // stores English in the controller but does not attach it, and still expects French.
  const Sent fr = {{"Quillhaven mis à jour", "La version 4.2.13 est installée."}};
  struct Case {
    const char* name;
    bool with_controller;
    UiLanguage language;
    std::optional<std::string> landed;
    Sent sent;
  };
  const std::vector<Case> cases = {
      {"no controller", false, UiLanguage::en, "4.2.13", fr},
      {"French", true, UiLanguage::fr, "4.2.13", fr},
      {"English", true, UiLanguage::en, "4.2.13", {{"Quillhaven updated", "Version 4.2.13 is installed."}}},
      {"nothing landed", true, UiLanguage::en, std::nullopt, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ControllerProbe::language(c()).store(k.language);
    auto a = app();
    if (k.with_controller) a->controller = controller_;
    a->_post_update_version = k.landed;
    Sent sent;
    int item = 0;
    // Any address that is not null makes the shell believe it has a tray icon. It is cleared at
    // the end of the pass, before the shell is destroyed, because there is no real icon behind it.
    a->tray_icon = &item;
    a->ops.tray_visible = [] { return true; };
    a->ops.send_notification = [&](const std::string& title, const std::string& message, const std::string&) {
      sent.emplace_back(title, message);
    };
    a->_announce_post_update();
    EXPECT_EQ(sent, k.sent);
    a->tray_icon = nullptr;
  }
}

// --- the automatic install after a start with the session ----------------------------

TEST_F(UpdateCheck, AutomaticInstallAtAStartWithTheSession) {
  support::InstallTree tree;
  const bool root = support::running_as_root();
  enum class InstallAs { user, system_task, uac, dev };
  // The defaults describe a start that may install, and most cases change one thing to show that
  // it alone stops the install. `line` and `installs` default to silence, so the cases that go
  // ahead have to state both.
  struct Case {
    const char* name;
    bool minimized = true;
    double elapsed = 10.0;
    bool with_controller = true;
    bool setting = true;
    InstallAs mode = InstallAs::user;
    bool failed_attempt_on_offer = false;
    bool obs = false;
    bool streaming = false;
    bool install_started = false;
    const char* line = nullptr;  // the one INFO line, when any
    bool installs = false;
  };
  const char* proceeds_user = "Mise a jour automatique au demarrage (user)";
  const std::vector<Case> cases = {
      {.name = "started by the user", .minimized = false},
      {.name = "exactly 1800 s", .elapsed = 1800.0, .line = proceeds_user, .installs = true},
      {.name = "1800.001 s", .elapsed = 1800.001},
      {.name = "the setting off", .setting = false},
      {.name = "mode uac", .mode = InstallAs::uac},
      {.name = "mode dev", .mode = InstallAs::dev},
      {.name = "mode system_task",
       .mode = InstallAs::system_task,
       .line = "Mise a jour automatique au demarrage (system_task)",
       .installs = true},
      {.name = "a failed attempt on offer", .failed_attempt_on_offer = true},
      {.name = "obs running",
       .obs = true,
       .line = "Mise a jour automatique differee : un logiciel de stream est ouvert"},
      {.name = "a stream in progress",
       .obs = true,
       .streaming = true,
       .line = "Mise a jour automatique differee : un flux est en cours"},
      {.name = "an install under way", .install_started = true},
      {.name = "no controller yet", .with_controller = false, .line = proceeds_user, .installs = true},
  };
  make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if ((k.mode == InstallAs::uac || k.mode == InstallAs::system_task) && !root) continue;  // the tree needs root
    std::optional<support::FakeObs> obs;
    if (k.obs) obs.emplace();
    ShellWaits fake(/*fake=*/true);
    auto a = app(k.minimized);
    a->waits = &fake;
    // The launch is moved back on the fake clock, which stands still, so the elapsed time is
    // exact: 1800.0 s still installs and 1800.001 s does not.
    a->_launch_time = fake.now() - k.elapsed;
    if (k.with_controller) a->controller = controller_;
    ControllerProbe::auto_update_boot(*controller_).store(k.setting);
    // The "stream in progress" case rests on this flag, as the stream seam below answers no in
    // every case. That case has obs running too, and the stream is the reason that gets logged.
    ControllerProbe::connected(*controller_).store(k.streaming);
    c().set_pending_update(std::make_shared<const update::PendingUpdate>(
        k.failed_attempt_on_offer ? update::failed_attempt_record("4.2.13") : update::offer_record(newer_info())));
    a->_update_seams.stream_in_progress = [] { return false; };
    // Other tests may run a fake "obs" at the same time: the real list only where one is wanted.
    if (!k.obs) a->_update_seams.process_names = [] { return std::set<std::string>{}; };
    // The install mode follows from the next four seams: not frozen gives dev, a program in the
    // home folder gives user, and one under opt gives system_task when the task is installed and
    // uac when it is not.
    a->_update_seams.frozen = [&] { return k.mode != InstallAs::dev; };
    a->_update_seams.root_prefix = tree.root();
    a->_update_seams.program_path = [&] {
      return tree.at(k.mode == InstallAs::user ? "home/user/quillhaven" : "opt/quillhaven/quillhaven");
    };
    a->_update_seams.task_installed = [&] { return k.mode == InstallAs::system_task; };
    a->_install_started = k.install_started;
    int installs = 0;
    a->_update_check_seams.auto_install = [&] { ++installs; };

    support::LogCapture logs;
    a->_maybe_auto_install_at_boot();
    EXPECT_EQ(installs, k.installs ? 1 : 0);
    // Counts the shell's own lines from INFO up, so a case without a `line` must stay silent and
    // the others may log nothing besides theirs.
    size_t shell_lines = 0;
    for (const auto& line : logs.lines()) {
      if (line.logger == SHELL_LOGGER && line.level >= Level::info) ++shell_lines;
    }
    EXPECT_EQ(shell_lines, k.line ? 1u : 0u) << logs.dump();
    if (k.line) EXPECT_TRUE(logs.contains(Level::info, k.line)) << logs.dump();
  }
  ControllerProbe::auto_update_boot(*controller_).store(true);
  ControllerProbe::connected(*controller_).store(false);
}

}  // namespace
}  // namespace qh::shell
