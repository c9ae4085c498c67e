// The routes through which the UI reads and changes the user's settings, run
// through curl against the running server on a settings folder of its own:
// each case checks the status, the body and the settings file afterwards (the
// file changes only on success; a refusal writes nothing). Secrets are under a
// fake protection layer, and a sentinel key must never show in clear.
#include "infra/secrets.hpp"
#include "settings/crypto.hpp"

#include "support/controller_fixture.hpp"
#include "support/fake_data_protection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

// Sends real HTTP requests to a running controller and compares the replies with three other views
// of the same change: the settings file, the controller's memory (through ControllerProbe) and the
// captured log. A test calls start() first, then uses get() and post(), or hands a table to
// run_cases(). State carries over from one request to the next within a test, so the order of rows
// and calls matters. The sentinel's last four characters, 9c1f, are what a mask is allowed to show
// of it.
constexpr const char* kSentinel = "sentinel_Key_9c1f";

// One row for run_cases(). Rows run in order against the same controller, so a row may rely on
// what an earlier one stored, and moving it can change its result.
struct Case {
  const char* what;
  std::string body;
  int status;
  std::string answer;  // the exact body, or empty when only the status is checked
};

class SettingsRoutesTest : public support::ControllerFixture {
 protected:
  // The fake protection layer is installed before start() builds the controller, so whatever the
  // controller protects or reads back goes through it from the beginning.
  void SetUp() override {
    ControllerFixture::SetUp();
    crypto::set_layer(fake_);
  }
  // The base teardown runs first, with the fake layer still in place. The layer is set through a
  // free function and not held by the fixture alone, so it has to be taken out again before the
  // next test.
  void TearDown() override {
    ControllerFixture::TearDown();
    crypto::set_layer(nullptr);
  }
  // Kept apart from SetUp() so that a test of plain functions, such as the masking one, can do
  // without a server. web_port() is used by call(), so requests come after this.
  void start() {
    make();
    serve(false);
  }
  // An absent body and an empty one are different requests: get() passes none and sends no
  // Content-Type, while post() with "" still sends the JSON header. The check reads call.body, not
  // the parameter, because the parameter has been moved from by then.
  support::CurlResult call(const std::string& method, const std::string& path,
                           std::optional<std::string> body = std::nullopt) {
    support::CurlCall call{.method = method, .url = "http://127.0.0.1:" + std::to_string(web_port()) + path};
    call.body = std::move(body);
    if (call.body) call.headers = {{"Content-Type", "application/json"}};
    return support::Curl(support::pump_loop(ctx_)).run(call);
  }
  // A wrong status is recorded without stopping the test, so the body is still parsed; a body that
  // is no JSON then throws and fails the test there.
  Json get(const std::string& path) {
    const auto res = call("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    return Json::parse(res.body);
  }
  support::CurlResult post(const std::string& path, const std::string& body) { return call("POST", path, body); }
  // A file that does not exist yet reads as "". A comparison before and after a refusal therefore
  // also catches a refused request that creates the file.
  std::string file() { return support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or(""); }
  // Parsing "" would throw, so a missing file becomes an empty object. Looking up a key in it
  // gives null, and the comparison fails with a readable message.
  Json file_doc() {
    const std::string raw = file();
    return raw.empty() ? Json::object() : Json::parse(raw);
  }

  // Runs each case against `path`: the exact answer when one is given, and
  // the settings file unchanged after every refusal.
  void run_cases(const std::string& path, const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.what) + " -> " + path);
      // Taken anew for each row, because an earlier row that succeeded may have changed the file.
      const std::string before = file();
      const auto res = post(path, k.body);
      EXPECT_EQ(res.status, k.status) << res.body;
      // Compares text, not parsed JSON, so the order of keys and the form of numbers are part of
      // what is checked.
      if (!k.answer.empty()) EXPECT_EQ(res.body, k.answer);
      if (k.status != 200) EXPECT_EQ(file(), before) << "a refusal writes nothing";
    }
  }

  std::shared_ptr<support::FakeDataProtection> fake_ = std::make_shared<support::FakeDataProtection>();
};

