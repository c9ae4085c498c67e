// The delay share against a local fake of the push service, on a fake clock:
// the announced delay read from real buffers, the wait, the wake, the address,
// the state, the push, the identity, the loop's debounce, heartbeat and
// back-off, the API, and the push of 0 that is always the last value sent.
#include "settings/crypto.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;

constexpr const char* kPush = "/api/push";
const std::string kToken(64, 'c');
// A recognisable secret: it must appear in push bodies and nowhere else.
const std::string kSecret = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e70001";
// 26 letters, the length of a drawn id.
const std::string kId = "abcdefghijklmnopqrstuvwxyz";

// The controller's clocks are all the one fake sleeper, while requests to the local service run on
// real sockets. A test therefore moves fake time by hand and then runs ctx_ until the network has
// caught up. Every push lands in svc_, whose record of requests is what most checks read.
class DelayShareTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // Set before a test builds its controller, since loading the settings may already have to
    // decrypt a stored secret.
    crypto::set_layer(protection_);
    svc_.script(kPush, {.status = 200});
  }
  void TearDown() override {
    // Held answers go first, so that a push in flight can end. The loop is ended before the base
    // teardown because end_loop still reaches into the controller, and the service is stopped
    // while ctx_ can still run it.
    svc_.release(kPush);
    end_loop();
    ControllerFixture::TearDown();
    support::run(ctx_, svc_.stop());
    crypto::set_layer(nullptr);
  }

  StreamController& make_shared_controller() {
    // Without dispatch threads a buffer moves only when dispatch_tick is called. The TLS context
    // trusts the test's own authority, which signs for the local service.
    auto& c = make({.monotonic = &sleeper_,
                    .hires = &sleeper_,
                    .wall = &sleeper_,
                    .sleeper = &sleeper_,
                    .buffer_dispatch_threads = false,
                    .tls_context = support::client_context_trusting(ca_)});
    return c;
  }
  // A controller with an identity and sharing on.
  StreamController& make_sharing() {
    auto& c = make_shared_controller();
    // The identity is written straight into the fields, so nothing is drawn or stored and the
    // tests know the exact id and secret to look for.
    ControllerProbe::delay_share_enabled(c) = true;
    ControllerProbe::delay_share_id(c) = kId;
    ControllerProbe::delay_share_secret(c) = kSecret;
    return c;
  }
  telemetry::DelayShareState& share() { return c().telemetry().delay_share(); }

  // The loop alone, as start runs it.
  void start_loop() {
    ControllerProbe::running(c()) = true;
    loop_ = aio::Task::spawn(ctx_.get_executor(), "delay-share", c()._delay_share_loop());
    // Lets the loop run to its first wait. A wake sent before the loop has started is lost, so
    // tests that wake right after start_loop depend on this.
    support::poll(ctx_);
  }
  void end_loop() {
    // Tests that never called start_loop, or already ended the loop themselves, leave here, so
    // TearDown can call this every time.
    if (!loop_) return;
    if (controller_) ControllerProbe::running(c()) = false;
    loop_.cancel();
    ASSERT_TRUE(support::run_until(ctx_, [&] { return loop_.done(); }));
    // A push is a task of its own and is not ended by cancelling the loop, so it is cancelled and
    // awaited separately. An empty task means that no push was made.
    const aio::Task push = controller_ ? share().loop_push : aio::Task();
    push.cancel();
    ASSERT_TRUE(support::run_until(ctx_, [&] { return !push || push.done(); }));
    loop_ = aio::Task();
  }
  // Whether the loop's push (if any) is over.
  bool push_settled() {
    const aio::Task& push = share().loop_push;
    // An empty task counts as settled; otherwise step would wait for a push that was never
    // started.
    return !push || push.done();
  }
  // Fake time forward in small steps; each push the loop makes is answered on
  // real time before the clock moves on (a push takes no fake time).
  void step(double seconds, double dt = 0.05) {
    // step(3.1) makes 62 moves of 0.05 s. The last one is cut to land on the end, and the 1e-9
    // keeps a rounding remainder from adding another.
    const double end = sleeper_.monotonic() + seconds;
    while (sleeper_.monotonic() + 1e-9 < end) {
      sleeper_.advance(std::min(dt, end - sleeper_.monotonic()));
      // The first poll lets the loop act on the new time and start a push; the one after the wait
      // lets it record the outcome before time moves again. A push the service holds would never
      // settle, so tests with a held push use support::advance instead.
      support::poll(ctx_);
      ASSERT_TRUE(support::run_until(ctx_, [&] { return push_settled(); })) << "a push is answered";
      support::poll(ctx_);
    }
  }
  // The delay_ms of each push received, in order.
  std::vector<int64_t> pushed() const {
    std::vector<int64_t> out;
    // A request counts once the service has received it, answered or not, so a held push is
    // already in the list.
    for (const auto& r : svc_.requests()) {
      if (r.target == kPush) out.push_back(Json::parse(r.body)["delay_ms"].get<int64_t>());
    }
    return out;
  }
  // A running buffer of the controller applying `applied_ms` now.
  BufferPtr applying(const StreamId& id, int64_t applied_ms) {
    auto b = MediaSyncBuffer::create({.delay_ms = applied_ms, .clock = &sleeper_, .run_dispatch_thread = false});
    b->start();
    Packet p;
    p.data = std::make_shared<const Bytes>(64, 0x17);
    // The keyframe is dated `applied_ms` in the past, so a single tick finds it due and the
    // buffer's applied delay becomes exactly that age. For 12000 it is stamped 12 s before now.
    p.timestamp = sleeper_.monotonic() - static_cast<double>(applied_ms) / 1000.0;
    p.media_type = "video";
    p.keyframe = true;
    b->enqueue_video(std::move(p));
    b->dispatch_tick();
    // A buffer already under this id is replaced, which is how tests change the delay in force in
    // mid-run.
    ControllerProbe::stream_buffers(c()).insert_or_assign(id, b);
    return b;
  }
  Json get_state() {
    auto res = call({.target = "/api/delay_share"});
    EXPECT_EQ(res.result_int(), 200);
    return Json::parse(res.body());
  }
  support::HttpResponse post(const std::string& target, const std::string& body) {
    return call({.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body});
  }
  // The same POST as a task on the test's loop, for answers the test holds back.
  aio::Task post_in_background(std::string target, std::string body, support::HttpResponse* out) {
    // The lambda object is gone once spawn returns, while its coroutine runs on. Everything it
    // needs is therefore passed as a parameter, which the coroutine keeps, and not captured. `out`
    // must outlive the task.
    return aio::Task::spawn(
        ctx_.get_executor(), "post",
        [](uint16_t port, std::string target, std::string body, support::HttpResponse* out) -> aio::Awaitable<void> {
          *out = co_await support::http_request(port, {.method = "POST", .target = target, .body = body});
        }(web_port(), std::move(target), std::move(body), out));
  }

  std::shared_ptr<support::FakeDataProtection> protection_ = std::make_shared<support::FakeDataProtection>();
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  support::TestCa ca_;
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
  // Declared after svc_ because it needs the port the service is listening on, just as svc_ needs
  // ca_ before it.
  support::ScopedEnv service_{
      {{"QH_DELAY_SHARE_HOST", "127.0.0.1:" + std::to_string(svc_.port())}, {"QH_DELAY_PUSH_TOKEN", kToken}}};
  aio::Task loop_;
};

