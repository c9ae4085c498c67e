// No secret leaves in a diagnostic report: ffmpeg publishes into the ingest
// under a sentinel key, the program relays to the nginx fixture, and every
// other key the program holds (the custom key, a per-stream key, each
// destination key, the delay-share secret) is a sentinel of its own. Warnings
// are provoked (a destination on a closed port, one without a usable key), a
// report is sent by hand and an automatic one leaves at stop; neither the
// fake log service nor the proxy in front of it, nor the log ring, ever sees
// a sentinel, whole or by its first 8 characters.
#include "support/controller_probe.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fake_https.hpp"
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

class ReportSecretsEndToEnd : public support::EndToEndFixture {
 protected:
  void TearDown() override {
    if (publisher_) publisher_->signal(SIGKILL);
    svc_.release("/api/logs");
    EndToEndFixture::TearDown();
    support::run(ctx_, svc_.stop());
    support::run(ctx_, proxy_.stop());
  }

  // Where a sentinel was found, or "" when nowhere.
  static std::string leak(const std::string& text) {
    for (const char* secret : {kIngestKey, kCustomKey, kStreamKey2, kDestOne, kDestTwo, kShareSecret}) {
      const std::string whole(secret);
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
  make(real_relays({.tls_context = support::client_context_trusting(ca_)}));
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

  auto res = call({.method = "POST", .target = "/api/send_logs", .body = R"({"message": "the stream froze"})"});
  EXPECT_EQ(res.result_int(), 200) << res.body();
  // The stop sends the automatic report at once.
  post("/api/stop");

  const auto requests = svc_.requests();
  bool manual = false;
  bool automatic = false;
  for (const auto& request : requests) {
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
}

}  // namespace
}  // namespace qh
