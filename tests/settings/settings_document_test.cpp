/*
 * Checks how the controller stores its settings: where the file lives, how clear secrets in it
 * become protected values, what a write keeps or replaces, and what happens when a step fails.
 * Tests usually seed the settings file first and then build a controller, because construction
 * reads and migrates the document; state is set and inspected through ControllerProbe, and results
 * are checked in the file, in memory and in the captured log. The environment, the crypto layer
 * and the file hooks are shared by the whole process, so the fixture installs and resets them
 * around each test. A derived fixture swaps in a fake protection layer to force failures that the
 * key file layer would not produce on demand.
 */
#include "controller/server.hpp"
#include "settings/crypto.hpp"

#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qh {
namespace {

namespace fs = std::filesystem;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using support::FakeDataProtection;
using support::mode_of;
using support::read_file;
using support::write_file;

// Secrets of every kind, non-ASCII ones included.
const std::string kMainKey = "live_123456789_mainKEY";
const std::string kIndexKey = "clé-flux-1 ✓";
const std::string kIndexKey2 = "second_index_key";
const std::string kTargetKey = "target-key-🔑";
const std::string kTikTokToken = "tiktok-token-abcdef";
const std::string kShareSecret = "0123456789abcdef0123456789abcdef";

// Matches the prefix followed by padded base64, and regex_match requires the whole text to fit. At
// least one full group of four is needed before an optional padded tail, so "dpapi:AAAA" matches,
// while a bare "dpapi:" or "dpapi:pQ==" does not.
const std::regex kProtected("dpapi:([A-Za-z0-9+/]{4})+([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");

// Returns the top-level keys in iteration order. The order checks below depend on Json iterating
// in document order; a sorted object type would make them fail.
std::vector<std::string> keys_of(const Json& doc) {
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A settings folder under APPDATA in a temporary folder, and the key file
// outside it, in the data folder of a home of its own.
class SettingsDocumentTest : public ::testing::Test {
 protected:
  SettingsDocumentTest()
      : env_({{"APPDATA", tmp.path() + "/appdata"},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_DATA_HOME", std::nullopt},
              {"HOME", tmp.path() + "/home"}}) {
    // Replaces the layer for the whole process, so the crypto calls made inside the controller and
    // those made directly by a test use the same key.
    crypto::set_layer(layer);
  }
  // The hooks and the layer outlive the fixture unless reset here. Doing it in the destructor also
  // covers a test that leaves early through a failed ASSERT, which would otherwise hand a failing
  // rename to the next test.
  ~SettingsDocumentTest() override {
    set_settings_file_hooks({});
    crypto::set_layer(nullptr);
  }

  // Construction already reads the settings, so the file, the environment, the hooks and the layer
  // must be in place before this call. The io_context is never run in these tests, so nothing
  // queued on it executes.
  std::unique_ptr<StreamController> make() { return std::make_unique<StreamController>(ctx.get_executor()); }

  // A missing file counts as an empty object, but text that is not valid JSON throws and fails the
  // test.
  Json file_doc() const { return Json::parse(read_file(settings_file).value_or("{}")); }
  // Creates the folder itself, because tests call this before any controller exists to do so.
  void write_doc(const Json& doc) {
    fs::create_directories(settings_dir);
    write_file(settings_file, doc.dump(2));
  }

  // No captured line holds any of the secrets, nor a piece of a stored value.
  void expect_no_secret_logged(const std::vector<std::string>& more = {}) const {
    // The list is fixed, so a test that uses other secrets must pass them in. The search for
    // "dpapi:" is case sensitive on purpose: ordinary messages name "DPAPI" in capitals and must
    // not trip it.
    std::vector<std::string> secrets = {kMainKey, kIndexKey, kIndexKey2, kTargetKey, kTikTokToken, kShareSecret};
    secrets.insert(secrets.end(), more.begin(), more.end());
    for (const auto& line : logs.lines()) {
      for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("dpapi:"), std::string::npos) << line.text;
    }
  }

  // Members are initialised in declaration order, and that order matters here: the folder must
  // exist before env_ points at it, and env_ must be set before the layer works out its key path.
  // Destruction runs backwards, so the environment is restored before the folder goes.
  support::TempDir tmp;
  support::ScopedEnv env_;
  const std::string settings_dir = tmp.path() + "/appdata/Quillhaven";
  const std::string settings_file = settings_dir + "/quillhaven_config.json";
  // The process's own layer, at its default place (resolved from HOME above).
  std::shared_ptr<platform::KeyFileDataProtection> layer = std::make_shared<platform::KeyFileDataProtection>();
  boost::asio::io_context ctx;
  support::LogCapture logs;
};

TEST_F(SettingsDocumentTest, EverySecretIsStoredProtectedAndReadsBackEqual) {
  auto a = make();
  support::ControllerProbe::custom_stream_key(*a) = kMainKey;
  support::ControllerProbe::custom_stream_keys(*a).insert_or_assign("1", kIndexKey);
  support::ControllerProbe::custom_stream_keys(*a).insert_or_assign("2", kIndexKey2);
  support::ControllerProbe::relay_targets(*a).push_back(
      RelayTarget{"t1", "Dest ✓", "rtmp://example.net/live", kTargetKey, "horizontal", "quality", "", true});
  support::ControllerProbe::tiktok_token(*a) = kTikTokToken;
  support::ControllerProbe::delay_share_id(*a) = "abcdefghijklmnopqrstuvwxyz";
  support::ControllerProbe::delay_share_secret(*a) = kShareSecret;
  a->_write_settings();
  EXPECT_TRUE(logs.contains(info, "Server config saved to " + settings_file)) << logs.dump();

  const std::string raw = *read_file(settings_file);
  // Looks for ASCII text only. The destination key is searched by its ASCII part, which would show
  // up unchanged even if the JSON writer escaped the emoji; the accented index key is left to the
  // pattern check below.
  for (const auto& s : {kMainKey, kIndexKey2, kTikTokToken, kShareSecret, std::string("target-key")}) {
    EXPECT_EQ(raw.find(s), std::string::npos) << "clear secret in the file: " << s;
  }
  const Json doc = Json::parse(raw);
  const std::vector<Json> stored = {doc["custom_stream_key"],       doc["custom_stream_keys"]["1"],
                                    doc["custom_stream_keys"]["2"], doc["relay_targets"][0]["key"],
                                    doc["tiktok"]["token"],         doc["delay_share_secret"]};
  for (const auto& value : stored) {
    ASSERT_TRUE(value.is_string()) << value;
    EXPECT_TRUE(std::regex_match(value.get<std::string>(), kProtected)) << value;
  }

  // The settings file and the key file: 0600, the key file outside the settings folder.
  EXPECT_EQ(mode_of(settings_file), 0600);
  EXPECT_EQ(mode_of(settings_dir), 0700);
  const std::string key_file = tmp.path() + "/home/.local/share/Quillhaven/data_protection.key";
  EXPECT_EQ(layer->key_file(), key_file);
  EXPECT_EQ(mode_of(key_file), 0600);
  // Walks everything under APPDATA: a directory must be the settings folder and any other entry
  // the settings file. A temporary copy left by the write, or a key file placed here, would fail
  // the comparison.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() + "/appdata")) {
    EXPECT_EQ(e.path().filename(), e.is_directory() ? "Quillhaven" : "quillhaven_config.json") << e.path();
  }

