// Losses and their reasons, stall detection, the reconnect schedule on virtual
// time, teardown and the graceful close, against the scripted server.
#include "relay_fixture.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "support/net.hpp"

#include "aio/sync.hpp"

#include <gtest/gtest.h>

using namespace qh;
using namespace qh::relay_test;
using spdlog::level::level_enum;

namespace {

namespace amf0 = rtmp::amf0;

// The tests look for its last four characters, KEY1, in the relay's error line and require that
// the whole key appears in no captured line.
constexpr const char* kKey = "live_777_lifecycleKEY1";

// Builds the AMF0 body of a server command: the name, the transaction number, a null where the
// command object would be, then the info object. The relay's verdict is tested through the name,
// level and code; the description is the same in every call.
Bytes server_command(const std::string& name, double txn, const std::string& level, const std::string& code) {
  Bytes out;
  amf0::write_string(out, name);
  amf0::write_number(out, txn);
  amf0::write_null(out);
  amf0::Json info = amf0::Json::object();
  info["level"] = level;
  info["code"] = code;
  info["description"] = "from the test";
  amf0::write_object(out, info);
  return out;
}

class RelayLifecycle : public RelayFixture {
 protected:
  // The key has to be replaced here, before a test calls make(), because make_relay() passes it to
  // the relay's constructor.
  RelayLifecycle() { key = kKey; }
  // An ASSERT returns only from the function it stands in, so after a failed connection the
  // calling test still goes on to its next line. The captured log is printed to explain the
  // failure.
  void must_connect() { ASSERT_TRUE(connect()) << logs.dump(); }

  // A published relay whose destination has stopped reading, with `min_pending`
  // bytes stuck in its transport.
  void connect_to_stalled_destination(int64_t min_pending = 1) {
    // The small receive buffer makes the destination fill up after few frames. The order matters:
    // the server must still be reading for the handshake and the publish to succeed, so reading is
    // paused only after must_connect().
    Server::Script script;
    script.receive_buffer = 8192;
    make(script);
    must_connect();
    server->pause_reading();
    fill_until_stuck(min_pending);
  }

  // Sends until the destination's buffers are full and our transport holds at
  // least `min_pending` bytes that do not move.
  void fill_until_stuck(int64_t min_pending = 1) {
    RelayForwarderProbe p = probe();
    support::run(ctx, invoke([&]() -> aio::Awaitable<void> {
                   // Stops as soon as enough bytes are pending. The 400 frames of 64000 bytes,
                   // about 25 MB, are only a limit against looping for ever if the destination
                   // keeps accepting data. The first frame is a keyframe, and timestamps go 0, 33,
                   // 66 and so on.
                   for (int i = 0; i < 400 && p.transport_pending() < min_pending; ++i) {
                     // (A local: g++ 12 destroys a conditional's temporary twice inside co_await.)
                     SharedBytes frame = i == 0 ? keyframe(64000) : interframe(64000);
                     co_await relay->send_video(frame, i * 33);
                     // Handing control back to the loop lets pending writes run, so that
                     // transport_pending() counts what the socket no longer takes and not merely
                     // what has not been written yet.
                     for (int k = 0; k < 20; ++k) co_await aio::yield();
                   }
                 }));
    ASSERT_GE(p.transport_pending(), min_pending);
  }
};

}  // namespace

// ---- losses and their reasons ------------------------------------------------------

TEST_F(RelayLifecycle, ServerCloseIsReportedOnceAsEof) {
  make();
  must_connect();
  run_value(ctx, relay->send_video(keyframe(), 0));
  server->close_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  // run_until() returned at the first report. This extra turn of the loop gives a second one the
  // chance to appear before the count is checked.
  support::poll(ctx);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "EOF");
  EXPECT_FALSE(relay->is_connected());
  EXPECT_EQ(relay->last_connection_error(), "Connection closed by server (EOF)");
  // A clean close by the server opens no ghost window, so the next reconnect follows the growing
  // pauses. ResetIsANetworkErrorAndOpensTheGhostWindow checks the opposite case.
  EXPECT_EQ(probe().ghost_until(), 0.0);
  EXPECT_FALSE(probe().retry_quickly());
  EXPECT_TRUE(logs.contains(level_enum::info, server->url() + " closed the connection (EOF)"));
  // The single keyframe sent above accounts for packets_sent=1 and video_frames=1. Of the key,
  // only the last four characters may show.
  EXPECT_EQ(logs.count(level_enum::err, "[relay-reader EOF] target_url=" + server->url() +
                                            " broadcast_key_tail=...KEY1 packets_sent=1 video_frames=1 audio_frames=0"),
            1u)
      << logs.dump();
  EXPECT_FALSE(logs.contains_text(kKey));
  EXPECT_FALSE(probe().reader_running());
}

