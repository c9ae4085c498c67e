/*
 * Drives streams over loopback sockets, in plain TCP and in TLS under a test authority. A test's
 * main coroutine runs to its end through support::run, while spawned tasks play the other side on
 * the same io_context, so neither side may block the thread. The tests follow bytes through queued
 * writes and echoes, and check how drain, close, abort, resets, time limits and cancellation
 * appear to a caller that waits. Some compare the number of open descriptors before and after, to
 * notice a socket that stays open.
 */
#include "aio/stream.hpp"
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/socket_options.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

using namespace qh;
using aio::Awaitable;

namespace {

struct StreamTest : ::testing::Test {
  asio::io_context ctx;
  aio::Executor ex() { return ctx.get_executor(); }
};

// Plays the server for one connection: it sends back what it reads until an empty read marks the
// end of the stream, then closes. A null tls means plain TCP. The listener comes as a shared_ptr
// parameter, so the coroutine keeps it alive while it waits.
Awaitable<void> echo_once(std::shared_ptr<aio::Listener> listener, asio::ssl::context* tls) {
  auto s = co_await listener->accept();
  if (tls) co_await s->start_tls_server(*tls, 5);
  while (true) {
    auto data = co_await s->read_some();
    if (data.empty()) break;
    s->write(data);
    // Waiting after each write keeps the echo from piling up in memory while the client is slow to
    // read.
    co_await s->drain();
  }
  s->close();
}

Awaitable<void> echo_round_trip(uint16_t port, aio::ConnectOptions opts) {
  auto c = co_await aio::open_connection("127.0.0.1", port, opts);
  Bytes big(300 * 1024);
  // The pattern runs through all 256 byte values before it repeats, because 7 is odd; at i = 37 it
  // gives 259, stored as 3. A lost or shifted piece therefore shows up in the comparison, unless
  // the shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // The stream gets a copy of its own, and big stays here to compare with the echo.
  c->write(std::make_shared<const Bytes>(big));
  auto back = co_await c->read_exactly(big.size(), 10);
  EXPECT_EQ(back, big);
  c->close();
  co_await c->wait_closed();
}

TEST_F(StreamTest, EchoesOverTcp) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  auto server = aio::Task::spawn(ex(), "echo", echo_once(listener, nullptr));
  aio::ConnectOptions opts{.timeout = 5};
  support::run(ctx, echo_round_trip(listener->port(), opts));
}

struct TlsStreamTest : StreamTest {
  support::TestCa ca{{"localhost"}};
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  TlsStreamTest() {
    server_ctx.use_certificate_chain_file(ca.server_cert());
    server_ctx.use_private_key_file(ca.server_key(), asio::ssl::context::pem);
    // The client trusts the test authority only through this call; a context without it refuses
    // the same server certificate.
    client_ctx.load_verify_file(ca.ca_cert());
  }
};

TEST_F(TlsStreamTest, EchoesOverTlsWithTheTestCa) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  auto server = aio::Task::spawn(ex(), "echo", echo_once(listener, &server_ctx));
  aio::ConnectOptions opts{.tls = &client_ctx, .server_hostname = "localhost", .timeout = 5};
  support::run(ctx, echo_round_trip(listener->port(), opts));
}

TEST_F(TlsStreamTest, RefusesAHostNameMismatchAndAnUntrustedCa) {
  asio::ssl::context untrusting{asio::ssl::context::tls_client};
  // Each row breaks one thing only: the first trusts the authority but asks for a name the
  // certificate lacks, the second asks for the right name but trusts no authority.
  struct Case {
    asio::ssl::context* ctx;
    std::string name;
  } cases[] = {{&client_ctx, "wrong.example"}, {&untrusting, "localhost"}};
  for (auto& c : cases) {
    auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would live in the temporary lambda, which is gone after this statement
    // while the task still runs.
    auto server = aio::Task::spawn(ex(), "tls-server", [](auto l, auto* tls) -> Awaitable<void> {
      auto s = co_await l->accept();
      try {
        // The client breaks off the handshake, and whether this side sees that as an error depends
        // on when it happens. Either way the stream is aborted below.
        co_await s->start_tls_server(*tls, 5);
      } catch (const aio::StreamError&) {
      }
      s->abort();
    }(listener, &server_ctx));
    // Capturing by reference works here although the lambda is a temporary: it lives to the end of
    // the full expression, and support::run returns only after the coroutine has ended.
    support::run(ctx, [&]() -> Awaitable<void> {
      try {
        aio::ConnectOptions opts{.tls = c.ctx, .server_hostname = c.name, .timeout = 5};
        co_await aio::open_connection("127.0.0.1", listener->port(), opts);
        ADD_FAILURE() << "connection to " << c.name << " was accepted";
      } catch (const aio::StreamError& e) {
        EXPECT_EQ(e.kind(), aio::StreamError::Kind::tls) << e.what();
      }
    }());
    // Lets the server task finish before the next round sets up its own listener.
    support::run_until(ctx, [&] { return server.done(); });
  }
}