  // A later run reads every secret back as it was.
  auto b = make();
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*b), kMainKey);
  EXPECT_EQ(support::ControllerProbe::custom_stream_keys(*b).at("1"), kIndexKey);
  EXPECT_EQ(support::ControllerProbe::custom_stream_keys(*b).at("2"), kIndexKey2);
  ASSERT_EQ(support::ControllerProbe::relay_targets(*b).size(), 1u);
  EXPECT_EQ(support::ControllerProbe::relay_targets(*b)[0].key, kTargetKey);
  EXPECT_EQ(support::ControllerProbe::relay_targets(*b)[0].name, "Dest ✓");
  EXPECT_EQ(support::ControllerProbe::tiktok_token(*b), kTikTokToken);
  EXPECT_EQ(support::ControllerProbe::delay_share_secret(*b), kShareSecret);
  EXPECT_EQ(logs.count(err, ""), 0u) << logs.dump();
  expect_no_secret_logged();
}

TEST_F(SettingsDocumentTest, ClearSecretsAreProtectedAtConstruction) {
  // A stored profile carries its own copy of the secret fields, so migration has to descend into
  // it as well as into the top level.
  const Json profile_data = {
      {"custom_stream_key", "p2-stored-key"},
      {"relay_targets", Json::array({Json{{"name", "old"}, {"url", "rtmp://h/app"}, {"key", kTargetKey}}})},
      {"tiktok", {{"token", "p2-token"}}}};
  // Mixes values to migrate with values to leave alone: index "2" already has the prefix, index
  // "3" is empty, and the number 7 in the destination list is not an object. A migration that
  // assumed well-formed entries would stumble on the last one.
  Json doc = {{"custom_stream_key", kMainKey},
              {"custom_stream_keys", {{"1", kIndexKey}, {"2", "dpapi:" + std::string(8, 'A')}, {"3", ""}}},
              {"relay_targets", Json::array({Json{{"name", "now"}, {"url", "rtmp://h/app"}, {"key", kIndexKey2}}, 7})},
              {"tiktok", {{"token", kTikTokToken}}},
              {"delay_share_secret", kShareSecret}};
  doc["profiles"] = {{"active", "default"}, {"list", Json::array({Json{{"id", "p2"}, {"data", profile_data}}})}};
  write_doc(doc);
  auto c = make();

  // Every place that holds a secret, by its place, never its value.
  const std::pair<const char*, std::string> migrated[] = {
      {"custom_stream_key", kMainKey},
      {"delay_share_secret", kShareSecret},
      {"custom_stream_keys[1]", kIndexKey},
      {"relay_targets[0].key", kIndexKey2},
      {"tiktok.token", kTikTokToken},
      {"profiles.list[0].data.custom_stream_key", "p2-stored-key"},
      {"profiles.list[0].data.relay_targets[0].key", kTargetKey},
      {"profiles.list[0].data.tiktok.token", "p2-token"},
  };
  doc = file_doc();
  for (const auto& [place, secret] : migrated) {
    SCOPED_TRACE(place);
    // The full place is part of the searched text, so each secret must be reported once under its
    // own path, not merely somewhere in the log.
    EXPECT_EQ(logs.count(info, std::string("Migrated cleartext secret '") + place + "' to DPAPI"), 1u) << logs.dump();
    // "a.b[0].c" -> /a/b/0/c
    std::string text = place;
    for (char& ch : text) ch = (ch == '.' || ch == '[') ? '/' : ch;
    std::erase(text, ']');
    // A JSON pointer writes object keys and array indexes alike, so "custom_stream_keys[1]" (a
    // key) and "relay_targets[0].key" (an index) go through the same conversion. A missing place
    // makes at() throw, which fails the test.
    const Json value = doc.at(Json::json_pointer("/" + text));
    ASSERT_TRUE(value.is_string());
    EXPECT_TRUE(std::regex_match(value.get<std::string>(), kProtected)) << value;
    EXPECT_EQ(crypto::unprotect(value.get<std::string>()), secret);
  }
  // The shorter text counts every migration line, so the total must equal the eight rows of the
  // table. This is what shows that the protected, empty and non-object entries were not reported
  // as migrated.
  EXPECT_EQ(logs.count(info, "Migrated cleartext secret"), std::size(migrated));
  EXPECT_EQ(doc["custom_stream_keys"]["2"], "dpapi:" + std::string(8, 'A')) << "protected values stay as they are";
  EXPECT_EQ(doc["custom_stream_keys"]["3"], "");
  EXPECT_EQ(doc["relay_targets"][1], 7);
  EXPECT_EQ(mode_of(settings_file), 0600);
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), kMainKey);
  EXPECT_EQ(support::ControllerProbe::delay_share_secret(*c), kShareSecret);
  expect_no_secret_logged({"p2-stored-key", "p2-token"});
}

