// The profile store and profile activation: the stored block's cleaning, the
// public view, create, rename, delete, the switch, and a failed write at each
// step leaving memory equal to the file.
#include "settings/profile_errors.hpp"
#include "support/controller_probe.hpp"
#include "support/loop_fixture.hpp"
#include "support/settings_fixture.hpp"

#include <stdexcept>

namespace qh {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using testing_settings::Json;

std::vector<std::string> ids_of(const std::vector<SettingsProfile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  return ids;
}

// The code of the ProfileError that `fn` throws, "" when it throws none.
template <class Fn>
std::string refusal(Fn fn) {
  try {
    fn();
  } catch (const ProfileError& e) {
    return (e.kind == ProfileError::Kind::not_found ? "not_found:" : "") + e.code;
  }
  return "";
}

TEST(CleanProfiles, Table) {
  auto element = [](Json id, Json name = "n", Json data = Json::object()) {
    return Json{{"id", id}, {"name", name}, {"data", data}};
  };
  const std::string name45 = std::string(5, ' ') + std::string(40, 'x');
  struct Case {
    const char* what;
    Json raw;
    std::string active;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, "default", {"default"}},
      {"not an object", Json::array({element("a")}), "default", {"default"}},
      {"a list that is no array", {{"active", "a"}, {"list", {{"id", "a"}}}}, "default", {"default"}},
      {"bad ids dropped; 42 is \"42\"",
       {{"active", "42"},
        {"list",
         {element("Abc"), element("a-b"), element(std::string(17, 'a')), element(""), element(nullptr), element(42),
          element(std::string(16, 'z')), element(true), element(1.5), 7}}},
       "42",
       {"42", std::string(16, 'z')}},
      {"the first of equal ids wins",
       {{"active", "b"}, {"list", {element("b", "first"), element("b", "second")}}},
       "b",
       {"b"}},
      {"twelve give ten; an active eleventh gives the first",
       {{"active", "p10"},
        {"list",
         {element("p0"), element("p1"), element("p2"), element("p3"), element("p4"), element("p5"), element("p6"),
          element("p7"), element("p8"), element("p9"), element("p10"), element("p11")}}},
       "p0",
       {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}},
      {"an active id naming no profile", {{"active", "zz"}, {"list", {element("a"), element("b")}}}, "a", {"a", "b"}},
      {"no active id", {{"list", {element("a")}}}, "a", {"a"}},
  };
  for (const auto& k : cases) {
    auto [active, profiles] = StreamController::_clean_profiles(k.raw);
    EXPECT_EQ(active, k.active) << k.what;
    EXPECT_EQ(ids_of(profiles), k.ids) << k.what;
  }

  auto [active, profiles] = StreamController::_clean_profiles(
      {{"active", "a"},
       {"list",
        {element("a", name45, {{"tiktok", {{"token", "dpapi:x"}}}, {"hotkeys", 1}, {"language", "fr"}}),
         element("b", nullptr, "not an object"), element("c", 12), element("d", "日本語" + std::string(40, 'y'))}}});
  EXPECT_EQ(profiles[0].name, name45.substr(0, 40)) << "cut, not trimmed";
  EXPECT_EQ(profiles[0].data, Json({{"tiktok", {{"token", "dpapi:x"}}}})) << "keys outside the profile keys go";
  EXPECT_EQ(profiles[1].name, "");
  EXPECT_EQ(profiles[1].data, Json::object());
  EXPECT_EQ(profiles[2].name, "12");
  EXPECT_EQ(profiles[3].name, "日本語" + std::string(37, 'y')) << "40 characters, not bytes";
}

aio::Awaitable<void> wait_forever(std::shared_ptr<aio::Event> event) { co_await event->wait(); }

class ProfileStoreTest : public testing_settings::SettingsFixture {
 protected:
  static std::vector<std::string> profile_key_names() {
    std::vector<std::string> keys;
    for (auto k : StreamController::PROFILE_KEYS) keys.emplace_back(k);
    return keys;
  }
  // The profile keys that `doc` holds, in the order of PROFILE_KEYS.
  static Json by_profile_keys(const Json& doc) {
    Json out = Json::object();
    for (const auto& k : profile_key_names()) {
      if (doc.contains(k)) out[k] = doc[k];
    }
    return out;
  }
  // The top level's profile keys, as the file holds them.
  Json top_level_profile_keys() { return by_profile_keys(file_doc()); }
  static Json data_of(const Json& doc, const std::string& id) {
    for (const auto& p : doc["profiles"]["list"]) {
      if (p["id"] == id) return p["data"];
    }
    return nullptr;
  }
};

