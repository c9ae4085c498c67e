/*
 * Checks what a StreamController holds right after its constructor returns and what the
 * constructor leaves on disk. Each test prepares a settings file, environment variables or a
 * configuration, builds a controller through the fixture, then compares its fields with the stored
 * JSON. The fixture points APPDATA at a temporary folder and passes in one fake clock and a fake
 * relay factory, so dates and times are exact and relays are fakes. Environment variables,
 * settings file hooks and loggers belong to the whole process, which is why setup, teardown and
 * the order of steps inside a test matter.
 */
#include "controller/server.hpp"

#include "support/controller_probe.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-06-15 12:00:00 UTC on the fake wall clock.
constexpr int64_t kTodayDays = 20254;
// 20254 * 86400 is 1749945600, the midnight, and 43200 more seconds give noon: 1749988800. At
// noon, a date computed from this clock is half a day away from either change of day.
constexpr double kNow = kTodayDays * 86400.0 + 43200.0;

// Turns days since 1970-01-01 into the text form of the stored birth day: 20254 gives 2025-06-15
// and 20254 - 394 gives 2024-05-17. The text takes 10 characters and a terminator, so 16 bytes are
// enough for the years used here.
std::string iso_date(int64_t days) {
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// regex_match must cover the whole text, so a pattern such as [0-9a-f]{16} also fixes the length:
// 15 or 17 digits do not match.
bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

// Gives nullopt for a file that cannot be opened, which differs from an empty text for an empty
// file. Binary mode keeps the bytes as they are, so two reads can be compared to see whether the
// content changed.
std::optional<std::string> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Linux lists one entry in /proc/self/task for each live thread of the process, so counting the
// entries counts the threads.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using support::accepts_connections;

// Controllers are locals of the test bodies, so they end before the fixture members they point to,
// such as clock_ and the executor's ctx_.
class ControllerConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid afterwards. The optional keeps a variable that was not set apart from one
    // set to an empty text.
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
    ::unsetenv("QH_TIKTOK_API_BASE");
  }
  // Undoes what would otherwise leak into the next test of this process. The hooks are reset even
  // if the test set none, and APPDATA is removed rather than emptied when it did not exist before.
  void TearDown() override {
    set_settings_file_hooks({});
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
    ::unsetenv("QH_TIKTOK_API_BASE");
  }

  std::string settings_path() const { return dir_.path() + "/Quillhaven/quillhaven_config.json"; }
  // Replaces the whole file, so keys written by an earlier controller do not survive into the next
  // case of a loop.
  void store(const Json& doc) {
    fs::create_directories(dir_.path() + "/Quillhaven");
    std::ofstream(settings_path(), std::ios::trunc) << doc.dump(2);
  }
  // A missing file gives a null Json, which callers can tell from an object. Content that does not
  // parse throws and fails the test.
  Json stored() const {
    auto raw = read_raw(settings_path());
    return raw ? Json::parse(*raw) : Json();
  }

  // One clock serves as monotonic, high resolution and wall time and as the sleeper, so they move
  // together and only when a test advances it. Without an argument the controller receives nullopt
  // instead of a configuration.
  std::unique_ptr<StreamController> make(std::optional<ControllerConfig> config = std::nullopt) {
    ControllerSeams seams;
    seams.monotonic = &clock_;
    seams.hires = &clock_;
    seams.wall = &clock_;
    seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    return std::make_unique<StreamController>(ctx_.get_executor(), std::move(config), std::move(seams));
  }

  support::TempDir dir_;
  asio::io_context ctx_;
  // Monotonic time starts at 1000 and wall time at kNow. Keeping them far apart makes a mix-up of
  // the two visible in a comparison.
  aio::FakeClock clock_{1000.0, kNow};
  support::FakeRelayFactory relays_;

 private:
  std::optional<std::string> saved_appdata_;
};

