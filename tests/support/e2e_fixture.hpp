#pragma once
// The program end to end against real peers: a ControllerFixture whose
// environment keeps the program's files in the test's folder, a settings file
// that names an nginx fixture as the custom RTMP destination, real relays, and
// the status and POST calls of the API.
//   class MyTest : public support::EndToEndFixture {};
//   write_settings(nginx, "key"); make(real_relays()); serve(); post("/api/set_delay", {{"delay_ms", 3000}});
#include "support/controller_fixture.hpp"
#include "support/files.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/scoped_env.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qh::support {

class EndToEndFixture : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    env_.emplace(ScopedEnv::Vars{{"HOME", dir_.file("home")},
                                 {"XDG_DATA_HOME", dir_.file("data")},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"QH_TIKTOK_API_BASE", std::nullopt}});
    std::filesystem::create_directories(dir_.file("home"));
  }

  // The settings file the program reads at construction (APPDATA is the test's
  // folder): custom RTMP towards the fixture, the key stored as the program stores it.
  void write_settings(const NginxRtmp& nginx, const std::string& key) {
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    const Json doc{{"use_custom_rtmp", true},
                   {"custom_rtmp_server", nginx.url()},
                   {"custom_stream_key", StreamController::_encrypt_for_storage(key)}};
    write_file(dir_.file("Quillhaven/quillhaven_config.json"), doc.dump(2));
  }
  // Real relays: the destination is a real nginx.
  static ControllerSeams real_relays(ControllerSeams seams = {}) {
    seams.relay_factory = [](std::string url, std::string key, uint32_t stream_id,
                             RelayForwarder::DisconnectCallback cb, RelayOptions options) -> RelayPtr {
      return std::make_shared<RelayForwarder>(std::move(url), std::move(key), stream_id, std::move(cb),
                                              std::move(options));
    };
    return seams;
  }
  Json status() {
    auto res = call({.method = "GET", .target = "/api/status"});
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Json::parse(res.body());
  }
  Json post(const std::string& target, const Json& body = Json::object()) {
    auto res = call({.method = "POST", .target = target, .body = body.dump()});
    EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
    return Json::parse(res.body());
  }

  std::optional<ScopedEnv> env_;
};

}  // namespace qh::support
