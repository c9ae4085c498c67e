#pragma once
// A StreamController on free loopback ports, against a temporary settings
// folder, run by run_server on the test's own loop, with an HTTP client.
//   class MyTest : public support::ControllerFixture {};
//   TEST_F(MyTest, X) { make(); serve(); auto res = call({.method = "POST", .target = "/api/stop"}); }
// Header-only: link the test with qh_controller.
#include "controller/server.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_relay.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qh::support {

// A connected fake relay as the only relay of a stream, published in the
// registry (so that a header resend or a fan-out has a target to count).
inline std::shared_ptr<FakeRelay> attach_connected_relay(StreamController& c, const StreamId& id,
                                                         aio::Clock* clock = nullptr) {
  auto relay = std::make_shared<FakeRelay>("rtmp://127.0.0.1/app", "key", 1, RelayForwarder::DisconnectCallback{},
                                           RelayOptions{clock, nullptr});
  relay->force_connected(true);
  support::ControllerProbe::stream_relays(c).insert_or_assign(id, std::vector<RelayPtr>{relay});
  c._publish_relay_registry();
  return relay;
}

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    end_serving();
    controller_.reset();
    if (saved_appdata_) {
      ::setenv("APPDATA", saved_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }

  // A controller on two free ports; the seams are the test's (real clocks by default).
  StreamController& make(ControllerSeams seams = {}) {
    ControllerConfig config;
    config.web_port = free_port();
    do {
      config.ingest_port = free_port();
    } while (config.ingest_port == config.web_port);
    if (!seams.relay_factory) seams.relay_factory = relays_.factory();
    controller_ = std::make_shared<StreamController>(ctx_.get_executor(), config, std::move(seams));
    return *controller_;
  }
  StreamController& c() { return *controller_; }
  uint16_t web_port() const { return static_cast<uint16_t>(controller_->web_port); }
  uint16_t ingest_port() const { return static_cast<uint16_t>(controller_->ingest_port); }
  // Whether the ingest listens. (A bare TCP probe of the ingest port would be a
  // failed handshake, logged at ERROR: use it only where nothing should listen.)
  bool ingest_listening() const {
    return support::ControllerProbe::ingest_server(*controller_)->port() == ingest_port();
  }

  // Starts run_server and waits until the HTTP server and (unless told not to)
  // the ingest listen.
  void serve(bool wait_for_ingest = true) {
    run_ = aio::Task::spawn(ctx_.get_executor(), "run_server", run_server(controller_));
    ASSERT_TRUE(run_until(ctx_, [&] { return accepts_connections(web_port()); })) << "the HTTP server listens";
    if (wait_for_ingest) ASSERT_TRUE(run_until(ctx_, [&] { return ingest_listening(); })) << "the ingest listens";
  }
  // A controller on a settings document written to its settings folder, with
  // real relays (for tests with real destinations), served.
  void serve_with_settings(const Json& settings) {
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    write_file(dir_.file("Quillhaven/quillhaven_config.json"), settings.dump(2));
    ControllerSeams seams;
    seams.relay_factory = [](std::string url, std::string key, uint32_t stream_id,
                             RelayForwarder::DisconnectCallback cb, RelayOptions options) -> RelayPtr {
      return std::make_shared<RelayForwarder>(std::move(url), std::move(key), stream_id, std::move(cb),
                                              std::move(options));
    };
    make(std::move(seams));
    serve();
  }
  // Cancels run_server and waits for its clean-up.
  void end_serving() {
    if (!run_ || run_.done()) return;
    run_.cancel();
    EXPECT_TRUE(run_until(
        ctx_, [&] { return run_.done(); }, 30.0))
        << "run_server ends after a cancellation";
  }

  HttpResponse call(HttpCall request) {
    HttpResponse res;
    auto body = [](uint16_t port, HttpCall request, HttpResponse* out) -> aio::Awaitable<void> {
      *out = co_await http_request(port, std::move(request));
    };
    run(ctx_, body(web_port(), std::move(request), &res), 30.0);
    return res;
  }
  // Runs a coroutine of the controller's to its end on the test's loop.
  void await(aio::Awaitable<void> op, double limit_s = 30.0) { run(ctx_, std::move(op), limit_s); }

  TempDir dir_;
  asio::io_context ctx_;
  FakeRelayFactory relays_;
  // A clock for the controller's sleeps when a test wants one (make({.sleeper = &sleeper_})):
  // it outlives the controller, whose last stop may still wait on it.
  aio::FakeClock sleeper_;
  std::shared_ptr<StreamController> controller_;
  aio::Task run_;

 private:
  std::optional<std::string> saved_appdata_;
};

}  // namespace qh::support