// ---- the pieces -------------------------------------------------------------------

TEST_F(DelayShareTest, AnnouncedDelayFloorsWhileBuildingAndCapsAtTheRequest) {
  make_shared_controller();
  struct Case {
    const char* name;
    bool connected;
    std::vector<int64_t> applied;
    int64_t requested;
    int64_t want;
  };
  // The result is the largest delay applied by a running buffer, capped at the request: 25750
  // against 25000 gives 25000. A request of 0 is no cap, since viewers still get the 20000 in
  // force until the buffer lets go. Without a publisher the answer is 0 whatever the buffers hold.
  const std::vector<Case> cases = {
      {"not connected", false, {20000}, 20000, 0},
      {"building toward the request", true, {12000}, 25000, 12000},
      {"overshoot capped", true, {25750}, 25000, 25000},
      {"request 0, still applied", true, {20000}, 0, 20000},
      {"largest of two, under the request", true, {8000, 9000}, 10000, 9000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Otherwise the second stream of one case could raise the maximum of the next.
    ControllerProbe::stream_buffers(c()).clear();
    for (size_t i = 0; i < k.applied.size(); ++i) {
      auto b = applying("stream_" + std::to_string(i + 1), k.applied[i]);
      ASSERT_EQ(b->applied_delay_ms(), k.applied[i]);
    }
    ControllerProbe::connected(c()) = k.connected;
    ControllerProbe::delay_ms(c()) = k.requested;
    EXPECT_EQ(c()._current_applied_delay_ms(), k.want);
  }
  // A stopped buffer is left out.
  ControllerProbe::stream_buffers(c()).clear();
  applying("stream_1", 8000);
  applying("stream_2", 15000)->stop();
  ControllerProbe::connected(c()) = true;
  // A request of 0 removes the cap, so a wrongly counted 15000 would show.
  ControllerProbe::delay_ms(c()) = 0;
  EXPECT_EQ(c()._current_applied_delay_ms(), 8000);
}

TEST_F(DelayShareTest, WaitTakesThePollTheDebounceRestOrTheBackOff) {
  make_shared_controller();
  struct Case {
    const char* name;
    std::optional<double> pending_age;
    double retry_in;  // 0: none
    double want;
  };
  // With nothing pending the wait is the 2 s poll. A pending value waits for the rest of its 1 s
  // debounce: 1 - 0.4 = 0.6, and 1 - 1.5 is raised to the 0.05 floor. A back-off replaces both, so
  // 30 s wins over 0.6, and its last 0.01 s is raised to the same floor.
  const std::vector<Case> cases = {
      {"nothing pending", std::nullopt, 0, 2.0},
      {"pending for 0.4 s", 0.4, 0, 0.6},
      {"pending for 1.5 s", 1.5, 0, 0.05},
      {"back-off ending in 30 s", 0.4, 30, 30.0},
      {"back-off ending in 0.01 s", std::nullopt, 0.01, 0.05},
  };
  // The wait must last the same with no event to listen to, so each case is run both ways.
  for (const bool with_event : {false, true}) {
    share().wake_event = with_event ? std::make_shared<aio::Event>() : nullptr;
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (with_event ? " (event)" : ""));
      const double now = sleeper_.monotonic();
      // A retry_at of 0 stands for no back-off.
      share().retry_at = k.retry_in > 0 ? now + k.retry_in : 0.0;
      std::optional<int64_t> pending;
      if (k.pending_age) pending = 5000;
      auto task = aio::Task::spawn(ctx_.get_executor(), "wait",
                                   c()._delay_share_wait(pending, now - k.pending_age.value_or(0)));
      support::poll(ctx_);
      ASSERT_FALSE(task.done());
      // The deadline shows the length of the wait before any time has passed; moving exactly that
      // far then proves the wait really ends there.
      EXPECT_NEAR(sleeper_.next_deadline() - now, k.want, 1e-6);
      support::advance(ctx_, sleeper_, k.want);
      EXPECT_TRUE(task.done());
    }
  }
  // A wake ends the wait at once and is consumed.
  auto task = aio::Task::spawn(ctx_.get_executor(), "wait", c()._delay_share_wait(std::nullopt, 0.0));
  support::poll(ctx_);
  share().wake_event->set();
  support::poll(ctx_);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(share().wake_event->is_set());
}

