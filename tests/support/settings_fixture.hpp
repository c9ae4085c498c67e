#pragma once
// A settings folder of its own for each test, secrets under a fake protection
// layer, the controller built on it, and the means to watch and fail writes.
#include "controller/server.hpp"
#include "settings/crypto.hpp"

#include "support/fake_data_protection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qh::testing_settings {

using Json = nlohmann::ordered_json;

class SettingsFixture : public ::testing::Test {
 protected:
  SettingsFixture()
      : env_({{"APPDATA", tmp.path() + "/appdata"},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_DATA_HOME", tmp.path() + "/data"},
              {"HOME", tmp.path() + "/home"},
              {"QH_TIKTOK_API_BASE", std::nullopt}}) {
    crypto::set_layer(fake);
    watch_writes();
  }
  ~SettingsFixture() override {
    set_settings_file_hooks({});
    crypto::set_layer(nullptr);
  }

  std::unique_ptr<StreamController> make(ControllerSeams seams = {}) {
    return std::make_unique<StreamController>(ctx.get_executor(), std::nullopt, std::move(seams));
  }

  // A secret as the fake layer protects it, and a protected value it cannot read.
  static std::string protect(const std::string& secret) { return *crypto::protect(secret); }
  static inline const std::string kUnreadable = "dpapi:AAAA";

  std::string raw() const { return support::read_file(settings_file).value_or(""); }
  Json file_doc() const { return Json::parse(raw().empty() ? "{}" : raw()); }
  void write_doc(const Json& doc) {
    std::filesystem::create_directories(settings_dir);
    support::write_file(settings_file, doc.dump(2));
  }

  // Every swap of the settings file is recorded with the document it put in
  // place; a swap numbered in `failing` (1 for the next one) fails with EIO,
  // and `after_swap` runs after each swap that was made.
  void watch_writes() {
    set_settings_file_hooks({.rename =
                                 [this](const std::string& from, const std::string& to) {
                                   ++swaps;
                                   if (std::erase(failing, swaps) > 0) return EIO;
                                   if (to == settings_file) {
                                     writes.push_back(Json::parse(support::read_file(from).value_or("{}")));
                                   }
                                   const int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                                   if (after_swap) after_swap();
                                   return err;
                                 },
                             .sleep = [](double) {}});
  }
  // Makes the n-th swap from now fail (1: the next one).
  void fail_swap(int n = 1) { failing.push_back(swaps + n); }

  // A document with profile A active at the top level (one destination whose
  // key cannot be read among its own) and profile B stored.
  Json two_profiles_doc() {
    Json doc = {
        {"language", "fr"},
        {"hotkeys", {{"sound", false}, {"bindings", Json::array()}}},
        {"twitch_server", "a.example"},
        {"custom_stream_key", protect("key-a")},
        {"relay_targets",
         {{{"id", "ta"}, {"name", "TA"}, {"url", "rtmp://a.example/live"}, {"key", protect("target-a")}},
          {{"id", "held"}, {"name", "Held"}, {"url", "rtmp://held.example/live"}, {"key", kUnreadable}}}},
        {"tiktok", {{"token", protect("tiktok-a")}, {"username", "ua"}}},
        {"overlay", {{"variant", "counter"}, {"variants", {{"counter", {{"size", "large"}}}}}}},
        {"instant_delay", {{"enabled", false}, {"preload_s", 60}}},
        {"delay_share_enabled", true},
        {"delay_share_id", "sharea"},
        {"delay_share_secret", protect("secret-a")},
        {"profiles",
         {{"active", "a"},
          {"list",
           {{{"id", "a"}, {"name", "A"}, {"data", Json::object()}},
            {{"id", "b"},
             {"name", "B"},
             {"data",
              {{"twitch_server", "b.example"},
               {"relay_targets",
                {{{"id", "tb"}, {"name", "TB"}, {"url", "rtmp://b.example/live"}, {"key", protect("target-b")}}}},
               {"tiktok", {{"token", protect("tiktok-b")}, {"username", "ub"}}},
               {"instant_delay", {{"enabled", true}, {"preload_s", 30}}},
               {"delay_share_enabled", false}}}}}}}}};
    return doc;
  }

  // The controller's profile-scoped state and its store, as one value.
  static Json state_of(const StreamController& c) {
    Json s = Json::object();
    s["twitch_server"] = c._ingest_host_setting;
    s["use_custom_rtmp"] = c._use_custom_rtmp;
    s["custom_rtmp_server"] = c._custom_rtmp_server;
    s["custom_stream_key"] = c._custom_stream_key;
    Json keys = Json::object();
    for (const auto& [k, v] : c._custom_stream_keys) keys[k] = v;
    s["custom_stream_keys"] = keys;
    Json targets = Json::array();
    for (const auto& t : c._relay_targets) {
      targets.push_back({t.id, t.name, t.url, t.key, t.mode, t.codec, t.provider, t.enabled});
    }
    s["relay_targets"] = targets;
    s["unreadable_relay_targets"] = c._unreadable_relay_targets;
    s["relay_swap_orientation"] = c._relay_swap_orientation;
    s["multistream_enabled"] = c._multistream_enabled;
    s["tiktok"] = {c._tiktok_token,       c._tiktok_username,      c._tiktok_title,
                   c._tiktok_category_id, c._tiktok_category_name, c._tiktok_audience_type};
    Json variants = Json::object();
    for (const auto& [k, v] : c._overlay_variants) variants[k] = v;
    s["overlay"] = {c._overlay_variant, variants};
    s["delay_presets"] = c._delay_presets;
    s["hotkeys"] = c._hotkeys_cfg;
    s["delay_share"] = {c._delay_share_enabled, c._delay_share_id, c._delay_share_secret};
    s["instant_delay"] = {c._instant_delay.enabled, c._instant_delay.preload_s, c._instant_delay.preload_stored_real};
    Json profiles = Json::array();
    for (const auto& p : c._profiles) profiles.push_back({p.id, p.name, p.data});
    s["profiles"] = {c._profiles_active, profiles};
    return s;
  }

  // What a controller built from the file now would hold equals what `c` holds.
  void expect_memory_equals_file(const StreamController& c) {
    auto fresh = make();
    EXPECT_EQ(state_of(*fresh).dump(2), state_of(c).dump(2));
  }

  support::TempDir tmp;
  support::ScopedEnv env_;
  const std::string settings_dir = tmp.path() + "/appdata/Quillhaven";
  const std::string settings_file = settings_dir + "/quillhaven_config.json";
  std::shared_ptr<support::FakeDataProtection> fake = std::make_shared<support::FakeDataProtection>();
  boost::asio::io_context ctx;
  support::LogCapture logs;
  int swaps = 0;
  std::vector<int> failing;
  std::vector<Json> writes;
  std::function<void()> after_swap;
};

}  // namespace qh::testing_settings
