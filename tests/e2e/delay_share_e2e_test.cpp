// The delay share with a real publisher: ffmpeg publishes into the ingest, the
// delay chosen over HTTP reaches the fake push service once the buffer applies
// it, a skip to live is followed by 0, and the stop sends one last 0.
#include "settings/crypto.hpp"
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/ffmpeg.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qh {
namespace {

using support::ControllerProbe;

// Drives one publisher through a raised delay, a skip to live, a new delay and a stop, and judges
// each step by the requests the fake HTTPS service recorded. The service runs on the fixture's
// event loop, so it answers only while that loop is being run. The controller takes its monotonic
// time and its sleeps from one fake sleeper, which moves forward only as the test advances it.
constexpr const char* kPush = "/api/push";

class DelayShareE2eTest : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    crypto::set_layer(std::make_shared<support::FakeDataProtection>());
    svc_.script(kPush, {.status = 200});
  }
  void TearDown() override {
    ControllerFixture::TearDown();
    // Stopped after the controller, which can thus still reach the service and the crypto layer
    // while it shuts down.
    support::run(ctx_, svc_.stop());
    crypto::set_layer(nullptr);
  }
  std::string publish_url() const { return "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/KEY"; }
  std::vector<Json> pushes() const {
    std::vector<Json> out;
    // Takes requests to any path, in order of arrival, and throws on a body that is not JSON.
    for (const auto& r : svc_.requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  // Runs the loop, the controller's monotonic clock following real time, until
  // `pred` holds (at most `limit_s`).
  bool drive_until(const std::function<bool()>& pred, double limit_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ctx_.run_for(std::chrono::milliseconds(20));
      // Adds the nominal 20 ms, not the time measured: a pass that overruns leaves the fake clock
      // behind real time, while the deadline stays on the real clock.
      sleeper_.advance(0.02);
    }
    return true;
  }
  support::HttpResponse post(const std::string& target, const std::string& body) {
    return call({.method = "POST", .target = target, .body = body});
  }

  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  support::TestCa ca_;
  support::FakeHttpsService svc_{ctx_.get_executor(), ca_};
  // Declared after svc_ because it needs the port, and members are initialised in declaration
  // order.
  support::ScopedEnv service_{{{"QH_DELAY_SHARE_HOST", "127.0.0.1:" + std::to_string(svc_.port())}}};
};

TEST_F(DelayShareE2eTest, TheDelayInForceReachesTheServiceAndZeroFollowsSkipAndStop) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  make({.monotonic = &sleeper_, .sleeper = &sleeper_, .tls_context = support::client_context_trusting(ca_)});
  serve();
  ASSERT_EQ(post("/api/delay_share", R"({"enabled": true})").result_int(), 200);
  const std::string id = ControllerProbe::delay_share_id(c());
  const std::string secret = ControllerProbe::delay_share_secret(c());
  ASSERT_EQ(id.size(), 26u);

  auto publisher = support::start_ffmpeg_publisher(publish_url(), {.seconds = 90});
  ASSERT_TRUE(drive_until([&] { return ControllerProbe::connected(c()).load(); }, 30.0)) << "ffmpeg publishes";
  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 20000})").result_int(), 200);
  // Looks at the newest push only, so an earlier push of the same value does not count.
  auto pushed = [&](int64_t v) {
    const auto all = pushes();
    return !all.empty() && all.back()["delay_ms"] == v;
  };
  ASSERT_TRUE(drive_until([&] { return pushed(20000); }, 60.0)) << svc_.requests().size() << " pushes";
  const Json last = pushes().back();
  EXPECT_EQ(last["id"], id);
  EXPECT_EQ(last["s"], secret);

  ASSERT_EQ(post("/api/skip_to_live", "").result_int(), 200);
  EXPECT_TRUE(drive_until([&] { return pushed(0); }, 20.0)) << "0 soon after the cut";

  ASSERT_EQ(post("/api/set_delay", R"({"delay_ms": 3000})").result_int(), 200);
  ASSERT_TRUE(drive_until([&] { return pushed(3000); }, 30.0));
  const size_t before = svc_.count(kPush);
  ASSERT_EQ(post("/api/stop", "").result_int(), 200);
  // Checked without driving the loop again: the push must have arrived by the time the stop is
  // answered.
  EXPECT_EQ(svc_.count(kPush), before + 1);
  EXPECT_TRUE(pushed(0)) << "one push of 0 at stop";
  // The condition never holds, so the loop runs the full 3 s and a late push would be counted.
  drive_until([] { return false; }, 3.0);
  EXPECT_EQ(svc_.count(kPush), before + 1) << "nothing after it";
}

}  // namespace
}  // namespace qh