// Well-formed JSON, so its size is the one ground for refusing it: the run of 'a' alone is
// 1,048,577 bytes, one more than 1 MiB.
const std::string kBig = "{\"x\":\"" + std::string(1'048'577, 'a') + "\"}";

// Every setter against the bodies that no UI sends: each answers in its own form.
TEST_F(SettingsRoutesTest, EachSetterAnswersBadBodiesInItsForm) {
  start();
  // The expected status for each kind of bad body. The `empty` column differs by route: 200 where
  // absent fields are acceptable, 400 where the route insists on its one field.
  struct Form {
    const char* path;
    int not_json;  // "abc"
    int list;      // "[1]"
    int empty;     // {}
    std::string error_for_not_json;  // exact error text when fixed, else empty
  };
  const Form forms[] = {
      {"/api/onboarding", 400, 400, 200, ""},
      {"/api/language", 400, 400, 400, "Invalid JSON"},
      {"/api/auto_update", 400, 400, 400, "missing \"enabled\""},
      {"/api/auto_send_logs", 400, 400, 400, ""},
      {"/api/twitch_server", 400, 400, 200, ""},
      {"/api/stream_key", 400, 400, 200, ""},
      {"/api/forward_target", 400, 400, 200, ""},
      {"/api/stream_keys", 400, 400, 200, ""},
      {"/api/delay_presets", 400, 400, 400, "invalid_json"},
      {"/api/overlay_settings", 400, 400, 200, ""},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.path);
    const std::string before = file();
    const auto not_json = post(f.path, "abc");
    EXPECT_EQ(not_json.status, f.not_json);
    const Json error = Json::parse(not_json.body);
    EXPECT_EQ(error["success"], false);
    EXPECT_TRUE(error["error"].is_string() && !error["error"].get<std::string>().empty());
    // The fixed texts show where routes part: /api/auto_update answers unreadable JSON just as it
    // answers a missing field, while /api/language and /api/delay_presets have a text of their own
    // for it.
    if (!f.error_for_not_json.empty()) EXPECT_EQ(error["error"], f.error_for_not_json);
    EXPECT_EQ(post(f.path, "[1]").status, f.list);
    const auto big = post(f.path, kBig);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(Json::parse(big.body)["success"], false);
    // Has to come before the {} request below, which succeeds on several routes and may then write
    // the file.
    EXPECT_EQ(file(), before) << "no refused body writes the settings";
    EXPECT_EQ(post(f.path, "{}").status, f.empty);
  }
  // The texts of the refusals of a list.
  EXPECT_EQ(post("/api/language", "[1]").body, R"({"success":false,"error":"language must be \"en\" or \"fr\""})");
  // A list that would be valid as presets is still refused when it is not under "custom". The
  // empty body on the next line fails earlier, as unreadable JSON, hence the other error text.
  EXPECT_EQ(post("/api/delay_presets", "[45]").body, R"({"success":false,"error":"custom_required"})");
  EXPECT_EQ(post("/api/delay_presets", "").body, R"({"success":false,"error":"invalid_json"})");
}

