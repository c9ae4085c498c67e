// The pages in headless Chromium against run_server on free loopback ports: the
// fixture page's script and stylesheet run and its same-origin calls pass the
// guard; a page of another loopback origin cannot change the delay; a name
// rebound to 127.0.0.1 gets no page. Skipped (never passed) where Chromium is absent.
#include "http/http_server.hpp"
#include "infra/settings_file.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

const std::string kFixture = std::string(QH_SOURCE_DIR) + "/tests/support/web";

class BrowserTest : public support::ControllerFixture {
 protected:
  void start(aio::Clock* monotonic = nullptr) {
    ControllerSeams seams;
    seams.static_dir = [] { return kFixture; };
    seams.monotonic = monotonic;
    make(std::move(seams));
    serve();
  }
  std::string dom(support::ChromiumCall call) { return support::Chromium(support::pump_loop(ctx_)).dump_dom(call); }
  int64_t target_delay_ms() {
    const auto res = support::Curl(support::pump_loop(ctx_))
                         .run({.url = "http://127.0.0.1:" + std::to_string(web_port()) + "/api/status"});
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body).at("target_delay_ms").get<int64_t>();
  }
  static bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }
};

TEST_F(BrowserTest, TheUiPageRunsItsScriptAndChangesTheDelayFromBothOwnOrigins) {
  QH_REQUIRE_CHROMIUM();
  start();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string page = dom({.url = "http://" + host + ":" + std::to_string(web_port()) + "/"});
    EXPECT_TRUE(has(page, R"(data-page="index")")) << host << page;
    EXPECT_TRUE(has(page, R"(data-script="ran")")) << host << page;
    EXPECT_TRUE(has(page, R"(data-style="42")")) << host << " the stylesheet applied: " << page;
    EXPECT_TRUE(has(page, R"(data-status="200")")) << host << page;
    EXPECT_TRUE(has(page, R"(data-mode=")")) << host << " the status was read as JSON: " << page;
    EXPECT_TRUE(has(page, R"(data-delay-status="200")")) << host << " passed the guard: " << page;
    EXPECT_TRUE(has(page, R"(data-requested="25000")")) << host << page;
    EXPECT_TRUE(has(page, R"(data-done="yes")")) << host << page;
    EXPECT_EQ(target_delay_ms(), 25000) << host;
    support::ControllerProbe::delay_ms(c()).store(0);  // so that the next origin's change shows
  }
}

TEST_F(BrowserTest, APageOfAnotherLoopbackOriginCannotChangeTheDelay) {
  QH_REQUIRE_CHROMIUM();
  start();
  // The foreign page's own server: the fixture folder on another loopback port.
  auto app = std::make_shared<http::WebApp>();
  app->static_dir = kFixture;
  auto foreign = http::HttpServer::create(ctx_.get_executor(), app);
  foreign->listen("127.0.0.1", 0);
  const std::string foreign_origin = "http://localhost:" + std::to_string(foreign->port());
  support::LogCapture logs;

  const std::string page = dom({.url = foreign_origin + "/foreign.html?api=http://127.0.0.1:" +
                                       std::to_string(web_port())});
  EXPECT_TRUE(has(page, R"(data-done="yes")")) << page;
  EXPECT_TRUE(has(page, R"(data-json="failed")")) << "the preflight is refused, so the fetch fails: " << page;
  EXPECT_TRUE(has(page, R"(data-simple="sent-opaque")")) << page;
  // The simple POST reached the guard with the page's origin and was refused.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Origin check: rejected cross-origin request (POST /api/set_delay"), 1u)
      << logs.dump();
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Origin='" + foreign_origin + "'")) << logs.dump();
  EXPECT_EQ(target_delay_ms(), 0);
  support::run(ctx_, foreign->stop(), 10.0);
}

TEST_F(BrowserTest, ANameReboundToLoopbackGetsNoPage) {
  QH_REQUIRE_CHROMIUM();
  start();
  const std::string page = dom({.url = "http://rebind.test:" + std::to_string(web_port()) + "/",
                                .host_resolver_rules = "MAP rebind.test 127.0.0.1"});
  EXPECT_TRUE(has(page, "Misdirected Request")) << page;
  EXPECT_FALSE(has(page, "data-page")) << page;
  EXPECT_FALSE(has(page, "data-script")) << page;
}

// The encoder's browser sources: the overlay and dock pages polling the status
// under the encoder's user agent are noted (and the first sighting saved); the
// same pages in an ordinary browser note nothing.
TEST_F(BrowserTest, TheEncoderPagesAreNotedUnderTheEncodersUserAgentOnly) {
  QH_REQUIRE_CHROMIUM();
  // The page watch's clock stands still: a sighting stays fresh however long
  // the browser takes (static: it outlives the fixture's controller).
  static aio::FakeClock watch;
  start(&watch);
  const std::string base = "http://127.0.0.1:" + std::to_string(web_port());
  auto sources = [&] {
    const auto res = support::Curl(support::pump_loop(ctx_)).run({.url = base + "/api/streaming_software"});
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body).at("sources");
  };
  auto saved = [&](const std::string& kind) {
    const SettingsDocument doc = read_settings_file(c()._get_settings_path());
    const auto seen = doc.find("obs_sources_seen");
    return seen != doc.end() && seen->value(kind, false);
  };
  struct Page {
    const char* path;
    const char* kind;
  };
  for (const Page& page : {Page{"/stream", "overlay"}, Page{"/dock", "dock"}}) {
    EXPECT_TRUE(has(dom({.url = base + page.path}), R"(data-status="200")")) << page.path;
    EXPECT_FALSE(sources().at(page.kind).at("ever").get<bool>()) << page.path;
    EXPECT_FALSE(saved(page.kind)) << page.path;

    EXPECT_TRUE(has(dom({.url = base + page.path, .user_agent = "Mozilla/5.0 OBS/30.0.0"}), R"(data-status="200")"))
        << page.path;
    EXPECT_EQ(sources().at(page.kind), (Json{{"now", true}, {"ever", true}, {"detected", true}})) << page.path;
    EXPECT_TRUE(saved(page.kind)) << page.path;
  }
}

}  // namespace
}  // namespace qh
