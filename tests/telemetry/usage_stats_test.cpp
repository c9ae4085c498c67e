// The usage statistics' pieces that need no endpoint: the Twitch channel id of
// a key, the platform of a destination, the channels of the installation and
// their noting, the daily signal's keys by consent, the session documents'
// durations and slots, the counting switch and the statistics settings route.
#include "infra/pyfmt.hpp"
#include "software/destination_urls.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "telemetry/usage_stats.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace qh {
namespace {

using support::ControllerProbe;

// Wall-clock seconds of a UTC date and time.
double utc(int y, int mo, int d, int h, int mi, int s) {
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
  // Years count from 1900 and months from 0: 2026 and 10 become tm_year 126 and tm_mon 9.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<double>(::timegm(&tm));
}

// Keeps the document's own key order, so comparing the result with a list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys_of(const Json& doc) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// A missing id means the key as a whole was refused: a fault in the secret, such as a hyphen,
// yields nothing rather than the digits before it.
TEST(TwitchIdFromKey, FindsTheChannelIdAndNothingElse) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"live_123456789_AbC123xyz", "123456789"},
      {"obs_live_123456789_AbC123xyz", "123456789"},      // a prefix ending in "_"
      {"live_123456789_AbC123xyz?a=b", "123456789"},      // parameters cut away
      {"  live_123456789_AbC123xyz \t", "123456789"},     // blanks around
      {" live_123456789_AbC123xyz ?bandwidthtest=true", "123456789"},
      {"live_123456789012345_x", "123456789012345"},      // 15 digits
      {"live_1234567890123456_AbC123xyz", std::nullopt},  // 16 digits
      {"LIVE_123456789_AbC123xyz", std::nullopt},         // case counts
      {"xlive_123456789_AbC123xyz", std::nullopt},        // glued to a letter
      {"live_123456789_AbC-123xyz", std::nullopt},        // a hyphen in the secret
      {"live_123456789_AbC_123xyz", std::nullopt},        // an underscore in the secret
      {"live_123456789_", std::nullopt},
      {"live__AbC", std::nullopt},
      {"sk_us-east-1_abcdef", std::nullopt},  // another platform's key
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamController::_twitch_id_from_key(c.key), c.id) << c.key.value_or("<none>");
  }
}

// Random keys: whatever the secret, the id is the digits before it and never
// a piece of it.
TEST(TwitchIdFromKey, NeverReturnsAPieceOfTheSecret) {
  // A fixed seed repeats the same keys from run to run, so a failure can be reproduced with the
  // key that the message prints.
  std::mt19937 rng(20261013);
  // The secret's alphabet holds no digits. A correct id therefore can't occur in the secret by
  // chance, which is what makes the search further down a valid check. The "_", "-", "?" and blank
  // produce keys to be refused or cut.
  const std::string secret_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-? ";
  // The last prefix puts a complete-looking "live_1_" in front of the real part, so an extraction
  // that stopped at the first match would return 1 instead of the digits. The lone "x" glues a
  // letter to "live_".
  const std::string prefixes[] = {"", "x_", "obs_", "x", " ", "live_1_"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int found = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string digits;
    // One to 18 digits, so the lengths run past the 15 digits that are still accepted as an id.
    for (size_t n = 1 + pick(18); n > 0; --n) digits += static_cast<char>('0' + pick(10));
    std::string secret;
    // Zero to 23 characters, so an empty secret turns up as well.
    for (size_t n = pick(24); n > 0; --n) secret += secret_chars[pick(secret_chars.size())];
    const std::string key = prefixes[pick(std::size(prefixes))] + "live_" + digits + "_" + secret;
    const auto id = StreamController::_twitch_id_from_key(key);
    // A refused key is no failure here, since many of the generated keys are invalid. Only the ids
    // that do come back are checked, and the count after the loop guards against all keys being
    // refused.
    if (!id) continue;
    ++found;
    EXPECT_EQ(*id, digits) << key;
    // An empty id would fail here too, because find returns 0 for an empty string.
    EXPECT_EQ(secret.find(*id), std::string::npos) << key;
  }
  EXPECT_GT(found, 100) << "the generator makes valid keys too";
}