TEST_F(ControllerConstructionTest, EmptySettingsFolderGivesEveryDefaultAndStoresBothIdentifiers) {
  ControllerConfig config;
  // Ports that are free now make the refused connections below meaningful: another program
  // listening on a fixed port would look like a server started by the constructor.
  config.web_port = support::free_port();
  config.ingest_port = support::free_port();
  // Taken just before construction, because the test process may already have threads of its own;
  // only the difference counts.
  const size_t threads_before = thread_count();

  auto c = make(config);

  EXPECT_EQ(thread_count(), threads_before) << "construction starts no thread";
  EXPECT_FALSE(c->_loop().has_value()) << "no event loop is recorded";
  // poll runs the handlers that are ready and returns how many it ran, so 0 means that
  // construction posted no work to this context.
  EXPECT_EQ(ctx_.poll(), 0u) << "nothing was handed to the loop";
  EXPECT_FALSE(accepts_connections(static_cast<uint16_t>(config.web_port)));
  EXPECT_FALSE(accepts_connections(static_cast<uint16_t>(config.ingest_port)));
  EXPECT_EQ(support::ControllerProbe::ingest_server(*c)->port(), 0);

  EXPECT_EQ(c->bind_host, "127.0.0.1");
  EXPECT_EQ(c->buffer_seconds, 300.0);
  EXPECT_EQ(support::ControllerProbe::stream_key(*c), "");
  EXPECT_FALSE(support::ControllerProbe::running(*c).load());
  EXPECT_FALSE(support::ControllerProbe::connected(*c).load());
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::disconnected);
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0);
  EXPECT_FALSE(support::ControllerProbe::started_at(*c).has_value());
  EXPECT_EQ(support::ControllerProbe::version(*c), std::string(APP_VERSION));
  EXPECT_EQ(c->pending_update(), nullptr);
  EXPECT_FALSE(c->install_mode().has_value());
  EXPECT_TRUE(support::ControllerProbe::ingest_config(*c).multi_stream);
  EXPECT_EQ(support::ControllerProbe::ingest_config(*c).bind_port, config.ingest_port);
  EXPECT_EQ(support::ControllerProbe::ingest_config(*c).stream_app, "live");
  EXPECT_TRUE(support::ControllerProbe::origin_check_enabled(*c));
  ASSERT_TRUE(support::ControllerProbe::origin_allowed(*c));
  // The origin has to match the web port configured above; the same host with port 1 is refused on
  // the next line.
  EXPECT_TRUE(support::ControllerProbe::origin_allowed(*c)("http://127.0.0.1:" + std::to_string(config.web_port)));
  EXPECT_FALSE(support::ControllerProbe::origin_allowed(*c)("http://127.0.0.1:1"));
  EXPECT_EQ(support::ControllerProbe::inflight_limit(*c)->available(), 30);
  EXPECT_FALSE(support::ControllerProbe::inflight_async(*c)->locked());
  EXPECT_EQ(support::ControllerProbe::ring_log(*c)->maxlen(), 10000u);

  EXPECT_TRUE(support::ControllerProbe::auto_send_logs(*c).load());
  EXPECT_TRUE(support::ControllerProbe::auto_update_boot(*c).load());
  EXPECT_TRUE(c->telemetry().stats().enabled);
  EXPECT_FALSE(c->telemetry().stats().consent.has_value());
  EXPECT_EQ(c->telemetry().stats().consent_terms, 1);
  EXPECT_FALSE(c->telemetry().stats().withdraw_pending);
  EXPECT_TRUE(c->telemetry().stats().twitch_ids.empty());
  EXPECT_FALSE(support::ControllerProbe::twitter_prompt_seen(*c));
  EXPECT_FALSE(support::ControllerProbe::tutorial_seen(*c));
  EXPECT_FALSE(support::ControllerProbe::streaming_software(*c).has_value());
  EXPECT_EQ(support::ControllerProbe::language(*c).load(), UiLanguage::none);
  // at() throws for an absent key, so this also requires both page names to be in the map from the
  // start, with the value false.
  EXPECT_EQ(c->setup_inspection().obs_pages().sources_ever.at("overlay"), false);
  EXPECT_EQ(c->setup_inspection().obs_pages().sources_ever.at("dock"), false);
  // Exact equality works because the fake clock has not moved since it was created.
  EXPECT_EQ(c->setup_inspection().obs_pages().sources_watch_start, clock_.monotonic());
  EXPECT_FALSE(c->tiktok_live().api_base().has_value());
  EXPECT_EQ(support::ControllerProbe::profiles_active(*c), "default");
  ASSERT_EQ(support::ControllerProbe::profiles(*c).size(), 1u);
  EXPECT_EQ(support::ControllerProbe::profiles(*c)[0].name, "");

  // The file: the statistics identifier and its birth day first, then the install identifier.
  Json doc = stored();
  // stored() gives null when no file was written, and the assertion then stops the test before the
  // keys are read.
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The order can be compared because Json keeps keys as they were inserted; sorted keys would put
  // install_id first. The exact list also shows that default values are not written to the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"stats_id", "stats_id_born", "install_id"}));
  EXPECT_TRUE(matches(doc["stats_id"].get<std::string>(), "[0-9a-f]{16}"));
  EXPECT_EQ(doc["stats_id_born"], iso_date(kTodayDays));
  EXPECT_TRUE(matches(doc["install_id"].get<std::string>(), "[0-9a-f]{12}"));
  EXPECT_EQ(doc["stats_id"], c->telemetry().stats().id);
  EXPECT_EQ(doc["install_id"], c->telemetry().stats().install_id);
}

