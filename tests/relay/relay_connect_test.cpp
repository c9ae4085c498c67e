// The connect sequence against a scripted RTMP server: handshake, command
// exchange, refusals, time limits, and what reaches the log.
#include "relay_fixture.hpp"
#include "rtmp/byte_order.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

using namespace qh;
using namespace qh::relay_test;
using spdlog::level::level_enum;

namespace {

// Drives the relay's connect against a scripted server and compares three views of the outcome:
// the relay's own state, the messages the server recorded and the captured log. A test fills in a
// script, builds server and relay with make, or a relay alone with make_relay, and then runs
// connect. Time limits run on a fake clock: connect is started without waiting for it, the test
// waits until something sleeps on the clock, and only then moves it. The key below is also the
// text searched for in the logs, where it must not appear whole.
constexpr const char* kKey = "live_123456_secretKEY9";

class RelayConnect : public RelayFixture {
 protected:
  // Starts connect, waits until the server has seen `command`, then moves the
  // fake clock by `seconds` and waits for the result.
  bool connect_waiting(const std::string& command, double seconds) {
    auto result = start(ctx, relay->connect());
    // Both conditions are needed. The command shows that the relay has reached the right step, and
    // the sleeper shows that its time limit is already set. Moving the clock earlier would let the
    // limit start from the later time, and the wait would then outlast the advance.
    EXPECT_TRUE(support::run_until(ctx, [&] {
      auto cmds = server->commands();
      return std::find(cmds.begin(), cmds.end(), command) != cmds.end() && clock.sleepers() > 0;
    }));
    support::advance(ctx, clock, seconds, 0.25);
    EXPECT_TRUE(support::run_until(ctx, [&] { return result->has_value(); }));
    // A connect that never finished reads as false here, after the expectation above has already
    // recorded the failure.
    return result->value_or(false);
  }
};

}  // namespace

TEST_F(RelayConnect, PublishesWithTheFullExchange) {
  Server::Script script;
  // Differs from the starting id 1, so the checks below can tell an id taken from the server's
  // answer from one left at its initial value.
  script.allocated_stream_id = 5;
  make(script);
  ASSERT_TRUE(connect()) << all_logs();

  EXPECT_TRUE(relay->is_connected());
  EXPECT_FALSE(relay->last_connection_error());
  EXPECT_EQ(relay->reconnect_attempts(), 0);
  EXPECT_EQ(relay->stats().start_time, clock.wall());
  EXPECT_TRUE(relay->stats().is_connected);
  EXPECT_TRUE(probe().reader_running());
  EXPECT_EQ(probe().chunk_size(), 4096u);
  // The order counts as well as the names: the vector is compared whole, for the first connection
  // only.
  EXPECT_EQ(server->commands(1),
            (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream", "publish"}));

  // Set Chunk Size 4096 is the first message; publish goes on the allocated stream 5.
  const auto& msgs = server->messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].type, rtmp::MSG_SET_CHUNK_SIZE);
  // The size is big-endian: 00 00 10 00 is 0x1000, or 4096.
  EXPECT_EQ(msgs[0].body, (Bytes{0, 0, 0x10, 0}));
  auto publish = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.command == "publish"; });
  ASSERT_NE(publish, msgs.end());
  EXPECT_EQ(publish->stream_id, 5u);
  EXPECT_EQ(publish->chunk_stream, 4u);
  EXPECT_EQ(relay->stream_id(), 5u);
  EXPECT_TRUE(logs.contains(level_enum::info, "le serveur a alloue le stream id 5 (valeur de depart 1)"));

  // Handshake: C0 3, C1 time then four zeros, C2 echoes S1's time and random part.
  const Bytes& c0c1 = server->c0c1(1);
  EXPECT_EQ(c0c1[0], 3);
  // Byte 0 is the version, bytes 1 to 4 the time and bytes 5 to 8 the zeros. The wall time is cut
  // to the 32 bits the field can hold.
  EXPECT_EQ(rtmp::be::u32(&c0c1[1]), static_cast<uint32_t>(clock.wall()));
  EXPECT_EQ(rtmp::be::u32(&c0c1[5]), 0u);
  const Bytes& c2 = server->c2(1);
  const Bytes& s1 = server->s1(1);
  EXPECT_TRUE(std::equal(c2.begin(), c2.begin() + 4, s1.begin()));
  // Bytes 4 to 7 are left out of the comparison because C2 carries its own time field there, not
  // an echo of S1.
  EXPECT_TRUE(std::equal(c2.begin() + 8, c2.end(), s1.begin() + 8));
  EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder handshake complete"));
  EXPECT_TRUE(logs.contains(level_enum::info, "Connected to " + server->url()));
  EXPECT_TRUE(reports.empty());
}