// A provider named on the destination wins over the host: the first row has a YouTube address but
// counts as tiktok. The other rows leave the provider empty, so the host decides, and an unknown
// or empty one gives "other".
TEST(StatsPlatform, NamesThePlatformFromTheHostInTableOrder) {
  struct Case {
    std::string url;
    std::string provider;
    std::string name;
  };
  const Case cases[] = {
      {"rtmps://a.rtmp.youtube.com/live2", "tiktok", "tiktok"},
      {"rtmp://live.twitch.tv/app", "", "twitch"},
      {"rtmps://fra05.contribute.live-video.net/app", "", "twitch"},
      {"rtmps://fa723fc1b171.global-contribute.live-video.net/app", "", "kick"},
      {"rtmp://youtube.live-video.net/app", "", "kick"},  // the shared ingest row comes before "youtube"
      {"a.rtmp.youtube.com/live2", "", "youtube"},        // no "://"
      {"rtmp://a.rtmp.youtube.com:1935/live2", "", "youtube"},
      {"RTMP://A.RTMP.YOUTUBE.COM/live2", "", "youtube"},
      {"rtmps://live-api-s.facebook.com:443/rtmp/", "", "facebook"},
      {"rtmp://edge.fbcdn.net/x", "", "facebook"},
      {"rtmp://push.tiktokcdn.com/live", "", "tiktok"},
      {"rtmp://live.restream.io/live", "", "restream"},
      {"rtmp://va.pscp.tv:80/x", "", "x"},
      {"rtmp://example.com/youtube", "", "other"},  // the path plays no part
      {"", "", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamController::_stats_platform(RelayTarget{.url = c.url, .provider = c.provider}), c.name) << c.url;
  }
  // The domains are settings.
  const auto saved = destination_urls::domains();
  // The change is made on a copy, so the saved set stays as it was and can be put back at the end.
  // The domains are reached through free functions and outlive this test; without the restore,
  // later tests would see kick.example.
  destination_urls::Domains replaced = *saved;
  replaced.kick_web = "kick.example";
  destination_urls::set_domains(replaced);
  // The subdomain "in." shows that a host below the configured domain matches too.
  EXPECT_EQ(StreamController::_stats_platform(RelayTarget{.url = "rtmp://in.kick.example/app"}), "kick");
  destination_urls::set_domains(*saved);
}

TEST(SessionDocuments, SlotsAreCutToTenMinutesUtc) {
  // The minute is cut down to a multiple of ten, not rounded: 37 becomes 30, and the seconds play
  // no part.
  EXPECT_EQ(StreamController::_stats_session_slot(utc(2026, 10, 13, 21, 37, 12)), "2026-10-13T21:30");
  // 14:09:59.9 is a tenth of a second short of the next slot and must still fall into 14:00;
  // rounding the fraction up first would give 14:10.
  EXPECT_EQ(StreamController::_stats_session_slot(utc(2026, 10, 13, 14, 9, 59) + 0.9), "2026-10-13T14:00");
  EXPECT_EQ(StreamController::_stats_session_slot(utc(2026, 10, 13, 14, 10, 0)), "2026-10-13T14:10");
  EXPECT_EQ(StreamController::_stats_session_slot(utc(2026, 10, 13, 20, 49, 59)), "2026-10-13T20:40");
  EXPECT_EQ(telemetry::utc_date(utc(2026, 10, 13, 23, 59, 59)), "2026-10-13");
}

TEST(LoggedOnUser, IsTheEffectiveLoginName) {
  // The expected name comes from the system's own id command, which prints the effective user's
  // name, so the test holds for whichever account runs it.
  std::string expected;
  if (FILE* id = ::popen("id -un", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, id)) expected += buf;
    ::pclose(id);
  }
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // Without this check, a failed command and an empty result from the function would compare equal
  // and the test would pass for nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(telemetry::effective_user_name(), expected);
}

