// No secret leaves in a diagnostic report: ffmpeg publishes into the ingest
// under a sentinel key, the program relays to the nginx fixture, and every
// other key the program holds (the custom key, a per-stream key, each
// destination key, the delay-share secret, a TikTok token, the login's code
// and its verifier) is a sentinel of its own. Warnings
// are provoked (a destination on a closed port, one without a usable key), a
// report is sent by hand and an automatic one leaves at stop; neither the
// fake log service nor the proxy in front of it, nor the log ring, ever sees
// a sentinel, whole or by its first 8 characters.
#include "settings/crypto.hpp"
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fake_browser_opener.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/ffmpeg.hpp"
#include "support/net.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace qh {
namespace {

const char* const kIngestKey = "zqIngKey_4417_Wt8sLpQ2";
const char* const kCustomKey = "zqCusKey_5521_Xb3nMa7R";
const char* const kStreamKey2 = "zqPerKey_6632_Hy5cVd1E";
const char* const kDestOne = "zqDstOne_7743_Jk9fGh4T";
const char* const kDestTwo = "zqDstTwo_8854_Lm2pQs6U";
const char* const kShareSecret = "zqShrSec_9965_Nr7tBw3Y";
const char* const kTikTokToken = "zqTikTok_1076_Pq4wEe8Z";
const char* const kLoginCode = "zqLgCode_2187_Rs6yFf9A";

class ReportSecretsEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    if (publisher_) publisher_->signal(SIGKILL);
    svc_.release("/api/logs");
    EndToEndFixture::TearDown();
    support::run(ctx_, svc_.stop());
    support::run(ctx_, proxy_.stop());
    crypto::set_layer(nullptr);
  }

  // Where a sentinel was found, or "" when nowhere.
  std::string leak(const std::string& text) const {
    std::vector<std::string> secrets = {kIngestKey, kCustomKey, kStreamKey2, kDestOne, kDestTwo, kShareSecret,
                                        kTikTokToken, kLoginCode};
    if (!verifier_.empty()) secrets.push_back(verifier_);
    for (const std::string& whole : secrets) {
      if (text.find(whole.substr(0, 8)) != std::string::npos) {
        const size_t at = text.find(whole.substr(0, 8));
        const size_t from = text.rfind('\n', at);
        return whole + " in: " + text.substr(from == std::string::npos ? 0 : from + 1, 300);
      }
    }
    return {};
  }

  support::TestCa ca_;
  support::FakeHttpsService svc_{ctx_.get_executor(), ca_};
  support::FakeConnectProxy proxy_{ctx_.get_executor()};
  std::optional<support::Process> publisher_;
  std::string verifier_;  // the TikTok login's, once known
  std::shared_ptr<support::FakeDataProtection> protection_ = std::make_shared<support::FakeDataProtection>();
};