TEST_F(RelayConnect, AnswersControlMessagesAndFollowsTheServerChunkSize) {
  Server::Script script;
  // The control messages arrive while the relay is waiting for the connect verdict, so it has to
  // act on them inside that wait and still recognise the reply that follows.
  script.control_before_connect_reply = true;
  script.answer_release_stream = true;  // a "_result" of transaction 2 first
  script.allocated_stream_id = 7;
  make(script);
  ASSERT_TRUE(connect()) << all_logs();
  EXPECT_EQ(probe().read_chunk_size(), 4096u);
  // The id must come from the createStream answer. Taking the first _result to arrive would pick
  // the one for releaseStream instead.
  EXPECT_EQ(relay->stream_id(), 7u);
  // One Window Acknowledgement Size for the server's, one for its peer bandwidth.
  int acks = 0;
  for (const auto& m : server->messages()) {
    if (m.type == rtmp::MSG_WINDOW_ACK_SIZE) {
      ++acks;
      // 0x002625A0 is 2500000, the same value as in the two log lines checked below.
      EXPECT_EQ(m.body, (Bytes{0x00, 0x26, 0x25, 0xA0}));
    }
  }
  EXPECT_EQ(acks, 2);
  EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder: window ack size 2500000"));
  EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder: peer bandwidth 2500000"));
  EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder received command: _result (txn=2)"));

  // A new connection starts reading at 128 again.
  support::run(ctx, relay->teardown());
  // The server must stay quiet about its chunk size this time. If it announced 4096 again, a read
  // size wrongly kept from the first connection would go unnoticed.
  server->script().control_before_connect_reply = false;
  ASSERT_TRUE(connect()) << all_logs();
  EXPECT_EQ(probe().read_chunk_size(), 128u);
  EXPECT_EQ(server->connections(), 2);
}

TEST_F(RelayConnect, RefusedPortIsANetworkFailure) {
  make_relay("rtmp://127.0.0.1:" + std::to_string(support::free_port()) + "/live");
  EXPECT_FALSE(connect());
  // This flag separates a server that could not be reached from one that was reached and refused
  // or stayed silent. The handshake timeout further down expects false.
  EXPECT_TRUE(relay->network_unreachable());
  ASSERT_TRUE(relay->last_connection_error());
  EXPECT_TRUE(logs.contains(level_enum::err, "Failed to connect: "));
  // A failed attempt must not leave a writer behind that later code could take for a live
  // connection.
  EXPECT_FALSE(probe().has_writer());
}

TEST_F(RelayConnect, BadDestinationsAreRefusedClearly) {
  struct Case {
    std::string url;
    std::string reason;
  };
  for (const Case& c : {Case{"rtmp://127.0.0.1:70000/live", "port 70000 is outside 1-65535"},
                        Case{"rtmp://127.0.0.1:0/live", "port 0 is outside 1-65535"},
                        Case{"rtmp:///live", "no host name"}, Case{"rtmp://user:pw@127.0.0.1/live", "user info"}}) {
    make_relay(c.url);
    EXPECT_FALSE(connect()) << c.url;
    ASSERT_TRUE(relay->last_connection_error()) << c.url;
    EXPECT_NE(relay->last_connection_error()->find(c.reason), std::string::npos) << *relay->last_connection_error();
    // The address itself is at fault, so the failure must not count as a network one.
    EXPECT_FALSE(relay->network_unreachable()) << c.url;
  }
  // Neither the user info of the last URL nor the key reached the log.
  EXPECT_FALSE(logs.contains_text("pw@")) << all_logs();
  EXPECT_FALSE(logs.contains_text("Connecting to user")) << all_logs();
  EXPECT_FALSE(logs.contains_text(kKey)) << all_logs();
}