TEST_F(RelayLifecycle, ResetIsANetworkErrorAndOpensTheGhostWindow) {
  make();
  must_connect();
  server->reset_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0].reason, "NETERR");
  ASSERT_TRUE(relay->last_connection_error());
  // rfind() with position 0 tests for a prefix. The text after it comes from the system error and
  // is left open.
  EXPECT_EQ(relay->last_connection_error()->rfind("Connection error: ", 0), 0u);
  // Exact equality holds because the fake clock has not moved since the loss; run_until() only
  // runs the loop.
  EXPECT_EQ(probe().ghost_until(), clock.monotonic() + RelayForwarder::GHOST_WINDOW_S);
  EXPECT_TRUE(probe().retry_quickly());
  EXPECT_TRUE(logs.contains(level_enum::err, "[relay-reader NETERR] target_url=" + server->url() + " err="));
  // The window closes after 30 s.
  clock.advance(30.0);
  // The clock now stands exactly on ghost_until(), so the end of the window already counts as
  // outside it.
  EXPECT_FALSE(probe().retry_quickly());
}

TEST_F(RelayLifecycle, PeerStoppingMidMessageTimesOutAfterFiveSeconds) {
  make();
  must_connect();
  // A chunk header announcing 100 bytes, and only 10 of them.
  Bytes partial = rtmp::message_header(rtmp::CS_COMMAND, 0, rtmp::MSG_COMMAND_AMF0, 0, 100);
  // The header promises 100 bytes and 10 follow, so the reader has begun a message and still waits
  // for 90. That is a different state from an idle server between two messages, which is allowed
  // to stay silent.
  partial.resize(partial.size() + 10, 0x41);
  server->send_raw(partial);
  // A predicate that never holds runs the loop for the full time while the fake clock stands
  // still. The reader therefore starts its wait before any virtual time passes.
  support::run_until(
      ctx, [] { return false; }, 0.1);  // the bytes arrive; the reader waits for the rest
  // After 4.9 s there must be no report yet, and within about one more second there must be one,
  // which places the limit near 5 s without depending on the exact step.
  support::advance(ctx, clock, 4.9, 0.1);
  EXPECT_TRUE(reports.empty());
  ASSERT_TRUE(advance_until([&] { return !reports.empty(); }, 1.0));
  EXPECT_EQ(reports[0].reason, "MIDMSG_TIMEOUT");
  EXPECT_EQ(relay->last_connection_error(), "Peer stalled mid-message");
  EXPECT_TRUE(probe().retry_quickly());
  EXPECT_TRUE(logs.contains(level_enum::warn, "le pair s'est arrete au milieu d'un message"));
}

TEST_F(RelayLifecycle, ServerVerdicts) {
  struct Case {
    std::string name;
    std::string level;
    std::string code;
    std::optional<std::string> error;  // absent: no effect
    level_enum log_level;
  };
  // For the name _error the code decides the outcome: a Rejected code gives "rejected",
  // NetStream.Publish.Idle gives its own text, and an unrecognised code falls back to "returned
  // _error". Each case with an error text is reported to the owner as TWITCH_COMMAND. The last row
  // is the normal publish status, which must leave the session alone.
  const Case cases[] = {
      {"onStatus", "error", "NetStream.Publish.BadName", "Twitch onStatus: rejected", level_enum::err},
      {"_error", "error", "NetConnection.Connect.Rejected", "Twitch _error: rejected", level_enum::err},
      {"_error", "error", "NetStream.Publish.Idle", "Twitch reported NetStream.Publish.Idle", level_enum::warn},
      {"_error", "error", "NetStream.Something", "Twitch returned _error", level_enum::err},
      {"onStatus", "status", "NetStream.Publish.Start", std::nullopt, level_enum::info},
  };
  for (const auto& c : cases) {
    // Reports are cleared for each case, since the waits below look for the first one. The log is
    // kept, so the two checks after the loop can find lines from any case.
    reports.clear();
    make();
    must_connect();
    server->send_command(server_command(c.name, 0, c.level, c.code));
    if (c.error) {
      ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); })) << c.code;
      EXPECT_EQ(reports[0].reason, "TWITCH_COMMAND") << c.code;
      EXPECT_EQ(relay->last_connection_error(), *c.error);
      EXPECT_FALSE(relay->is_connected());
    } else {
      // There is no event to wait for when nothing should happen, so the loop gets 0.2 s in which
      // a wrong report could arrive.
      support::run_until(
          ctx, [&] { return !reports.empty(); }, 0.2);
      EXPECT_TRUE(reports.empty());
      EXPECT_TRUE(relay->is_connected());
    }
    // The next make() replaces both server and relay, and the fixture's TearDown() only reaches
    // the last relay, so each one is torn down here.
    support::run(ctx, relay->teardown());
  }
  EXPECT_TRUE(logs.contains(level_enum::err, " returned _error (first 80 bytes): "));
  EXPECT_TRUE(logs.contains(level_enum::warn, " reported NetStream.Publish.Idle"));
}