TEST_F(ProfileStoreTest, ADocumentWithoutProfilesHasTheImplicitOneAndTheFileIsNotWrittenForIt) {
  auto c = make();
  EXPECT_EQ(c->_profiles_payload().dump(),
            R"({"active":"default","profiles":[{"id":"default","name":""}],"max":10,"locked":""})");
  EXPECT_FALSE(file_doc().contains("profiles"));
}

TEST_F(ProfileStoreTest, TheSwitchBlockerAndThePayload) {
  write_doc(two_profiles_doc());
  auto c = make();
  EXPECT_FALSE(c->_profile_switch_blocker());
  std::vector<std::function<void(StreamController&, bool)>> causes = {
      [](StreamController& s, bool on) { support::ControllerProbe::connected(s) = on; },
      [](StreamController& s, bool on) {
        if (on) {
          s._session_for("stream_1").connected.set(false);
          s._session_for("stream_2").connected.set(true);
        } else {
          for (auto& [id, session] : support::ControllerProbe::sessions(s)) session->connected.reset();
        }
      },
      [](StreamController& s, bool on) {
        if (on) {
          support::ControllerProbe::orphaned_relays(s)[TargetIdentity{"rtmp://x", "k"}];
        } else {
          support::ControllerProbe::orphaned_relays(s).clear();
        }
      },
      [](StreamController& s, bool on) {
        if (on) {
          s.tiktok_live().session() = tiktok::TikTokSession{"id", "rtmp://t", "k"};
        } else {
          s.tiktok_live().session().reset();
        }
      },
  };
  for (size_t i = 0; i < causes.size(); ++i) {
    causes[i](*c, true);
    EXPECT_EQ(c->_profile_switch_blocker(), "streaming") << i;
    const Json payload = c->_profiles_payload();
    EXPECT_EQ(payload["locked"], "streaming");
    causes[i](*c, false);
  }
  c->_session_for("stream_1").connected.set(false);
  EXPECT_FALSE(c->_profile_switch_blocker()) << "a stream whose flag is not set";

  const Json payload = c->_profiles_payload();
  EXPECT_EQ(payload.dump(),
            R"({"active":"a","profiles":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"max":10,"locked":""})");
}

