#pragma once
// Outside clients of the local HTTP server: curl and headless Chromium, each run
// as a child process from an argv (never a shell string), waited for within a
// bound and killed by pid when it overruns.
//
// The server under test usually runs on the test's own loop, so the wait is a
// `Pump` that keeps that loop running until the child has ended:
//   support::Curl curl(support::pump_loop(ctx_));
//   auto res = curl.run({.url = base + "/app.js", .headers = {{"Host", "evil.example"}}});
//   EXPECT_EQ(res.status, 421);
//
//   QH_REQUIRE_CHROMIUM();   // skips (never passes) where /usr/bin/chromium is absent
//   support::Chromium browser(support::pump_loop(ctx_));
//   std::string dom = browser.dump_dom({.url = base + "/"});
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::support {

// Waits until done() holds or limit_s of real time passed; returns done().
using Pump = std::function<bool(const std::function<bool()>& done, double limit_s)>;

// A pump that runs `ctx` (on this thread) while it waits.
Pump pump_loop(boost::asio::io_context& ctx);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CurlCall {
  std::string method = "GET";  // "HEAD" asks for the header only (curl --head: no body is read)
  std::string url;             // sent as written (--path-as-is)
  HeaderList headers;          // forged or extra headers, in this order ("Host" replaces curl's own)
  std::optional<std::string> body;
  double timeout_s = 20.0;
};

struct CurlResult {
  int status = 0;  // 0 when no answer came
  HeaderList headers;
  std::string body;
  int exit_code = 0;
  std::string error;  // curl's own message, when it failed
  // The first value of a header (any case), empty when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class Curl {
 public:
  explicit Curl(Pump pump = {});
  // Runs /usr/bin/curl once. Throws std::runtime_error when it overran its wait
  // (it is killed first).
  CurlResult run(const CurlCall& call) const;

 private:
  Pump pump_;
};

struct ChromiumCall {
  std::string url;
  std::optional<std::string> user_agent;
  std::optional<std::string> host_resolver_rules;  // "MAP name 127.0.0.1"
  // Virtual time the page's timers and fetches get before the dump.
  int virtual_time_budget_ms = 5000;
  double timeout_s = 90.0;
};

class Chromium {
 public:
  static constexpr const char* kPath = "/usr/bin/chromium";
  static bool available();
  // Why the browser tests are skipped here.
  static std::string missing_message();

  explicit Chromium(Pump pump = {});
  // Loads the page headless in a fresh profile and returns the DOM as serialised
  // after the budget. Throws std::runtime_error when Chromium fails to start,
  // crashes or overruns its wait (killed by pid); the profile folder is removed.
  std::string dump_dom(const ChromiumCall& call) const;

 private:
  Pump pump_;
};

}  // namespace qh::support

// Skips a browser test where Chromium is absent, naming the package that brings it.
#define QH_REQUIRE_CHROMIUM()                                                   \
  do {                                                                          \
    if (!::qh::support::Chromium::available()) {                                \
      GTEST_SKIP() << ::qh::support::Chromium::missing_message();               \
    }                                                                           \
  } while (false)
