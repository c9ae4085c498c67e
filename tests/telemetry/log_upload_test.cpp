// The report's upload and the manual send, against the fake log service: what
// arrives, the statuses accepted, the failure reasons, the proxy, and the
// answers of POST "/api/send_logs".
#include "infra/unicode_text.hpp"
#include "log_service_fixture.hpp"
#include "support/log_capture.hpp"
#include "telemetry/diagnostic_report.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::ControllerProbe;
using support::FakeHttpsService;

class LogUploadTest : public support::LogServiceFixture {
 protected:
  bool upload(std::string payload) {
    bool sent = false;
    await([](StreamController& ctl, std::string p, bool& out) -> aio::Awaitable<void> {
      out = co_await ctl._upload_logs(std::move(p));
    }(c(), std::move(payload), sent));
    return sent;
  }
  const std::string& last_error() { return c().telemetry().incidents().last_log_upload_error; }
  support::HttpResponse send(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({.method = "POST", .target = "/api/send_logs", .headers = std::move(headers), .body = body});
  }
  Json answer(const support::HttpResponse& res) { return Json::parse(res.body()); }
};

TEST_F(LogUploadTest, TheReportArrivesAsSentWithItsHeaders) {
  svc_.script(support::kLogsPath, {.status = 200});
  make_reporting();
  support::LogCapture logs;
  const std::string payload = "=== report ===\nÉté — 日本語 ✓\n";
  EXPECT_TRUE(upload(payload));
  const auto requests = svc_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/logs");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(requests[0].header("X-QH-Token"), support::kLogToken);
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Diagnostic logs sent successfully"));
}

TEST_F(LogUploadTest, StatusTable) {
  struct Case {
    int status;
    bool accepted;
  };
  make_reporting();
  for (const Case& k : {Case{200, true}, Case{204, true}, Case{201, false}, Case{500, false}, Case{404, false}}) {
    svc_.script(support::kLogsPath, {.status = k.status});
    support::LogCapture logs;
    EXPECT_EQ(upload("x"), k.accepted) << k.status;
    if (k.accepted) {
      EXPECT_EQ(last_error(), "") << k.status;
    } else {
      EXPECT_EQ(last_error(), "HTTP " + std::to_string(k.status));
      EXPECT_TRUE(logs.contains(spdlog::level::warn, "Log upload returned HTTP " + std::to_string(k.status)));
    }
  }
}

TEST_F(LogUploadTest, AnAnswerHeldPastTenSecondsIsATimeout) {
  svc_.script(support::kLogsPath, {.mode = FakeHttpsService::Mode::hold});
  make_reporting();
  bool sent = true;
  auto task =
      aio::Task::spawn(ctx_.get_executor(), "upload", [](StreamController& ctl, bool& out) -> aio::Awaitable<void> {
        out = co_await ctl._upload_logs("x");
      }(c(), sent));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return uploads() == 1; }));
  support::advance(ctx_, sleeper_, 9.9, 0.1);
  EXPECT_FALSE(task.done());
  support::advance(ctx_, sleeper_, 0.2, 0.1);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
  EXPECT_FALSE(sent);
  EXPECT_TRUE(last_error().starts_with("timeout")) << last_error();
}

TEST(UploadFailureReason, KindAndTextCutToTwoHundredCharacters) {
  EXPECT_EQ(telemetry::upload_failure_reason("timeout", ""), "timeout");
  EXPECT_EQ(telemetry::upload_failure_reason("refused", "Connection refused"), "refused: Connection refused");
  const std::string cut =
      telemetry::upload_failure_reason("tls", std::string(150, 'x') + std::string(300, 'e') + "\xC3\xA9");
  EXPECT_EQ(text::count_chars(cut), 200u);
  EXPECT_EQ(cut, "tls: " + std::string(150, 'x') + std::string(45, 'e'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(text::count_chars(telemetry::upload_failure_reason("tls", accents)), 200u) << "characters, not bytes";
}

TEST_F(LogUploadTest, TheUploadGoesThroughTheSystemProxy) {
  svc_.script(support::kLogsPath, {.status = 204});
  support::FakeConnectProxy proxy(ctx_.get_executor());
  support::ScopedEnv env({{"https_proxy", proxy.url()}});
  make_reporting();
  EXPECT_TRUE(upload("via the proxy"));
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(svc_.port())});
  support::run(ctx_, proxy.stop());
}