TEST_F(DelayShareTest, WakeFromAnotherThreadSetsTheEventOnTheLoop) {
  make_shared_controller();
  // Before the loop starts: nothing, and nothing thrown.
  std::thread([&] { c()._wake_delay_share(); }).join();
  support::poll(ctx_);
  // The controller's loop stands in until the share's loop records its own.
  share().wake_event = std::make_shared<aio::Event>();
  // Only the controller's own loop is recorded at this point, so the wake has to fall back on it.
  ControllerProbe::event_loop(c()).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
  // The join guarantees that the call has returned, and ctx_ has not run since. An event still
  // unset therefore means the set was posted to the loop and not done on the calling thread.
  std::thread([&] { c()._wake_delay_share(); }).join();
  EXPECT_FALSE(share().wake_event->is_set()) << "set on the loop's thread, not the caller's";
  support::poll(ctx_);
  EXPECT_TRUE(share().wake_event->is_set());
  // The share's own loop.
  share().wake_event->clear();
  share().wake_loop.store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
  std::thread([&] { c()._wake_delay_share(); }).join();
  EXPECT_FALSE(share().wake_event->is_set());
  support::poll(ctx_);
  EXPECT_TRUE(share().wake_event->is_set());
}

TEST_F(DelayShareTest, AddressCarriesTheLanguage) {
  make_shared_controller();
  EXPECT_EQ(c()._delay_share_url(), "") << "no id";
  ControllerProbe::delay_share_id(c()) = kId;
  const std::string base = "https://127.0.0.1:" + std::to_string(svc_.port()) + "/" + kId + "?lang=";
  // With no language chosen the address falls back to French.
  for (const auto& [language, want] :
       {std::pair{UiLanguage::en, "en"}, {UiLanguage::fr, "fr"}, {UiLanguage::none, "fr"}}) {
    ControllerProbe::language(c()) = language;
    EXPECT_EQ(c()._delay_share_url(), base + want);
  }
}

TEST_F(DelayShareTest, StateVerdicts) {
  make_shared_controller();
  struct Case {
    const char* name;
    bool enabled;
    int64_t attempts;
    bool ok;
    std::optional<int64_t> last_ms;
    std::optional<int64_t> age;
    const char* want;
  };
  // The checks have an order: off hides everything, no attempt is pending, no accepted value is
  // failed, and a failed last push is stale. Only then does age count: a delay above 0 is good up
  // to and including 150 s, while 0 stays good at any age because it has no heartbeat to renew it.
  const std::vector<Case> cases = {
      {"off", false, 3, true, 30000, 10, "off"},
      {"never tried", true, 0, false, std::nullopt, std::nullopt, "pending"},
      {"tried, never accepted", true, 2, false, std::nullopt, std::nullopt, "failed"},
      {"last push failed", true, 5, false, 30000, 10, "stale"},
      {"30000, age 151", true, 5, true, 30000, 151, "stale"},
      {"30000, age 150", true, 5, true, 30000, 150, "ok"},
      {"0, age 3600", true, 5, true, 0, 3600, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ControllerProbe::delay_share_enabled(c()) = k.enabled;
    share().attempts = k.attempts;
    share().ok = k.ok;
    share().last_ms = k.last_ms;
    EXPECT_EQ(c()._delay_share_state(k.age), k.want);
  }
}

TEST_F(DelayShareTest, PushSendsTheDocumentAndAnswersOnlyA200) {
  make_sharing();
  // Runs one push to its end under a 2 s limit and answers whether it was accepted.
  auto push = [&](int64_t v) {
    bool accepted = false;
    await([](StreamController& ctl, int64_t v, bool& out) -> aio::Awaitable<void> {
      out = co_await ctl._push_delay(v, 2.0);
    }(c(), v, accepted));
    return accepted;
  };
  // A negative delay is sent as 0, as the exact body below shows.
  EXPECT_TRUE(push(-5));
  EXPECT_TRUE(push(1500));
  const auto requests = svc_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // Comparing the text, not the parsed document, also fixes the order of the keys and the compact
  // form.
  EXPECT_EQ(requests[0].body, R"({"v":1,"id":")" + kId + R"(","s":")" + kSecret + R"(","delay_ms":0})");
  EXPECT_EQ(Json::parse(requests[1].body)["delay_ms"], 1500);
  EXPECT_EQ(requests[0].header("X-QH-Token"), kToken);
  EXPECT_NE(requests[0].header("Content-Type").find("application/json"), std::string::npos);

  // No id or no secret: no request.
  for (auto* field : {&ControllerProbe::delay_share_id(c()), &ControllerProbe::delay_share_secret(c())}) {
    // One half of the identity is blanked at a time and put back afterwards, so each is shown to
    // be required on its own.
    const std::string kept = std::exchange(*field, "");
    EXPECT_FALSE(push(1000));
    *field = kept;
  }
  EXPECT_EQ(svc_.count(kPush), 2u);

  // Refusals and a held answer: false, nothing logged above DEBUG.
  support::LogCapture logs;
  // Even a 204 counts as a refusal. These three requests follow the two accepted ones, so the held
  // push below is the sixth.
  for (const int status : {204, 401, 500}) {
    svc_.script(kPush, {.status = status});
    EXPECT_FALSE(push(1000)) << status;
  }
  svc_.script(kPush, {.mode = FakeHttpsService::Mode::hold});
  bool held_answer = true;
  auto held =
      aio::Task::spawn(ctx_.get_executor(), "held", [](StreamController& ctl, bool& out) -> aio::Awaitable<void> {
        out = co_await ctl._push_delay(1000, 2.0);
      }(c(), held_answer));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPush) == 6u; }));
  // The held push ends by its own 2 s limit on the fake clock, not by an answer.
  support::advance(ctx_, sleeper_, 2.0);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return held.done(); }));
  EXPECT_FALSE(held_answer);
  // Lines about the share may not rise above DEBUG, other lines must stay below WARNING, and the
  // secret may appear in none of them.
  for (const auto& line : logs.lines()) {
    if (line.text.find("delay-share") != std::string::npos) EXPECT_LE(line.level, spdlog::level::debug) << line.text;
    EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
  }
  svc_.release(kPush);

  // Through the system's proxy when one is set.
  svc_.script(kPush, {.status = 200});
  support::FakeConnectProxy proxy(ctx_.get_executor());
  {
    // The variable is set after the controller was built, so the proxy has to be looked up at the
    // time of the push.
    support::ScopedEnv env({{"https_proxy", proxy.url()}});
    EXPECT_TRUE(push(2000));
  }
  // The proxy is asked for the service's host and port only; the path and the body stay inside the
  // tunnel.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(svc_.port())});
  support::run(ctx_, proxy.stop());
}