TEST_F(SettingsDocumentTest, TheOlderDestinationLayoutIsProtectedToo) {
  // Here relay_targets is an object whose key "0" holds the list, instead of being the list
  // itself. The log place shows both levels in brackets, so the first [0] is an object key and the
  // second an array index.
  write_doc({{"relay_targets", {{"0", {{{"name", "old"}, {"url", "rtmp://h/app"}, {"key", kTargetKey}}, 7}}}}});
  auto c = make();
  const Json doc = file_doc();
  EXPECT_EQ(crypto::unprotect(doc["relay_targets"]["0"][0]["key"].get<std::string>()), kTargetKey);
  EXPECT_EQ(doc["relay_targets"]["0"][1], 7);
  EXPECT_EQ(logs.count(info, "Migrated cleartext secret 'relay_targets[0][0].key' to DPAPI"), 1u) << logs.dump();
  expect_no_secret_logged();
}

TEST_F(SettingsDocumentTest, ReadRewritesOnlyWhatItChanges) {
  // Each case gives a document, whether reading it must change the file, and the value expected
  // afterwards. Null works as a marker because protected text cannot be written down in advance;
  // it has to be unprotected and compared.
  struct Case {
    const char* what;
    Json doc;
    bool rewritten;
    Json custom_stream_key_after;  // null: the clear text "DPAPI:x", protected
  };
  // What decides is whether a value counts as empty, not its type. 0 and [] count as empty and
  // stay untouched, while 42 and {"a": 1} cannot be secrets and are replaced by an empty string.
  // The prefix is matched case sensitively, so "DPAPI:x" is taken as clear text and protected.
  const std::vector<Case> cases = {
      {"protected and empty values",
       {{"custom_stream_key", "dpapi:AAAA"}, {"delay_share_secret", ""}},
       false,
       "dpapi:AAAA"},
      {"false non-text values", {{"custom_stream_key", 0}, {"delay_share_secret", Json::array()}}, false, 0},
      {"a true non-text value", {{"custom_stream_key", 42}}, true, ""},
      {"an object is true", {{"custom_stream_key", {{"a", 1}}}}, true, ""},
      {"the prefix in capitals is clear text", {{"custom_stream_key", "DPAPI:x"}}, true, nullptr},
  };
  auto c = make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // One controller serves all cases, since each _read_settings call goes back to the file. The
    // log has to be emptied each time, or the migration line of one case would be counted in
    // another.
    logs.clear();
    write_doc(k.doc);
    const std::string before = *read_file(settings_file);
    const Json read = c->_read_settings();
    const Json doc = file_doc();
    // Compares the raw text instead of the parsed documents, so a change of layout alone also
    // counts as a rewrite.
    EXPECT_EQ(*read_file(settings_file) != before, k.rewritten);
    EXPECT_EQ(read["custom_stream_key"], doc["custom_stream_key"]);
    if (k.custom_stream_key_after.is_null()) {
      EXPECT_EQ(crypto::unprotect(doc["custom_stream_key"].get<std::string>()), "DPAPI:x");
      EXPECT_EQ(logs.count(info, "Migrated cleartext secret 'custom_stream_key' to DPAPI"), 1u) << logs.dump();
    } else {
      EXPECT_EQ(doc["custom_stream_key"], k.custom_stream_key_after);
    }
  }
}