TEST_F(ProfileStoreTest, CreateRenameDelete) {
  write_doc(two_profiles_doc());
  auto c = make();
  support::ControllerProbe::connected(*c) = true;  // none of these is refused while streaming

  EXPECT_EQ(refusal([&] { finish(c->_create_profile(" \u3000\t")); }), "name_required");
  const SettingsProfile made = finish(c->_create_profile("\u2003 Soirée " + std::string(40, 'z')));
  EXPECT_EQ(made.name, "Soirée " + std::string(33, 'z'));
  EXPECT_TRUE(std::regex_match(made.id, std::regex("[0-9a-f]{8}")));
  EXPECT_TRUE(logs.contains(info, "[profile] cree (3 profils)")) << logs.dump();
  EXPECT_EQ(support::ControllerProbe::profiles(*c).back(), made);
  EXPECT_EQ(support::ControllerProbe::profiles_active(*c), "a");

  // The new profile copies the active one as stored, without its delay-share identity.
  Json doc = file_doc();
  const Json copied = data_of(doc, made.id);
  EXPECT_FALSE(copied.contains("delay_share_id"));
  EXPECT_FALSE(copied.contains("delay_share_secret"));
  EXPECT_EQ(copied["delay_share_enabled"], true);
  EXPECT_EQ(copied["tiktok"]["token"], doc["tiktok"]["token"]);
  EXPECT_EQ(copied["relay_targets"].size(), 2u) << "the destination whose key cannot be read is copied too";
  for (const auto& k : profile_key_names()) {
    if (k != "delay_share_id" && k != "delay_share_secret") EXPECT_EQ(copied[k], doc[k]) << k;
  }

  EXPECT_EQ(refusal([&] { finish(c->_rename_profile("nope", "  ")); }), "name_required");
  EXPECT_EQ(refusal([&] { finish(c->_rename_profile("nope", "X")); }), "not_found:not_found");
  finish(c->_rename_profile("a", " Main "));
  EXPECT_EQ(support::ControllerProbe::profiles(*c)[0].name, "Main");
  EXPECT_EQ(file_doc()["profiles"]["list"][0]["name"], "Main");

  EXPECT_EQ(refusal([&] { finish(c->_delete_profile("a")); }), "active");
  EXPECT_EQ(refusal([&] { finish(c->_delete_profile("nope")); }), "not_found:not_found");
  finish(c->_delete_profile(made.id));
  EXPECT_TRUE(logs.contains(info, "[profile] supprime (2 profils)")) << logs.dump();
  EXPECT_EQ(ids_of(support::ControllerProbe::profiles(*c)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(data_of(file_doc(), made.id).is_null());

  // Ten at most, whatever the name.
  for (int i = 0; i < 8; ++i) finish(c->_create_profile("p" + std::to_string(i)));
  EXPECT_EQ(support::ControllerProbe::profiles(*c).size(), 10u);
  EXPECT_EQ(refusal([&] { finish(c->_create_profile("")); }), "too_many");
  expect_memory_equals_file(*c);
}

// A write that fails leaves the store as the file has it, and the change is
// not made behind the caller's back at the next write.
TEST_F(ProfileStoreTest, AFailedWriteLeavesTheStoreAsTheFileHasIt) {
  write_doc(two_profiles_doc());
  auto c = make();
  c->_write_settings();
  const std::string before = raw();

  struct Step {
    const char* what;
    int failing_swap;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      // The snapshot's own write comes first: when it fails, the snapshot
      // would be the values stored before, so the create fails too.
      {"create, the snapshot's write", 1, [&] { finish(c->_create_profile("new")); }},
      {"create", 2, [&] { finish(c->_create_profile("new")); }},
      {"rename", 1, [&] { finish(c->_rename_profile("b", "renamed")); }},
      {"delete", 1, [&] { finish(c->_delete_profile("b")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const Json state = state_of(*c);
    fail_swap(step.failing_swap);
    EXPECT_THROW(step.run(), std::exception);
    EXPECT_EQ(state_of(*c).dump(), state.dump());
    EXPECT_EQ(raw(), before);
    c->_write_settings();
    EXPECT_EQ(file_doc()["profiles"], Json::parse(before)["profiles"]);
    expect_memory_equals_file(*c);
  }
}

class ProfileActivationTest : public ProfileStoreTest {
 protected:
  BufferPtr add_buffer(StreamController& c, const std::string& stream_id) {
    auto b = MediaSyncBuffer::create({.max_duration_seconds = 300.0, .clock = &clock, .run_dispatch_thread = false});
    support::ControllerProbe::stream_buffers(c).insert_or_assign(stream_id, b);
    return b;
  }
  aio::FakeClock clock;
};

TEST_F(ProfileActivationTest, SwitchingGivesTheTopLevelTheOtherProfileAndBackByteForByte) {
  const Json original = two_profiles_doc();
  write_doc(original);
  auto c = make();
  c->_write_settings();  // the file in the writer's form
  const Json a_top = top_level_profile_keys();
  auto service = std::make_shared<hotkeys::HotkeyService>([](const std::string&) {});
  c->hotkey_control().set_service(service);
  auto b1 = add_buffer(*c, "stream_1");
  auto b2 = add_buffer(*c, "stream_2");
  c->telemetry().delay_share().last_ms = 4000;
  c->telemetry().delay_share().attempts = 3;
  c->telemetry().delay_share().fails = 2;
  c->telemetry().delay_share().retry_at = 9.0;
  c->telemetry().delay_share().ok = true;
  c->tiktok_live().account().last_error = "x";
  c->tiktok_live().account().last_error_code = "y";
  c->tiktok_live().account().can_go_live = true;
  c->tiktok_live().account().application_status = "z";
  logs.clear();

  finish(c->_activate_profile("b"));

  // The file: B's values at the top, A's as stored in A's data, B's data empty.
  Json doc = file_doc();
  const Json b_data = data_of(original, "b");
  for (const auto& k : profile_key_names()) {
    if (b_data.contains(k)) {
      EXPECT_EQ(doc[k].dump(), b_data[k].dump()) << k;
    } else {
      EXPECT_FALSE(doc.contains(k)) << k << " is removed from the top level";
    }
  }
  EXPECT_EQ(by_profile_keys(data_of(doc, "a")).dump(), a_top.dump());
  EXPECT_TRUE(data_of(doc, "a")["custom_stream_key"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(data_of(doc, "b"), Json::object());
  EXPECT_EQ(doc["profiles"]["active"], "b");
  EXPECT_EQ(doc["language"], "fr");
  EXPECT_EQ(doc["hotkeys"], original["hotkeys"]);

  // Memory: B's values, defaults for what B lacks, the running parts reset.
  EXPECT_EQ(support::ControllerProbe::profiles_active(*c), "b");
  EXPECT_EQ(support::ControllerProbe::ingest_host_setting(*c), "b.example");
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "") << "B has no custom key";
  EXPECT_EQ(support::ControllerProbe::overlay_variant(*c), "chip") << "B has no overlay";
  ASSERT_EQ(support::ControllerProbe::relay_targets(*c).size(), 1u);
  EXPECT_EQ(support::ControllerProbe::relay_targets(*c)[0].key, "target-b");
  EXPECT_TRUE(support::ControllerProbe::unreadable_relay_targets(*c).empty());
  EXPECT_EQ(support::ControllerProbe::tiktok_token(*c), "tiktok-b");
  EXPECT_FALSE(support::ControllerProbe::delay_share_enabled(*c));
  EXPECT_EQ(support::ControllerProbe::delay_share_id(*c), "");
  EXPECT_EQ(c->hotkey_control().service(), service) << "the running hotkey service stays";
  EXPECT_FALSE(c->telemetry().delay_share().last_ms.has_value());
  EXPECT_EQ(c->telemetry().delay_share().attempts, 0);
  EXPECT_EQ(c->telemetry().delay_share().fails, 0);
  EXPECT_EQ(c->telemetry().delay_share().retry_at, 0.0);
  EXPECT_FALSE(c->telemetry().delay_share().ok);
  EXPECT_EQ(c->tiktok_live().account().last_error, "");
  EXPECT_EQ(c->tiktok_live().account().last_error_code, "");
  EXPECT_FALSE(c->tiktok_live().account().can_go_live.has_value());
  EXPECT_EQ(c->tiktok_live().account().application_status, "");
  EXPECT_EQ(b1->standby_ms(), 30000) << "B's instant-delay window";
  EXPECT_EQ(b2->standby_ms(), 30000);
  EXPECT_EQ(logs.count(info, "[profile] actif : b"), 1u) << logs.dump();
  expect_memory_equals_file(*c);

  // Back to A: the top level holds A's values again, byte for byte.
  c->_session_for("stream_1").standby_live_gap = true;
  finish(c->_activate_profile("a"));
  EXPECT_EQ(top_level_profile_keys().dump(2), a_top.dump(2));
  EXPECT_EQ(data_of(file_doc(), "a"), Json::object());
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "key-a");
  EXPECT_EQ(support::ControllerProbe::unreadable_relay_targets(*c).size(), 1u)
      << "the destination kept as stored came back with A";
  EXPECT_EQ(support::ControllerProbe::overlay_variant(*c), "counter");
  EXPECT_EQ(b1->standby_ms(), 0);
  EXPECT_FALSE(c->_session_for("stream_1").standby_live_gap) << "no window: the live gaps go";
  expect_memory_equals_file(*c);
}

TEST_F(ProfileActivationTest, RefusalsAndTheActiveIdChangeNothing) {
  write_doc(two_profiles_doc());
  auto c = make();
  const std::string before = raw();
  const Json state = state_of(*c);
  const size_t writes_before = writes.size();
  logs.clear();

  EXPECT_EQ(refusal([&] { finish(c->_activate_profile("nope")); }), "not_found:not_found");
  finish(c->_activate_profile("a"));
  support::ControllerProbe::connected(*c) = true;
  EXPECT_EQ(refusal([&] { finish(c->_activate_profile("b")); }), "streaming");
  EXPECT_EQ(refusal([&] { finish(c->_activate_profile("a")); }), "streaming") << "even for the active profile";
  support::ControllerProbe::connected(*c) = false;

  EXPECT_EQ(raw(), before);
  EXPECT_EQ(writes.size(), writes_before);
  EXPECT_EQ(state_of(*c).dump(), state.dump());
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(ProfileActivationTest, ALoginInProgressIsAbandonedAndANewProfileHasAShareIdentityOfItsOwn) {
  write_doc(two_profiles_doc());
  auto c = make();
  const SettingsProfile made = finish(c->_create_profile("copy"));
  auto never = std::make_shared<aio::Event>();
  c->tiktok_live().login_task() = aio::Task::spawn(ctx.get_executor(), "tiktok-login", wait_forever(never));
  support::poll(ctx);

  finish(c->_activate_profile(made.id));
  support::poll(ctx);
  support::ControllerProbe::settings_saves(*c).wait_idle();  // the identity's write does not wait for the disk
  EXPECT_TRUE(c->tiktok_live().login_task().done());
  EXPECT_TRUE(c->tiktok_live().login_task().cancelled());
  const Json doc = file_doc();
  // Sharing is on in the copy: it draws an identity of its own, stored at once.
  ASSERT_TRUE(doc.contains("delay_share_id"));
  EXPECT_NE(doc["delay_share_id"], "sharea");
  EXPECT_EQ(doc["delay_share_id"], support::ControllerProbe::delay_share_id(*c));
  EXPECT_EQ(StreamController::_decrypt_from_storage(doc["delay_share_secret"]),
            support::ControllerProbe::delay_share_secret(*c));
  EXPECT_EQ(doc["delay_share_enabled"], true);
  EXPECT_TRUE(support::ControllerProbe::delay_share_enabled(*c));
  EXPECT_EQ(support::ControllerProbe::tiktok_token(*c), "tiktok-a") << "the copy carries the account";
}

// A protection layer whose unprotect can be made to fail with something that
// is no ordinary error, so that a load fails part-way.
class BreakableLayer final : public platform::DataProtection {
 public:
  explicit BreakableLayer(std::shared_ptr<support::FakeDataProtection> inner) : inner_(std::move(inner)) {}
  void probe() override { inner_->probe(); }
  std::string component() const override { return inner_->component(); }
  platform::Blob protect(std::span<const uint8_t> data) override { return inner_->protect(data); }
  platform::Blob unprotect(std::span<const uint8_t> blob) override {
    if (broken) throw 42;
    return inner_->unprotect(blob);
  }
  std::atomic<bool> broken{false};

 private:
  std::shared_ptr<support::FakeDataProtection> inner_;
};

TEST_F(ProfileActivationTest, AFailedWriteAtEachStepLeavesMemoryEqualToTheFile) {
  auto layer = std::make_shared<BreakableLayer>(fake);
  crypto::set_layer(layer);
  write_doc(two_profiles_doc());
  auto c = make();
  c->_write_settings();
  const std::string before = raw();
  const Json state_a = state_of(*c);

  // 1. The swap's write fails: nothing changed, in memory or on disk.
  fail_swap();
  EXPECT_THROW(finish(c->_activate_profile("b")), std::system_error);
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(state_of(*c).dump(), state_a.dump());
  expect_memory_equals_file(*c);

  // 2. The reload cannot read the file (its folder is gone from reach): the
  //    switch completes from the document it wrote.
  const std::string blocked = tmp.path() + "/blocked";
  support::write_file(blocked, "x");
  after_swap = [&] { ::setenv("APPDATA", blocked.c_str(), 1); };
  finish(c->_activate_profile("b"));
  after_swap = nullptr;
  ::setenv("APPDATA", (tmp.path() + "/appdata").c_str(), 1);
  EXPECT_EQ(support::ControllerProbe::profiles_active(*c), "b");
  EXPECT_EQ(support::ControllerProbe::ingest_host_setting(*c), "b.example");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "[profile] relecture impossible")) << logs.dump();
  expect_memory_equals_file(*c);

  // 3. The reload's load fails: the file and the store go back to B, whose
  //    values the controller still holds, and the failure reaches the caller.
  const Json state_b = state_of(*c);
  const std::string on_b = raw();
  after_swap = [&] { layer->broken = true; };
  EXPECT_THROW(finish(c->_activate_profile("a")), int);
  after_swap = nullptr;
  layer->broken = false;
  EXPECT_EQ(state_of(*c).dump(), state_b.dump());
  EXPECT_EQ(file_doc()["profiles"], Json::parse(on_b)["profiles"]);
  EXPECT_EQ(file_doc()["twitch_server"], "b.example");
  expect_memory_equals_file(*c);

  // 4. The load fails and so does the way back: the store stays B's (with A's
  //    values in A's data) while the file names A; the next writes of the
  //    settings and of the store make the file whole again.
  after_swap = [&] {
    layer->broken = true;
    fail_swap();
  };
  EXPECT_THROW(finish(c->_activate_profile("a")), int);
  after_swap = nullptr;
  layer->broken = false;
  EXPECT_EQ(logs.count(err, "[profile] retour au profil b non enregistre : "), 1u) << logs.dump();
  EXPECT_EQ(file_doc()["profiles"]["active"], "a");
  EXPECT_EQ(state_of(*c).dump(), state_b.dump());
  finish(c->_rename_profile("b", "B"));
  c->_write_settings();
  expect_memory_equals_file(*c);
  finish(c->_activate_profile("a"));
  EXPECT_EQ(support::ControllerProbe::custom_stream_key(*c), "key-a") << "A's values were never lost";
}

}  // namespace
}  // namespace qh
