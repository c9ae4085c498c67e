// Forged Host, Origin and Referer headers against every route of the table and
// the pages, through curl against run_server: a foreign Host answers 421, a
// cross-origin state change 403 {"error": "forbidden_origin"}, and nothing
// changes. Each route registered adds its row to kRows (the table is checked to
// cover every registered route).
#include "support/controller_fixture.hpp"
#include "support/files.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qh {
namespace {

// Replays one table of requests with forged headers against a controller served on loopback, then
// compares its status payload and settings file with copies taken beforehand. The table drives
// both tests: one checks it against the route list of the running web app, the other sends each
// row once per forged header set. start() has to come first, because the helpers build their URLs
// from the port the server got. Requests without forged headers go through status(), which
// supplies the state to compare.
struct Row {
  const char* method;
  const char* path;
  const char* body;  // what a state change would send if it got through
};

// One row per registered route, and the pages and a static file.
const Row kRows[] = {
    {"POST", "/api/set_delay", R"({"delay_ms": 25000})"},
    {"POST", "/api/start", ""},
    {"POST", "/api/stop", ""},
    {"GET", "/api/status", ""},
    {"POST", "/api/skip_to_live", ""},
    {"GET", "/api/check_update", ""},
    {"GET", "/api/streaming_software", ""},
    {"POST", "/api/streaming_software", R"({"software": "obs"})"},
    {"GET", "/api/twitch_server", ""},
    {"POST", "/api/twitch_server", R"({"server": "forged.example"})"},
    {"GET", "/api/stream_key", ""},
    {"POST", "/api/stream_key", R"({"stream_key": "forged_key"})"},
    {"GET", "/api/forward_target", ""},
    {"POST", "/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": "rtmp://forged/app", "custom_stream_key": "forged_key", "multistream_enabled": true})"},
    {"GET", "/api/stream_keys", ""},
    {"GET", "/api/relay_targets", ""},
    {"POST", "/api/relay_targets", R"({"relay_targets": [{"name": "forged", "url": "rtmp://forged/app", "key": "forged_key"}], "swap_orientation": true})"},
    {"POST", "/api/multistream_check", R"({"relay_targets": []})"},
    {"GET", "/api/tiktok/status", ""},
    {"POST", "/api/tiktok/login", ""},
    {"POST", "/api/tiktok/refresh", ""},
    {"POST", "/api/tiktok/logout", ""},
    {"GET", "/api/tiktok/categories", ""},
    {"POST", "/api/tiktok/settings", R"({"title": "forged"})"},
    {"POST", "/api/stream_keys", R"({"stream_keys": {"1": "forged_key"}})"},
    {"GET", "/api/overlay_settings", ""},
    {"POST", "/api/overlay_settings", R"({"variant": "terminal", "label_live": "FORGED"})"},
    {"GET", "/api/onboarding", ""},
    {"POST", "/api/onboarding", R"({"twitter_prompt_seen": true, "tutorial_seen": true})"},
    {"POST", "/api/send_logs", R"({"message": "forged"})"},
    {"GET", "/api/language", ""},
    {"POST", "/api/language", R"({"language": "en"})"},
    {"GET", "/api/auto_send_logs", ""},
    {"GET", "/api/auto_update", ""},
    {"POST", "/api/auto_update", R"({"enabled": false})"},
    {"GET", "/api/stats_settings", ""},
    {"POST", "/api/stats_settings", R"({"enabled": false, "consent": true})"},
    {"GET", "/api/delay_presets", ""},
    {"POST", "/api/delay_presets", R"({"custom": [45, 90]})"},
    {"GET", "/api/hotkeys", ""},
    {"POST", "/api/hotkeys", R"({"sound": false, "bindings": []})"},
    {"POST", "/api/hotkeys/pause", R"({"paused": true})"},
    {"POST", "/api/hotkeys/test_sound", R"({"kind": "live"})"},
    {"POST", "/api/auto_send_logs", R"({"enabled": false})"},
    {"GET", "/api/instant_delay", ""},
    {"GET", "/api/profiles", ""},
    {"POST", "/api/profiles", R"({"action": "create", "name": "forged"})"},
    {"POST", "/api/instant_delay", R"({"enabled": true, "preload_s": 120})"},
    {"GET", "/api/delay_share", ""},
    {"POST", "/api/delay_share", R"({"enabled": true})"},
    {"POST", "/api/delay_share/regenerate", ""},
    {"GET", "/", ""},
    {"GET", "/stream", ""},
    {"GET", "/dock", ""},
    {"GET", "/app.js", ""},
};

// The base fixture supplies make(), serve(), web_port(), the loop context and the temporary
// directory; this class adds the two kinds of request and the settings snapshot.
class ForgedHeadersTest : public support::ControllerFixture {
 protected:
  void start() {
    ControllerSeams seams;
    // The front-end folder comes from the source tree, so the page rows and /app.js have real
    // files behind them.
    seams.static_dir = [] { return std::string(QH_SOURCE_DIR) + "/tests/support/web"; };
    make(std::move(seams));
    serve();
  }
  // Sends one row with the given headers and nothing else forged. Row paths begin with a slash, so
  // they join directly onto the port.
  support::CurlResult curl(const Row& row, support::HeaderList headers) {
    support::CurlCall call{.method = row.method,
                           .url = "http://127.0.0.1:" + std::to_string(web_port()) + row.path,
                           .headers = std::move(headers)};
    // The method is a C string, so it is wrapped before comparing; a bare == would compare
    // pointers. A POST row sets its body even when that is empty, while a GET row leaves it unset.
    if (std::string(row.method) == "POST") call.body = row.body;
    return support::Curl(support::pump_loop(ctx_)).run(call);
  }
  Json status() {
    const auto res = support::Curl(support::pump_loop(ctx_))
                         .run({.url = "http://127.0.0.1:" + std::to_string(web_port()) + "/api/status"});
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body);
  }
  // A missing file reads as empty text, so a settings file that a forged request creates with
  // content shows up as a difference too.
  std::string settings_file() { return support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or(""); }
};

