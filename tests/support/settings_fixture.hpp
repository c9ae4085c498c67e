#pragma once
// A settings folder of its own for each test, secrets under a fake protection
// layer, the controller built on it, and the means to watch and fail writes.
#include "controller/server.hpp"
#include "settings/crypto.hpp"

#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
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
  // The next start of the program: as there, the controller before ends, and
  // its queued writes land, before the new one reads the file.
  void make_anew(std::unique_ptr<StreamController>& c, ControllerSeams seams = {}) {
    c.reset();
    c = make(std::move(seams));
  }

  // Runs `op` to its end on the test's loop; what it gives, or what it throws.
  void finish(aio::Awaitable<void> op) { support::run(ctx, std::move(op)); }
  template <class T>
  T finish(aio::Awaitable<T> op) {
    std::optional<T> out;
    auto into = [](aio::Awaitable<T> op, std::optional<T>* out) -> aio::Awaitable<void> {
      out->emplace(co_await std::move(op));
    };
    support::run(ctx, into(std::move(op), &out));
    return std::move(*out);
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
    s["twitch_server"] = support::ControllerProbe::ingest_host_setting(c);
    s["use_custom_rtmp"] = support::ControllerProbe::use_custom_rtmp(c);
    s["custom_rtmp_server"] = support::ControllerProbe::custom_rtmp_server(c);
    s["custom_stream_key"] = support::ControllerProbe::custom_stream_key(c);
    Json keys = Json::object();
    for (const auto& [k, v] : support::ControllerProbe::custom_stream_keys(c)) keys[k] = v;
    s["custom_stream_keys"] = keys;
    Json targets = Json::array();
    for (const auto& t : support::ControllerProbe::relay_targets(c)) {
      targets.push_back({t.id, t.name, t.url, t.key, t.mode, t.codec, t.provider, t.enabled});
    }
    s["relay_targets"] = targets;
    s["unreadable_relay_targets"] = support::ControllerProbe::unreadable_relay_targets(c);
    s["relay_swap_orientation"] = support::ControllerProbe::relay_swap_orientation(c);
    s["multistream_enabled"] = support::ControllerProbe::multistream_enabled(c);
    s["tiktok"] = {
        support::ControllerProbe::tiktok_token(c),         support::ControllerProbe::tiktok_username(c),
        support::ControllerProbe::tiktok_title(c),         support::ControllerProbe::tiktok_category_id(c),
        support::ControllerProbe::tiktok_category_name(c), support::ControllerProbe::tiktok_audience_type(c)};
    Json variants = Json::object();
    for (const auto& [k, v] : support::ControllerProbe::overlay_variants(c)) variants[k] = v;
    s["overlay"] = {support::ControllerProbe::overlay_variant(c), variants};
    s["delay_presets"] = support::ControllerProbe::delay_presets(c);
    s["hotkeys"] = support::ControllerProbe::hotkeys_cfg(c);
    s["delay_share"] = {support::ControllerProbe::delay_share_enabled(c), support::ControllerProbe::delay_share_id(c),
                        support::ControllerProbe::delay_share_secret(c)};
    s["instant_delay"] = {support::ControllerProbe::instant_delay(c).enabled,
                          support::ControllerProbe::instant_delay(c).preload_s,
                          support::ControllerProbe::instant_delay(c).preload_stored_real};
    Json profiles = Json::array();
    for (const auto& p : support::ControllerProbe::profiles(c)) profiles.push_back({p.id, p.name, p.data});
    s["profiles"] = {support::ControllerProbe::profiles_active(c), profiles};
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