TEST_F(SettingsRoutesTest, Preferences) {
  start();
  support::LogCapture logs;
  EXPECT_EQ(get("/api/onboarding").dump(), R"({"twitter_prompt_seen":false,"tutorial_seen":false})");
  EXPECT_EQ(get("/api/language").dump(), R"({"language":null})");
  EXPECT_EQ(get("/api/auto_update").dump(), R"({"enabled":true,"install_mode":"dev"})");

  // Each row builds on the one before: the first sets the flag through its second name, the next
  // sends both names and the false of twitter_prompt_seen prevails, then "yes" counts as true for
  // the tutorial. The last row sends nothing and must return the state the third one left.
  run_cases("/api/onboarding",
            {
                {"never_ask_again names the same flag", R"({"never_ask_again": true})", 200,
                 R"({"success":true,"twitter_prompt_seen":true,"tutorial_seen":false})"},
                {"twitter_prompt_seen wins", R"({"twitter_prompt_seen": false, "never_ask_again": true})", 200,
                 R"({"success":true,"twitter_prompt_seen":false,"tutorial_seen":false})"},
                {"the truth of a text", R"({"tutorial_seen": "yes"})", 200,
                 R"({"success":true,"twitter_prompt_seen":false,"tutorial_seen":true})"},
                {"nothing named changes nothing", "{}", 200,
                 R"({"success":true,"twitter_prompt_seen":false,"tutorial_seen":true})"},
            });
  EXPECT_EQ(file_doc()["tutorial_seen"], true);

  const std::string bad_language = R"({"success":false,"error":"language must be \"en\" or \"fr\""})";
  // Codes are matched exactly, so "EN" is refused. The valid row comes first, so that the reads
  // below prove that three refusals left "fr" in place.
  run_cases("/api/language", {
                                 {"a valid code", R"({"language": "fr"})", 200, R"({"success":true,"language":"fr"})"},
                                 {"upper case", R"({"language": "EN"})", 400, bad_language},
                                 {"another language", R"({"language": "de"})", 400, bad_language},
                                 {"no language", "{}", 400, bad_language},
                             });
  EXPECT_EQ(get("/api/language")["language"], "fr");
  EXPECT_EQ(file_doc()["language"], "fr");

  const std::string missing = R"({"success":false,"error":"missing \"enabled\""})";
  // This route takes a real boolean and nothing else: 1 and "true" are answered as if the field
  // were missing. /api/auto_send_logs below is looser and goes by the truth of the value.
  run_cases("/api/auto_update", {
                                    {"a number", R"({"enabled": 1})", 400, missing},
                                    {"a text", R"({"enabled": "true"})", 400, missing},
                                    {"a boolean", R"({"enabled": false})", 200, R"({"success":true,"enabled":false})"},
                                });
  // The stored name, auto_update_boot, is not the name used in the route or its body.
  EXPECT_EQ(file_doc()["auto_update_boot"], false);

  run_cases("/api/auto_send_logs", {
                                       {"no key", R"({"on": true})", 400, missing},
                                       {"zero", R"({"enabled": 0})", 200, R"({"success":true,"enabled":false})"},
                                   });
  // Exactly one line: the accepted row logs the change, and the row refused for lack of "enabled"
  // logs none.
  EXPECT_EQ(logs.count(spdlog::level::info, "Envoi automatique des journaux : desactive"), 1u);
  EXPECT_EQ(file_doc()["auto_send_logs"], false);
  // With sending off, a WARNING adds no reason.
  server_log()->warn("provoked problem while sending is off");
  EXPECT_EQ(get("/api/auto_send_logs").dump(), R"({"enabled":false,"pending":0})");
  // "no" is a non-empty text and so counts as true: this request turns sending on.
  run_cases("/api/auto_send_logs", {{"a text", R"({"enabled": "no"})", 200, R"({"success":true,"enabled":true})"}});
  // The space before "active" matters, since the earlier line ends in "desactive" and must not be
  // taken for this one.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Envoi automatique des journaux : active"));
  server_log()->warn("provoked problem while sending is on");
  // 1 and not 2: the warning logged while sending was off is not counted afterwards.
  EXPECT_EQ(get("/api/auto_send_logs").dump(), R"({"enabled":true,"pending":1})");
}

