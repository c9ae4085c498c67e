#pragma once
// A test fixture with one relay on a fake clock, a scripted RTMP server, the
// captured log and the relay's disconnect reports.
#include "relay/relay_forwarder.hpp"
#include "relay_test_util.hpp"
#include "support/fake_rtmp_server.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qh::relay_test {

using Server = support::FakeRtmpServer;

class RelayFixture : public ::testing::Test {
 protected:
  struct Report {
    std::string reason;
    double at;  // the fake clock's reading
  };

  // The loop outlives the clock: a clock's sleepers hold timers of the loop.
  asio::io_context ctx;
  aio::FakeClock clock;
  support::LogCapture logs;
  std::unique_ptr<Server> server;
  std::shared_ptr<RelayForwarder> relay;
  std::vector<Report> reports;
  std::string key = "live_123456_secretKEY9";

  // A new server and a relay publishing to it (or to `url`).
  void make(Server::Script script = {}, const std::string& url = "") {
    server = std::make_unique<Server>(ctx.get_executor(), script);
    make_relay(url.empty() ? server->url() : url);
  }
  void make_relay(const std::string& url) {
    relay = std::make_shared<RelayForwarder>(url, key, 1, RelayForwarder::PlainCallback([this](const std::string& r) {
                                               reports.push_back({r, clock.monotonic()});
                                             }),
                                             RelayOptions{&clock, nullptr});
  }
  bool connect() { return run_value(ctx, relay->connect()); }

  // Moves the fake clock on in small steps until `pred` holds (or `limit` virtual seconds passed).
  bool advance_until(const std::function<bool()>& pred, double limit, double step = 0.05) {
    for (double moved = 0; moved <= limit; moved += step) {
      if (support::run_until(ctx, pred, 0.01)) return true;
      support::advance(ctx, clock, step, step);
    }
    return pred();
  }

  // Runs an operation to its end while moving the fake clock on.
  template <class T>
  auto run_advancing(aio::Awaitable<T> op, double limit = 120.0) {
    auto done = start(ctx, std::move(op));
    EXPECT_TRUE(advance_until([&] { return done->has_value(); }, limit));
    return done;
  }

  void TearDown() override {
    if (relay) support::run(ctx, relay->teardown());
  }

  RelayForwarderProbe probe() { return RelayForwarderProbe(*relay); }
  std::string all_logs() const { return logs.dump(); }
};

}  // namespace qh::relay_test
