#pragma once
// A controller on the fake clock whose TikTok service is a local fake over TLS
// (trusted through the test's own CA), with the key protection faked and no
// proxy or base address from the environment.
//
//   class MyTest : public support::TikTokServiceFixture {};
//   TEST_F(MyTest, X) { make_on_fake(); ... svc_.script(path, {...}); ... }
//
// A test's own TearDown ends its tasks first, then calls this TearDown.
#include "controller/server.hpp"
#include "settings/crypto.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <memory>
#include <string>

namespace qh::support {

class TikTokServiceFixture : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    crypto::set_layer(protection_);
  }
  void TearDown() override {
    ControllerFixture::TearDown();
    run(ctx_, svc_.stop());
    crypto::set_layer(nullptr);
  }

  // Builds the controller with `seams` on the fake clock and the fake's TLS;
  // its service host is the fake.
  void make_on_fake(ControllerSeams seams = {}) {
    seams.sleeper = &sleeper_;
    seams.tls_context = client_context_trusting(ca_);
    make(std::move(seams));
    ControllerProbe::services(c()).tiktok_api_host = "127.0.0.1:" + std::to_string(svc_.port());
  }
  std::string config_path() { return dir_.file("Quillhaven/quillhaven_config.json"); }

  std::shared_ptr<FakeDataProtection> protection_ = std::make_shared<FakeDataProtection>();
  ScopedEnv no_proxy_{kNoProxyEnv};
  ScopedEnv no_base_{{{"QH_TIKTOK_API_BASE", std::nullopt}}};
  LogCapture logs_;
  TestCa ca_{{"localhost"}};
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
};

}  // namespace qh::support