TEST_F(StreamTest, WriteBufferFallsAsThePeerReadsAndDrainWaitsForIt) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  std::shared_ptr<aio::Stream> peer;
  // The lambda has a name because its coroutine reaches the captures through the lambda object,
  // which must outlive the spawned task.
  auto accept_one = [&]() -> Awaitable<void> { peer = co_await listener->accept(); };
  auto acceptor = aio::Task::spawn(ex(), "accept", accept_one());
  std::shared_ptr<aio::Stream> client;
  aio::ConnectOptions plain{.timeout = 5};
  support::run(ctx, [&]() -> Awaitable<void> {
    client = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
  }());
  // A connect can succeed from the kernel's backlog before accept has returned, so the peer may
  // still be null at this point.
  ASSERT_TRUE(support::run_until(ctx, [&] { return peer != nullptr; }));
  // Small kernel buffers so that the transport buffer fills quickly.
  aio::set_buffer_sizes(client->socket(), 16 * 1024, 0);
  aio::set_buffer_sizes(peer->socket(), 0, 16 * 1024);

  const size_t total = 8 * 1024 * 1024;
  auto payload = std::make_shared<const Bytes>(total, 0x5a);
  client->write(payload);
  // Lets the socket take what the kernel has room for. Nobody reads yet, so the rest of the 8 MiB
  // stays in the stream.
  support::poll(ctx);
  size_t before = client->write_buffer_size();
  // The drain below proves something only if it starts above the high-water mark; under it, drain
  // would have no reason to wait.
  EXPECT_GT(before, client->high_water());

  bool drained = false;
  auto drain = [&]() -> Awaitable<void> {
    co_await client->drain();
    drained = true;
  };
  auto drainer = aio::Task::spawn(ex(), "drain", drain());
  // The condition is never true, so the loop runs for the whole 0.05 limit and gives a faulty
  // drain real time to return.
  support::run_until(
      ctx, [] { return false; }, 0.05);
  EXPECT_FALSE(drained) << "drain returned while the peer does not read";

  size_t got = 0;
  std::vector<size_t> pending_seen;
  // With at most 256 KiB a read, emptying 8 MiB takes 32 rounds or more, and each one records what
  // the writer still holds.
  support::run(ctx, [&]() -> Awaitable<void> {
    while (got < total) {
      got += (co_await peer->read_some(256 * 1024, 10)).size();
      pending_seen.push_back(client->write_buffer_size());
    }
  }());
  EXPECT_TRUE(drained);
  EXPECT_EQ(client->write_buffer_size(), 0u);
  // Sorted when read backwards means it never rose: 6, 4, 4, 0 reversed is 0, 4, 4, 6. Nothing is
  // written during the loop, so a rise would be an error in the accounting.
  EXPECT_TRUE(std::is_sorted(pending_seen.rbegin(), pending_seen.rend()));
  EXPECT_LE(pending_seen.front(), before);
}

