#pragma once
// A constructed controller for tests of its routing and relay bookkeeping:
// settings in a fresh folder, fake clocks, relays made by a recording factory.
// Its fields are filled by hand; nothing runs on the loop unless a test runs it.
#include "controller/server.hpp"

#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qh::testing_support {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    c = std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }
  void TearDown() override { c.reset(); }

  std::shared_ptr<support::FakeRelay> relay(const std::string& url, const std::string& key = "k") {
    return std::static_pointer_cast<support::FakeRelay>(c->_new_relay(url, key, 1, {}));
  }

  support::TempDir dir_;
  support::ScopedEnv env_{{{"APPDATA", dir_.path()}}};
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::FakeRelayFactory relays_;
  std::unique_ptr<StreamController> c;
  support::LogCapture logs_;
};

}  // namespace qh::testing_support