TEST_F(LogUploadTest, RequestsWithoutAUsableMessageAndABlankRing) {
  make_reporting();
  serve();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {{"no body", ""},
                        {"not JSON", "{nope"},
                        {"an array", "[1, 2]"},
                        {"a number", R"({"message": 5})"},
                        {"white space", R"({"message": "  \n "})"},
                        {"null", R"({"message": null})"}};
  for (const Case& k : cases) {
    ControllerProbe::ring_log(c())->clear();
    const auto res = send(k.body);
    EXPECT_EQ(res.result_int(), 400) << k.name << ": " << res.body();
    EXPECT_EQ(res.body(), R"({"success":false,"error":"No logs to send"})") << k.name;
  }
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(LogUploadTest, AMessageWithABlankRingIsSentWholeBeforeTheLogs) {
  svc_.script(support::kLogsPath, {.status = 200});
  make_reporting();
  serve();
  ControllerProbe::ring_log(c())->clear();
  const auto res = send(R"({"message": "  it froze\nat 21:00  "})");
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), R"({"success":true})");
  ASSERT_EQ(uploads(), 1u);
  EXPECT_TRUE(body(0).ends_with("/30\n\n-- User message --\nit froze\nat 21:00\n\n--- Logs ---\n")) << body(0);
}

TEST_F(LogUploadTest, AFailedUploadAnswers502AndKeepsTheRing) {
  svc_.script(support::kLogsPath, {.status = 500});
  make_reporting();
  serve();
  const auto before = ControllerProbe::ring_log(c())->lines();
  ASSERT_FALSE(before.empty());
  const auto res = send("");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(answer(res), Json::parse(R"({"success": false, "error": "upload_failed", "detail": "HTTP 500"})"));
  const auto after = ControllerProbe::ring_log(c())->lines();
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "nothing removed";
}

// Only the lines that were sent leave the ring: those logged while the upload
// ran stay for the next report.
TEST_F(LogUploadTest, ASuccessfulSendRemovesOnlyTheLinesItSent) {
  svc_.script(support::kLogsPath, {.mode = FakeHttpsService::Mode::hold, .status = 204});
  make_reporting();
  serve();
  log::get("server")->info("sent with the report");
  support::HttpResponse res;
  auto task = aio::Task::spawn(
      ctx_.get_executor(), "send", [](uint16_t port, support::HttpResponse* out) -> aio::Awaitable<void> {
        *out = co_await support::http_request(port, {.method = "POST", .target = "/api/send_logs", .body = "{}"});
      }(web_port(), &res));
  ASSERT_TRUE(support::run_until(ctx_, [&] { return uploads() == 1; }));
  log::get("server")->info("logged during the upload");
  svc_.release(support::kLogsPath);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
  EXPECT_EQ(res.result_int(), 200) << res.body();
  EXPECT_NE(body(0).find("sent with the report"), std::string::npos);
  EXPECT_EQ(body(0).find("logged during the upload"), std::string::npos);
  const std::string ring = ControllerProbe::ring_log(c())->snapshot();
  EXPECT_EQ(ring.find("sent with the report"), std::string::npos) << ring;
  EXPECT_NE(ring.find("logged during the upload"), std::string::npos) << ring;
  EXPECT_NE(ring.find("Diagnostic logs sent successfully"), std::string::npos) << ring;
}

TEST_F(LogUploadTest, WithoutALogServiceTheManualSendSaysSoAndSendsNothing) {
  make_reporting(false);
  serve();
  const auto res = send(R"({"message": "hello"})");
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(answer(res), Json::parse(R"({"success": false, "error": "not_configured"})"));
  EXPECT_EQ(svc_.accepted(), 0u);
  EXPECT_NE(ControllerProbe::ring_log(c())->snapshot().find("Log service not configured"), std::string::npos);
}

TEST_F(LogUploadTest, AForeignOriginIsRefused) {
  svc_.script(support::kLogsPath, {.status = 200});
  make_reporting();
  serve();
  const auto res = send(R"({"message": "x"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace
}  // namespace qh
