// The relay client against nginx-rtmp: publishing over rtmp and over rtmps
// (nginx's stream module with TLS in front), and the graceful close.
#include "relay/relay_forwarder.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace qh;

namespace {

template <class T>
aio::Awaitable<void> store(aio::Awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(op);
}

template <class T>
T run_value(asio::io_context& ctx, aio::Awaitable<T> op, double limit_s = 30.0) {
  auto out = std::make_shared<std::optional<T>>();
  support::run(ctx, store(std::move(op), out), limit_s);
  if (!out->has_value()) throw std::runtime_error("operation did not finish");
  return **out;
}

std::shared_ptr<asio::ssl::context> trusting(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(ca_file);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

TEST(RelayNginx, PublishesAndClosesGracefully) {
  support::NginxRtmp nginx({});
  asio::io_context ctx;
  support::LogCapture logs;
  auto relay = std::make_shared<RelayForwarder>(nginx.url(), "relaykey1");
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump() << nginx.error_log();
  EXPECT_TRUE(support::run_until(ctx, [&] { return nginx.is_publishing("relaykey1"); }, 10.0)) << nginx.stat();

  support::run(ctx, relay->disconnect());
  EXPECT_FALSE(relay->is_connected());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Disconnected from " + nginx.url() + " (graceful)"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Sent FCUnpublish"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Sent deleteStream"));
  // nginx saw the publisher leave.
  EXPECT_TRUE(support::run_until(ctx, [&] { return !nginx.is_publishing("relaykey1"); }, 10.0)) << nginx.stat();
}

TEST(RelayNginx, PublishesOverTlsAndRefusesAWrongHostName) {
  support::TestCa ca({"rtmp.quillhaven.test"});
  support::NginxRtmp nginx({.tls_cert = ca.server_cert(), .tls_key = ca.server_key()});
  asio::io_context ctx;
  support::LogCapture logs;
  auto tls = trusting(ca.ca_cert());

  // The certificate names 127.0.0.1: the address verifies.
  auto relay = std::make_shared<RelayForwarder>(nginx.tls_url("127.0.0.1"), "tlskey1", 1, RelayForwarder::DisconnectCallback{},
                                                RelayOptions{nullptr, tls});
  EXPECT_TRUE(relay->use_tls);
  ASSERT_TRUE(run_value(ctx, relay->connect())) << logs.dump() << nginx.error_log();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Connecting to 127.0.0.1:" + std::to_string(nginx.rtmps_port()) + " (TLS)"));
  EXPECT_TRUE(support::run_until(ctx, [&] { return nginx.is_publishing("tlskey1"); }, 10.0)) << nginx.stat();
  support::run(ctx, relay->disconnect());

  // "localhost" reaches the same server but is not a name of its certificate.
  auto wrong = std::make_shared<RelayForwarder>(nginx.tls_url("localhost"), "tlskey2", 1,
                                                RelayForwarder::DisconnectCallback{}, RelayOptions{nullptr, tls});
  EXPECT_FALSE(run_value(ctx, wrong->connect()));
  EXPECT_FALSE(wrong->network_unreachable);
  ASSERT_TRUE(wrong->last_connection_error());
  EXPECT_FALSE(nginx.is_publishing("tlskey2"));

  // A context that trusts another CA refuses the server too.
  support::TestCa other_ca({"rtmp.quillhaven.test"});
  auto untrusted = std::make_shared<RelayForwarder>(nginx.tls_url("127.0.0.1"), "tlskey3", 1,
                                                    RelayForwarder::DisconnectCallback{},
                                                    RelayOptions{nullptr, trusting(other_ca.ca_cert())});
  EXPECT_FALSE(run_value(ctx, untrusted->connect()));
  EXPECT_FALSE(untrusted->network_unreachable);
}