TEST_F(DelayShareTest, PushWithoutAConfiguredServiceSendsNothing) {
  // Overrides the host set by the fixture, and comes before the controller is built.
  support::ScopedEnv unset({{"QH_DELAY_SHARE_HOST", std::nullopt}});
  make_sharing();
  support::LogCapture logs;
  bool accepted = true;
  await([](StreamController& ctl, bool& out) -> aio::Awaitable<void> { out = co_await ctl._push_delay(1000, 2.0); }(
                                                 c(), accepted));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(c()._delay_share_url(), "") << "no public page without a service";
  start_loop();
  EXPECT_EQ(logs.count(spdlog::level::info, "no service configured"), 1u) << logs.dump();
  // Ended before the count, so that any push the loop had started would be settled by then.
  end_loop();
  EXPECT_EQ(svc_.count(kPush), 0u);
}

// ---- the identity -----------------------------------------------------------------

TEST_F(DelayShareTest, IdentityIsDrawnAgainForAllAAndStoredInTheTwoKeysOnly) {
  std::filesystem::create_directories(dir_.file("Quillhaven"));
  const std::string path = dir_.file("Quillhaven/quillhaven_config.json");
  // The extra key is one the program does not know; it has to survive the rewrite of the file.
  support::write_file(path, R"({"language": "en", "delay_presets": [0, 20], "custom": {"kept": true}})");
  make_shared_controller();
  const Json before = Json::parse(*support::read_file(path));
  int draws = 0;
  // Bytes 0 and 32 both select the first letter, which makes the rejected all-a id. Later draws
  // start one byte higher each time: the second id begins with byte 1, the secret with byte 2, and
  // the pair drawn at the end with byte 3, so it cannot repeat the first.
  share().random_bytes = [&](unsigned char* out, size_t n) {
    // The first id drawn is 26 times "a" (every byte 0 or 32), then bytes count up.
    for (size_t i = 0; i < n; ++i)
      out[i] = draws == 0 ? static_cast<unsigned char>(32 * (i % 2)) : static_cast<unsigned char>(i + draws);
    ++draws;
  };
  c()._ensure_delay_share_identity();
  ControllerProbe::settings_saves(c()).wait_idle();  // the identity's write does not wait for the disk
  const std::string id = ControllerProbe::delay_share_id(c());
  EXPECT_EQ(draws, 3) << "the all-a id, a second id, the secret";
  EXPECT_EQ(id.size(), 26u);
  EXPECT_NE(id, std::string(26, 'a'));
  EXPECT_EQ(id.find_first_not_of(StreamController::DELAY_ID_ALPHABET), std::string::npos);
  const std::string secret = ControllerProbe::delay_share_secret(c());
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  Json after = Json::parse(*support::read_file(path));
  EXPECT_EQ(after["delay_share_id"], id);
  ASSERT_TRUE(after["delay_share_secret"].is_string());
  EXPECT_EQ(after["delay_share_secret"].get<std::string>().find(secret), std::string::npos) << "never in clear";
  // The stored form must also be readable, or the next start would have to draw a new identity.
  EXPECT_EQ(StreamController::_decrypt_from_storage(after["delay_share_secret"]), secret);
  after.erase("delay_share_id");
  after.erase("delay_share_secret");
  EXPECT_EQ(after, before) << "only the two keys change";

  // An identity in place is kept; a missing half replaces both.
  c()._ensure_delay_share_identity();
  EXPECT_EQ(ControllerProbe::delay_share_id(c()), id);
  // Only the secret is blanked, yet the id must change too: an id is not kept with a secret it was
  // not drawn with.
  ControllerProbe::delay_share_secret(c()) = "";
  c()._ensure_delay_share_identity();
  EXPECT_NE(ControllerProbe::delay_share_id(c()), id);
}

TEST_F(DelayShareTest, IdentityStorageFailureWarnsOnceAndKeepsTheIdentity) {
  // The settings file is a folder: it cannot be written.
  std::filesystem::create_directories(dir_.file("Quillhaven/quillhaven_config.json"));
  make_shared_controller();
  support::LogCapture logs;
  c()._ensure_delay_share_identity();
  ControllerProbe::settings_saves(c()).wait_idle();
  // The identity stays usable in memory for this run although it could not be stored.
  EXPECT_EQ(ControllerProbe::delay_share_id(c()).size(), 26u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "delay_share : identite non persistee ("), 1u) << logs.dump();
  // Counting warnings of every origin shows that the failed write is not also reported by another
  // layer under different words.
  size_t warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.level == spdlog::level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 1u) << logs.dump();
}

