#pragma once
// A controller whose log service is a local fake, with every clock of the
// controller on the fixture's one fake clock.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_https.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qh::support {

inline constexpr const char* kLogsPath = "/api/logs";
inline const std::string kLogToken(64, 'a');

class LogServiceFixture : public ControllerFixture {
 protected:
  void TearDown() override {
    svc_.release(kLogsPath);
    ControllerFixture::TearDown();
    run(ctx_, svc_.stop());
  }
  // The controller, pointed at the fake log service unless told otherwise.
  StreamController& make_reporting(bool configured = true) {
    ScopedEnv::Vars vars = {{"QH_LOG_HOST", std::nullopt}, {"QH_LOG_UPLOAD_TOKEN", kLogToken}};
    if (configured) vars[0].second = "127.0.0.1:" + std::to_string(svc_.port());
    ScopedEnv env(vars);
    return make(
        {.monotonic = &sleeper_, .wall = &sleeper_, .sleeper = &sleeper_, .tls_context = client_context_trusting(ca_)});
  }
  // Records the test's loop as the controller's, as start does.
  void record_loop() {
    ControllerProbe::event_loop(c()).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
  }
  void warn(const std::string& text) { log::get("server")->warn("{}", text); }
  // Moves the fake clock, running what wakes.
  void wait_s(double seconds) { advance(ctx_, sleeper_, seconds, 0.5); }
  size_t uploads() const { return svc_.count(kLogsPath); }
  bool await_uploads(size_t n) {
    return run_until(ctx_, [&] { return uploads() >= n && c().telemetry().incidents().in_auto_log_path == false; });
  }
  std::string body(size_t i) const {
    size_t seen = 0;
    for (const auto& r : svc_.requests()) {
      if (r.target == kLogsPath && seen++ == i) return r.body;
    }
    return {};
  }
  // The incident block of a report, without its heading.
  static std::string incident_of(const std::string& report) {
    const std::string head = "\n-- Incident (automatic report) --\n";
    const size_t at = report.find(head);
    if (at == std::string::npos) return {};
    const size_t from = at + head.size();
    return report.substr(from, report.find("\n\n--- Logs ---\n", from) - from);
  }

  ScopedEnv no_proxy_{kNoProxyEnv};
  TestCa ca_;
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
};

}  // namespace qh::support