TEST_F(RelayLifecycle, IgnoredServerMessagesChangeNothing) {
  make();
  must_connect();
  server->send_command(Bytes{0x03, 0x00, 0x00, 0x09});                                 // not a string first
  server->send_command(Bytes{0x02, 0x00, 0x40, 'x'});                                  // name runs past the end
  server->send_raw(rtmp::control_message(rtmp::MSG_WINDOW_ACK_SIZE, Bytes{1, 2, 3}));  // 3-byte body
  // The four bytes are a big-endian number: 0x10 times 256 is 4096, the value expected in the log
  // below. This valid message follows the three unusable ones, so its log line also shows that the
  // reader got past them and still works.
  server->send_raw(rtmp::control_message(rtmp::MSG_WINDOW_ACK_SIZE, Bytes{0, 0, 0x10, 0}));
  server->send_raw(rtmp::control_message(rtmp::MSG_USER_CONTROL, Bytes{0, 6, 0, 0, 0, 1}));  // ping request
  ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text("Forwarder: server window ack size 4096"); }));
  // The ping request was sent after the message whose log line ended the wait, so the loop runs
  // once more to let the reader handle it.
  support::poll(ctx);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(relay->is_connected());
  // The reader sends nothing back while publishing.
  auto msgs = server->messages();
  // A reply to the ping or to the window size would have become the last message the server
  // received.
  EXPECT_EQ(msgs.back().command, "publish");
}

TEST_F(RelayLifecycle, CallbackFailureIsContainedAndCountsAsReported) {
  make();
  // Replaces the recording callback that make_relay() installed, so in this test the log line is
  // the sign that the callback ran.
  relay->set_on_disconnect(RelayForwarder::PlainCallback([](const std::string&) { throw std::runtime_error("boom"); }));
  must_connect();
  server->close_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text("Disconnect callback raised"); }));
  // The loss is marked as reported although the callback threw, and the reader still ends. An
  // exception from the owner must not escape into the reader or lead to a second report.
  EXPECT_TRUE(probe().dead_reported());
  EXPECT_FALSE(probe().reader_running());
  // No callback at all: nothing is marked.
  make();
  relay->set_on_disconnect({});
  must_connect();
  server->close_connection();
  // With no callback there is no report to wait for, so the end of the connection is the signal.
  ASSERT_TRUE(support::run_until(ctx, [&] { return !relay->is_connected(); }));
  EXPECT_FALSE(probe().dead_reported());
}

TEST_F(RelayLifecycle, AsyncCallbackIsWaitedFor) {
  make();
  bool finished = false;
  // The reason is taken by value because the coroutine suspends before using it; a reference could
  // outlive the caller's string. Since `finished` is set after the suspension, it proves that the
  // callback was resumed and ran to its end.
  relay->set_on_disconnect(RelayForwarder::AsyncCallback([&](std::string reason) -> aio::Awaitable<void> {
    co_await aio::yield();
    reports.push_back({reason, clock.monotonic()});
    finished = true;
  }));
  must_connect();
  server->close_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return finished; }));
  EXPECT_EQ(reports.at(0).reason, "EOF");
}

// ---- stall detection ------------------------------------------------------------------

TEST_F(RelayLifecycle, StallIsDeclaredTenSecondsAfterTheLastProgress) {
  connect_to_stalled_destination();
  RelayForwarderProbe p = probe();
  support::run_until(
      ctx, [] { return false; }, 0.05);  // let the last bytes settle
  // This call notes the current amount of pending data as the latest progress, and the ten seconds
  // are counted from this reading of the clock.
  ASSERT_FALSE(p.check_stall());         // progress seen now
  const double progress_at = clock.monotonic();

  // The limit is approached from just below: at 9.99 s the destination is still considered alive,
  // and the next 0.01 s completes the ten seconds.
  support::advance(ctx, clock, 9.99, 0.01);
  EXPECT_FALSE(p.check_stall());
  EXPECT_TRUE(relay->is_connected());
  EXPECT_TRUE(reports.empty());
  support::advance(ctx, clock, 0.01, 0.01);
  // The result is not tested because the reader may have run the same check while the clock moved.
  // declared_dead() holds whichever of the two came first.
  p.check_stall();
  EXPECT_TRUE(p.declared_dead());
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->stats().is_connected);
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  // Six seconds is longer than the reader's 5 s wake-up interval, so it gets at least one more
  // chance to report the same stall.
  support::advance(ctx, clock, 6.0, 0.5);  // the reader wakes again: nothing more
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "STALL");
  EXPECT_NEAR(reports[0].at - progress_at, 10.0, 1e-6);
  EXPECT_TRUE(p.retry_quickly());
  EXPECT_EQ(relay->last_connection_error(), "Destination bloquée (aucun octet accepté depuis 10 s)");
  EXPECT_TRUE(logs.contains(level_enum::warn, "[stall] " + server->url() + " n'a accepté aucun octet depuis 10 s ("));
  // Giving up the transport also ends the reader's pending read. That must not be logged as a
  // network error on top of the stall.
  EXPECT_FALSE(logs.contains_text("[relay-reader NETERR]"));
  // Once the destination is declared dead, a further check returns false, so a stall is declared
  // only once.
  EXPECT_FALSE(p.check_stall());
  // The transport was given up at once.
  EXPECT_EQ(p.outq_bytes(), 0);
  EXPECT_TRUE(p.writer()->is_closed());
}