// Gives the tests direct access to the live statistics state, the written settings file and the
// wake event. Tests set the state's fields by hand, call the controller and then look at all
// three.
class UsageStatsTest : public support::ControllerFixture {
 protected:
  telemetry::UsageStats& stats() { return c().telemetry().stats(); }
  // Saves made without a wait have reached the file (and the log) once this
  // returns.
  void saves_written() { ControllerProbe::settings_saves(c()).wait_idle(); }
  // Waits for the pending saves before reading, as the file could otherwise still hold the
  // previous state. If there is no file to read, the result is an empty object.
  Json settings_file() {
    saves_written();
    return Json::parse(support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("{}"));
  }
  // Whether the statistics loop was woken since the last look (needs serve():
  // the loop of a test build makes its wake event and ends).
  bool woken() {
    // Polling first lets work already queued on the context take effect before the event is looked
    // at.
    support::poll(ctx_);
    auto& wake = c().telemetry().stats_wake();
    // The state is read before the event is cleared, so two calls in a row report a wake once.
    // Tests also call woken() and ignore its result, just to discard earlier wakes. Without a wake
    // event the answer is false.
    const bool set = wake && wake->is_set();
    if (wake) wake->clear();
    return set;
  }
  // The count runs from the start of the capture, so a test compares it with an earlier count to
  // find the writes of one step.
  size_t writes(const support::LogCapture& logs) {
    saves_written();
    return logs.count(spdlog::level::info, "Server config saved to");
  }
};

// Halves go to the even minute: 90 s is 1.5 and gives 2, 150 s is 2.5 and also gives 2, 20.5 gives
// 20 and 21.5 gives 22. Fifty hours would be 3000 minutes and are held at 2880, and an end before
// the start gives 0.
TEST_F(UsageStatsTest, SessionDurationsRoundHalvesToEvenWithinTwoDays) {
  make();
  const double t0 = utc(2026, 10, 13, 21, 37, 12);
  struct Case {
    double seconds;
    int64_t minutes;
  };
  const Case cases[] = {{30, 0},   {89, 1},   {90, 2},          {150, 2},   {20 * 60 + 30, 20},
                        {21 * 60 + 30, 22}, {50 * 3600, 2880}, {-600, 0}};
  for (const auto& c : cases) {
    // The loop variable c hides the fixture's c(), hence the explicit this.
    EXPECT_EQ(this->c()._stats_session_payload(t0, t0 + c.seconds)["dur"], c.minutes) << c.seconds;
  }
  ControllerProbe::language(c()).store(UiLanguage::fr);
  // Without an end time the document describes a session's start: its duration is null, while the
  // start slot is cut as usual, from 21:37:12 to 21:30.
  const Json start = c()._stats_session_payload(t0, std::nullopt);
  // Comparing the dumped text fixes the order of the keys too, not just their values.
  EXPECT_EQ(start.dump(), Json({{"v", 1},
                                {"sid", stats().id},
                                {"ver", ControllerProbe::version(c())},
                                {"lang", "fr"},
                                {"kind", "stream"},
                                {"start", "2026-10-13T21:30"},
                                {"dur", nullptr}})
                              .dump());
}

TEST_F(UsageStatsTest, ASecondCloseReplacesTheWaitingEndDocument) {
  aio::FakeClock clock(1000.0, utc(2026, 10, 13, 12, 0, 0));
  // One clock serves all three seams, so a single advance moves the wall time that the session's
  // start is taken from.
  make({.monotonic = &clock, .wall = &clock, .sleeper = &clock});
  c()._stats_session_note_connected();
  const double first_start = *stats().session_start;
  // The close takes the end as wall-clock seconds: 600 s after the noted start make the 10 minutes
  // expected below. It also clears the start, so the next connection opens a new session.
  c()._stats_session_close(first_start + 600);
  // This has to be an ASSERT, since the next line dereferences the document.
  ASSERT_TRUE(stats().session_end);
  EXPECT_EQ((*stats().session_end)["dur"], 10);
  EXPECT_FALSE(stats().session_start);

  // One hour on from 12:00 puts the second session into the 13:00 slot, which tells its end
  // document from the first one by start as well as by duration.
  clock.advance(3600);
  c()._stats_session_note_connected();
  c()._stats_session_close(clock.wall() + 1200);
  ASSERT_TRUE(stats().session_end);
  EXPECT_EQ((*stats().session_end)["dur"], 20);
  EXPECT_EQ((*stats().session_end)["start"], "2026-10-13T13:00");

  // A close with no session open leaves the waiting document alone.
  c()._stats_session_close(clock.wall());
  EXPECT_EQ((*stats().session_end)["dur"], 20);
}