TEST_F(StreamTest, AbortClosesAtOnceAndEofAndResetAreToldApart) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  std::vector<std::shared_ptr<aio::Stream>> accepted;
  // Accepts without end; the cancel near the bottom of the test is what stops it.
  auto accept_all = [&]() -> Awaitable<void> {
    while (true) accepted.push_back(co_await listener->accept());
  };
  auto acceptor = aio::Task::spawn(ex(), "accept", accept_all());
  // Taken with the listener already open. The listener is closed before the second count, which
  // may thus be lower, hence the comparison with at most.
  int fds_before = support::open_fd_count();
  aio::ConnectOptions plain{.timeout = 5};
  support::run(ctx, [&]() -> Awaitable<void> {
    // Peer closes cleanly: EOF (an incomplete read_exactly included).
    auto a = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
    while (accepted.size() < 1) co_await aio::sleep(0.001);
    // Two bytes arrive where the reader wants four, so the read must raise eof instead of
    // returning a short result.
    accepted[0]->write(Bytes{1, 2});
    accepted[0]->close();
    try {
      co_await a->read_exactly(4, 5);
      ADD_FAILURE() << "no EOF";
    } catch (const aio::StreamError& e) {
      EXPECT_EQ(e.kind(), aio::StreamError::Kind::eof) << e.what();
    }

    // Peer aborts with unread data in its receive queue: a reset.
    auto b = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
    while (accepted.size() < 2) co_await aio::sleep(0.001);
    b->write(Bytes(1000, 1));
    // The reset needs the bytes unread in the peer's receive queue.
    while (accepted[1]->socket().available() < 1000) co_await aio::sleep(0.001);
    accepted[1]->abort();
    // Checked with no wait in between, so a close put off to a later handler would fail here.
    EXPECT_TRUE(accepted[1]->is_closed()) << "abort must close at once";
    try {
      co_await b->read_exactly(1, 5);
      ADD_FAILURE() << "no reset";
    } catch (const aio::StreamError& e) {
      EXPECT_EQ(e.kind(), aio::StreamError::Kind::reset) << e.what();
    }
    a->abort();
    b->abort();
  }());
  acceptor.cancel();
  listener->close();
  // The acceptor's coroutine refers to the local vector and listener, so it must have ended before
  // these go away.
  support::run_until(ctx, [&] { return acceptor.done(); });
  accepted.clear();
  EXPECT_LE(support::open_fd_count(), fds_before);
}

// A peer that neither reads nor writes: close() and abort() end a drain and a
// read in progress at once, and close_bounded() ends on its limit.
TEST_F(StreamTest, CloseAndAbortWakeWaitersAndTheBoundedCloseEndsOnItsLimit) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  std::vector<std::shared_ptr<aio::Stream>> peers;
  auto accept_all = [&]() -> Awaitable<void> {
    while (true) peers.push_back(co_await listener->accept());
  };
  auto acceptor = aio::Task::spawn(ex(), "accept", accept_all());
  aio::FakeClock clock;
  const int fds_before = support::open_fd_count();
  // The first round closes and the second aborts. Both use the same acceptor, and the peers of
  // both rounds stay open and silent until the end.
  for (const bool abort : {false, true}) {
    std::shared_ptr<aio::Stream> c;
    // The peer of an earlier round is still in the list, so the count to wait for is 1 in the
    // first round and 2 in the second.
    const size_t n = peers.size() + 1;
    aio::ConnectOptions plain{.timeout = 5};
    support::run(
        ctx, [&]() -> Awaitable<void> { c = co_await aio::open_connection("127.0.0.1", listener->port(), plain); }());
    ASSERT_TRUE(support::run_until(ctx, [&] { return peers.size() == n; }));
    aio::set_buffer_sizes(c->socket(), 16 * 1024, 0);
    aio::set_buffer_sizes(peers.back()->socket(), 0, 16 * 1024);
    c->write(std::make_shared<const Bytes>(4 * 1024 * 1024, 0x5a));

    std::vector<std::exception_ptr> ended;
    // Catches everything and records it, so both tasks end normally and the test can look at the
    // errors afterwards. The flag picks which wait is under test.
    auto wait_in = [&](bool read) -> Awaitable<void> {
      try {
        if (read) {
          co_await c->read_exactly(1);
        } else {
          co_await c->drain();
        }
      } catch (...) {
        ended.push_back(std::current_exception());
      }
    };
    auto drainer = aio::Task::spawn(ex(), "drain", wait_in(false));
    auto reader = aio::Task::spawn(ex(), "read", wait_in(true));
    support::poll(ctx);
    // Both tasks must still be waiting here, or the wake-up checked below would prove nothing.
    ASSERT_TRUE(ended.empty());
    if (abort) {
      c->abort();
      EXPECT_TRUE(c->is_closed());
    } else {
      // After close() the stream keeps trying to send its buffer, and since the peer never reads,
      // that cannot end by itself. Waiters are nevertheless woken now and do not have to sit out
      // the flush.
      c->close();
      EXPECT_FALSE(c->is_closed()) << "the flush goes on";
    }
    ASSERT_TRUE(support::run_until(ctx, [&] { return drainer.done() && reader.done(); }));
    ASSERT_EQ(ended.size(), 2u);
    // A local close or abort gives the closed kind to reader and drainer alike, never eof or
    // reset, which tell of the peer.
    for (const auto& e : ended) EXPECT_EQ(aio::classify(e), aio::ErrorKind::closed);
    if (!abort) {
      bool closed_in_time = true;
      bool done = false;
      auto bounded = [&]() -> Awaitable<void> {
        // The stream is already closing, so this call only puts a limit on the flush. The limit
        // runs on the fake clock, which makes the moment it ends exact.
        closed_in_time = co_await aio::close_bounded(c, 1.0, clock);
        done = true;
      };
      auto closer = aio::Task::spawn(ex(), "close", bounded());
      // At 0.999 the close must still be waiting; the next 0.001 reaches the limit of 1.0. It then
      // returns false, because the limit and not the flush ended it, and the stream is closed all
      // the same.
      support::advance(ctx, clock, 0.999, 0.001);
      EXPECT_FALSE(done);
      support::advance(ctx, clock, 0.001, 0.001);
      ASSERT_TRUE(support::run_until(ctx, [&] { return done; }));
      EXPECT_FALSE(closed_in_time);
      EXPECT_TRUE(c->is_closed());
    }
  }
  for (auto& p : peers) p->abort();
  peers.clear();
  acceptor.cancel();
  listener->close();
  support::run_until(ctx, [&] { return acceptor.done(); });
  EXPECT_LE(support::open_fd_count(), fds_before);
}