// The ports keep their defaults here, since construction opens no listener and cannot collide with
// a port in use.
TEST_F(ControllerConstructionTest, ConfigurationValuesAreTaken) {
  ControllerConfig config;
  config.bind_host = "localhost";
  config.buffer_seconds = 600;
  config.stream_key = "k";
  auto c = make(config);
  EXPECT_EQ(c->bind_host, "localhost");
  EXPECT_EQ(support::ControllerProbe::ingest_config(*c).bind_host, "localhost");
  EXPECT_EQ(c->buffer_seconds, 600.0);
  EXPECT_EQ(support::ControllerProbe::stream_key(*c), "k");
}

// Each case crosses a stored identifier with a birth day and checks three things: whether the file
// changed, whether the identifier survived, and which day is recorded. An age of 395 days is the
// first that renews.
TEST_F(ControllerConstructionTest, StatisticsAndInstallIdentifiers) {
  const std::string good = "0123456789abcdef";
  struct Case {
    const char* name;
    Json stored;
    bool written;
    bool same_stats_id;
    std::string born;  // expected birth day
    // A valid install identifier in every case keeps it from causing a write of its own, so the
    // written flag speaks only for the statistics identifier and its day.
    std::string install_id = "abcdef012345";
  };
  // Two repairs are told apart. A bad or missing birth day keeps the identifier and records today,
  // while a malformed or too old identifier is replaced and gets today as its day, even if the
  // stored day was valid. At 394 days, born 2024-05-17, both stay; at 395, born 2024-05-16, both
  // change.
  const std::vector<Case> cases = {
      {"born 394 days ago: kept",
       {{"stats_id", good}, {"stats_id_born", iso_date(kTodayDays - 394)}},
       false,
       true,
       iso_date(kTodayDays - 394)},
      {"born 395 days ago: renewed",
       {{"stats_id", good}, {"stats_id_born", iso_date(kTodayDays - 395)}},
       true,
       false,
       iso_date(kTodayDays)},
      {"born in the future: kept",
       {{"stats_id", good}, {"stats_id_born", iso_date(kTodayDays + 30)}},
       false,
       true,
       iso_date(kTodayDays + 30)},
      {"unreadable birth day", {{"stats_id", good}, {"stats_id_born", "2025-02-30"}}, true, true, iso_date(kTodayDays)},
      {"birth day not a date", {{"stats_id", good}, {"stats_id_born", 12}}, true, true, iso_date(kTodayDays)},
      {"no birth day", {{"stats_id", good}}, true, true, iso_date(kTodayDays)},
      {"upper case",
       {{"stats_id", "0123456789ABCDEF"}, {"stats_id_born", iso_date(kTodayDays)}},
       true,
       false,
       iso_date(kTodayDays)},
      {"15 characters",
       {{"stats_id", good.substr(1)}, {"stats_id_born", iso_date(kTodayDays)}},
       true,
       false,
       iso_date(kTodayDays)},
      {"17 characters",
       {{"stats_id", good + "0"}, {"stats_id_born", iso_date(kTodayDays)}},
       true,
       false,
       iso_date(kTodayDays)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json doc = tc.stored;
    doc["install_id"] = tc.install_id;
    store(doc);
    const auto before = read_raw(settings_path());
    auto c = make();
    // This compares content, so it reports a write only when the bytes differ.
    EXPECT_EQ(read_raw(settings_path()) != before, tc.written);
    EXPECT_TRUE(matches(c->telemetry().stats().id, "[0-9a-f]{16}"));
    EXPECT_EQ(c->telemetry().stats().id == doc["stats_id"].get<std::string>(), tc.same_stats_id);
    EXPECT_EQ(c->telemetry().stats().id_born, tc.born);
    EXPECT_EQ(c->telemetry().stats().install_id, tc.install_id);
    Json after = stored();
    // Memory and file must agree in every case, including those where nothing was written.
    EXPECT_EQ(after["stats_id"], c->telemetry().stats().id);
    EXPECT_EQ(after["stats_id_born"], c->telemetry().stats().id_born);
  }

  // The install identifier: trimmed without a write; drawn and stored when missing.
  Json doc{{"stats_id", good}, {"stats_id_born", iso_date(kTodayDays)}, {"install_id", " ab "}};
  store(doc);
  auto before = read_raw(settings_path());
  // Unlike the statistics identifier, this one has no fixed form when read back: two characters
  // are accepted once the spaces around them are gone. The file still holds the untrimmed text, as
  // the next check shows.
  EXPECT_EQ(make()->telemetry().stats().install_id, "ab");
  EXPECT_EQ(read_raw(settings_path()), before);

  // The statistics identifier and its day stay valid, so the missing install identifier is the
  // only thing left to repair.
  doc.erase("install_id");
  store(doc);
  auto c = make();
  EXPECT_TRUE(matches(c->telemetry().stats().install_id, "[0-9a-f]{12}"));
  EXPECT_EQ(stored()["install_id"], c->telemetry().stats().install_id);
}

// Settings of the wrong type or with an unknown value must not stop construction. Each case stores
// one odd document and looks at the fields it ends up in.
TEST_F(ControllerConstructionTest, GlobalKeysAreCleaned) {
  using Check = std::function<void(const StreamController&)>;
  struct Case {
    const char* name;
    Json stored;
    Check check;
  };
  const std::vector<Case> cases = {
      {"consent terms true",
       {{"stats_consent_terms", true}},
       [](auto& c) { EXPECT_EQ(c.telemetry().stats().consent_terms, 1); }},
      {"consent terms 3",
       {{"stats_consent_terms", 3}},
       [](auto& c) { EXPECT_EQ(c.telemetry().stats().consent_terms, 3); }},
      {"consent terms \"2\"",
       {{"stats_consent_terms", "2"}},
       [](auto& c) { EXPECT_EQ(c.telemetry().stats().consent_terms, 1); }},
      {"consent terms 2.0",
       {{"stats_consent_terms", 2.0}},
       [](auto& c) { EXPECT_EQ(c.telemetry().stats().consent_terms, 1); }},
      {"consent \"yes\"",
       {{"stats_consent", "yes"}},
       [](auto& c) { EXPECT_FALSE(c.telemetry().stats().consent.has_value()); }},
      {"consent false", {{"stats_consent", false}}, [](auto& c) { EXPECT_EQ(c.telemetry().stats().consent, false); }},
      {"language de",
       {{"language", "de"}},
       [](auto& c) { EXPECT_EQ(support::ControllerProbe::language(c).load(), UiLanguage::none); }},
      {"language fr",
       {{"language", "fr"}},
       [](auto& c) { EXPECT_EQ(support::ControllerProbe::language(c).load(), UiLanguage::fr); }},
      {"software xsplit",
       {{"streaming_software", "xsplit"}},
       [](auto& c) { EXPECT_FALSE(support::ControllerProbe::streaming_software(c).has_value()); }},
      {"software slobs",
       {{"streaming_software", "slobs"}},
       [](auto& c) { EXPECT_EQ(support::ControllerProbe::streaming_software(c), "slobs"); }},
      {"twitch ids: digit texts, then the first 5",
       {{"stats_twitch_ids", {"1", 2, "", "3a", "22", "333", "4444", "55555", "666666", "7777777"}}},
       [](auto& c) {
         // Filtering comes before the cut to five. The number 2, the empty text and "3a" are
         // removed, seven texts remain, and the first five are kept. Cutting first would have left
         // only "1" and "22".
         EXPECT_EQ(c.telemetry().stats().twitch_ids, (std::vector<std::string>{"1", "22", "333", "4444", "55555"}));
       }},
      {"twitch ids stored as a map",
       {{"stats_twitch_ids", {{"a", "1"}}}},
       [](auto& c) { EXPECT_TRUE(c.telemetry().stats().twitch_ids.empty()); }},
      {"twitch ids stored as a text",
       {{"stats_twitch_ids", "123"}},
       [](auto& c) { EXPECT_TRUE(c.telemetry().stats().twitch_ids.empty()); }},
      {"obs pages {overlay: 1}",
       {{"obs_sources_seen", {{"overlay", 1}}}},
       [](auto& c) {
         // The number 1 counts as true, and a page missing from the stored map stays false.
         EXPECT_TRUE(c.setup_inspection().obs_pages().sources_ever.at("overlay"));
         EXPECT_FALSE(c.setup_inspection().obs_pages().sources_ever.at("dock"));
       }},
      {"obs pages stored as true",
       {{"obs_sources_seen", true}},
       [](auto& c) {
         EXPECT_FALSE(c.setup_inspection().obs_pages().sources_ever.at("overlay"));
         EXPECT_FALSE(c.setup_inspection().obs_pages().sources_ever.at("dock"));
       }},
      {"obs pages stored as a list",
       {{"obs_sources_seen", {"overlay"}}},
       [](auto& c) { EXPECT_FALSE(c.setup_inspection().obs_pages().sources_ever.at("overlay")); }},
      {"flags by truth",
       {{"auto_send_logs", 0},
        {"auto_update_boot", "false"},
        {"usage_count", ""},
        {"stats_withdraw_pending", {1}},
        {"tutorial_seen", 0.5},
        {"twitter_prompt_seen", {}}},
       [](auto& c) {
         EXPECT_FALSE(support::ControllerProbe::auto_send_logs(c).load());
         // The text "false" is not empty, so it counts as true. The same rule makes 0 and ""
         // false, and 0.5 and a list with one element true.
         EXPECT_TRUE(support::ControllerProbe::auto_update_boot(c).load());
         EXPECT_FALSE(c.telemetry().stats().enabled);
         EXPECT_TRUE(c.telemetry().stats().withdraw_pending);
         EXPECT_TRUE(support::ControllerProbe::tutorial_seen(c));
         EXPECT_FALSE(support::ControllerProbe::twitter_prompt_seen(c));
       }},
      {"texts",
       {{"stats_last_day", "2025-06-14"}, {"stats_stream_day", false}, {"stats_last_version", 4}},
       [](auto& c) {
         EXPECT_EQ(c.telemetry().stats().last_day, "2025-06-14");
         // A stored false becomes an empty text, while the number 4 below becomes "4".
         EXPECT_EQ(c.telemetry().stats().stream_day, "");
         EXPECT_EQ(c.telemetry().stats().last_version, "4");
         EXPECT_EQ(c.telemetry().stats().streamed_on, "");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store(tc.stored);
    // The temporary controller lives until the end of this full expression, so the check may use
    // the reference but must not keep it.
    tc.check(*make());
  }
}

TEST_F(ControllerConstructionTest, TikTokServiceBaseComesFromTheEnvironmentWhenNotEmpty) {
  ::setenv("QH_TIKTOK_API_BASE", "", 1);
  // The variable is read again at each construction, and an empty value counts as not set.
  EXPECT_FALSE(make()->tiktok_live().api_base().has_value());
  ::setenv("QH_TIKTOK_API_BASE", "http://127.0.0.1:9/api//", 1);
  EXPECT_EQ(make()->tiktok_live().api_base(), "http://127.0.0.1:9/api//") << "kept exactly as found";
  // Plain HTTP to another machine would carry the token in clear: not taken.
  ::setenv("QH_TIKTOK_API_BASE", "http://example.invalid/api", 1);
  EXPECT_FALSE(make()->tiktok_live().api_base().has_value());
}

TEST_F(ControllerConstructionTest, UnwritableSettingsFileKeepsTheIdentifiersInMemory) {
  SettingsFileHooks hooks;
  // Stands in for the rename of the settings file and reports the error code EACCES each time.
  hooks.rename = [](const std::string&, const std::string&) { return EACCES; };
  // Returns at once, so a wait requested through this hook costs the test no real time.
  hooks.sleep = [](double) {};
  set_settings_file_hooks(hooks);
  // The capture must exist before the controller, because the expected warnings are logged during
  // construction.
  support::LogCapture logs;

  auto c = make();

  // One line for each identifier shows that the failure of the first store does not prevent the
  // attempt for the second.
  EXPECT_EQ(logs.count(spdlog::level::warn, "stats_id non persiste : "), 1u) << logs.dump();
  EXPECT_EQ(logs.count(spdlog::level::warn, "install_id non persiste : "), 1u) << logs.dump();
  EXPECT_TRUE(matches(c->telemetry().stats().id, "[0-9a-f]{16}"));
  EXPECT_EQ(c->telemetry().stats().id_born, iso_date(kTodayDays));
  EXPECT_TRUE(matches(c->telemetry().stats().install_id, "[0-9a-f]{12}"));
  EXPECT_FALSE(fs::exists(settings_path()));
  // Both lines came before the ring was attached.
  for (const auto& line : support::ControllerProbe::ring_log(*c)->lines())
    EXPECT_EQ(line.find("non persiste"), std::string::npos) << line;
  // Warnings logged during construction do not count as problems to report; the next test covers
  // those logged afterwards.
  EXPECT_TRUE(c->pending_reasons().empty());
}

TEST_F(ControllerConstructionTest, WarningFromAnotherThreadReachesNoteProblem) {
  auto c = make();
  // join returns only after the thread has logged, so the list read below cannot miss the line.
  std::thread([] { log::get("ctl_test_thread")->warn("dispatch thread says hello"); }).join();
  std::thread([] { log::get("ctl_test_thread")->info("only information"); }).join();
  auto reasons = c->pending_reasons();
  // Exactly one entry: the warning is noted, the information line is not.
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("WARNING ctl_test_thread"), std::string::npos) << reasons[0];
  EXPECT_NE(reasons[0].find("dispatch thread says hello"), std::string::npos) << reasons[0];

  // With both identifiers and the birth day already valid, the second controller differs from a
  // plain start only by the switched off log sending.
  store({{"auto_send_logs", false},
         {"stats_id", "0123456789abcdef"},
         {"stats_id_born", iso_date(kTodayDays)},
         {"install_id", "x"}});
  c.reset();
  auto quiet = make();
  log::get("ctl_test_thread")->warn("not noted");
  EXPECT_TRUE(quiet->pending_reasons().empty());
}

TEST_F(ControllerConstructionTest, DestroyedControllerTakesItsRingOffTheRootLogger) {
  std::shared_ptr<RingLogHandler> ring;
  {
    auto c = make();
    // The shared pointer keeps the ring readable after its controller is gone, so the test can see
    // whether it still receives lines.
    ring = support::ControllerProbe::ring_log(*c);
    log::get("ctl_test")->info("while alive");
  }
  log::get("ctl_test")->warn("after the end");
  auto lines = ring->lines();
  // back() on an empty vector is undefined, hence an assertion that stops the test here.
  ASSERT_FALSE(lines.empty());
  // The last line must be the one logged in the block, so a line reaching the ring during
  // destruction would fail this too.
  EXPECT_NE(lines.back().find("while alive"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("after the end"), std::string::npos);
}

TEST_F(ControllerConstructionTest, NonLoopbackBindHostIsRefusedBeforeAnythingIsTouched) {
  for (const char* host : {"0.0.0.0", "192.168.1.10", "::", "example.com", ""}) {
    SCOPED_TRACE(host);
    ControllerConfig config;
    config.bind_host = host;
    try {
      make(config);
      // Reached only if no exception was thrown. It records a failure without leaving the loop, so
      // the remaining hosts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ControllerConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(host) + "\" is not a loopback address"),
                std::string::npos)
          << e.what();
    }
    // The refusal has to come before the identifiers are stored. This loop must stay ahead of the
    // accepted hosts below, whose constructors create that file.
    EXPECT_FALSE(fs::exists(settings_path()));
  }
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    ControllerConfig config;
    config.bind_host = host;
    EXPECT_NO_THROW(make(config));
  }
  ControllerConfig bad_port;
  // 65535 is the highest TCP port. The host keeps its accepted default, so the exception can only
  // come from the port.
  bad_port.ingest_port = 70000;
  EXPECT_THROW(make(bad_port), ControllerConfigError);
}

TEST_F(ControllerConstructionTest, EveryRelayComesFromTheFactoryWithTheControllerClock) {
  auto c = make();
  auto relay = c->_new_relay("rtmp://127.0.0.1:1/live", "key", 2, {});
  auto made = relays_.made();
  ASSERT_EQ(made.size(), 1u);
  // Compares pointers: the controller hands out the very object the factory made, not a wrapper
  // around it.
  EXPECT_EQ(made[0], relay);
  EXPECT_EQ(made[0]->server_url(), "rtmp://127.0.0.1:1/live");
  EXPECT_EQ(made[0]->stream_id(), 2u);
  EXPECT_EQ(made[0]->created_options.clock, &clock_);
  EXPECT_EQ(made[0]->created_options.tls_context, nullptr);

  bool connected = false;
  // The lambda captures nothing and takes the relay by value, so the coroutine holds its own
  // reference to it. The flag is passed by reference and outlives the run.
  support::run(ctx_,
               [](RelayPtr r, bool& out) -> aio::Awaitable<void> { out = co_await r->connect(); }(relay, connected));
  EXPECT_TRUE(connected);
  EXPECT_TRUE(relay->is_connected());
  // A single entry shows that creating the relay did not connect it; the one call is the one made
  // above.
  EXPECT_EQ(made[0]->calls, std::vector<std::string>{"connect"});
}

}  // namespace
}  // namespace qh