TEST_F(SettingsDocumentTest, AFailedMigrationWriteIsLoggedAndConstructionGoesOn) {
  write_doc({{"custom_stream_key", kMainKey}});
  const std::string before = *read_file(settings_file);
  // Stands in for the step that swaps the new copy into place; the returned errno value marks it
  // as failed. It must be set before make(), because the migration write happens during
  // construction.
  set_settings_file_hooks({.rename = [](const std::string&, const std::string&) { return EIO; }});
  std::unique_ptr<StreamController> c;
  ASSERT_NO_THROW(c = make());
  EXPECT_EQ(logs.count(warn, "Failed to persist migrated config: "), 1u) << logs.dump();
  EXPECT_EQ(*read_file(settings_file), before);
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), kMainKey) << "the document read holds the protected value";
  expect_no_secret_logged();
}

TEST_F(SettingsDocumentTest, WriteKeepsOtherKeysInPlaceAndAppendsItsOwnInOrder) {
  // The seed mixes unknown keys, keys the controller owns and one key it drops: anonymous_stats is
  // missing from the expected list below. The keys language and twitch_server are written by the
  // controller yet keep their seeded positions, so known keys are updated in place and not moved
  // to the end.
  write_doc({{"zz_unknown", {1, "two"}},
             {"profiles", {{"active", "default"}, {"list", Json::array()}}},
             {"language", "fr"},
             {"startup_enabled", true},
             {"anonymous_stats", true},
             {"last_update_attempt", "1.2.3"},
             {"twitch_server", "old"},
             {"last_update_auto", false}});
  auto c = make();
  support::ControllerProbe::ingest_host_setting(*c) = "cdg.contribute.live-video.net";
  c->_write_settings();
  // The second write must give the same keys in the same order, which would break if owned keys
  // were removed and appended again.
  c->_write_settings();

  const Json doc = file_doc();
  const std::vector<std::string> expected = {
      "zz_unknown", "profiles", "language", "startup_enabled", "last_update_attempt", "twitch_server",
      "last_update_auto",
      // the identities, stored at construction
      "stats_id", "stats_id_born", "install_id",
      // then every controller-owned key not yet in the file, in write order
      "use_custom_rtmp", "custom_rtmp_server", "custom_stream_key", "custom_stream_keys", "relay_targets", "tiktok",
      "relay_swap_orientation", "multistream_enabled", "overlay", "auto_send_logs", "auto_update_boot", "usage_count",
      "stats_consent", "stats_consent_terms", "stats_withdraw_pending", "stats_last_day", "stats_stream_day",
      "stats_last_version", "stats_twitch_ids", "streaming_software", "obs_sources_seen", "delay_presets", "hotkeys",
      "delay_share_enabled", "delay_share_id", "delay_share_secret", "twitter_prompt_seen", "tutorial_seen",
      "instant_delay"};
  EXPECT_EQ(keys_of(doc), expected);
  EXPECT_EQ(doc["zz_unknown"], Json({1, "two"}));
  EXPECT_EQ(doc["profiles"], Json({{"active", "default"}, {"list", Json::array()}}));
  EXPECT_EQ(doc["startup_enabled"], true);
  EXPECT_EQ(doc["last_update_attempt"], "1.2.3");
  EXPECT_EQ(doc["last_update_auto"], false);
  EXPECT_EQ(doc["twitch_server"], "cdg.contribute.live-video.net");
  EXPECT_EQ(doc["custom_stream_key"], "") << "an empty secret is never protected";
  EXPECT_EQ(doc["tiktok"], Json({{"token", ""},
                                 {"username", ""},
                                 {"title", ""},
                                 {"category_id", ""},
                                 {"category_name", ""},
                                 {"audience_type", "0"}}));
  EXPECT_EQ(keys_of(doc["overlay"]), (std::vector<std::string>{"variant", "variants"}));
  EXPECT_EQ(doc["instant_delay"], Json({{"enabled", false}, {"preload_s", 60}}));
  // One line for each explicit write; storing the identities during construction adds none.
  EXPECT_EQ(logs.count(info, "Server config saved to " + settings_file), 2u) << logs.dump();
}

