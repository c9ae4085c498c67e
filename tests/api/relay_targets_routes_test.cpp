// The multistream destination list through curl against the running server:
// keys sent back masked resolve to the stored key (never across hosts, never
// when the mask is ambiguous), entries are normalised, refusals change
// nothing, keys reach the file protected only; and the multistream check of a
// posted or stored list.
#include "platform/data_protection.hpp"
#include "settings/crypto.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

namespace qh {
namespace {

using Probe = support::ControllerProbe;

constexpr const char* kSentinel = "sentinel_Key_9c1f";
constexpr const char* kTwitch = "rtmp://fra05.contribute.live-video.net/app";

RelayTarget stored(std::string id, std::string url, std::string key, std::string mode = "horizontal") {
  RelayTarget t;
  t.id = id;
  t.name = id;
  t.url = std::move(url);
  t.key = std::move(key);
  t.mode = std::move(mode);
  return t;
}

std::string mask(const std::string& key) { return Probe::mask_relay_key(key); }

class RelayTargetsRoutesTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    crypto::set_layer(fake_);
    make();
    serve(false);
  }
  void TearDown() override {
    ControllerFixture::TearDown();
    crypto::set_layer(nullptr);
  }
  support::CurlResult post(const std::string& path, const std::string& body) {
    support::CurlCall call{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(web_port()) + path};
    call.body = body;
    call.headers = {{"Content-Type", "application/json"}};
    return support::Curl(support::pump_loop(ctx_)).run(call);
  }
  Json get() {
    support::CurlCall call{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(web_port()) + "/api/relay_targets"};
    const auto res = support::Curl(support::pump_loop(ctx_)).run(call);
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body);
  }
  std::string file() { return support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or(""); }
  // A controller made anew over a settings file holding `relay_targets`, serving.
  void restart_with_stored(const Json& relay_targets) {
    end_serving();
    controller_.reset();
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    support::write_file(dir_.file("Quillhaven/quillhaven_config.json"), Json{{"relay_targets", relay_targets}}.dump(2));
    make();
    serve(false);
  }
  Json stored_targets() {
    // Wherever the active profile keeps it.
    std::function<Json(const Json&)> find = [&](const Json& node) -> Json {
      if (!node.is_object()) return Json();
      if (node.contains("relay_targets")) return node["relay_targets"];
      for (const auto& [name, child] : node.items()) {
        if (Json found = find(child); !found.is_null()) return found;
      }
      return Json();
    };
    return find(Json::parse(file()));
  }
  std::vector<RelayTarget>& targets() { return Probe::relay_targets(c()); }

  std::shared_ptr<support::FakeDataProtection> fake_ = std::make_shared<support::FakeDataProtection>();
};

TEST_F(RelayTargetsRoutesTest, PostingBackWhatGetShowedRestoresEveryKey) {
  targets() = {stored("a", "rtmp://h.example/app", "key_one_1111"), stored("b", "rtmp://h.example/app", "key_two_2222"),
               stored("c", kTwitch, "", "passthrough"), stored("d", "rtmp://o.example/app", kSentinel)};
  const auto before = targets();
  const Json shown = get();
  EXPECT_EQ(shown.dump().find(kSentinel), std::string::npos);
  EXPECT_EQ(shown["relay_targets"][2]["key"], "****") << "a keyless Twitch passthrough";
  EXPECT_EQ(shown["relay_targets"][0].dump(),
            R"({"id":"a","name":"a","url":"rtmp://h.example/app","key":"***1111","mode":"horizontal","codec":"quality","provider":"","enabled":true})");
  support::LogCapture logs;
  const auto res = post("/api/relay_targets", Json{{"relay_targets", shown["relay_targets"]}}.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true,"targets_count":4})");
  EXPECT_EQ(targets(), before);
  EXPECT_FALSE(logs.contains_text(kSentinel));
  const std::string raw = file();
  EXPECT_EQ(raw.find(kSentinel), std::string::npos);
  EXPECT_EQ(raw.find("key_one"), std::string::npos);
  EXPECT_NE(raw.find("\"dpapi:"), std::string::npos) << raw;
}