TEST_F(RelayLifecycle, SilentStallIsFoundByTheReaderAlone) {
  connect_to_stalled_destination();
  const double filled_at = clock.monotonic();
  // No more media: the reader's 5 s wake-ups run the check.
  ASSERT_TRUE(advance_until([&] { return !reports.empty(); }, 20.0, 0.25));
  EXPECT_EQ(reports[0].reason, "STALL");
  // A stall needs 10 s without progress, and the reader looks only every 5 s, so it can notice up
  // to 5 s late. The worst case is about 15 s; the remaining half second allows for the 0.25 s
  // steps.
  EXPECT_GE(reports[0].at - filled_at, 10.0);
  EXPECT_LE(reports[0].at - filled_at, 15.5);
}

TEST_F(RelayLifecycle, SlowButMovingDestinationNeverStalls) {
  make();
  must_connect();
  RelayForwarderProbe p = probe();
  // Nothing pending: however long nothing moves, no stall.
  support::advance(ctx, clock, 30.0, 1.0);
  EXPECT_FALSE(p.check_stall());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(relay->is_connected());
}

// ---- reconnect schedule --------------------------------------------------------------

TEST_F(RelayLifecycle, RefusedAttemptsBackOffAndTheCallGivesUp) {
  make();
  must_connect();
  server->close_connection();  // EOF: no ghost window
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  // Changed only after the first connection, which had to succeed. From here on the server accepts
  // each connection and refuses the publish, so attempts can be counted on its side.
  server->script().publish_reply = Server::PublishReply::error_level;
  const int before = server->connections();
  const double t0 = clock.monotonic();
  std::vector<double> attempt_at;
  auto result = start(ctx, relay->reconnect());
  // The clock moves only while the relay sleeps between attempts, and then
  // straight to the end of that pause: each attempt runs on frozen time.
  for (int n = 1; n <= RelayForwarder::MAX_RECONNECT_ATTEMPTS; ++n) {
    ASSERT_TRUE(support::run_until(ctx, [&] { return server->connections() - before == n; })) << n;
    attempt_at.push_back(clock.monotonic() - t0);
    const std::string failed = "Reconnection attempt " + std::to_string(n) + " to ";
    ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text(failed); })) << n;
    if (n == RelayForwarder::MAX_RECONNECT_ATTEMPTS) break;
    const std::string next = "Reconnection attempt " + std::to_string(n + 1) + "/";
    // The announcement alone is not enough: the relay must also be asleep, or there would be no
    // deadline to move to. Exactly one sleeper means that no timeout of the failed attempt is
    // left, so next_deadline() is the end of the pause.
    ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text(next) && clock.sleepers() == 1; })) << n;
    clock.advance(clock.next_deadline() - clock.monotonic());
  }
  ASSERT_TRUE(support::run_until(ctx, [&] { return result->has_value(); }));
  // `result` points to an optional, so the first star reaches the optional and the second its
  // bool.
  EXPECT_FALSE(**result);
  // These are the sums of the pauses 0, 2, 4, 8 and 16 s: 0, 0+2=2, 2+4=6, 6+8=14 and 14+16=30. No
  // time is added by the attempts themselves because the clock stands still during them.
  const double expected[] = {0.0, 2.0, 6.0, 14.0, 30.0};
  ASSERT_EQ(attempt_at.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(attempt_at[i], expected[i], 1e-9) << i;
  for (const char* pause : {"in 0.0s...", "in 2.0s...", "in 4.0s...", "in 8.0s...", "in 16.0s..."}) {
    EXPECT_TRUE(logs.contains(level_enum::info, pause)) << pause;
  }
  EXPECT_EQ(logs.count(level_enum::warn, "failed: Publish failed"), 5u);
  EXPECT_TRUE(logs.contains(level_enum::err, "Failed to reconnect to " + server->url() + " after 5 attempts"));
  // Giving up leaves the counter at its final value, while a successful reconnect sets it back to
  // 0, as SuccessfulReconnectAndConcurrentCalls checks.
  EXPECT_EQ(relay->reconnect_attempts(), 5);
  EXPECT_FALSE(relay->is_reconnecting());
  EXPECT_FALSE(probe().has_writer());
  EXPECT_FALSE(probe().reader_running());
}