TEST_F(RelayConnect, SilentServerTimesOutInTheHandshake) {
  Server::Script script;
  // The server accepts the TCP connection but never answers C0 and C1, so only the time limit can
  // end the attempt.
  script.handshake = false;
  make(script);
  auto result = start(ctx, relay->connect());
  ASSERT_TRUE(support::run_until(ctx, [&] { return server->connections() == 1 && clock.sleepers() > 0; }));
  // The two advances straddle the 10 s limit: at 9.9 s there must be no result yet, and at 10.1 s
  // the attempt must have failed.
  support::advance(ctx, clock, 9.9, 0.1);
  EXPECT_FALSE(result->has_value());
  support::advance(ctx, clock, 0.2, 0.1);
  ASSERT_TRUE(support::run_until(ctx, [&] { return result->has_value(); }));
  EXPECT_FALSE(**result);
  EXPECT_EQ(relay->last_connection_error(), "Handshake failed");
  EXPECT_FALSE(relay->network_unreachable());
  EXPECT_TRUE(logs.contains(level_enum::err, "Handshake timeout"));
  EXPECT_TRUE(logs.contains(level_enum::err, "Handshake failed"));
  // The attempt's connection is closed: the server sees it go.
  EXPECT_TRUE(support::run_until(ctx, [&] { return server->open_connections() == 0; }));
}

TEST_F(RelayConnect, ConnectStepOutcomes) {
  {
    Server::Script script;
    script.connect_reply = Server::Reply::error;
    // The refusal text is the server's to choose, so it can carry the key back. Masking therefore
    // has to cover received text as well as what the relay writes itself.
    script.refusal_text = std::string("app refused for ") + kKey + std::string(200, 'x');
    make(script);
    EXPECT_FALSE(connect());
    EXPECT_EQ(relay->last_connection_error(), "Connect command failed");
    EXPECT_TRUE(logs.contains(level_enum::err, "Connect failed: server returned _error: "));
    // The server echoed the key: the log shows it masked.
    EXPECT_FALSE(logs.contains_text(kKey)) << all_logs();
    // A refused connect ends the exchange at once: releaseStream and the commands after it are not
    // sent.
    EXPECT_EQ(server->commands(1), std::vector<std::string>{"connect"});
  }
  {
    Server::Script script;
    script.connect_reply = Server::Reply::none;
    make(script);
    // Clears the lines of the refused attempt above, so the one about 0 messages can only come
    // from this silent server.
    logs.clear();
    // Total silence for 10 s is a failure, unlike the next case, where some command did arrive.
    EXPECT_FALSE(connect_waiting("connect", 10.0));
    EXPECT_EQ(relay->last_connection_error(), "Connect command failed");
    EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder: connect response received (0 messages)"));
  }
  {
    // Other commands but no verdict: after the 10 s the exchange goes on.
    Server::Script script;
    script.connect_reply = Server::Reply::other_command;
    make(script);
    EXPECT_TRUE(connect_waiting("connect", 10.0)) << all_logs();
    EXPECT_TRUE(relay->is_connected());
  }
}

TEST_F(RelayConnect, CreateStreamAnswersNeverFailTheStep) {
  for (auto reply : {Server::Reply::error, Server::Reply::none}) {
    Server::Script script;
    script.create_stream_reply = reply;
    script.allocated_stream_id = 9;
    make(script);
    // An error answer arrives without any wait, while a missing answer needs the clock moved past
    // the 5 s limit of this step.
    bool ok = reply == Server::Reply::none ? connect_waiting("createStream", 5.0) : connect();
    EXPECT_TRUE(ok) << all_logs();
    auto msgs = server->messages();
    auto publish = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.command == "publish"; });
    ASSERT_NE(publish, msgs.end());
    // The script's id 9 is not delivered in either case, so publish falls back to the starting id
    // 1.
    EXPECT_EQ(publish->stream_id, 1u);
    // Closes this round's connection before the next make sets up another server and relay.
    support::run(ctx, relay->teardown());
  }
}