TEST_F(UsageStatsTest, DailySignalKeysFollowTheConsent) {
  ControllerSeams seams;
  // A fixed name keeps the result independent of the account running the test, and its accent is
  // needed for the escaping check at the end.
  seams.logged_on_user = [] { return std::string("Zoé"); };
  make(std::move(seams));
  stats().twitch_ids = {"111", "222"};
  ControllerProbe::multistream_enabled(c()) = true;
  // The two YouTube destinations must be named once, the disabled restream one not at all, and the
  // unknown host counts through its provider. That leaves the tiktok, twitch and youtube expected
  // below.
  ControllerProbe::relay_targets(c()) = {
      RelayTarget{.url = "rtmp://a.rtmp.youtube.com/live2", .key = "k1"},
      RelayTarget{.url = "rtmp://b.rtmp.youtube.com/live2", .key = "k2"},
      RelayTarget{.url = "rtmp://live.twitch.tv/app", .key = "live_333_abc"},
      RelayTarget{.url = "rtmp://live.restream.io/live", .key = "k3", .enabled = false},
      RelayTarget{.url = "rtmp://x.example/live", .key = "k4", .provider = "tiktok"},
  };
  ControllerProbe::streaming_software(c()) = "obs";
  ControllerProbe::instant_delay(c()).enabled = true;
  // Only the dock is marked as ever used, so "dock" comes out true and "overlay" false.
  c().setup_inspection().obs_pages().sources_ever["dock"] = true;

  const std::vector<std::string> anonymous = {"v", "sid", "ver", "lang", "streamed", "consent"};
  // No answer and a refusal are treated alike: both send the short document, with "consent" as a
  // plain false and not null.
  for (std::optional<bool> consent : {std::optional<bool>(), std::optional<bool>(false)}) {
    stats().consent = consent;
    const Json doc = c()._stats_payload(true);
    EXPECT_EQ(keys_of(doc), anonymous);
    EXPECT_EQ(doc["consent"], false);
    EXPECT_EQ(doc["lang"], "") << "no language chosen";
    EXPECT_EQ(doc["streamed"], true);
  }

  ControllerProbe::language(c()).store(UiLanguage::en);
  stats().consent = true;
  stats().consent_terms = 1;
  Json doc = c()._stats_payload(false);
  std::vector<std::string> detailed = anonymous;
  // The detailed keys follow the anonymous ones, so the document's first six keys are the same
  // whatever the consent.
  for (const char* k : {"install", "user", "details"}) detailed.push_back(k);
  EXPECT_EQ(keys_of(doc), detailed);
  EXPECT_EQ(doc["lang"], "en");
  EXPECT_EQ(doc["consent"], true);
  EXPECT_EQ(doc["install"], stats().install_id);
  EXPECT_EQ(doc["user"], "Zoé");
  EXPECT_EQ(doc["details"].dump(), Json({{"software", "obs"},
                                         {"mode", "multistream"},
                                         {"platforms", {"tiktok", "twitch", "youtube"}},
                                         {"instant", true},
                                         {"overlay", false},
                                         {"dock", true},
                                         {"twitch", Json::array()}})
                                       .dump())
      << "terms 1: no channel, even when channels are known";

  // From terms 2 on the channels are included: the two noted ids, then 333 taken from the Twitch
  // destination's key.
  stats().consent_terms = 2;
  doc = c()._stats_payload(false);
  EXPECT_EQ(doc["details"]["twitch"], Json({"111", "222", "333"}));
  EXPECT_NE(pyfmt::json_dumps(doc).find(R"("user": "Zo\u00e9", "details": {"software": "obs", )"), std::string::npos)
      << pyfmt::json_dumps(doc);

  // Other modes name no platform.
  ControllerProbe::multistream_enabled(c()) = false;
  ControllerProbe::use_custom_rtmp(c()) = true;
  doc = c()._stats_payload(false);
  EXPECT_EQ(doc["details"]["mode"], "custom");
  EXPECT_EQ(doc["details"]["platforms"], Json::array());
  // With multistream and the custom server both off, the mode is "twitch".
  ControllerProbe::use_custom_rtmp(c()) = false;
  EXPECT_EQ(c()._stats_payload(false)["details"]["mode"], "twitch");
}