TEST_F(RelayLifecycle, NetworkFailuresRetryEveryTwoSeconds) {
  // Nothing listens on the free port, so each attempt fails at the TCP connection, before any RTMP
  // answer. That is what sets network_unreachable().
  make_relay("rtmp://127.0.0.1:" + std::to_string(support::free_port()) + "/live");
  auto result = run_advancing(relay->reconnect());
  EXPECT_FALSE(**result);
  EXPECT_TRUE(relay->network_unreachable());
  // Five attempts have five pauses, the first of 0.0 s. The other four stay at 2.0 s instead of
  // doubling.
  EXPECT_EQ(logs.count(level_enum::info, "in 2.0s..."), 4u) << logs.dump();
  EXPECT_EQ(logs.count(level_enum::info, "in 4.0s..."), 0u);
}

TEST_F(RelayLifecycle, TheScheduleChangesSpeedBetweenAttempts) {
  // Two refusals by the server, then the server is gone (a network failure).
  make();
  server->script().publish_reply = Server::PublishReply::error_level;
  auto result = start(ctx, relay->reconnect());
  ASSERT_TRUE(advance_until([&] { return server->connections() == 2; }, 10.0));
  // The second refusal must be logged before the server stops. Otherwise that attempt could end as
  // a network failure and change the pause that follows it.
  ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text("Reconnection attempt 2 to"); }));
  server->stop();
  ASSERT_TRUE(advance_until([&] { return result->has_value(); }, 60.0));
  const auto lines = logs.lines();
  std::vector<std::string> pauses;
  for (const auto& l : lines) {
    auto at = l.text.find(" in ");
    // Only announcements start with this text and contain " in "; the lines about failed attempts
    // use " to " and are skipped. Adding 4 steps over " in " itself, leaving for example
    // "2.0s...".
    if (l.text.rfind("Reconnection attempt ", 0) == 0 && at != std::string::npos)
      pauses.push_back(l.text.substr(at + 4));
  }
  // The two refusals lead to 2.0 and then 4.0 s. The third attempt meets a network failure, so the
  // next pause drops to 2.0 s where doubling would have given 8.0 s.
  EXPECT_EQ(pauses, (std::vector<std::string>{"0.0s...", "2.0s...", "4.0s...", "2.0s...", "2.0s..."}));
}

TEST_F(RelayLifecycle, SuccessfulReconnectAndConcurrentCalls) {
  make();
  must_connect();
  // A reset, unlike an EOF, opens the ghost window. That is why both pauses below last 2.0 s;
  // after an EOF the second refusal would have led to 4.0 s.
  server->reset_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  // Refused twice, accepted the third time.
  server->script().publish_reply = Server::PublishReply::error_level;
  const int before = server->connections();
  auto first = start(ctx, relay->reconnect());
  // Starts while the first call is running and has to wait for its lock. Once it gets the lock it
  // finds the relay connected and returns true without an attempt of its own.
  auto second = start(ctx, relay->reconnect());
  ASSERT_TRUE(advance_until([&] { return server->connections() - before == 2; }, 10.0));
  // Waiting for the logged failure makes sure that the second attempt was judged by the old script
  // before the reply is switched to acceptance.
  ASSERT_TRUE(support::run_until(ctx, [&] { return logs.contains_text("Reconnection attempt 2 to"); }));
  server->script().publish_reply = Server::PublishReply::start;
  ASSERT_TRUE(advance_until([&] { return first->has_value() && second->has_value(); }, 10.0));
  EXPECT_TRUE(**first);
  EXPECT_TRUE(**second);
  EXPECT_EQ(server->connections() - before, 3);  // the second call made no attempt
  EXPECT_TRUE(logs.contains(level_enum::info, "Reconnection successful after 3 attempts"));
  EXPECT_TRUE(logs.contains(level_enum::debug, "Already connected after acquiring lock"));
  // Inside the ghost window each pause was the quick one.
  EXPECT_EQ(logs.count(level_enum::info, "in 2.0s..."), 2u);
  EXPECT_EQ(relay->reconnect_attempts(), 0);
  EXPECT_TRUE(relay->is_connected());
  EXPECT_TRUE(probe().reader_running());
  // Already connected: true at once, nothing touched.
  EXPECT_TRUE(run_value(ctx, relay->reconnect()));
  EXPECT_EQ(server->connections() - before, 3);
}