TEST_F(RelayConnect, PublishVerdicts) {
  struct Case {
    Server::PublishReply reply;
    bool accepted;
  };
  // An error that names transaction 0 still refuses the publish, but one that answers FCPublish
  // does not. The relay therefore has to look at the transaction and not just at the word _error.
  for (const Case& c : {Case{Server::PublishReply::start, true}, Case{Server::PublishReply::error_level, false},
                        Case{Server::PublishReply::bad_name, false}, Case{Server::PublishReply::error_txn0, false},
                        Case{Server::PublishReply::fcpublish_error, true}}) {
    Server::Script script;
    script.publish_reply = c.reply;
    script.refusal_text = std::string("stream ") + kKey + " refused";
    make(script);
    logs.clear();
    EXPECT_EQ(connect(), c.accepted) << static_cast<int>(c.reply) << "\n" << all_logs();
    if (c.accepted) {
      EXPECT_FALSE(relay->last_connection_error());
    } else {
      EXPECT_EQ(relay->last_connection_error(), "Publish failed");
      EXPECT_TRUE(logs.contains(level_enum::err, "Publish rejected by server: "));
      EXPECT_TRUE(logs.contains(level_enum::err, "Publish failed"));
    }
    EXPECT_FALSE(logs.contains_text(kKey)) << all_logs();
    support::run(ctx, relay->teardown());
  }
  // The log is cleared in each round, so this line must come from the last case, fcpublish_error.
  // Moving that case up the table would break the check.
  EXPECT_TRUE(logs.contains(level_enum::info, "_error ignoré (transaction 3, pas celle du publish)"));
}

TEST_F(RelayConnect, SilentPublishCountsAsAccepted) {
  Server::Script script;
  script.publish_reply = Server::PublishReply::none;
  make(script);
  // Silence counts the other way round here than in the connect step: after 5 s without an answer
  // the stream is taken as accepted.
  EXPECT_TRUE(connect_waiting("publish", 5.0)) << all_logs();
  EXPECT_TRUE(logs.contains(level_enum::info, "Forwarder: publish response received (0 messages)"));
}

TEST_F(RelayConnect, ClosedOnPublishNamesOnlyTheKeyTail) {
  Server::Script script;
  script.publish_reply = Server::PublishReply::close;
  make(script);
  EXPECT_FALSE(connect());
  EXPECT_EQ(relay->last_connection_error(), "Publish failed");
  // Outside the ghost window a close on publish is a real refusal. The test after this one arms
  // the window and expects the opposite.
  EXPECT_FALSE(probe().ghost_refusal());
  EXPECT_TRUE(logs.contains(
      level_enum::err, "L'ingest a fermé la connexion sans répondre au publish (" + server->url() + ", clé …KEY9)"))
      << all_logs();
  EXPECT_FALSE(logs.contains_text(kKey));

  // A short key shows no tail at all.
  key = "abcd";
  make(script);
  logs.clear();
  EXPECT_FALSE(connect());
  EXPECT_TRUE(logs.contains(level_enum::err, "clé …" + std::string(4, '?') + ")"));
}

TEST_F(RelayConnect, ClosedOnPublishInsideTheGhostWindowIsRetriedNotRefused) {
  Server::Script script;
  script.publish_reply = Server::PublishReply::close;
  make(script);
  // Has to follow make, which builds the relay the window belongs to, and precede connect, which
  // consults it.
  probe().arm_ghost_window();
  EXPECT_FALSE(connect());
  EXPECT_TRUE(probe().ghost_refusal());
  EXPECT_EQ(relay->last_connection_error(), "Previous session not yet closed by the ingest");
  EXPECT_TRUE(logs.contains(level_enum::info, "Publish deferred: previous session still open"));
  // Nothing may be logged at error level: the close is treated as a passing state that a quick
  // retry can clear, not as a failure to report.
  EXPECT_EQ(logs.count(level_enum::err, ""), 0u) << all_logs();
  EXPECT_TRUE(probe().retry_quickly());
}