// Up to four characters are hidden whole; a longer key shows "***" and its last four. "abcde"
// gives "***bcde". Four emoji take 16 bytes in UTF-8 but are four code points, so they give
// "****"; counting bytes would expose part of a short key or cut a character in two. The two
// functions differ on the empty key alone, where the log form says "<aucune>".
TEST_F(SettingsRoutesTest, MasksCountCodePoints) {
  const struct {
    std::string key, masked, logged;
  } cases[] = {
      {"", "****", "<aucune>"},
      {"abcd", "****", "****"},
      {"abcde", "***bcde", "***bcde"},
      {"x\U0001F600\U0001F601\U0001F602\U0001F603", "***\U0001F600\U0001F601\U0001F602\U0001F603",
       "***\U0001F600\U0001F601\U0001F602\U0001F603"},
      {"\U0001F600\U0001F601\U0001F602\U0001F603", "****", "****"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(support::ControllerProbe::mask_relay_key(k.key), k.masked) << k.key;
    EXPECT_EQ(mask_stream_key(k.key), k.logged) << k.key;
  }
}

TEST_F(SettingsRoutesTest, IngestServerAndStreamKey) {
  start();
  support::LogCapture logs;
  const std::string host = c().DEFAULT_INGEST_HOST();
  EXPECT_EQ(get("/api/twitch_server").dump(), R"({"server":""})");
  EXPECT_EQ(get("/api/stream_key").dump(), R"({"stream_key_masked":"****","has_key":false})");

  // What an empty server leads to: the stored value stays "", and the address in effect is worked
  // out from the default host.
  const Json auto_answer = {{"success", true}, {"server", ""}, {"effective_server", "rtmp://" + host + "/app"}};
  run_cases("/api/twitch_server",
            {
                {"a bare host", R"({"server": "live.example"})", 200,
                 R"({"success":true,"server":"live.example","effective_server":"rtmp://live.example/app"})"},
                {"a full address", R"({"server": "rtmp://x.example/app"})", 200,
                 R"({"success":true,"server":"rtmp://x.example/app","effective_server":"rtmp://x.example/app"})"},
                {"a number", R"({"server": 5})", 400, ""},
                {"no server", "{}", 200, auto_answer.dump()},
                {"null", R"({"server": null})", 200, auto_answer.dump()},
            });
  EXPECT_EQ(file_doc()["twitch_server"], "");
  // Two lines, one for each of the two rows that reset the server.
  EXPECT_EQ(logs.count(spdlog::level::info, "Twitch server set to Auto (using " + host + ")"), 2u);
  // A pasted address with credentials and a key is logged without them.
  const std::string pasted = std::string("rtmp://user:") + kSentinel + "@x.example/app?key=" + kSentinel;
  // The sentinel stands in the address twice, as password and as query value, so the log check
  // below fails if either place is left in.
  EXPECT_EQ(post("/api/twitch_server", Json{{"server", pasted}}.dump()).status, 200);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Twitch server set to: "));
  EXPECT_FALSE(logs.contains_text(kSentinel)) << logs.dump();

  // The main key lives in memory only, and is never logged.
  const std::string settings = file();
  run_cases("/api/stream_key", {
                                   {"a list", R"({"stream_key": [1]})", 400, ""},
                                   {"a key", Json{{"stream_key", std::string(" ") + kSentinel}}.dump(), 200,
                                    R"({"success":true,"has_key":true})"},
                               });
  // The leading space is kept, unlike in the custom key of the forward target, which is trimmed.
  EXPECT_EQ(support::ControllerProbe::stream_key(c()), std::string(" ") + kSentinel) << "stored as given";
  EXPECT_EQ(get("/api/stream_key").dump(), R"({"stream_key_masked":"***9c1f","has_key":true})");
  EXPECT_EQ(file(), settings) << "the main key is not written";
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Stream key set"));
  // A body without "stream_key" clears the key; it does not leave the old one standing.
  EXPECT_EQ(post("/api/stream_key", "{}").body, R"({"success":true,"has_key":false})");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Stream key cleared"));
  // The capture was opened before the first request, so this covers the whole test: setting,
  // reading and clearing the key as well as the pasted address.
  EXPECT_FALSE(logs.contains_text(kSentinel)) << logs.dump();
}

TEST_F(SettingsRoutesTest, ForwardTarget) {
  start();
  EXPECT_EQ(get("/api/forward_target").dump(),
            R"({"use_custom_rtmp":false,"multistream_enabled":false,"twitch_server":"","custom_server":"",)"
            R"("custom_stream_key_masked":"","has_custom_stream_key":false})");
  const std::string no_server = R"({"success":false,"error":"custom_server is required when custom RTMP is enabled"})";
  const std::string no_key =
      R"({"success":false,"error":"custom_stream_key is required when custom RTMP is enabled"})";
  // Spaces surround both the server and the key, to show that each is trimmed.
  const Json with_key = {{"use_custom_rtmp", true},
                         {"custom_server", " rtmp://relay.example/app "},
                         {"custom_stream_key", std::string(" ") + kSentinel + " "}};
  // The order is essential. The row without a key must run while none is stored; once with_key has
  // succeeded, the same kind of request passes with the stored key. In the third row "false" is a
  // non-empty text and counts as true, so custom mode is asked for and the blank server is
  // refused.
  run_cases("/api/forward_target",
            {
                {"a blank server", R"({"use_custom_rtmp": true, "custom_server": "  ", "custom_stream_key": "k"})",
                 400, no_server},
                {"no key stored or given", R"({"use_custom_rtmp": true, "custom_server": "r.example"})", 400, no_key},
                {"a refusal leaves the multistream flag",
                 R"({"use_custom_rtmp": "false", "custom_server": "", "multistream_enabled": false})", 400,
                 no_server},
                {"a server that is no text", R"({"use_custom_rtmp": true, "custom_server": 5})", 400, ""},
                {"custom with a key", with_key.dump(), 200,
                 R"({"success":true,"use_custom_rtmp":true,"forward_server":"rtmp://relay.example/app",)"
                 R"("has_stream_key":true})"},
                {"a stored key satisfies the check",
                 R"({"use_custom_rtmp": true, "custom_server": "other.example/live"})", 200,
                 R"({"success":true,"use_custom_rtmp":true,"forward_server":"rtmp://other.example/live",)"
                 R"("has_stream_key":true})"},
            });
  // The last accepted request named no key, so this also shows that leaving the key out keeps the
  // stored one.
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(c()), kSentinel) << "trimmed, and kept";
  const Json got = get("/api/forward_target");
  EXPECT_EQ(got["custom_server"], "other.example/live");
  EXPECT_EQ(got["custom_stream_key_masked"], "***9c1f");
  EXPECT_EQ(file().find(kSentinel), std::string::npos) << "the key is stored protected";
  EXPECT_NE(file_doc()["custom_stream_key"], "");

  // Set directly in memory so that the refused request below, which asks for false, has something
  // to change by mistake.
  support::ControllerProbe::multistream_enabled(c()) = true;
  // The first row is refused although "other.example/live" is stored: the server has to be in the
  // request itself, while the key may come from the store.
  run_cases("/api/forward_target",
            {
                {"a refusal changes no field", R"({"use_custom_rtmp": true, "multistream_enabled": false})", 400,
                 no_server},
                {"without the flag it stays", R"({"use_custom_rtmp": false, "custom_server": "keep.example"})", 200,
                 ""},
            });
  EXPECT_TRUE(support::ControllerProbe::multistream_enabled(c()));
  // With both modes asked for, multistream switches custom mode off, so no custom server is
  // demanded and the forward address is the default one. has_stream_key is false although a custom
  // key is stored, because it follows the destination in use and this test never sets the main
  // key. The second row turns both off, with 0 counting as false.
  run_cases("/api/forward_target",
            {
                {"multistream wins", R"({"use_custom_rtmp": true, "multistream_enabled": true})", 200,
                 R"({"success":true,"use_custom_rtmp":false,"forward_server":"rtmp://)" + c().DEFAULT_INGEST_HOST() +
                     R"(/app","has_stream_key":false})"},
                {"custom off clears the server", R"({"use_custom_rtmp": 0, "multistream_enabled": 0})", 200, ""},
            });
  EXPECT_EQ(support::ControllerProbe::custom_rtmp_server(c()), "");
  // Turning custom mode off empties the server but keeps the key, so the key need not be typed
  // again.
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(c()), kSentinel);
  EXPECT_EQ(file_doc()["multistream_enabled"], false);
  EXPECT_EQ(file_doc()["custom_rtmp_server"], "");
}