TEST_F(SettingsDocumentTest, WriteStoresFieldsAsHeld) {
  auto c = make();
  // Fields are positional: id, name, url, key, mode, codec, provider, enabled. The first target
  // leaves mode and codec empty and they are written as "horizontal" and "quality"; the second
  // sets both, and its values must come through unchanged.
  support::ControllerProbe::relay_targets(*c) = {
      RelayTarget{"", "TikTok", "", "", "", "", "tiktok", false},
      RelayTarget{"abc", "B", "rtmp://b/app", "kb", "vertical", "compat", "", true}};
  // An unset choice is written as null, so the key stays in the file and "not answered" remains
  // distinct from false. The second half sets the same fields and checks that the nulls are
  // replaced.
  c->telemetry().stats().consent = std::nullopt;
  support::ControllerProbe::streaming_software(*c) = std::nullopt;
  support::ControllerProbe::language(*c) = UiLanguage::none;
  c->_write_settings();
  Json doc = file_doc();
  EXPECT_EQ(doc["stats_consent"], nullptr);
  EXPECT_EQ(doc["streaming_software"], nullptr);
  EXPECT_EQ(doc["language"], nullptr);
  ASSERT_EQ(doc["relay_targets"].size(), 2u);
  Json first = doc["relay_targets"][0];
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"id", "name", "url", "key", "mode", "codec", "provider", "enabled"}));
  EXPECT_EQ(first["mode"], "horizontal");
  EXPECT_EQ(first["codec"], "quality");
  EXPECT_EQ(first["key"], "");
  EXPECT_EQ(first["enabled"], false);
  EXPECT_EQ(doc["relay_targets"][1]["mode"], "vertical");
  EXPECT_EQ(doc["relay_targets"][1]["codec"], "compat");

  c->telemetry().stats().consent = true;
  support::ControllerProbe::streaming_software(*c) = "obs";
  support::ControllerProbe::language(*c) = UiLanguage::fr;
  c->_write_settings();
  doc = file_doc();
  EXPECT_EQ(doc["stats_consent"], true);
  EXPECT_EQ(doc["streaming_software"], "obs");
  EXPECT_EQ(doc["language"], "fr");
}