// With the real protection layer (AES-256-GCM under a per-user key file): the
// stored key is a "dpapi:" value that reads back to the posted key.
TEST_F(RelayTargetsRoutesTest, KeysReachTheFileProtectedByTheKeyFileLayer) {
  crypto::set_layer(std::make_shared<platform::KeyFileDataProtection>(dir_.file("user.key")));
  support::LogCapture logs;
  const Json posted = Json{{"relay_targets", {{{"url", "rtmp://h.example/app"}, {"key", kSentinel}}}}};
  EXPECT_EQ(post("/api/relay_targets", posted.dump()).status, 200);
  const Json stored_list = stored_targets();
  ASSERT_EQ(stored_list.size(), 1u) << file();
  const std::string value = stored_list[0]["key"].get<std::string>();
  EXPECT_TRUE(value.starts_with("dpapi:")) << value;
  EXPECT_EQ(crypto::unprotect(value), std::optional<std::string>(kSentinel));
  EXPECT_EQ(file().find(kSentinel), std::string::npos);
  EXPECT_EQ(get().dump().find(kSentinel), std::string::npos);
  EXPECT_FALSE(logs.contains_text(kSentinel));
}

TEST_F(RelayTargetsRoutesTest, MaskedAndEmptyKeysResolveOnlyToOneStoredKeyOnTheSameServer) {
  const std::string k1 = "first_key_1234", k2 = "other_key_1234", k3 = "third_key_9999";
  struct Case {
    const char* what;
    std::vector<RelayTarget> stored;
    Json posted;
    std::vector<std::string> keys;  // of the entries kept, in order
    int warnings;
  } cases[] = {
      {"id and mask, URL edited on the same host and port", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"id", "a"}, {"url", "rtmp://h.example:1935/other"}, {"key", mask(k1)}}}, {k1}, 0},
      {"id and mask, URL moved to another host", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"id", "a"}, {"url", "rtmp://evil.example/app"}, {"key", mask(k1)}}}, {}, 1},
      {"id and mask, another port", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"id", "a"}, {"url", "rtmp://h.example:1936/app"}, {"key", mask(k1)}}}, {}, 1},
      {"no id: the mask by URL", {stored("a", "rtmp://h.example/app", k1), stored("b", "rtmp://h.example/b", k3)},
       Json{{{"url", "rtmp://h.example/app"}, {"key", mask(k1)}}}, {k1}, 0},
      {"no id: the mask alone, same server", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"url", "rtmp://h.example/new"}, {"key", mask(k1)}}}, {k1}, 0},
      {"two stored keys behind one mask",
       {stored("a", "rtmp://h.example/a", k1), stored("b", "rtmp://h.example/b", k2)},
       Json{{{"url", "rtmp://h.example/c"}, {"key", mask(k1)}}}, {}, 1},
      {"a typed key beginning with *** is a mask", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"url", "rtmp://n.example/app"}, {"key", "***nope"}}}, {}, 1},
      {"a key typed in full is kept as typed", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"id", "a"}, {"url", "rtmp://evil.example/app"}, {"key", " typed_key "}}}, {"typed_key"}, 0},
      {"empty key takes the stored key of its URL", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"url", "rtmp://h.example/app"}}}, {k1}, 0},
      {"empty keys on a shared URL are dropped", {stored("a", "rtmp://h.example/app", k1)},
       Json{{{"url", "rtmp://h.example/app"}}, {{"url", "rtmp://h.example/app"}, {"key", ""}}}, {}, 2},
      {"unless Twitch passthrough", {},
       Json{{{"url", kTwitch}, {"mode", "passthrough"}}, {{"url", kTwitch}, {"mode", "passthrough"}}}, {"", ""}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    targets() = k.stored;
    support::LogCapture logs;
    const auto res = post("/api/relay_targets", Json{{"relay_targets", k.posted}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    std::vector<std::string> keys;
    for (const auto& t : targets()) keys.push_back(t.key);
    EXPECT_EQ(keys, k.keys);
    EXPECT_EQ(static_cast<int>(logs.count(spdlog::level::warn, "Destination ignoree (")), k.warnings) << logs.dump();
  }
  // The exact line.
  targets() = {stored("a", "rtmp://h.example/a", k1), stored("b", "rtmp://h.example/b", k2)};
  support::LogCapture logs;
  post("/api/relay_targets",
       Json{{"relay_targets", {{{"name", "N"}, {"url", "rtmp://h.example/c"}, {"key", mask(k1)}}}}}.dump());
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Destination ignoree (N): aucune cle utilisable pour rtmp://h.example/c. Ressaisis la cle "
                            "de stream."))
      << logs.dump();
}