TEST_F(DelayShareTest, UnreadableStoredSecretGivesANewPair) {
  std::filesystem::create_directories(dir_.file("Quillhaven"));
  // Encrypted while protection still works. The failure is on only while the controller loads its
  // settings, and is off again before a new secret has to be protected.
  const Json stored = StreamController::_encrypt_for_storage(kSecret);
  support::write_file(
      dir_.file("Quillhaven/quillhaven_config.json"),
      Json{{"delay_share_enabled", true}, {"delay_share_id", kId}, {"delay_share_secret", stored}}.dump());
  // Protected under another account: it cannot be read back here.
  protection_->mode = support::FakeDataProtection::Mode::unprotect_fails;
  support::LogCapture logs;
  make_shared_controller();
  protection_->mode = support::FakeDataProtection::Mode::works;
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "delay_share : secret illisible")) << logs.dump();
  // The readable id is dropped along with the secret, which is what makes the next call draw a
  // full new pair.
  EXPECT_EQ(ControllerProbe::delay_share_id(c()), "");
  c()._ensure_delay_share_identity();
  EXPECT_NE(ControllerProbe::delay_share_id(c()), kId);
  EXPECT_EQ(ControllerProbe::delay_share_secret(c()).size(), 64u);
}

// ---- the loop ---------------------------------------------------------------------

TEST_F(DelayShareTest, LoopPushesZeroOnceWithNoPublisher) {
  make_sharing();
  start_loop();
  // 3.1 s covers the worst case, a whole 2 s poll before the value is seen and then its 1 s
  // debounce. Other tests use the same figure for that reason.
  step(3.1);
  EXPECT_EQ(pushed(), std::vector<int64_t>{0});
  // Two heartbeat periods pass. The first 0 was sent because nothing had been published yet; after
  // that an unchanged 0 is left alone.
  step(120);
  EXPECT_EQ(pushed(), std::vector<int64_t>{0}) << "no heartbeat at 0";
  EXPECT_EQ(share().last_ms, 0);
  EXPECT_EQ(share().attempts, 1);
}

TEST_F(DelayShareTest, LoopPushesAHeldDelayAfterTheDebounceThenHeartbeats) {
  make_sharing();
  ControllerProbe::connected(c()) = true;
  ControllerProbe::delay_ms(c()) = 30000;
  applying("stream_1", 30000);
  start_loop();
  c()._wake_delay_share();
  // 0.95 s is just short of the 1 s debounce, and 0.2 s more goes past it.
  step(0.95);
  EXPECT_TRUE(pushed().empty()) << "not before the debounce";
  step(0.2);
  ASSERT_EQ(pushed(), std::vector<int64_t>{30000});
  const double first = share().last_ok;
  // Keep the buffer applying 30000.
  std::vector<double> beats;
  // Two beats need at most 124 s, so 200 rounds of 1 s leave room without letting a missing
  // heartbeat run on forever.
  for (int i = 0; i < 200 && beats.size() < 2; ++i) {
    const size_t n = pushed().size();
    step(1.0);
    applying("stream_1", 30000);
    if (pushed().size() > n) beats.push_back(share().last_ok);
  }
  ASSERT_EQ(beats.size(), 2u);
  // A heartbeat is due 60 s after the last accepted push, but the loop may notice only at its next
  // 2 s poll, hence the upper bound of 62.
  EXPECT_GE(beats[0] - first, 60.0);
  EXPECT_LE(beats[0] - first, 62.0);
  EXPECT_GE(beats[1] - beats[0], 60.0);
  EXPECT_LE(beats[1] - beats[0], 62.0);
  EXPECT_EQ(pushed(), (std::vector<int64_t>{30000, 30000, 30000}));
}

TEST_F(DelayShareTest, LoopBacksOffAndAWakeDoesNotShortenThePause) {
  make_sharing();
  svc_.script(kPush, {.status = 503});
  start_loop();
  std::vector<double> attempts_at;
  const double t0 = sleeper_.monotonic();
  // The nine attempts span 5 + 10 + 20 + 40 + 80 + 160 + 300 + 300 = 915 s, well inside the 1400 s
  // allowed here.
  for (int i = 0; i < 1400 * 4 && attempts_at.size() < 9; ++i) {
    const size_t n = svc_.count(kPush);
    step(0.25);
    c()._wake_delay_share();  // wakes change nothing during a pause
    if (svc_.count(kPush) > n) attempts_at.push_back(sleeper_.monotonic() - t0);
  }
  ASSERT_EQ(attempts_at.size(), 9u);
  // Each failure doubles the pause from 5 s; after 160 the next would be 320 and is cut to 300.
  // The tolerance of 0.3 covers the 0.25 s steps at which attempts are noticed.
  const std::vector<double> want = {5, 10, 20, 40, 80, 160, 300, 300};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(attempts_at[i + 1] - attempts_at[i], want[i], 0.3) << "pause " << i;
  }
  EXPECT_EQ(share().attempts, 9);
  EXPECT_EQ(c()._delay_share_state(std::nullopt), "failed");
  // The first success resets the pauses.
  svc_.script(kPush, {.status = 200});
  // The pause after the ninth failure is 300 s, so one more attempt falls within this step and
  // succeeds.
  step(301);
  EXPECT_EQ(share().fails, 0);
  EXPECT_EQ(share().retry_at, 0.0);
  EXPECT_TRUE(share().ok);
}

