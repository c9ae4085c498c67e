// A peer that resets its connection while this side shuts it down must never
// keep the socket open: shutdown errors are ignored and the descriptor is
// always closed and released.
#include "aio/errors.hpp"
#include "aio/stream.hpp"
#include "aio/task.hpp"
#include "aio/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

using namespace qh;
using aio::Awaitable;

namespace {

// A plain blocking client socket connected to 127.0.0.1:port.
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with SO_LINGER 0: the peer gets a reset, not a FIN.
void reset_close(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Waits (a safety limit only) until the socket reports the peer's reset.
void wait_for_reset(aio::Stream& s) {
  pollfd p{s.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(p.revents & (POLLERR | POLLHUP));
}

size_t error_lines(const support::LogCapture& logs) {
  size_t n = 0;
  for (const auto& l : logs.lines()) n += l.level >= spdlog::level::err;
  return n;
}

Awaitable<void> accept_tls(aio::Listener* listener, asio::ssl::context* tls, std::shared_ptr<aio::Stream>* out) {
  auto s = co_await listener->accept();
  co_await s->start_tls_server(*tls, 10);
  *out = s;
}

struct SocketResetTest : ::testing::Test {
  asio::io_context ctx;
  support::LogCapture logs;
  aio::Executor ex() { return ctx.get_executor(); }

  // Closes `s` one way or another and checks that it ends closed and released.
  Awaitable<void> expect_released(std::shared_ptr<aio::Stream> s, int fds_before) {
    co_await aio::with_timeout(s->wait_closed(), 10);
    EXPECT_TRUE(s->is_closed());
    s.reset();
    EXPECT_EQ(support::open_fd_count(), fds_before);
  }
};

TEST_F(SocketResetTest, CloseAfterThePeerResetReleasesTheSocket) {
  aio::Listener listener(ex(), "127.0.0.1", 0);
  int fds = support::open_fd_count();
  support::run(ctx, [&]() -> Awaitable<void> {
    int client = raw_connect(listener.port());
    auto s = co_await listener.accept();
    reset_close(client);
    wait_for_reset(*s);
    bool closed_hook = false;
    s->on_closed([&] { closed_hook = true; });
    s->close();  // shutdown() now fails (ENOTCONN): the socket must close anyway
    co_await expect_released(s, fds);
    EXPECT_TRUE(closed_hook);
  }());
  EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

TEST_F(SocketResetTest, AbortAndReadFailureAfterAResetReleaseTheSocket) {
  aio::Listener listener(ex(), "127.0.0.1", 0);
  int fds = support::open_fd_count();
  support::run(ctx, [&]() -> Awaitable<void> {
    // The reset is met by a read first, then the stream is closed.
    int c1 = raw_connect(listener.port());
    auto s1 = co_await listener.accept();
    reset_close(c1);
    try {
      auto got = co_await s1->read_some(1024, 5);
      EXPECT_TRUE(got.empty());
    } catch (const aio::StreamError& e) {
      EXPECT_EQ(e.kind(), aio::StreamError::Kind::reset) << e.what();
    }
    s1->close();
    co_await expect_released(s1, fds);

    // Aborted after the reset.
    int c2 = raw_connect(listener.port());
    auto s2 = co_await listener.accept();
    reset_close(c2);
    wait_for_reset(*s2);
    s2->abort();
    co_await expect_released(s2, fds);
  }());
  EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

// The peer resets while the close still has buffered data to send.
TEST_F(SocketResetTest, ResetWhileClosingWithUnsentData) {
  aio::Listener listener(ex(), "127.0.0.1", 0);
  int fds = support::open_fd_count();
  support::run(ctx, [&]() -> Awaitable<void> {
    int client = raw_connect(listener.port());
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto s = co_await listener.accept();
    s->write(std::make_shared<const Bytes>(Bytes(8 * 1024 * 1024, 0x5A)));  // far more than the socket takes
    s->close();
    EXPECT_FALSE(s->is_closed());  // still flushing
    reset_close(client);
    co_await expect_released(s, fds);
  }());
  EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

// Over TLS the close sends close_notify and waits for the peer's; the peer
// resets instead.
TEST_F(SocketResetTest, ResetDuringTheTlsCloseExchange) {
  support::TestCa ca({"localhost"});
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(ca.server_cert());
  server_ctx.use_private_key_file(ca.server_key(), asio::ssl::context::pem);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.load_verify_file(ca.ca_cert());

  aio::Listener listener(ex(), "127.0.0.1", 0);
  int fds = support::open_fd_count();
  support::run(ctx, [&]() -> Awaitable<void> {
    aio::ConnectOptions opts;
    opts.tls = &client_ctx;
    opts.server_hostname = "localhost";
    opts.timeout = 10;
    std::shared_ptr<aio::Stream> s;
    auto server = aio::Task::spawn(ex(), "tls-accept", accept_tls(&listener, &server_ctx, &s));
    auto client = co_await aio::open_connection("127.0.0.1", listener.port(), opts);
    co_await server.join();
    s->close();
    // Let the server's close_notify go out, then reset from the client side.
    auto notify = co_await client->read_some(1024, 5);
    EXPECT_TRUE(notify.empty());  // the close_notify reads as the end of the stream
    client->socket().set_option(asio::socket_base::linger(true, 0));
    client->socket().close();
    co_await expect_released(s, fds);  // the client's socket is closed already
    client->abort();
  }());
  EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

// Many clients that connect and reset: nothing accumulates.
TEST_F(SocketResetTest, AResetStormLeavesNoDescriptorBehind) {
  aio::Listener listener(ex(), "127.0.0.1", 0);
  int fds = support::open_fd_count();
  support::run(ctx, [&]() -> Awaitable<void> {
    std::vector<std::shared_ptr<aio::Stream>> streams;
    for (int i = 0; i < 50; ++i) {
      int c = raw_connect(listener.port());
      auto s = co_await listener.accept();
      ::send(c, "GET / HTTP/1.1\r\n\r\n", 18, 0);
      reset_close(c);
      streams.push_back(s);
    }
    for (auto& s : streams) {
      wait_for_reset(*s);
      s->write(std::make_shared<const Bytes>(Bytes(1024, 1)));
      s->close();
    }
    for (auto& s : streams) co_await aio::with_timeout(s->wait_closed(), 10);
    streams.clear();
    EXPECT_EQ(support::open_fd_count(), fds);
  }());
  EXPECT_EQ(error_lines(logs), 0u) << logs.dump();
}

}  // namespace
