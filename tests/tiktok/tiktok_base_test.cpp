// Which base address the controller's TikTok client calls: the web API host
// setting, or the replacement from the environment when it may be used.
#include "support/controller_fixture.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

using support::FakeHttpsService;

const std::string kToken = "SENTINEL-tok-7f3a9";

class TikTokBaseTest : public support::ControllerFixture {};

TEST_F(TikTokBaseTest, ReplacementBaseUsedOnlyOverHttpsOrLoopback) {
  support::ScopedEnv no_proxy(support::kNoProxyEnv);
  // The certificate is issued for localhost, which is why the TLS addresses below use that name.
  support::TestCa ca({"localhost"});
  FakeHttpsService svc(ctx_.get_executor(), ca);
  FakeHttpsService plain(ctx_.get_executor(), ca, nullptr, /*tls=*/false);
  const std::string answer = R"({"username": "dana"})";
  // Both base paths are on the same server, so the recorded target is what tells the host setting
  // from the replacement.
  svc.script("/api/v5/slobs/tiktok/info", {.body = answer});
  svc.script("/custom/base/tiktok/info", {.body = answer});
  plain.script("/api/v5/slobs/tiktok/info", {.body = answer});
  // Host and port without scheme or path; the first case shows that https and /api/v5/slobs are
  // supplied by the controller.
  const std::string host_setting = "localhost:" + std::to_string(svc.port());

  struct Case {
    std::string name;
    std::optional<std::string> env;
    FakeHttpsService* reached;
    std::string target;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"unset: the host setting", std::nullopt, &svc, "/api/v5/slobs/tiktok/info", false},
      {"empty: the host setting", "", &svc, "/api/v5/slobs/tiktok/info", false},
      {"https: used", svc.url("/custom/base/", "localhost"), &svc, "/custom/base/tiktok/info", false},
      {"http on loopback: used without TLS", plain.url("/api/v5/slobs"), &plain, "/api/v5/slobs/tiktok/info", false},
      {"http elsewhere: ignored", "http://example.invalid/api/v5/slobs", &svc, "/api/v5/slobs/tiktok/info", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before make(), because the line about an ignored base is expected in the log as soon as
    // the controller exists, before any request.
    support::ScopedEnv env({{"QH_TIKTOK_API_HOST", host_setting}, {"QH_TIKTOK_API_BASE", c.env}});
    support::LogCapture logs;
    ControllerSeams seams;
    // Without this context the client would not trust the test CA and the TLS cases would fail at
    // the handshake.
    seams.tls_context = support::client_context_trusting(ca);
    StreamController& controller = make(std::move(seams));
    support::ControllerProbe::tiktok_token(controller) = kToken;
    EXPECT_EQ(logs.count(spdlog::level::info, "QH_TIKTOK_API_BASE"), c.ignored ? 1u : 0u) << logs.dump();
    // An empty value is skipped, since every text contains the empty string.
    if (c.env) EXPECT_FALSE(c.env->empty() ? false : logs.contains_text(*c.env)) << "the value is never logged";

    // Both services live through all the cases, so requests are counted as differences.
    const size_t svc_before = svc.requests().size();
    const size_t plain_before = plain.requests().size();
    auto client = support::ControllerProbe::tiktok_client(controller);
    std::string name;
    // The client and the output pointer are parameters, not captures: parameters are copied into
    // the coroutine's frame, so the client stays alive while the call is suspended.
    auto body = [](std::shared_ptr<tiktok::TikTokLiveClient> cl, std::string* out) -> aio::Awaitable<void> {
      *out = co_await cl->username();
    };
    await(body(client, &name));
    EXPECT_EQ(name, "dana");
    // With the loopback replacement, for example, the TLS service must see 0 new requests and the
    // plain one 1.
    EXPECT_EQ(svc.requests().size() - svc_before, c.reached == &svc ? 1u : 0u);
    EXPECT_EQ(plain.requests().size() - plain_before, c.reached == &plain ? 1u : 0u);
    const auto seen = c.reached->requests().back();
    EXPECT_EQ(seen.target, c.target);
    // Compared inside EXPECT_TRUE so that a failure does not print the token.
    EXPECT_TRUE(seen.header("Authorization") == "Bearer " + kToken) << "the account's token";
    EXPECT_FALSE(logs.contains_text(kToken));
  }
  await(svc.stop());
  await(plain.stop());
}

}  // namespace
}  // namespace qh