// A failed write never throws: it is logged, and its text returned to the
// caller that answers a request.
TEST_F(SettingsDocumentTest, WriteNeverThrowsAndReturnsItsFailure) {
  auto c = make();
  support::ControllerProbe::custom_stream_key(*c) = kMainKey;
  EXPECT_EQ(c->_write_settings(), std::nullopt);
  // Taken after a successful write, so the later comparison proves that the failed swap left the
  // previous good content in place.
  const std::string before = *read_file(settings_file);

  // The swap fails: the file keeps its content.
  set_settings_file_hooks({.rename = [](const std::string&, const std::string&) { return EIO; }});
  support::ControllerProbe::custom_stream_key(*c) = "changed";
  std::optional<std::string> failure;
  EXPECT_NO_THROW(failure = c->_write_settings());
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "cannot replace " + settings_file + " with its new copy: Input/output error");
  EXPECT_EQ(logs.count(err, "Failed to save server config: " + *failure), 1u) << logs.dump();
  EXPECT_EQ(*read_file(settings_file), before);
  // The hook has to go before the next part, so that the second failure can only come from the
  // folder.
  set_settings_file_hooks({});

  // The settings folder cannot be made: a regular file stands in its way.
  write_file(tmp.path() + "/blocker", "x");
  // The settings path is worked out again on each write, so changing APPDATA affects a controller
  // that already exists. The error count below is cumulative: one from the swap and one from here
  // makes 2.
  support::ScopedEnv blocked({{"APPDATA", tmp.path() + "/blocker"}});
  EXPECT_NO_THROW(failure = c->_write_settings());
  EXPECT_TRUE(failure);
  EXPECT_EQ(logs.count(err, "Failed to save server config: "), 2u) << logs.dump();
  expect_no_secret_logged({"changed"});
}

TEST_F(SettingsDocumentTest, NoFileGivesTheDefaultsAndWritesNothing) {
  auto c = make();
  EXPECT_TRUE(fs::is_directory(settings_dir));
  EXPECT_EQ(mode_of(settings_dir), 0700);
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "");
  EXPECT_TRUE(support::ControllerProbe::relay_targets(*c).empty());
  EXPECT_EQ(support::ControllerProbe::tiktok_audience_type(*c), "0");
  // The key file is created only when something needs protecting, so starting with default
  // settings leaves none behind.
  EXPECT_FALSE(fs::exists(layer->key_file())) << "no secret, no key";

  // Uses a second, untouched folder because construction already stores the identities in the
  // first one. A plain read may create the folder but must not put a file in it.
  support::ScopedEnv fresh({{"APPDATA", tmp.path() + "/fresh"}});
  EXPECT_EQ(c->_read_settings(), Json::object());
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/fresh/Quillhaven"));
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/fresh/Quillhaven"));
}

TEST_F(SettingsDocumentTest, ADamagedFileIsSalvagedAndConstructionGoesOn) {
  fs::create_directories(settings_dir);
  // The text starts with a complete object, and that part is what gets salvaged; the bytes after
  // it make the file as a whole invalid.
  write_file(settings_file, "{\"custom_rtmp_server\": \"rtmp://x/app\"} trailing bytes");
  // Loosens the mode first, so that the 0600 check on the set-aside copy proves the mode was
  // tightened and not simply inherited.
  fs::permissions(settings_file, fs::perms(0644));
  std::unique_ptr<StreamController> c;
  ASSERT_NO_THROW(c = make());
  EXPECT_EQ(support::ControllerProbe::custom_rtmp_server(*c), "rtmp://x/app");
  bool quarantined = false;
  for (const auto& e : fs::directory_iterator(settings_dir)) {
    if (e.path().filename().string().starts_with("quillhaven_config.json.corrupt-")) {
      quarantined = true;
      EXPECT_EQ(mode_of(e.path().string()), 0600);
    }
  }
  EXPECT_TRUE(quarantined);
}