TEST_F(StreamTest, ReadTimeoutAndRefusedConnection) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  // Holds the accepted stream for the whole test. If it were dropped, its socket would close and
  // the read would meet the end of the stream instead of its time limit.
  std::shared_ptr<aio::Stream> keep;
  auto accept_one = [&]() -> Awaitable<void> { keep = co_await listener->accept(); };
  auto acceptor = aio::Task::spawn(ex(), "accept", accept_one());
  uint16_t closed_port = support::free_port();
  aio::ConnectOptions plain{.timeout = 5};
  support::run(ctx, [&]() -> Awaitable<void> {
    auto c = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
    EXPECT_THROW(co_await c->read_exactly(1, 0.02), aio::TimeoutError);
    try {
      co_await aio::open_connection("127.0.0.1", closed_port, plain);
      ADD_FAILURE() << "connected to a closed port";
    } catch (const aio::StreamError& e) {
      EXPECT_EQ(e.kind(), aio::StreamError::Kind::refused);
    }
  }());
}

// The time limit of reads is one per connection: it survives a time-out, a
// timer armed for an earlier and shorter limit never cuts a later read, and the
// task's own cancellation still wins over the limit. (Real time: the limits are
// short; nothing here asserts a duration.)
TEST_F(StreamTest, ReadTimeLimitsOfOneConnection) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  std::shared_ptr<aio::Stream> server;
  auto accept_one = [&]() -> Awaitable<void> { server = co_await listener->accept(); };
  auto acceptor = aio::Task::spawn(ex(), "accept", accept_one());
  aio::ConnectOptions plain{.timeout = 5};
  support::run(ctx, [&]() -> Awaitable<void> {
    auto c = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
    // The accept must have finished before server is used below; until then it is null.
    co_await acceptor.join();
    EXPECT_THROW(co_await c->read_exactly(1, 0.02), aio::TimeoutError);

    // Read on after a time-out; the short limit's timer stays armed...
    server->write(Bytes{1, 2});
    EXPECT_EQ(co_await c->read_exactly(2, 0.05), (Bytes{1, 2}));
    // ...and fires while this longer-limited read waits: it goes on.
    auto late_write = [](std::shared_ptr<aio::Stream> s) -> Awaitable<void> {
      // The write comes after the earlier 0.05 limit has passed and well within the new limit of
      // 5, so the waiting read has to outlast the old timer.
      co_await aio::sleep(0.15);
      s->write(Bytes{3});
    };
    auto writer = aio::Task::spawn(ex(), "late-write", late_write(server));
    uint8_t got[4] = {};
    EXPECT_EQ(co_await c->read_some_into(got, 5), 1u);
    EXPECT_EQ(got[0], 3);
    co_await writer.join();

    // Cancelling the reading task ends a limited read with Cancelled.
    auto reader = [](std::shared_ptr<aio::Stream> s) -> Awaitable<void> { co_await s->read_exactly(1, 5); };
    auto task = aio::Task::spawn(ex(), "reader", reader(c));
    // Lets the reader start and reach its read. Cancelled before its first run, the task would end
    // without testing the read at all.
    co_await aio::yield();
    task.cancel();
    EXPECT_THROW(co_await task.join(), aio::Cancelled);

    // Buffered bytes come first, then the socket's.
    server->write(Bytes{4, 5, 6});
    EXPECT_EQ(co_await c->read_exactly(1, 5), (Bytes{4}));
    // The bytes 5 and 6 were left over by the read of one byte; the result is 2 although the
    // buffer has room for four.
    EXPECT_EQ(co_await c->read_some_into(got, 5), 2u);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], 6);
    c->close();
  }());
}

}  // namespace