TEST_F(SettingsRoutesTest, StreamKeys) {
  start();
  support::LogCapture logs;
  EXPECT_EQ(get("/api/stream_keys").dump(), R"({"stream_keys":{},"use_custom_rtmp":false})");
  // "1" is stored as "abcdef" without its spaces and "2" is skipped, which gives a count of 1. The
  // two refusals after it must leave that map as it is, as the read below confirms.
  run_cases("/api/stream_keys",
            {
                {"trimmed, empty skipped", R"({"stream_keys": {"1": "  abcdef ", "2": ""}})", 200,
                 R"({"success":true,"stream_keys_count":1})"},
                {"a list", R"({"stream_keys": ["x"]})", 400,
                 R"({"success":false,"error":"stream_keys must be a dictionary"})"},
                {"null", R"({"stream_keys": null})", 400, ""},
            });
  // The log line lists the names of the keys and none of their values.
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Stream keys updated: ['1']"));
  EXPECT_EQ(get("/api/stream_keys").dump(), R"({"stream_keys":{"1":"***cdef"},"use_custom_rtmp":false})");

  // Blanks are not treated like "": "   " passes the check for empty text, is then trimmed and
  // stays as an empty entry, so the count is 4. The posted map replaces the old one, and "1" is
  // gone from the read below.
  run_cases("/api/stream_keys",
            {
                {"blanks, a mask sent back, a sentinel",
                 Json{{"stream_keys", {{"a", "   "}, {"b", "***cdef"}, {"c", kSentinel}, {"d", 12345}}}}.dump(), 200,
                 R"({"success":true,"stream_keys_count":4})"},
            });
  // Read from memory because the route shows masks only. The "?" tells a missing entry from one
  // stored as an empty text.
  const auto& stored = support::ControllerProbe::custom_stream_keys(c());
  EXPECT_EQ(stored.get("a") ? *stored.get("a") : "?", "");
  EXPECT_EQ(stored.get("b") ? *stored.get("b") : "?", "***cdef") << "a mask is stored as text";
  EXPECT_EQ(stored.get("d") ? *stored.get("d") : "?", "12345");
  EXPECT_EQ(get("/api/stream_keys")["stream_keys"].dump(), R"({"a":"****","b":"***cdef","c":"***9c1f","d":"***2345"})");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Stream keys updated: ['a', 'b', 'c', 'd']"));
  EXPECT_EQ(file().find(kSentinel), std::string::npos);
  EXPECT_FALSE(logs.contains_text(kSentinel));
  // Without "stream_keys" the map is emptied, whereas an explicit null was refused above.
  EXPECT_EQ(post("/api/stream_keys", "{}").body, R"({"success":true,"stream_keys_count":0})");
}