TEST_F(RelayConnect, UrlAndKeyReachTheLogOnlyRedacted) {
  make({});
  // The first call starts the server, whose port is needed here. This one replaces the relay with
  // one whose URL carries a token in its query.
  make_relay("rtmp://127.0.0.1:" + std::to_string(server->port()) + "/live?token=hunter2");
  ASSERT_TRUE(connect()) << all_logs();
  // Disconnecting before the log checks brings the lines written while closing under the same rule
  // as those of the connect.
  run_advancing(relay->disconnect());
  EXPECT_TRUE(logs.contains(level_enum::info, "(graceful)"));
  EXPECT_FALSE(logs.contains_text("hunter2")) << all_logs();
  EXPECT_FALSE(logs.contains_text(kKey)) << all_logs();
  EXPECT_TRUE(
      logs.contains(level_enum::info, "Connected to rtmp://127.0.0.1:" + std::to_string(server->port()) + "/live"));
  // The server still got the whole address and the key.
  auto msgs = server->messages();
  auto publish = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.command == "publish"; });
  ASSERT_NE(publish, msgs.end());
  // Masking must touch the log alone: the publish command still has to carry the key in full.
  EXPECT_NE(std::search(publish->body.begin(), publish->body.end(), kKey, kKey + strlen(kKey)), publish->body.end());
}

TEST_F(RelayConnect, FreshRelayAndRetarget) {
  key = "key1";
  make_relay("rtmp://example.com/app");
  EXPECT_EQ(relay->stream_id(), 1u);
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->is_reconnecting());
  EXPECT_EQ(relay->reconnect_attempts(), 0);
  EXPECT_FALSE(relay->last_connection_error());
  EXPECT_FALSE(probe().has_writer());
  EXPECT_FALSE(probe().reader_running());
  EXPECT_EQ(probe().port(), 1935);

  // Set before the retarget to show that counters survive it. Only the destination and the key
  // change, so figures gathered so far go on.
  probe().set_frames_dropped_congestion(3);
  probe().stats().video_frames = 10;
  relay->retarget("RTMPS://other.example.com/live2", "key2");
  EXPECT_TRUE(relay->use_tls());
  EXPECT_EQ(probe().host(), "other.example.com");
  // The port comes from the new scheme, 443 for RTMPS in any case, and not from the 1935 of the
  // old address.
  EXPECT_EQ(probe().port(), 443);
  EXPECT_EQ(probe().app_name(), "live2");
  EXPECT_EQ(relay->broadcast_key(), "key2");
  EXPECT_EQ(relay->frames_dropped_congestion(), 3);
  EXPECT_EQ(relay->stats().video_frames, 10);

  logs.clear();
  // One address sets off both fallbacks: "port" is no number, which gives 1935, and the bare slash
  // names no application, which gives "live". Each has its own log line.
  relay->retarget("rtmp://h:port/", "k");
  EXPECT_TRUE(logs.contains(level_enum::warn, "Port invalide dans 'rtmp://h:port/' — utilisation de 1935"));
  EXPECT_TRUE(logs.contains(level_enum::info,
                            "L'adresse 'rtmp://h:port/' ne nomme aucune application RTMP : publication sur « live »."));

  // The next connect goes to the new destination under the new key.
  make({});
  // Comes after make, which builds a fresh relay with the fixture's own address and key.
  // Retargeting replaces both before any connection exists, so the publish below can only hold the
  // new key if connect reads the updated values.
  relay->retarget(server->url("other"), "newkey");
  ASSERT_TRUE(connect()) << all_logs();
  auto msgs = server->messages();
  auto publish = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.command == "publish"; });
  ASSERT_NE(publish, msgs.end());
  EXPECT_NE(std::search(publish->body.begin(), publish->body.end(), std::begin("newkey"), std::end("newkey") - 1),
            publish->body.end());
}