TEST_F(UsageStatsTest, TwitchChannelsAreTheNotedOnesThenTheDestinations) {
  make();
  stats().twitch_ids = {"111", "222"};
  // 222 is already noted and must not appear twice, the host in capitals still counts as Twitch,
  // 444 is disabled, and 555 has the shape of a Twitch key but belongs to a YouTube destination.
  ControllerProbe::relay_targets(c()) = {
      RelayTarget{.url = "rtmp://live.twitch.tv/app", .key = "live_222_abc"},
      RelayTarget{.url = "RTMP://LIVE.TWITCH.TV/app", .key = "live_333_abc"},
      RelayTarget{.url = "rtmp://live.twitch.tv/app", .key = "live_444_abc", .enabled = false},
      RelayTarget{.url = "rtmp://a.rtmp.youtube.com/live2", .key = "live_555_abc"},
  };
  ControllerProbe::use_custom_rtmp(c()) = true;
  // The custom server counts as well, even without a scheme in front of the host; its channel 666
  // comes after those of the destinations.
  ControllerProbe::custom_rtmp_server(c()) = "live.twitch.tv/app";
  ControllerProbe::custom_stream_key(c()) = "live_666_abc";
  stats().consent_terms = 2;
  EXPECT_EQ(c()._stats_twitch_channels(), (std::vector<std::string>{"111", "222", "333", "666"}));
  // Four noted ids leave one place, which goes to the first destination's 222; 333 and 666 no
  // longer fit.
  stats().twitch_ids = {"1", "2", "3", "4"};
  EXPECT_EQ(c()._stats_twitch_channels(), (std::vector<std::string>{"1", "2", "3", "4", "222"})) << "five at most";
  // The list goes by the accepted terms: under terms 1 it is empty, although four channels are
  // noted.
  stats().consent_terms = 1;
  EXPECT_TRUE(c()._stats_twitch_channels().empty());
}

TEST_F(UsageStatsTest, NotingATwitchKeyKeepsFiveMostRecentFirst) {
  make();
  // Needed for woken(), which can report a wake only once the statistics loop has made its event.
  serve(false);
  support::LogCapture logs;
  // Counting on, consent given and terms 2 together let a new channel call for another signal. The
  // day is filled in so that its clearing can be seen.
  stats().enabled = true;
  stats().consent = true;
  stats().consent_terms = 2;
  stats().last_day = "2026-10-13";

  c()._note_twitch_key("live_1_aaa");
  EXPECT_EQ(stats().twitch_ids, (std::vector<std::string>{"1"}));
  EXPECT_EQ(writes(logs), 1u);
  EXPECT_EQ(settings_file()["stats_twitch_ids"], Json({"1"}));
  EXPECT_EQ(stats().last_day, "") << "a new signal is due";
  EXPECT_TRUE(woken());

  stats().last_day = "2026-10-13";
  // Another secret, blanks and parameters still give channel 1, which is already at the front, so
  // nothing changes.
  c()._note_twitch_key(" live_1_bbb?x=y");
  c()._note_twitch_key("not a twitch key");
  EXPECT_EQ(writes(logs), 1u) << "the same channel writes nothing";
  EXPECT_EQ(stats().last_day, "2026-10-13");
  EXPECT_FALSE(woken());

  // New ids go in at the front: after 2 to 5 the list is 5, 4, 3, 2, 1, and adding 6 pushes out 1.
  for (const char* key : {"live_2_a", "live_3_a", "live_4_a", "live_5_a", "live_6_a"}) c()._note_twitch_key(key);
  EXPECT_EQ(stats().twitch_ids, (std::vector<std::string>{"6", "5", "4", "3", "2"})) << "the oldest dropped";
  // A known channel is moved, not added again, so the list stays at five and none is dropped.
  c()._note_twitch_key("live_3_a");
  EXPECT_EQ(stats().twitch_ids, (std::vector<std::string>{"3", "6", "5", "4", "2"})) << "a return moves to the front";
  EXPECT_EQ(settings_file()["stats_twitch_ids"], Json({"3", "6", "5", "4", "2"}));
  // Discards the wakes caused by the channels above, so that the rounds below start from a cleared
  // event.
  woken();

  // Without consent on the current terms, or with counting off: stored, no wake.
  struct Case {
    bool enabled;
    std::optional<bool> consent;
    int64_t terms;
  };
  // Each row breaks one condition for a new signal: old terms, consent refused, consent never
  // answered, counting off.
  const Case quiet[] = {{true, true, 1}, {true, false, 2}, {true, std::nullopt, 2}, {false, true, 2}};
  int n = 10;
  for (const auto& q : quiet) {
    stats().enabled = q.enabled;
    stats().consent = q.consent;
    stats().consent_terms = q.terms;
    stats().last_day = "2026-10-13";
    // The ids 11 to 14 are new to the list, so the missing wake must come from the row's state and
    // not from a channel that was noted before.
    const std::string id = std::to_string(++n);
    c()._note_twitch_key("live_" + id + "_a");
    EXPECT_EQ(stats().twitch_ids.front(), id);
    EXPECT_EQ(stats().last_day, "2026-10-13");
    EXPECT_FALSE(woken());
  }
}