TEST_F(RelayLifecycle, NextRetryDelay) {
  make_relay("rtmp://127.0.0.1/live");
  // The normal rule multiplies the delay by 1.5 and caps it at 30 s: 1.0 gives 1.5, 10.0 gives
  // 15.0, and 25.0 would give 37.5 but is cut to 30.0.
  EXPECT_EQ(relay->next_retry_delay(1.0), 1.5);
  EXPECT_EQ(relay->next_retry_delay(10.0), 15.0);
  EXPECT_EQ(relay->next_retry_delay(25.0), 30.0);
  EXPECT_EQ(relay->next_retry_delay(30.0), 30.0);
  probe().arm_ghost_window();
  // The ghost window replaces the rule by a fixed 2.0 s, whatever the current delay; once it has
  // closed, the same input gives 30.0 again.
  EXPECT_EQ(relay->next_retry_delay(25.0), 2.0);
  clock.advance(30.0);
  EXPECT_EQ(relay->next_retry_delay(25.0), 30.0);
  probe().set_network_unreachable(true);
  // An unreachable network also gives 2.0 s, here longer than the 1.5 s of the normal rule, so it
  // is a fixed value and not an upper limit.
  EXPECT_EQ(relay->next_retry_delay(1.0), 2.0);
}

// ---- teardown and graceful close -----------------------------------------------------

TEST_F(RelayLifecycle, GracefulCloseSendsTheCloseCommandsLast) {
  Server::Script script;
  script.allocated_stream_id = 5;
  make(script);
  must_connect();
  run_value(ctx, relay->send_video(keyframe(), 0));
  run_advancing(relay->disconnect());
  // Connecting and publishing take the first five commands, indexes 0 to 4, so the two close
  // commands are expected at 5 and 6.
  ASSERT_TRUE(support::run_until(ctx, [&] { return server->commands(1).size() == 7; }));
  auto cmds = server->commands(1);
  EXPECT_EQ(cmds[5], "FCUnpublish");
  EXPECT_EQ(cmds[6], "deleteStream");
  const auto& msgs = server->messages();
  EXPECT_EQ(msgs.back().command, "deleteStream");
  EXPECT_EQ(msgs.back().chunk_stream, 3u);
  // The close commands go out on message stream 0; the id of the stream to delete travels in the
  // body.
  EXPECT_EQ(msgs.back().stream_id, 0u);
  EXPECT_EQ(msgs.back().body, rtmp::delete_stream_command(5));  // the adopted stream id
  EXPECT_EQ(msgs[msgs.size() - 2].body, rtmp::key_command("FCUnpublish", 0, kKey));
  EXPECT_TRUE(logs.contains(level_enum::debug, "Sent FCUnpublish"));
  EXPECT_TRUE(logs.contains(level_enum::debug, "Sent deleteStream"));
  EXPECT_TRUE(logs.contains(level_enum::info, "Disconnected from " + server->url() + " (graceful)"));
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->stats().is_connected);
  EXPECT_FALSE(probe().closing());
  EXPECT_FALSE(probe().reader_running());
  // A close asked for by the owner is not a loss, so the disconnect callback stays silent.
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(support::run_until(ctx, [&] { return server->open_connections() == 0; }));
}

TEST_F(RelayLifecycle, DisconnectWithoutAConnectionDoesNothing) {
  make_relay("rtmp://127.0.0.1/live");
  support::run(ctx, relay->disconnect());
  support::run(ctx, relay->teardown());
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(logs.contains_text("Disconnected from"));
  EXPECT_FALSE(logs.contains_text("FCUnpublish"));
}

TEST_F(RelayLifecycle, CloseOfADestinationThatStoppedReadingIsBounded) {
  // More than the stream's high-water mark, so that the close commands cannot drain.
  connect_to_stalled_destination(2 * static_cast<int64_t>(aio::Stream::kDefaultHighWater));
  const int64_t sent_before = relay->stats().video_frames;
  const double t0 = clock.monotonic();
  auto done = start(ctx, relay->disconnect());
  // The frame below must fall inside the close, so the test first waits until the relay has
  // entered it.
  ASSERT_TRUE(support::run_until(ctx, [&] { return probe().closing(); }));
  // Media during the close is answered true and never sent.
  EXPECT_TRUE(run_value(ctx, relay->send_video(keyframe(), 99000)));
  EXPECT_EQ(relay->stats().video_frames, sent_before);
  ASSERT_TRUE(advance_until([&] { return done->has_value(); }, 5.0));
  // The lower bound shows that the relay gave the close commands time to drain. The upper one
  // allows for closing the transport afterwards and for the 0.05 s clock steps.
  EXPECT_GE(clock.monotonic() - t0, 2.0);
  EXPECT_LE(clock.monotonic() - t0, 3.1);
  EXPECT_TRUE(logs.contains(level_enum::info, server->url() + " ne répond plus : fermeture sans FCUnpublish"));
  EXPECT_FALSE(probe().closing());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(probe().writer()->is_closed());
}