TEST_F(DelayShareTest, LoopIgnoresAChangeUndoneWithinTheDebounce) {
  make_sharing();
  ControllerProbe::connected(c()) = true;
  ControllerProbe::delay_ms(c()) = 20000;
  applying("stream_1", 20000);
  start_loop();
  c()._wake_delay_share();
  step(1.2);
  ASSERT_EQ(pushed(), std::vector<int64_t>{20000});
  // The new value lasts 0.5 s, half the debounce. Once the delay is back at 20000 it equals the
  // last value pushed, so nothing is pending any more.
  ControllerProbe::delay_ms(c()) = 25000;
  applying("stream_1", 25000);
  c()._wake_delay_share();
  step(0.5);
  ControllerProbe::delay_ms(c()) = 20000;
  applying("stream_1", 20000);
  c()._wake_delay_share();
  // Long enough for a forgotten pending value to go out, and far too short for a heartbeat to blur
  // the result.
  step(3);
  EXPECT_EQ(pushed(), std::vector<int64_t>{20000});
}

TEST_F(DelayShareTest, LoopResetsTheRecordWhileSharingIsOff) {
  make_sharing();
  start_loop();
  step(3.1);
  ASSERT_EQ(share().attempts, 1);
  // Set by hand, since the accepted push left no failure to clear. The back-off ends within the
  // 2.1 s step, so it cannot keep the loop from seeing the switch.
  share().fails = 2;
  share().retry_at = sleeper_.monotonic() + 1.0;
  ControllerProbe::delay_share_enabled(c()) = false;
  step(2.1);
  EXPECT_FALSE(share().last_ms.has_value());
  EXPECT_EQ(share().attempts, 0);
  EXPECT_EQ(share().fails, 0);
  EXPECT_EQ(share().retry_at, 0.0);
  EXPECT_EQ(svc_.count(kPush), 1u);
}

// ---- the API and the push of 0 that comes last -------------------------------------------

class DelayShareApiTest : public DelayShareTest {
 protected:
  void SetUp() override {
    DelayShareTest::SetUp();
    make_shared_controller();
    serve(false);
  }
  // Sharing on through the API, then its first push (of `held_ms` in force).
  void share_on(int64_t held_ms) {
    // The delay is put in force before sharing is turned on, so the first push already carries it
    // and no 0 goes out ahead.
    ControllerProbe::connected(c()) = held_ms > 0;
    ControllerProbe::delay_ms(c()) = held_ms;
    if (held_ms > 0) applying("stream_1", held_ms);
    ASSERT_EQ(post("/api/delay_share", R"({"enabled": true})").result_int(), 200);
    step(3.1);
    ASSERT_EQ(share().last_ms, held_ms);
  }
  // Sharing on at 0, then 30000 in force with the loop's push of it held by
  // the service. Answers the number of pushes before that one.
  size_t loop_push_held_at_30000() {
    share_on(0);
    ControllerProbe::connected(c()) = true;
    ControllerProbe::delay_ms(c()) = 30000;
    applying("stream_1", 30000);
    // Switched to hold only after share_on, whose step needs its push answered.
    svc_.script(kPush, {.mode = FakeHttpsService::Mode::hold});
    c()._wake_delay_share();
    const size_t n = svc_.count(kPush);
    // 1.2 s passes the 1 s debounce. step would wait here for an answer that is being held.
    support::advance(ctx_, sleeper_, 1.2);
    // ASSERT returns without a value, which a function answering size_t does not allow, so it runs
    // inside a lambda. A failure does not stop this function; callers check for it with
    // ASSERT_NO_FATAL_FAILURE.
    [&] { ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPush) == n + 1; })); }();
    return n;
  }
};

TEST_F(DelayShareApiTest, TurningOnTwiceResetsAndPushesAgain) {
  share_on(0);
  EXPECT_EQ(get_state()["state"], "ok");
  // Sharing is already on, yet the request starts a fresh record: the state goes back to pending
  // and the unchanged 0 is sent a second time.
  auto res = post("/api/delay_share", R"({"enabled": true})");
  ASSERT_EQ(res.result_int(), 200);
  const Json answer = Json::parse(res.body());
  EXPECT_EQ(answer.dump(), Json({{"success", true}, {"enabled", true}, {"url", c()._delay_share_url()}}).dump());
  EXPECT_EQ(get_state()["state"], "pending");
  step(3.1);
  EXPECT_EQ(pushed(), (std::vector<int64_t>{0, 0}));
  const Json state = get_state();
  // The age depends on how long the push took to settle, so it is copied from the answer itself
  // and only its type is checked.
  EXPECT_EQ(state.dump(), Json({{"enabled", true},
                                {"url", c()._delay_share_url()},
                                {"state", "ok"},
                                {"attempted", true},
                                {"last_push_ok", true},
                                {"last_push_age_s", state["last_push_age_s"]}})
                              .dump());
  EXPECT_TRUE(state["last_push_age_s"].is_number_integer());
}

TEST_F(DelayShareApiTest, TurningOffAtZeroSendsNothingAndAtADelaySendsZeroWithinTheLimit) {
  share_on(0);
  auto res = post("/api/delay_share", R"({"enabled": false})");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(Json::parse(res.body())["enabled"], false);
  EXPECT_EQ(Json::parse(res.body())["url"], c()._delay_share_url()) << "the address stays";
  // The page already shows 0, so the count stays at the one push made by share_on.
  EXPECT_EQ(svc_.count(kPush), 1u);
  EXPECT_EQ(get_state()["state"], "off");

  share_on(30000);
  svc_.script(kPush, {.mode = FakeHttpsService::Mode::hold});
  support::HttpResponse answer;
  auto off = post_in_background("/api/delay_share", R"({"enabled": false})", &answer);
  // The request cannot reach the service until ctx_ runs, so this is still the count before the
  // push of 0.
  const size_t n = svc_.count(kPush);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPush) == n + 1; }));
  // The limit is 2 s: at 1.9 the answer is still waiting, at 2.1 it has come. Turning off succeeds
  // even though the service never replied.
  support::advance(ctx_, sleeper_, 1.9);
  EXPECT_FALSE(off.done()) << "the push of 0 is awaited";
  support::advance(ctx_, sleeper_, 0.2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return off.done(); }));
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(Json::parse(answer.body())["enabled"], false);
  EXPECT_EQ(pushed().back(), 0);
}