// Only the step from on to off arms the withdrawal and wakes the loop. Switching off again leaves
// the pending flag as it was, and switching on clears it without a wake.
TEST_F(UsageStatsTest, SwitchingCountingArmsTheWithdrawal) {
  make();
  serve(false);
  struct Case {
    bool enabled, pending, call;
    bool enabled_after, pending_after, woken;
  };
  const Case cases[] = {
      {true, false, false, false, true, true}, {true, true, false, false, true, true},
      {false, true, false, false, true, false}, {false, false, false, false, false, false},
      {true, true, true, true, false, false},   {true, false, true, true, false, false},
      {false, true, true, true, false, false},  {false, false, true, true, false, false},
  };
  for (const auto& k : cases) {
    stats().enabled = k.enabled;
    stats().withdraw_pending = k.pending;
    // Discards a wake left by the round before, which would otherwise be counted for this one.
    woken();
    c()._set_stats_enabled(k.call);
    EXPECT_EQ(stats().enabled, k.enabled_after);
    EXPECT_EQ(stats().withdraw_pending, k.pending_after) << k.enabled << k.pending << k.call;
    EXPECT_EQ(woken(), k.woken) << k.enabled << k.pending << k.call;
  }
}

TEST_F(UsageStatsTest, SettingsRouteChangesConsentAndCounting) {
  make();
  serve(false);
  support::LogCapture logs;
  auto post = [&](const std::string& body) { return call({.method = "POST", .target = "/api/stats_settings", .body = body}); };
  auto get = [&] { return Json::parse(call({.target = "/api/stats_settings"}).body()); };
  EXPECT_EQ(get().dump(), R"({"enabled":true,"consent":null,"consent_outdated":false})");

  struct Case {
    std::optional<bool> consent;
    int64_t terms;
    std::string body;
    std::optional<bool> consent_after;
    int64_t terms_after;
    // Stands for both signs of a new signal, which must agree: the day emptied in memory and the
    // loop woken.
    bool resend;
  };
  // A yes raises the terms to 2, while a no leaves them alone. A resend follows a changed answer
  // or a yes on newer terms: yes on 1 to yes on 2 resends, yes on 2 repeated does not. Values
  // other than true and false leave the consent untouched, yet the request succeeds.
  const Case cases[] = {
      {std::nullopt, 1, R"({"consent": false})", false, 1, true},
      {std::nullopt, 1, R"({"consent": true})", true, 2, true},
      {true, 1, R"({"consent": true})", true, 2, true},
      {true, 2, R"({"consent": true})", true, 2, false},
      {true, 2, R"({"consent": false})", false, 2, true},
      {false, 1, R"({"consent": false})", false, 1, false},
      {false, 1, R"({"consent": null})", false, 1, false},
      {true, 1, R"({"consent": "yes"})", true, 1, false},
      {std::nullopt, 1, R"({"consent": 1, "enabled": true})", std::nullopt, 1, false},
  };
  for (const auto& k : cases) {
    stats().consent = k.consent;
    stats().consent_terms = k.terms;
    stats().last_day = "2026-10-13";
    woken();
    const size_t before = writes(logs);
    const auto res = post(k.body);
    ASSERT_EQ(res.result_int(), 200) << k.body << res.body();
    const Json want{{"success", true}, {"enabled", true}, {"consent", k.consent_after ? Json(*k.consent_after) : Json()}};
    EXPECT_EQ(res.body(), want.dump()) << k.body;
    EXPECT_EQ(stats().consent, k.consent_after) << k.body;
    EXPECT_EQ(stats().consent_terms, k.terms_after) << k.body;
    // An accepted request writes exactly once, even when it changes nothing.
    EXPECT_EQ(writes(logs), before + 1) << "the settings are written: " << k.body;
    EXPECT_EQ(settings_file()["stats_consent_terms"], k.terms_after);
    EXPECT_EQ(settings_file()["stats_last_day"], "2026-10-13") << "the file keeps the day";
    // The day is emptied in memory only. The file still holds 2026-10-13 and there was one write,
    // so the clearing itself is not saved here.
    EXPECT_EQ(stats().last_day.empty(), k.resend) << k.body;
    EXPECT_EQ(woken(), k.resend) << k.body;
  }

  // "consent_outdated" follows the terms.
  for (auto [consent, terms, outdated] : {std::tuple{std::optional<bool>(true), 1, true},
                                          std::tuple{std::optional<bool>(true), 2, false},
                                          std::tuple{std::optional<bool>(false), 1, false},
                                          std::tuple{std::optional<bool>(), 1, false}}) {
    // Only a yes given on terms 1 is outdated; a refusal or a missing answer is not, whatever its
    // terms.
    stats().consent = consent;
    stats().consent_terms = terms;
    EXPECT_EQ(get()["consent_outdated"], outdated);
  }

  // Counting by the truth of "enabled"; switched off: the withdrawal is armed and the loop woken.
  for (auto [body, enabled] : {std::pair{R"({"enabled": "false"})", true}, std::pair{R"({"enabled": 0})", false},
                               std::pair{R"({"enabled": []})", false}, std::pair{R"({"enabled": 1})", true},
                               std::pair{R"({"enabled": null})", false}}) {
    // The rounds build on each other, so the earlier state decides whether a wake is due: 0
    // switches off and wakes, [] finds counting already off and does not, 1 switches on, null
    // switches off and wakes again. The text "false" is not empty and so counts as true.
    const bool was = stats().enabled;
    woken();
    const auto res = post(body);
    ASSERT_EQ(res.result_int(), 200) << body;
    EXPECT_EQ(Json::parse(res.body())["enabled"], enabled) << body;
    EXPECT_EQ(settings_file()["usage_count"], enabled) << body;
    EXPECT_EQ(woken(), was && !enabled) << body;
    EXPECT_EQ(settings_file()["stats_withdraw_pending"], !enabled) << body;
  }

  const size_t before = writes(logs);
  // All of these are valid JSON but lack a top-level object with "consent" or "enabled"; the
  // object inside an array and the bare string must not be taken for one.
  for (const char* body : {"{}", R"({"other": 1})", "[]", R"([{"enabled": false}])", R"("enabled")"}) {
    const auto res = post(body);
    EXPECT_EQ(res.result_int(), 400) << body;
    EXPECT_EQ(res.body(), R"({"success":false,"error":"nothing to change"})") << body;
  }
  // For a body that can't be parsed, only the status and "success" are checked, not the wording of
  // the error.
  const auto bad = post("{not json");
  EXPECT_EQ(bad.result_int(), 400);
  EXPECT_EQ(Json::parse(bad.body())["success"], false);
  EXPECT_EQ(writes(logs), before) << "a refused request writes nothing";
}

}  // namespace
}  // namespace qh