TEST_F(ForgedHeadersTest, TheTableCoversEveryRegisteredRoute) {
  start();
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : kRows) rows.emplace(row.method, row.path);
  // The check runs one way, from registered routes to rows. Rows that match no registered route
  // are allowed, which leaves room for a static file such as /app.js.
  for (const auto& route : support::ControllerProbe::web_app(c())->routes) {
    EXPECT_TRUE(rows.contains({route.method, route.path})) << "no row for " << route.method << " " << route.path;
  }
}

TEST_F(ForgedHeadersTest, ForeignHostsAndCrossOriginStateChangesAreRefusedAndChangeNothing) {
  start();
  const std::string port = std::to_string(web_port());
  // A neighbouring port that is certain to differ from the server's own: 8080 gives 8081, and
  // 65535 wraps to 1 because 65536 is not a valid port.
  const std::string other_port = std::to_string(web_port() == 65535 ? 1 : web_port() + 1);
  // Keys of the status payload that do not move by themselves between two polls.
  const Json before = status();
  // A second poll with nothing sent in between; keys that already differ here change on their own
  // and are left out of the final comparison.
  const Json again = status();
  const std::string settings_before = settings_file();

  // The second and third hosts carry the correct port, so only the host part can refuse them. The
  // second begins with the loopback address, which a prefix comparison would accept.
  const support::HeaderList foreign_hosts[] = {
      {{"Host", "evil.example"}},
      {{"Host", "127.0.0.1.evil.example:" + port}},
      {{"Host", "[2001:db8::1]:" + port}},
  };
  // These sets name no Host, so the refusal has to come from the origin. The Referer stands alone,
  // without an Origin, and differs from the server's address only in its port.
  const support::HeaderList foreign_origins[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Referer", "http://127.0.0.1:" + other_port + "/index.html"}},
  };
  for (const auto& row : kRows) {
    const std::string name = std::string(row.method) + " " + row.path;
    for (const auto& headers : foreign_hosts) {
      const auto res = curl(row, headers);
      EXPECT_EQ(res.status, 421) << name << " Host " << headers[0].second;
      EXPECT_EQ(res.body, "Misdirected Request") << name;
    }
    // Only state changes are refused for their origin, so GET rows stop after the Host checks.
    if (std::string(row.method) != "POST") continue;
    for (const auto& headers : foreign_origins) {
      const auto res = curl(row, headers);
      EXPECT_EQ(res.status, 403) << name << " " << headers[0].first << " " << headers[0].second;
      EXPECT_EQ(res.body, R"({"error":"forbidden_origin"})") << name;
    }
  }

  EXPECT_EQ(settings_file(), settings_before);
  const Json after = status();
  for (const auto& [key, value] : before.items()) {
    // A key that went from 3 to 4 between the first two polls is skipped; one that held still, or
    // was missing from the second poll, is compared.
    if (again.contains(key) && again[key] != value) continue;
    // A key that has vanished reads as null and is reported as a mismatch instead of ending the
    // test with an exception.
    EXPECT_EQ(after.value(key, Json()), value) << "status key " << key;
  }
  EXPECT_TRUE(ingest_listening()) << "the forged stop did not stop the controller";
}

}  // namespace
}  // namespace qh