TEST_F(DelayShareApiTest, EnabledIsTakenByItsTruth) {
  struct Case {
    const char* body;
    int status;
    std::optional<bool> enabled;
  };
  // A non-empty string or array is true, even the text "false"; 0 and null are false. A missing
  // key, a body that is not JSON and one that is not an object are refused with 400.
  const std::vector<Case> cases = {
      {R"({"enabled": "false"})", 200, true}, {R"({"enabled": 0})", 200, false}, {R"({"enabled": [1]})", 200, true},
      {R"({"enabled": null})", 200, false},   {"{}", 400, std::nullopt},         {"not json", 400, std::nullopt},
      {"[true]", 400, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    auto res = post("/api/delay_share", k.body);
    EXPECT_EQ(res.result_int(), k.status) << res.body();
    const Json answer = Json::parse(res.body());
    // Tests whether the case expects a value at all, not whether that value is true; no value
    // means a refused request.
    if (k.enabled) {
      EXPECT_EQ(answer["enabled"], *k.enabled);
      EXPECT_EQ(ControllerProbe::delay_share_enabled(c()), *k.enabled);
    } else {
      EXPECT_EQ(answer["success"], false);
    }
  }
  EXPECT_EQ(Json::parse(post("/api/delay_share", "{}").body())["error"], "missing \"enabled\"");
}

TEST_F(DelayShareApiTest, RegeneratingRenewsTheAddressAndPushesZeroOnlyAboveZero) {
  // Off: a new address is stored, nothing is pushed.
  auto res = post("/api/delay_share/regenerate", "");
  ASSERT_EQ(res.result_int(), 200);
  const std::string first = Json::parse(res.body())["url"];
  EXPECT_NE(first, "");
  const Json stored = Json::parse(*support::read_file(dir_.file("Quillhaven/quillhaven_config.json")));
  EXPECT_EQ(stored["delay_share_id"], ControllerProbe::delay_share_id(c()));
  step(3.1);
  EXPECT_EQ(svc_.count(kPush), 0u);

  // With 0 published: no push of 0, a new address, "pending" until the loop pushes.
  share_on(0);
  res = post("/api/delay_share/regenerate", "");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_NE(Json::parse(res.body())["url"], first);
  // The old page was already at 0, so renewing the address sends nothing at once. The first push
  // under the new id comes from the loop.
  EXPECT_EQ(svc_.count(kPush), 1u);
  const Json state = get_state();
  EXPECT_EQ(state["state"], "pending");
  EXPECT_EQ(state["url"], Json::parse(res.body())["url"]);
  EXPECT_EQ(state["last_push_age_s"], nullptr);
  step(3.1);
  EXPECT_EQ(get_state()["state"], "ok");
  const auto requests = svc_.requests();
  EXPECT_EQ(Json::parse(requests.back().body)["id"], ControllerProbe::delay_share_id(c())) << "the new id goes live";
}

// The loop's push of 30000 is held by the service while sharing is turned off,
// the address renewed or the controller stopped: 0 comes last, and the late
// outcome of the loop's push marks nothing.
TEST_F(DelayShareApiTest, ZeroIsTheLastValueWhenTheLoopsPushIsInFlight) {
  // The controller is used again from one action to the next, so stop has to be the last.
  for (const std::string action : {"off", "regenerate", "stop"}) {
    SCOPED_TRACE(action);
    svc_.script(kPush, {.status = 200});
    size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(n = loop_push_held_at_30000());
    ASSERT_EQ(pushed().back(), 30000);
    const std::string old_id = ControllerProbe::delay_share_id(c());
    // The new script applies to later requests only, so the push of 0 is answered at once while
    // the 30000 stays open.
    svc_.script(kPush, {.status = 200});  // the loop's push stays held
    support::HttpResponse answer;
    const std::string target = action == "off"          ? "/api/delay_share"
                               : action == "regenerate" ? "/api/delay_share/regenerate"
                                                        : "/api/stop";
    auto task = post_in_background(target, target == "/api/delay_share" ? R"({"enabled": false})" : "", &answer);
    ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    const auto requests = svc_.requests();
    // The n earlier pushes, the held 30000 and the 0.
    ASSERT_EQ(requests.size(), n + 2) << "one push of 0 after the held one";
    EXPECT_EQ(Json::parse(requests.back().body)["delay_ms"], 0);
    EXPECT_EQ(Json::parse(requests.back().body)["id"], old_id) << "the old page falls to 0";
    // Released only now, so the answer to 30000 arrives after the 0 has been sent, the order in
    // which a late success could wrongly be recorded.
    svc_.release(kPush);
    step(3.1);
    // Renewing leaves sharing on with 30000 still in force, so the loop rightly publishes it again
    // under the new id. The check on last_ms would not hold here and is made for the other two
    // actions only.
    if (action == "regenerate") {
      EXPECT_EQ(get_state()["state"], "ok");
      EXPECT_EQ(Json::parse(svc_.requests().back().body)["id"], ControllerProbe::delay_share_id(c()));
    } else {
      EXPECT_NE(share().last_ms, 30000) << "the late result marks nothing";
      EXPECT_EQ(svc_.requests().size(), n + 2) << "nothing after the 0";
    }
    if (action == "stop") {
      ASSERT_FALSE(ControllerProbe::running(c()).load());
      break;
    }
  }
}

// The publisher leaves while the loop's push of 30000 is held, and another
// profile is activated: the old page gets 0 last, and the late outcome marks
// nothing for the new profile.
TEST_F(DelayShareApiTest, AProfileSwitchPushesZeroLastWhenTheLoopsPushIsInFlight) {
  auto created = post("/api/profiles", R"({"action": "create", "name": "second"})");
  ASSERT_EQ(created.result_int(), 200) << created.body();
  const Json listed = Json::parse(created.body());
  std::string other;
  for (const auto& p : listed["profiles"]) {
    // Creating a profile does not activate it, so the one that is not active is the new one.
    if (p["id"] != listed["active"]) other = p["id"];
  }
  ASSERT_FALSE(other.empty());
  size_t n = 0;
  ASSERT_NO_FATAL_FAILURE(n = loop_push_held_at_30000());
  const std::string old_id = ControllerProbe::delay_share_id(c());
  // The announced delay is now 0, but the last value sent is the held 30000, so the old page still
  // needs its 0.
  ControllerProbe::connected(c()) = false;
  svc_.script(kPush, {.status = 200});
  auto res = post("/api/profiles", R"({"action": "activate", "id": ")" + other + R"("})");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const auto requests = svc_.requests();
  ASSERT_EQ(requests.size(), n + 2);
  EXPECT_EQ(Json::parse(requests.back().body)["delay_ms"], 0);
  EXPECT_EQ(Json::parse(requests.back().body)["id"], old_id);
  // The held answer arrives when the new profile is already active, and must not be written into
  // that profile's record.
  svc_.release(kPush);
  support::poll(ctx_);
  EXPECT_NE(share().last_ms, 30000) << "the late result marks nothing";
  EXPECT_NE(ControllerProbe::delay_share_id(c()), old_id) << "the other profile has its own address";
}

// While the push of 0 of a turn-off is awaited, the loop starts no push of its
// own, even for a changed delay or a due heartbeat.
TEST_F(DelayShareApiTest, TheLoopPushesNothingWhileAZeroIsAwaited) {
  share_on(30000);
  svc_.script(kPush, {.mode = FakeHttpsService::Mode::hold});
  support::HttpResponse answer;
  auto off = post_in_background("/api/delay_share", R"({"enabled": false})", &answer);
  const size_t n = svc_.count(kPush);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPush) == n + 1; }));
  // Two separate reasons to push are set up: a changed delay, and a last success moved 120 s back
  // where 60 s makes a heartbeat due.
  ControllerProbe::delay_ms(c()) = 25000;
  applying("stream_1", 25000);
  share().last_ok -= 120;  // a heartbeat would be due as well
  c()._wake_delay_share();
  // 1.9 s is past the 1 s debounce but still inside the 2 s limit of the awaited 0, so a loop that
  // ignored the wait would have pushed by now.
  support::advance(ctx_, sleeper_, 1.9);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return push_settled(); }));
  EXPECT_EQ(svc_.count(kPush), n + 1) << "no loop push during the hold";
  support::advance(ctx_, sleeper_, 0.2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return off.done(); }));
  EXPECT_EQ(answer.result_int(), 200);
  svc_.release(kPush);
  // With the wait over and sharing off, neither the change nor the overdue heartbeat may come out
  // late.
  step(3.1);
  EXPECT_EQ(pushed().back(), 0);
  EXPECT_EQ(svc_.count(kPush), n + 1);
}