TEST_F(RelayTargetsRoutesTest, CredentialsInAnAddressAreShownMaskedAndComeBackOnlyToTheirServer) {
  const std::string secret_url = "rtmp://user:PASS_77@h.example:1940/app?token=tok_55";
  const std::string shown_url = "rtmp://h.example:1940/app";
  struct Case {
    const char* what;
    std::vector<RelayTarget> stored;
    Json posted;
    std::vector<std::string> urls;  // of the entries kept, in order
  } cases[] = {
      {"sent back as shown, same id",
       {stored("a", secret_url, "k_1111")},
       Json{{{"id", "a"}, {"url", shown_url}, {"key", mask("k_1111")}}},
       {secret_url}},
      {"sent back as shown, no id",
       {stored("a", secret_url, "k_1111")},
       Json{{{"url", shown_url}, {"key", mask("k_1111")}}},
       {secret_url}},
      {"the same masked form twice, no id",
       {stored("a", secret_url, "k_1111"), stored("b", secret_url + "x", "k_2222")},
       Json{{{"url", shown_url}, {"key", "typed"}}},
       {shown_url}},
      {"the id of a destination edited to another's masked form",
       {stored("a", secret_url, "k_1111"), stored("c", "rtmp://h.example:1940/other", "k_3333")},
       Json{{{"id", "c"}, {"url", shown_url}, {"key", "typed"}}},
       {shown_url}},
      {"no id, a plain address and a hidden one shown alike",
       {stored("a", secret_url, "k_1111"), stored("b", shown_url, "k_2222")},
       Json{{{"url", shown_url}, {"key", "typed"}}},
       {shown_url}},
      {"another port",
       {stored("a", secret_url, "k_1111")},
       Json{{{"id", "a"}, {"url", "rtmp://h.example:1941/app"}, {"key", "typed"}}},
       {"rtmp://h.example:1941/app"}},
      {"another host",
       {stored("a", secret_url, "k_1111")},
       Json{{{"id", "a"}, {"url", "rtmp://evil.example:1940/app"}, {"key", "typed"}}},
       {"rtmp://evil.example:1940/app"}},
      {"a new address with credentials is taken as sent",
       {},
       Json{{{"url", "rtmp://u:p@n.example/app"}, {"key", "typed"}}},
       {"rtmp://u:p@n.example/app"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    targets() = k.stored;
    const auto res = post("/api/relay_targets", Json{{"relay_targets", k.posted}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    std::vector<std::string> urls;
    for (const auto& t : targets()) urls.push_back(t.url);
    EXPECT_EQ(urls, k.urls);
  }

  targets() = {stored("a", secret_url, "k_1111")};
  const Json shown = get()["relay_targets"][0];
  EXPECT_EQ(shown["url"], shown_url);
  // Nor in the log line of a dropped entry, nor in a name made of the address.
  support::LogCapture logs;
  post("/api/relay_targets", Json{{"relay_targets", {{{"url", secret_url}}}}}.dump());
  EXPECT_FALSE(logs.contains_text("PASS_77")) << logs.dump();
  ASSERT_EQ(post("/api/relay_targets", Json{{"relay_targets", {{{"url", secret_url}, {"key", "k"}}}}}.dump()).status,
            200);
  EXPECT_EQ(targets()[0].name, shown_url);
}

// Two stored destinations whose addresses look the same once credentials and
// query are hidden: the GET's answer posted back unchanged leaves the file's
// addresses, keys and ids as they were, in both layouts of the stored list.
TEST_F(RelayTargetsRoutesTest, PostingBackTheListUnchangedKeepsEveryStoredAddress) {
  const std::string base = "rtmp://127.0.0.1:19460";
  const std::string plain = base + "/app", secret = "rtmp://u:p@127.0.0.1:19460/app?token=t";
  const struct {
    std::string a, b;
  } rows[] = {
      {plain, secret},
      {secret, plain},
      {plain, plain + "?token=t"},
      {plain + "?token=t1", plain + "?token=t2"},
      {plain, "rtmp://u:p@127.0.0.1:19460/other?token=t"},
  };
  const std::string key_a = crypto::protect("key_a_1111").value(), key_b = crypto::protect("key_b_2222").value();
  for (const bool older_layout : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE((older_layout ? "older layout: " : "list: ") + row.a + " | " + row.b);
      Json entries = Json::array();
      for (const auto& [id, url, key] : {std::tuple{"ida", row.a, key_a}, std::tuple{"idb", row.b, key_b}}) {
        Json e = older_layout ? Json::object() : Json{{"id", id}};
        e.update(Json{{"name", id}, {"url", url}, {"key", key}, {"mode", "horizontal"}});
        entries.push_back(std::move(e));
      }
      restart_with_stored(older_layout ? Json{{"1", entries}} : entries);

      const Json shown = get()["relay_targets"];
      ASSERT_EQ(shown.size(), 2u) << shown.dump();
      ASSERT_EQ(post("/api/relay_targets", Json{{"relay_targets", shown}}.dump()).status, 200);
      const Json after = stored_targets();
      ASSERT_TRUE(after.is_array() && after.size() == 2u) << file();
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i]["url"], entries[i]["url"]) << i;
        EXPECT_EQ(after[i]["key"], entries[i]["key"]) << i;
        EXPECT_EQ(after[i]["id"], older_layout ? shown[i]["id"] : entries[i]["id"]) << i;
      }
    }
  }
}