TEST_F(ReportSecretsEndToEnd, NoSecretReachesTheLogServiceTheProxyOrTheRing) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  support::NginxRtmp nginx({.app = "live", .more_apps = {"a"}});
  const uint16_t closed = support::free_port();
  const std::string closed_url = "rtmp://127.0.0.1:" + std::to_string(closed) + "/app";
  svc_.script("/api/logs", {.status = 204});

  std::filesystem::create_directories(dir_.file("Quillhaven"));
  const Json settings{
      {"use_custom_rtmp", true},
      {"custom_rtmp_server", nginx.url()},
      {"custom_stream_key", kCustomKey},
      {"custom_stream_keys", {{"2", kStreamKey2}}},
      {"multistream_enabled", true},
      {"relay_targets",
       Json::array(
           {Json{{"id", "a"}, {"name", "A"}, {"url", nginx.url("a")}, {"key", kDestOne}, {"mode", "horizontal"}},
            Json{{"id", "b"}, {"name", "B"}, {"url", closed_url}, {"key", kDestTwo}, {"mode", "horizontal"}}})},
      {"delay_share_enabled", false},
      {"delay_share_id", "zzshareid"},
      {"delay_share_secret", kShareSecret},
  };
  support::write_file(dir_.file("Quillhaven/quillhaven_config.json"), settings.dump(2));
  support::ScopedEnv env({{"QH_LOG_HOST", "127.0.0.1:" + std::to_string(svc_.port())},
                          {"QH_LOG_UPLOAD_TOKEN", std::string(64, 'b')},
                          {"https_proxy", proxy_.url()},
                          {"HTTPS_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"HTTP_PROXY", std::nullopt}});
  crypto::set_layer(protection_);
  ControllerSeams seams = real_relays({.tls_context = support::client_context_trusting(ca_)});
  auto opener = std::make_shared<support::FakeBrowserOpener>();
  seams.browser_opener = opener;
  make(std::move(seams));
  support::ControllerProbe::services(c()).tiktok_api_host = "127.0.0.1:" + std::to_string(svc_.port());
  serve();

  publisher_ =
      support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/" + kIngestKey,
                                      {.seconds = 60}, dir_.file("ffmpeg.log"));
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return nginx.is_publishing(kDestOne, "a"); }, 30.0))
      << nginx.stat();
  auto& ring = *support::ControllerProbe::ring_log(c());
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return ring.snapshot().find("scheduling retry") != std::string::npos; }, 30.0))
      << ring.snapshot();

  // A destination without a usable key is dropped with a warning.
  Json targets = settings["relay_targets"];
  targets.push_back(Json{{"id", "c"}, {"name", "C"}, {"url", "rtmp://127.0.0.1:1/c"}, {"key", ""}});
  post("/api/relay_targets", Json{{"relay_targets", targets}});
  ASSERT_NE(ring.snapshot().find("aucune cle utilisable"), std::string::npos);

  // A TikTok login links the account; the account read is refused with a body
  // that echoes the token; a second login's exchange is refused (a warning).
  svc_.queue("/api/v5/slobs/auth/data", {.body = std::string(R"({"data": {"oauth_token": ")") + kTikTokToken + "\"}}"});
  svc_.script("/api/v5/slobs/auth/data", {.status = 401});
  svc_.script("/api/v5/slobs/tiktok/info",
              {.status = 500, .body = std::string(R"({"message": "bad token )") + kTikTokToken + "\"}"});
  std::vector<std::string> answers;
  for (int login = 0; login < 2; ++login) {
    auto started = call({.method = "POST", .target = "/api/tiktok/login"});
    answers.push_back(started.body());
    ASSERT_EQ(started.result_int(), 200) << started.body();
    auto flow = c().tiktok_live().login();
    ASSERT_TRUE(flow);
    verifier_ = flow->_verifier_();
    auto back = [](uint16_t port) -> aio::Awaitable<void> {
      co_await support::http_request(port, {.target = std::string("/?code=") + kLoginCode});
    };
    support::run(ctx_, back(static_cast<uint16_t>(flow->port)));
    ASSERT_TRUE(support::run_until(ctx_, [&] { return c().tiktok_live().login_task().done(); }));
    answers.push_back(call({.method = "GET", .target = "/api/tiktok/status"}).body());
  }
  EXPECT_NE(ring.snapshot().find("TikTok : connexion échouée (échange du code refusé (HTTP 401))"), std::string::npos);
  for (const auto& answer : answers) EXPECT_EQ(leak(answer), "");
  support::ControllerProbe::settings_saves(c()).wait_idle();  // the login's save does not wait for the disk
  const std::string file = support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("");
  EXPECT_NE(file.find("dpapi:"), std::string::npos) << "the token is stored protected";
  EXPECT_EQ(leak(file), "");

  auto res = call({.method = "POST", .target = "/api/send_logs", .body = R"({"message": "the stream froze"})"});
  EXPECT_EQ(res.result_int(), 200) << res.body();
  // The stop sends the automatic report at once.
  post("/api/stop");

  const auto requests = svc_.requests();
  bool manual = false;
  bool automatic = false;
  for (const auto& request : requests) {
    // The TikTok service itself is given the token, the code and the verifier.
    if (request.target.starts_with("/api/v5/slobs/")) continue;
    manual |= request.body.find("-- User message --\nthe stream froze\n") != std::string::npos;
    automatic |= request.body.find("-- Incident (automatic report) --\n") != std::string::npos;
    EXPECT_EQ(leak(request.target + "\n" + request.body), "");
    for (const auto& [name, value] : request.headers) EXPECT_EQ(leak(name + ": " + value), "") << name;
  }
  EXPECT_TRUE(manual) << requests.size() << " requests";
  EXPECT_TRUE(automatic) << requests.size() << " requests";
  EXPECT_FALSE(proxy_.targets().empty());
  for (const auto& target : proxy_.targets()) EXPECT_EQ(leak(target), "");
  EXPECT_EQ(leak(ring.snapshot()), "");
  EXPECT_EQ(leak(support::read_file(dir_.file("Quillhaven/quillhaven_config.json")).value_or("")), "");
}

}  // namespace
}  // namespace qh