// A write cut short by a crash leaves a full copy of the settings, secrets
// included, beside the file; the next start removes it, and nothing else.
TEST_F(SettingsDocumentTest, ConstructionRemovesWhatInterruptedWritesLeftBehind) {
  write_doc({{"custom_rtmp_server", "rtmp://x/app"}});
  const std::string leftover = settings_dir + "/quillhaven_config.json.tmp.q7Xk2p";
  write_file(leftover, Json({{"custom_stream_key", kMainKey}}).dump());
  // Has the same ".tmp." ending as the leftover but another base name, so clean-up must match on
  // the settings file's own name and not on the suffix alone.
  const std::string notes = settings_dir + "/notes.json.tmp.q7Xk2p";
  write_file(notes, "mine");

  auto c = make();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_EQ(support::ControllerProbe::custom_rtmp_server(*c), "rtmp://x/app");
  expect_no_secret_logged();
}

TEST_F(SettingsDocumentTest, ASettingsFolderThatCannotBeMadeFailsConstruction) {
  write_file(tmp.path() + "/blocker", "x");
  support::ScopedEnv blocked({{"APPDATA", tmp.path() + "/blocker"}});
  // Construction lets this error out, unlike _write_settings, which turns the same obstacle into a
  // logged and returned message.
  EXPECT_THROW(make(), fs::filesystem_error);
}

TEST_F(SettingsDocumentTest, SettingsPathFollowsAppdataAndAnEmptyOneCountsAsUnset) {
  auto c = make();
  EXPECT_EQ(c->_get_settings_path(), settings_file);
  {
    // An empty APPDATA falls through to XDG_CONFIG_HOME. Asking for the path also creates its
    // folder, as the directory check shows. Leaving the block restores XDG_CONFIG_HOME to unset,
    // which the HOME fallback below relies on.
    support::ScopedEnv empty({{"APPDATA", ""}, {"XDG_CONFIG_HOME", tmp.path() + "/config"}});
    EXPECT_EQ(c->_get_settings_path(), tmp.path() + "/config/Quillhaven/quillhaven_config.json");
    EXPECT_TRUE(fs::is_directory(tmp.path() + "/config/Quillhaven"));
  }
  support::ScopedEnv unset({{"APPDATA", std::nullopt}});
  EXPECT_EQ(c->_get_settings_path(), tmp.path() + "/home/.config/Quillhaven/quillhaven_config.json");
  // rfind with position 0 can match only at the very start, so this is a "does not begin with"
  // test.
  EXPECT_NE(layer->key_file().rfind(tmp.path() + "/home/.config/", 0), 0u) << "the key lives outside";
}

TEST_F(SettingsDocumentTest, AValueProtectedUnderAnotherKeyReadsAsAbsent) {
  auto a = make();
  support::ControllerProbe::custom_stream_key(*a) = kMainKey;
  a->_write_settings();

  // Same stored file, different key: the value is still well formed but can no longer be opened.
  // It must read as empty with one error line, and construction must still succeed.
  crypto::set_layer(std::make_shared<platform::KeyFileDataProtection>(tmp.path() + "/other.key"));
  logs.clear();
  auto b = make();
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*b), "");
  EXPECT_EQ(logs.count(err, "DPAPI unprotect() failed"), 1u) << logs.dump();
  expect_no_secret_logged();
}

// ---------------------------------------------------------------------------
// The failure paths, with a fake layer.

class ProtectionFailureTest : public SettingsDocumentTest {
 protected:
  // The base constructor has already installed the key file layer, and this body runs after fake
  // is initialised, so the fake replaces it before any controller is built.
  ProtectionFailureTest() { crypto::set_layer(fake); }
  std::shared_ptr<FakeDataProtection> fake = std::make_shared<FakeDataProtection>();
};

TEST_F(ProtectionFailureTest, StorageAdaptersPassNoSecretWithoutALogLine) {
  EXPECT_EQ(StreamController::_encrypt_for_storage(""), "");
  for (const Json& v : {Json(nullptr), Json(""), Json(0), Json(false)}) {
    EXPECT_EQ(StreamController::_decrypt_from_storage(v), "") << v;
  }
  EXPECT_EQ(StreamController::_decrypt_from_storage("DPAPI:x"), "DPAPI:x");
  // Checked before the round trip below, which does need the layer. Empty values and text without
  // the prefix must be answered without asking whether protection is available.
  EXPECT_EQ(fake->probes, 0);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  const std::string stored = StreamController::_encrypt_for_storage(kIndexKey);
  EXPECT_TRUE(std::regex_match(stored, kProtected)) << stored;
  EXPECT_EQ(StreamController::_decrypt_from_storage(stored), kIndexKey);
}