TEST_F(SettingsRoutesTest, DelayPresets) {
  start();
  EXPECT_EQ(get("/api/delay_presets").dump(), R"({"base":[0,20,25,30],"custom":[],"max_custom":3,"max_seconds":300})");
  const std::string required = R"({"success":false,"error":"custom_required"})";
  // The accepted list goes first and four refusals follow, so the file check below shows both that
  // the cleaned list was stored and that no refusal touched it.
  run_cases("/api/delay_presets", {
                                      {"the cleaner applied", R"({"custom": [20, 45.5, "60", true, 45, 400, 90, 120]})",
                                       200, R"({"success":true,"custom":[45,46,90]})"},
                                      {"a number", R"({"custom": 45})", 400, required},
                                      {"another key", R"({"presets": [45]})", 400, required},
                                      {"a bare list", "[45]", 400, required},
                                      {"an empty body", "", 400, R"({"success":false,"error":"invalid_json"})"},
                                  });
  EXPECT_EQ(file_doc()["delay_presets"].dump(), "[45,46,90]");
  // NaN and Infinity are not standard JSON, yet this route must read them: the body is accepted
  // and the cleaner drops those entries, leaving 60.
  run_cases("/api/delay_presets", {
                                      {"NaN and Infinity dropped", R"({"custom": [NaN, 60, Infinity, -Infinity]})", 200,
                                       R"({"success":true,"custom":[60]})"},
                                  });
  EXPECT_EQ(get("/api/delay_presets")["custom"].dump(), "[60]");
}