TEST_F(RelayLifecycle, DisconnectOfALostConnectionClosesItsSocket) {
  make();
  // Counted after make() and before the connection, so the server's listening socket is included
  // but neither end of the connection is.
  const int fds = support::open_fd_count();
  must_connect();
  RelayForwarderProbe p = probe();
  // The server's verdict ends the session; the socket stays open until the owner acts.
  server->send_command(server_command("onStatus", 0, "error", "NetStream.Publish.BadName"));
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  // Reporting a loss does not release the socket. disconnect() has to do so even though
  // is_connected() is already false, and it logs no graceful close because there is no session
  // left to end.
  EXPECT_TRUE(p.has_writer());
  EXPECT_EQ(server->open_connections(), 1);
  support::run(ctx, relay->disconnect());
  EXPECT_FALSE(p.has_writer());
  EXPECT_FALSE(p.reader_running());
  EXPECT_FALSE(p.flush_running());
  EXPECT_FALSE(logs.contains_text("Disconnected from"));
  EXPECT_TRUE(support::run_until(ctx, [&] { return server->open_connections() == 0; }));
  EXPECT_TRUE(support::run_until(ctx, [&] { return support::open_fd_count() == fds; }));
}

TEST_F(RelayLifecycle, NothingIsLeftBehind) {
  make();
  const int fds = support::open_fd_count();
  // One probe serves the whole test, because the same relay object is connected again after each
  // ending.
  RelayForwarderProbe p = probe();
  auto check_clean = [&](const char* after) {
    ASSERT_TRUE(support::run_until(ctx, [&] { return server->open_connections() == 0; })) << after;
    EXPECT_FALSE(p.reader_running()) << after;
    EXPECT_FALSE(p.flush_running()) << after;
    // The server's side of each connection is released as well.
    EXPECT_TRUE(support::run_until(ctx, [&] { return support::open_fd_count() == fds; })) << after;
  };
  must_connect();
  support::run(ctx, relay->teardown());
  check_clean("teardown");
  must_connect();  // teardown then connect on the same object
  run_advancing(relay->disconnect());
  check_clean("disconnect");
  must_connect();
  server->close_connection();
  ASSERT_TRUE(support::run_until(ctx, [&] { return !reports.empty(); }));
  support::run(ctx, relay->disconnect());
  check_clean("loss then disconnect");
  must_connect();
  // A disconnect racing a loss: at most one report, a clean end.
  reports.clear();
  auto done = start(ctx, relay->disconnect());
  server->reset_connection();
  ASSERT_TRUE(advance_until([&] { return done->has_value(); }, 5.0));
  // Either side may win this race: if the reset is noticed first there is one report, if the close
  // comes first there is none.
  EXPECT_LE(reports.size(), 1u);
  check_clean("disconnect racing a loss");
  // One connection for each must_connect(); none of the endings made the relay connect again by
  // itself.
  EXPECT_EQ(server->connections(), 4);
}

// ---- disconnect and teardown against destinations that stop cooperating -------------

namespace {

enum class Stuck {
  never_reads,             // stops reading once the relay publishes
  mid_handshake,           // accepts and never answers, while reconnect() runs
  mid_message,             // stops sending in the middle of a message
  callback_never_returns,  // the owner's callback for the loss never returns
  listens_during_pause,    // starts listening while reconnect() pauses between attempts
};

}  // namespace