// A destination stored without a name is named after its address, as shown:
// without its credentials and query.
TEST_F(RelayTargetsRoutesTest, ADestinationStoredWithoutANameIsNamedWithoutItsSecrets) {
  const std::string secret = "rtmp://u:p@127.0.0.1:19460/app?token=t";
  const Json entry{{"url", secret}, {"key", crypto::protect("key_a_1111").value()}, {"mode", "horizontal"}};
  for (const bool older_layout : {false, true}) {
    SCOPED_TRACE(older_layout ? "older layout" : "list");
    const Json list = Json::array({entry});
    restart_with_stored(older_layout ? Json{{"1", list}} : list);
    const Json shown = get()["relay_targets"];
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["name"], "rtmp://127.0.0.1:19460/app") << shown.dump();
    EXPECT_EQ(shown.dump().find("u:p"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.dump().find("token"), std::string::npos) << shown.dump();
  }
}

TEST_F(RelayTargetsRoutesTest, EntriesAreNormalised) {
  targets() = {stored("a", "rtmp://h.example/app", "stored_key_1"), stored("x", "rtmp://x.example/app", "k_x")};
  targets()[0].codec = "compat";
  const std::string long_id(33, 'i');
  const Json posted = Json::parse(R"([
    {"provider": " TikTok ", "url": "rtmp://ignored/x", "key": "ignored"},
    {"id": "a", "url": "rtmp://h.example/app", "key": "k1", "mode": "Horizontal", "codec": "Quality"},
    {"id": "a", "url": "rtmp://n.example/app", "key": "k2", "codec": "x", "enabled": false, "name": 12},
    {"id": ")" + long_id + R"(", "url": "rtmp://fra05.contribute.live-video.net/app", "key": "k4", "mode": "Horizontal", "provider": "other"},
    7, {"url": "  "}
  ])");
  const auto res = post("/api/relay_targets", Json{{"relay_targets", posted}}.dump());
  EXPECT_EQ(res.body, R"({"success":true,"targets_count":4})");
  const auto& t = targets();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].provider, "tiktok");
  EXPECT_EQ(t[0].url, "");
  EXPECT_EQ(t[0].key, "");
  EXPECT_EQ(t[0].name, "TikTok");
  EXPECT_EQ(t[0].mode, "vertical");
  EXPECT_EQ(t[1].id, "a");
  EXPECT_EQ(t[1].mode, "horizontal") << "a capitalised mode falls to the default";
  EXPECT_EQ(t[1].codec, "compat") << "the stored codec carries over";
  EXPECT_EQ(t[2].codec, "quality") << "a new destination";
  EXPECT_FALSE(t[2].enabled);
  EXPECT_EQ(t[2].name, "12");
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(t[i].id.size(), 8u) << t[i].id;
    EXPECT_NE(t[i].id, "a");
  }
  EXPECT_EQ(t[3].mode, "passthrough");
  EXPECT_EQ(t[3].provider, "");
  EXPECT_EQ(t[3].key, "k4");
  EXPECT_EQ(get()["relay_targets"][0]["key"], "") << "a TikTok entry is listed without key";
}