namespace {
// Many small writes while a big one is in flight: coalescing must never touch
// the bytes the socket is sending, and every byte arrives once, in order.
TEST_F(StreamTest, SmallWritesDuringAWriteArriveIntactAndInOrder) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  auto server = aio::Task::spawn(ex(), "echo", echo_once(listener, nullptr));
  aio::ConnectOptions plain{.timeout = 5};
  support::run(ctx, [&]() -> Awaitable<void> {
    auto c = co_await aio::open_connection("127.0.0.1", listener->port(), plain);
    Bytes expected;
    for (int i = 0; i < 20000; ++i) {
      // Sizes cycle through 1 to 97 and values through 256; at i = 100 the piece is 4 bytes of
      // value 100. The pair repeats only after 97 * 256 = 24832 pieces, more than are sent, so no
      // two pieces are alike.
      Bytes piece(1 + i % 97, static_cast<uint8_t>(i));
      expected.insert(expected.end(), piece.begin(), piece.end());
      // The piece is gone at the end of this pass, so the stream has to copy its bytes before
      // write returns.
      c->write(piece);
      // Gives the socket a turn now and then, so that later pieces are queued while earlier bytes
      // are being sent. Without it everything would be queued before the first send could finish.
      if (i % 1000 == 0) co_await aio::yield();
    }
    auto back = co_await c->read_exactly(expected.size(), 10);
    // Compared as a plain condition, so a failure does not print nearly a million bytes twice.
    EXPECT_TRUE(back == expected);
    c->close();
  }());
}
// Message writes (a header copied, a body shared) mixed with plain copies and
// shared buffers, many at once so that the socket takes them in partial
// writes: the peer gets every byte, in order, over TCP and over TLS.
Awaitable<void> mixed_writes_round_trip(uint16_t port, aio::ConnectOptions opts) {
  auto c = co_await aio::open_connection("127.0.0.1", port, opts);
  Bytes expected;
  auto add = [&](std::span<const uint8_t> bytes) { expected.insert(expected.end(), bytes.begin(), bytes.end()); };
  for (int i = 0; i < 400; ++i) {
    const size_t head_sizes[] = {0, 1, 12, 16, 17, 40};
    Bytes head(head_sizes[i % 6], static_cast<uint8_t>(0x80 + i));
    // The factor scatters the sizes over 0 to 5999: i = 0 gives an empty body, 1 gives 1919 and 2
    // gives 3838.
    auto body = std::make_shared<const Bytes>(static_cast<size_t>((i * 7919) % 6000), static_cast<uint8_t>(i));
    switch (i % 4) {
      case 0:
        // At i = 0 both parts are missing, an empty header and a null body, and the write must add
        // nothing to the stream.
        c->write(head, i % 8 == 0 ? nullptr : body);  // a header alone when the body is null
        add(head);
        if (i % 8 != 0) add(*body);
        break;
      case 1:
        c->write(head, body);
        add(head);
        add(*body);
        break;
      case 2:
        // The header is a local of this pass, so this form has to copy it; the shared body is not
        // sent in this case.
        c->write(std::span<const uint8_t>(head));
        add(head);
        break;
      default:
        c->write(body);
        add(*body);
        break;
    }
    if (i % 100 == 0) co_await aio::yield();
  }
  auto back = co_await c->read_exactly(expected.size(), 20);
  EXPECT_TRUE(back == expected);
  c->close();
  co_await c->wait_closed();
}

TEST_F(StreamTest, MessageWritesArriveIntactAndInOrder) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  auto server = aio::Task::spawn(ex(), "echo", echo_once(listener, nullptr));
  support::run(ctx, mixed_writes_round_trip(listener->port(), {.timeout = 5}));
}

TEST_F(TlsStreamTest, MessageWritesArriveIntactAndInOrder) {
  auto listener = std::make_shared<aio::Listener>(ex(), "127.0.0.1", 0);
  auto server = aio::Task::spawn(ex(), "echo", echo_once(listener, &server_ctx));
  aio::ConnectOptions opts{.tls = &client_ctx, .server_hostname = "localhost", .timeout = 5};
  support::run(ctx, mixed_writes_round_trip(listener->port(), opts));
}
}  // namespace