// For each destination and each of disconnect() and teardown(): the operation
// returns within its bound on the relay's clock, no attempt connects after it
// returned, the operation itself reports nothing to the owner, and no
// descriptor is left behind.
TEST_F(RelayLifecycle, DisconnectAndTeardownAreBoundedWhateverTheDestinationDoes) {
  const std::pair<Stuck, const char*> cases[] = {
      {Stuck::never_reads, "never reads"},
      {Stuck::mid_handshake, "stops in the middle of the handshake"},
      {Stuck::mid_message, "stops in the middle of a message"},
      {Stuck::callback_never_returns, "the callback never returns"},
      {Stuck::listens_during_pause, "starts listening during the reconnect pauses"},
  };
  // (A lambda, so that a failed ASSERT ends only its case.)
  auto run_case = [&](Stuck stuck, bool graceful) {
    reports.clear();
    // The waits below search the log, for example for "Reconnection attempt 2/", and a line left
    // from an earlier round would end them too early.
    logs.clear();
    relay.reset();
    // Nothing sets this event, so a callback waiting on it cannot finish by itself.
    aio::Event never;
    std::shared_ptr<std::optional<bool>> reconnecting;
    uint16_t later_port = 0;
    int fds = 0;
    switch (stuck) {
      case Stuck::never_reads:
        connect_to_stalled_destination(2 * static_cast<int64_t>(aio::Stream::kDefaultHighWater));
        // The helper creates the server and connects in one step, so the count can only be taken
        // with the connection open. The other cases count before connecting, or while no
        // connection exists.
        fds = support::open_fd_count() - 2;  // the relay's connection, both ends
        break;
      case Stuck::mid_handshake: {
        Server::Script script;
        script.handshake = false;
        make(script);
        fds = support::open_fd_count();
        reconnecting = start(ctx, relay->reconnect());
        // The TCP connection is accepted but the handshake gets no answer, so reconnect() is now
        // held inside its first attempt.
        ASSERT_TRUE(support::run_until(ctx, [&] { return server->connections() == 1; }));
        break;
      }
      case Stuck::mid_message: {
        make();
        fds = support::open_fd_count();
        must_connect();
        Bytes partial = rtmp::message_header(rtmp::CS_COMMAND, 0, rtmp::MSG_COMMAND_AMF0, 0, 100);
        partial.resize(partial.size() + 10, 0x41);
        server->send_raw(partial);
        break;
      }
      case Stuck::callback_never_returns:
        make();
        fds = support::open_fd_count();
        relay->set_on_disconnect(RelayForwarder::AsyncCallback([&](std::string reason) -> aio::Awaitable<void> {
          reports.push_back({reason, clock.monotonic()});
          co_await never.wait();
        }));
        must_connect();
        server->close_connection();
        ASSERT_TRUE(support::run_until(ctx, [&] { return reports.size() == 1; }));
        break;
      case Stuck::listens_during_pause:
        later_port = support::free_port();
        make_relay("rtmp://127.0.0.1:" + std::to_string(later_port) + "/live");
        // The server of the previous round is dropped before the descriptors are counted, and the
        // first attempt finds nobody on the chosen port.
        server.reset();
        reconnecting = start(ctx, relay->reconnect());
        // The first attempt is refused; the relay pauses before the second.
        ASSERT_TRUE(support::run_until(
            ctx, [&] { return logs.contains_text("Reconnection attempt 2/") && clock.sleepers() == 1; }));
        {
          Server::Script script;
          script.port = later_port;
          // The next attempt would now succeed, so a reconnect that survived the operation would
          // show up as a connection on this server.
          server = std::make_unique<Server>(ctx.get_executor(), script);
        }
        fds = support::open_fd_count();
        break;
    }
    // When the callback never returns, the loss itself has already been reported once. Only
    // reports added after this point count against the operation.
    const size_t reports_before = reports.size();

    // The operation, on the fake clock moved on in steps of 10 ms.
    const double t0 = clock.monotonic();
    auto done = start(ctx, graceful ? relay->disconnect() : relay->teardown());
    while (!done->has_value() && clock.monotonic() - t0 < 10.0) support::advance(ctx, clock, 0.01, 0.01);
    ASSERT_TRUE(done->has_value());
    // disconnect() may use up its time for the close commands and then its time for closing the
    // transport. teardown() must finish without needing any virtual time; the extra 0.01 is one
    // clock step.
    const double bound =
        graceful ? RelayForwarder::GRACEFUL_DISCONNECT_TIMEOUT_S + RelayForwarder::TRANSPORT_CLOSE_TIMEOUT_S : 0.0;
    EXPECT_LE(clock.monotonic() - t0, bound + 0.01);
    EXPECT_FALSE(relay->is_connected());
    EXPECT_FALSE(relay->is_reconnecting());
    EXPECT_FALSE(probe().reader_running());
    EXPECT_FALSE(probe().flush_running());
    if (reconnecting) {
      // The interrupted reconnect() must also come to an end and answer false, or its caller would
      // wait for ever.
      ASSERT_TRUE(support::run_until(ctx, [&] { return reconnecting->has_value(); }));
      EXPECT_FALSE(**reconnecting);
    }
    // However long the clock runs, nothing more happens.
    const int connections = server->connections();
    // Sixty seconds is longer than the whole reconnect schedule, whose pauses add up to 30 s, so
    // any attempt still planned would happen in this time.
    support::advance(ctx, clock, 60.0, 0.5);
    EXPECT_EQ(server->connections(), connections);
    if (stuck == Stuck::listens_during_pause) EXPECT_EQ(connections, 0);
    EXPECT_FALSE(relay->is_connected());
    EXPECT_EQ(reports.size(), reports_before);

    if (server->reading_paused()) server->resume_reading();  // so that it sees the close
    EXPECT_TRUE(support::run_until(ctx, [&] { return server->open_connections() == 0; }));
    EXPECT_TRUE(support::run_until(ctx, [&] { return support::open_fd_count() == fds; }))
        << support::open_fd_count() << " descriptors open, " << fds << " expected";
  };
  for (const auto& [stuck, what] : cases) {
    for (const bool graceful : {true, false}) {
      // Names the destination and the operation in each failure message, since all rounds share
      // the same assertions.
      SCOPED_TRACE(std::string(what) + (graceful ? ", disconnect()" : ", teardown()"));
      run_case(stuck, graceful);
    }
  }
}