TEST_F(RelayTargetsRoutesTest, SwapFlagAndRefusals) {
  targets() = {stored("a", "rtmp://h.example/app", "stored_key_1")};
  const auto before = targets();
  EXPECT_EQ(post("/api/relay_targets", R"({"relay_targets": [], "swap_orientation": "no"})").status, 200);
  EXPECT_TRUE(Probe::relay_swap_orientation(c()));
  EXPECT_TRUE(targets().empty());
  targets() = before;
  EXPECT_EQ(post("/api/relay_targets", R"({"relay_targets": []})").status, 200);
  EXPECT_TRUE(Probe::relay_swap_orientation(c())) << "an absent key leaves the flag";
  EXPECT_TRUE(get()["swap_orientation"].get<bool>());

  targets() = before;
  const std::string file_before = file();
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"relay_targets": "x", "swap_orientation": false})", 400,
       R"({"success":false,"error":"relay_targets must be a list"})"},
      {R"({"relay_targets": {}, "swap_orientation": false})", 400,
       R"({"success":false,"error":"relay_targets must be a list"})"},
      {"not json", 400, ""},
      {R"([{"swap_orientation": false}])", 400, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    const auto res = post("/api/relay_targets", k.body);
    EXPECT_EQ(res.status, k.status);
    if (*k.answer) EXPECT_EQ(res.body, k.answer);
    EXPECT_EQ(targets(), before);
    EXPECT_TRUE(Probe::relay_swap_orientation(c()));
    EXPECT_EQ(file(), file_before);
  }
}

TEST_F(RelayTargetsRoutesTest, UnreadableStoredDestinationsStayInTheFile) {
  const Json held = Json::parse(R"({"id":"held","name":"H","url":"rtmp://held.example/app","key":"dpapi:unreadable",
                                    "mode":"horizontal","codec":"quality","provider":"","enabled":true})");
  Probe::unreadable_relay_targets(c()) = {held};
  EXPECT_EQ(post("/api/relay_targets", R"({"relay_targets": [{"url": "rtmp://n.example/app", "key": "new_key"}]})").body,
            R"({"success":true,"targets_count":1})");
  const Json stored_list = stored_targets();
  ASSERT_TRUE(stored_list.is_array()) << file();
  ASSERT_EQ(stored_list.size(), 2u) << stored_list.dump();
  EXPECT_EQ(stored_list[1], held);
  EXPECT_EQ(get()["relay_targets"].size(), 1u) << "never shown";
}

TEST_F(RelayTargetsRoutesTest, MultistreamCheckAnalysesThePostedOrTheStoredList) {
  targets() = {stored("t1", kTwitch, "", "passthrough"), stored("t2", kTwitch, kSentinel, "passthrough")};
  const Json stored_findings = Json::parse(
      R"([{"code":"twitch_dual_twice","level":"error","params":{"names":["t1","t2"]}},
          {"code":"twitch_dual_needs_multitrack","level":"info","params":{"names":["t1","t2"]}}])");
  struct Case {
    std::string body;
    Json findings;
  } cases[] = {
      {"", stored_findings},
      {"not json", stored_findings},
      {"{}", stored_findings},
      {"[1]", stored_findings},
      {R"({"relay_targets": "x"})", stored_findings},
      {R"({"relay_targets": []})", Json::array()},
      {R"({"relay_targets": [1, "x", {"url": "rtmp://c/x", "mode": "passthrough", "key": "k"}]})",
       Json::parse(R"([{"code":"passthrough_not_twitch","level":"warn","params":{"names":["rtmp://c/x"]}}])")},
      {R"({"relay_targets": [{"url": "rtmp://c/x", "mode": "passthrough"}]})",
       Json::parse(R"([{"code":"passthrough_not_twitch","level":"warn","params":{"names":["rtmp://c/x"]}}])")},
      {R"({"relay_targets": [{"provider": "tiktok", "key": "only_a_key"}]})",
       Json::parse(R"([{"code":"vertical_source_dedicated","level":"info","params":{"names":["?"]}}])")},
  };
  support::LogCapture logs;
  const std::string file_before = file();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    const auto res = post("/api/multistream_check", k.body);
    EXPECT_EQ(res.status, 200);
    const Json expected{{"findings", k.findings}};
    EXPECT_EQ(Json::parse(res.body), expected);
    EXPECT_EQ(res.body.find(kSentinel), std::string::npos);
  }
  EXPECT_EQ(file(), file_before);
  EXPECT_FALSE(logs.contains_text(kSentinel));
}

}  // namespace
}  // namespace qh