TEST_F(ProtectionFailureTest, UnavailableProtectionStoresNoSecretAndSaysSoOnce) {
  write_doc({{"custom_stream_key", kMainKey}, {"delay_share_secret", "dpapi:AAAA"}});
  // Set before construction because the answer is asked for once and then remembered, as the probe
  // count of 1 at the end confirms; a later change of mode would come too late.
  fake->mode = FakeDataProtection::Mode::unavailable;
  auto c = make();
  EXPECT_EQ(logs.count(info, "Migrated cleartext secret"), 0u) << "nothing to migrate without protection";
  EXPECT_EQ(file_doc()["custom_stream_key"], kMainKey);
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), kMainKey);
  EXPECT_EQ(support::ControllerProbe::delay_share_secret(*c), "");
  EXPECT_EQ(logs.count(warn, "DPAPI unavailable: "), 1u) << logs.dump();
  EXPECT_EQ(logs.count(err, "DPAPI blob present in config but DPAPI is unavailable"), 1u) << logs.dump();

  support::ControllerProbe::tiktok_token(*c) = kTikTokToken;
  c->_write_settings();
  c->_write_settings();
  const std::string raw = *read_file(settings_file);
  EXPECT_EQ(raw.find(kMainKey), std::string::npos) << "never stored in clear text";
  EXPECT_EQ(raw.find(kTikTokToken), std::string::npos);
  // A clear secret that could not be migrated survives in the file only until the next full write,
  // which stores an empty string in its place. The running controller still has the key, but a
  // later run would not.
  EXPECT_EQ(file_doc()["custom_stream_key"], "");
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), kMainKey) << "kept in memory";
  EXPECT_EQ(logs.count(warn, "DPAPI unavailable: "), 1u) << "one warning per process";
  EXPECT_EQ(logs.count(warn, "DPAPI protect() failed"), 0u);
  EXPECT_EQ(fake->probes, 1);
  expect_no_secret_logged();
}

TEST_F(ProtectionFailureTest, FailingProtectionLogsTheErrorThenTheWarning) {
  fake->mode = FakeDataProtection::Mode::protect_fails;
  auto c = make();
  support::ControllerProbe::custom_stream_key(*c) = kMainKey;
  c->_write_settings();
  EXPECT_EQ(file_doc()["custom_stream_key"], "");
  EXPECT_EQ(read_file(settings_file)->find(kMainKey), std::string::npos);

  std::vector<support::LogCapture::Line> lines;
  for (const auto& l : logs.lines()) {
    // Keeps warnings and errors, relying on spdlog's levels being ordered by severity. One secret
    // is set, so one failure must give exactly two lines: the cause from "crypto", then the
    // consequence from "server". Their texts begin alike, so the level and logger name tell them
    // apart.
    if (l.level >= warn) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << logs.dump();
  EXPECT_EQ(lines[0].level, err);
  EXPECT_EQ(lines[0].logger, "crypto");
  EXPECT_TRUE(lines[0].text.starts_with("DPAPI protect() failed")) << lines[0].text;
  EXPECT_EQ(lines[1].level, warn);
  EXPECT_EQ(lines[1].logger, "server");
  EXPECT_TRUE(lines[1].text.starts_with("DPAPI protect() failed; ")) << lines[1].text;

  // Protection works again: the next write stores the secret.
  fake->mode = FakeDataProtection::Mode::works;
  // A failed protect call is not remembered, unlike missing availability, so the key still held in
  // memory can be stored by this write without being entered again.
  c->_write_settings();
  EXPECT_EQ(crypto::unprotect(file_doc()["custom_stream_key"].get<std::string>()), kMainKey);
  expect_no_secret_logged();
}

TEST_F(ProtectionFailureTest, UnreadableValuesReadAsMissing) {
  fake->mode = FakeDataProtection::Mode::unprotect_fails;
  write_doc({{"custom_stream_key", "dpapi:pQ=="}, {"custom_stream_keys", {{"1", "dpapi:pQ=="}}}});
  auto c = make();
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "");
  // An unreadable entry in the map is left out altogether, whereas the single field becomes an
  // empty string. Each stored value is tried and reported separately, hence the two error lines.
  EXPECT_TRUE(support::ControllerProbe::custom_stream_keys(*c).empty());
  EXPECT_EQ(logs.count(err, "DPAPI unprotect() failed"), 2u) << logs.dump();
}

}  // namespace
}  // namespace qh