TEST_F(DelayShareApiTest, StopSendsOneZeroBoundedByASecond) {
  share_on(30000);
  svc_.script(kPush, {.mode = FakeHttpsService::Mode::hold});
  support::HttpResponse answer;
  auto stop = post_in_background("/api/stop", "", &answer);
  const size_t n = svc_.count(kPush);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_.count(kPush) == n + 1; }));
  EXPECT_EQ(pushed().back(), 0);
  // A stop waits at most 1 s for its push of 0, half of what turning off allows: still waiting at
  // 0.9, finished by 1.1.
  support::advance(ctx_, sleeper_, 0.9);
  EXPECT_FALSE(stop.done()) << "the push of 0 is awaited";
  support::advance(ctx_, sleeper_, 0.2);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return stop.done(); }));
  EXPECT_EQ(answer.result_int(), 200);
  // The record says 0 although the service never answered.
  EXPECT_EQ(share().last_ms, 0);
  EXPECT_EQ(svc_.count(kPush), n + 1);
}

TEST_F(DelayShareApiTest, TheSecretLeavesOnlyInPushBodies) {
  support::LogCapture logs;
  // A known pair is put in place before sharing is turned on. A complete identity is kept, so the
  // text searched for below is the one really in use.
  ControllerProbe::delay_share_id(c()) = kId;
  ControllerProbe::delay_share_secret(c()) = kSecret;
  share_on(0);
  post("/api/delay_share", R"({"enabled": true})");
  step(3.1);
  ASSERT_GE(svc_.count(kPush), 2u);
  // First shows that the secret is in use, in every push body; without that, its absence from the
  // answers, the file and the log would prove nothing.
  for (const auto& r : svc_.requests()) EXPECT_NE(r.body.find(kSecret), std::string::npos);
  for (const std::string target : {"/api/delay_share", "/api/status"}) {
    EXPECT_EQ(call({.target = target}).body().find(kSecret), std::string::npos) << target;
  }
  EXPECT_EQ(post("/api/delay_share", R"({"enabled": false})").body().find(kSecret), std::string::npos);
  EXPECT_EQ(support::read_file(dir_.file("Quillhaven/quillhaven_config.json"))->find(kSecret), std::string::npos);
  EXPECT_FALSE(logs.contains_text(kSecret));
}

}  // namespace
}  // namespace qh