TEST_F(SettingsRoutesTest, OverlaySettings) {
  start();
  support::LogCapture logs;
  const Json fresh = get("/api/overlay_settings");
  EXPECT_EQ(fresh["variant"], "chip");
  EXPECT_EQ(fresh["variants"].size(), 1u);
  EXPECT_EQ(fresh["variants"]["chip"].size(), 15u);
  EXPECT_EQ(fresh["variants"]["chip"]["bg_opacity"], 75.0);
  EXPECT_EQ(get("/api/status")["overlay"]["variant"], "chip");

  // The first row makes "terminal" active though it has no block yet. Refusals quote the value as
  // received: 3 for a number, ['chip'] for a list, which is refused even though it holds a valid
  // name.
  run_cases("/api/overlay_settings",
            {
                {"a style without a block", R"({"variant": "terminal"})", 200, ""},
                {"an unknown name", R"({"variant": "X", "size": "large"})", 400,
                 R"({"success":false,"error":"unknown overlay variant: X"})"},
                {"a number", R"({"variant": 3})", 400, R"({"success":false,"error":"unknown overlay variant: 3"})"},
                {"a list", R"({"variant": ["chip"]})", 400,
                 R"({"success":false,"error":"unknown overlay variant: ['chip']"})"},
                {"a bare number", "7", 400, ""},
            });
  const Json terminal = Json::parse(post("/api/overlay_settings", R"({"variant": "terminal"})").body);
  // The block of a newly chosen style starts empty and takes no defaults from "chip", so its
  // merged settings hold the variant's name and nothing else.
  EXPECT_EQ(terminal["settings"].dump(), R"({"variant":"terminal"})");
  EXPECT_EQ(terminal["variants"]["terminal"].dump(), "{}");

  // Selects the style first; the next request names no variant and therefore writes to the active
  // one. There 0.5 becomes 50.0 and "junk" is dropped.
  EXPECT_EQ(post("/api/overlay_settings", R"({"variant": "minimal"})").status, 200);
  const Json minimal =
      Json::parse(post("/api/overlay_settings", R"({"label_live": "LIVE", "bg_opacity": 0.5, "junk": 1})").body);
  EXPECT_EQ(minimal["variants"]["minimal"].dump(), R"({"label_live":"LIVE","bg_opacity":50.0})");
  EXPECT_EQ(minimal["variants"]["chip"], fresh["variants"]["chip"]) << "only the active block changes";
  // The field names are logged in alphabetical order, not in the order posted, and the dropped
  // "junk" is not among them.
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Overlay settings saved: active=minimal target=minimal fields=['bg_opacity', 'label_live']"));
  // A null variant counts as none given, so "size" is added to the "minimal" block beside the
  // fields already there.
  EXPECT_EQ(post("/api/overlay_settings", R"({"variant": null, "size": "large"})").status, 200);
  EXPECT_EQ(get("/api/status")["overlay"].dump(),
            R"({"label_live":"LIVE","bg_opacity":50.0,"size":"large","variant":"minimal"})");
  EXPECT_EQ(file_doc()["overlay"]["variant"], "minimal");
  EXPECT_EQ(file_doc()["overlay"]["variants"]["minimal"]["size"], "large");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Overlay settings saved: active=minimal target=minimal fields=['size']"));
  // An unknown field does not make the request fail: the switch to "chip" is saved and the list of
  // fields is empty.
  EXPECT_EQ(post("/api/overlay_settings", R"({"variant": "chip", "junk": 1})").status, 200);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Overlay settings saved: active=chip target=chip fields=[]"));
}

}  // namespace
}  // namespace qh
