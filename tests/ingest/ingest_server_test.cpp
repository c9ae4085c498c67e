// The ingest over real loopback sockets, driven by the raw-byte test client.
#include "aio/clock.hpp"
#include "aio/socket_options.hpp"
#include "aio/sync.hpp"
#include "ingest/rtmp_server.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace qh {
namespace {

using aio::Awaitable;
using spdlog::level::level_enum;
using support::Amf0Out;
using support::append;
using support::RtmpTestClient;
constexpr auto INFO = spdlog::level::info;
constexpr auto WARN = spdlog::level::warn;
constexpr auto ERR = spdlog::level::err;

// Bytes from numbers (no braced list: those trip g++ 12 inside coroutines).
template <class... T>
Bytes hex(T... v) {
  return Bytes{static_cast<uint8_t>(v)...};
}

Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
  return b;
}

Awaitable<bool> eventually(std::function<bool()> pred, double limit_s = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await aio::sleep(0.002);
  }
  co_return true;
}

struct Event {
  std::string kind;
  StreamId id;
  int64_t ts = 0;
  Bytes body;
  std::string key;
};

struct IngestTest : ::testing::Test {
  asio::io_context ctx;
  support::LogCapture logs;
  aio::FakeClock clock;
  std::vector<Event> events;
  std::shared_ptr<IngestServer> server;
  std::function<void(const Event&)> on_event;  // may throw, to make a callback fail
  // Video and audio taken by plain calls (the program's form) instead of coroutines.
  bool plain_media = false;

  IngestCallbacks recording() {
    IngestCallbacks cb;
    auto media = [this](const char* kind) {
      return [this, kind](const StreamId& id, MediaTagBody body, int64_t ts) -> Awaitable<void> {
        record({kind, id, ts, *body, {}});
        co_return;
      };
    };
    auto plain = [this](const char* kind) {
      return [this, kind](const StreamId& id, MediaTagBody body, int64_t ts) { record({kind, id, ts, *body, {}}); };
    };
    cb.on_video = plain_media ? IngestCallback<const StreamId&, MediaTagBody, int64_t>(plain("video")) : media("video");
    cb.on_audio = plain_media ? IngestCallback<const StreamId&, MediaTagBody, int64_t>(plain("audio")) : media("audio");
    cb.on_metadata = media("metadata");
    cb.on_connect = [this](const StreamId& id, IngestConnectionPtr) { record({"connect", id}); };
    cb.on_disconnect = [this](const StreamId& id, IngestConnectionPtr) -> Awaitable<void> {
      record({"disconnect", id});
      co_return;
    };
    cb.on_stream_key = [this](const StreamId& id, const std::string& key) -> Awaitable<void> {
      record({"key", id, 0, {}, key});
      co_return;
    };
    return cb;
  }
  void record(Event e) {
    events.push_back(e);
    if (on_event) on_event(events.back());
  }
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  size_t count(const std::string& kind, const StreamId& id) const {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == kind && e.id == id;
    return n;
  }

  void make_server() {
    IngestConfig cfg;
    cfg.bind_port = 0;
    server = IngestServer::create(ctx.get_executor(), cfg, recording(), clock);
  }
  void start() {
    if (!server) make_server();
    support::run(ctx, server->start());
  }
  void run(Awaitable<void> body, double limit = 30) { support::run(ctx, std::move(body), limit); }
  uint16_t port() const { return server->port(); }

  Awaitable<std::unique_ptr<RtmpTestClient>> client(bool handshake = true) {
    auto c = co_await RtmpTestClient::connect(port());
    if (handshake) co_await c->handshake();
    co_return c;
  }

  // A publisher whose socket has a small receive buffer from the start.
  Awaitable<std::unique_ptr<RtmpTestClient>> small_window_client() {
    aio::tcp::socket sock(ctx.get_executor());
    sock.open(aio::tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port()}, asio::use_awaitable);
    auto c = std::make_unique<RtmpTestClient>(aio::Stream::from_socket(std::move(sock)));
    co_await c->handshake();
    co_return c;
  }

  void TearDown() override {
    if (server) support::run(ctx, server->stop());
    support::run_until(
        ctx, [this] { return server == nullptr || server->connections().empty(); }, 5);
    support::poll(ctx);
  }
};

TEST_F(IngestTest, HandshakeIsByteExactAndStreamIdsCountEveryConnection) {
  start();
  run([this]() -> Awaitable<void> {
    auto a = co_await client();
    Bytes s0s1(1537, 0);
    s0s1[0] = 3;
    EXPECT_EQ(a->s0s1, s0s1);
    Bytes expected_s2 = a->c1;
    std::fill(expected_s2.begin() + 4, expected_s2.begin() + 8, 0);
    EXPECT_EQ(a->s2, expected_s2);
    EXPECT_TRUE(co_await eventually([&] { return count("connect", "stream_1") == 1; }));

    // Another version byte is only a warning; S0 is still 3.
    auto b = co_await RtmpTestClient::connect(port());
    co_await b->handshake(6);
    EXPECT_EQ(b->s0s1[0], 3);
    EXPECT_TRUE(co_await eventually([&] { return count("connect", "stream_2") == 1; }));
    EXPECT_TRUE(logs.contains(WARN, "Unexpected RTMP version: 6"));
    EXPECT_TRUE(server->is_connected());
    EXPECT_EQ(server->connections().size(), 2u);

    // A connection closed before its handshake (a port probe) uses up an id
    // and gets a disconnect without a connect; the peer going away is no
    // fault of ours, so nothing is logged at WARNING or above.
    logs.clear();
    auto c = co_await client(false);
    EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == 3; }));
    c->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_3") == 1; }));
    EXPECT_EQ(count("connect", "stream_3"), 0u);
    EXPECT_TRUE(logs.contains(INFO, "Handshake error: "));
    EXPECT_TRUE(logs.contains(INFO, "Handshake failed"));
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, WARN) << line.text;

    a->stream->close();
    b->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return !server->is_connected(); }));
    EXPECT_TRUE(logs.contains(INFO, "Connection closed: 127.0.0.1:"));
    co_await server->stop();
    co_await server->start();
    auto d = co_await client();
    EXPECT_TRUE(co_await eventually([&] { return count("connect", "stream_4") == 1; }));
  }());
}

// The wire form of one server message on chunk stream 2 (one chunk).
Bytes server_message(uint8_t type, uint32_t msid, const Bytes& body) {
  Bytes b = hex(0x02, 0, 0, 0, int(body.size() >> 16), int((body.size() >> 8) & 0xFF), int(body.size() & 0xFF), type,
                int(msid & 0xFF), 0, 0, 0);
  append(b, body);
  return b;
}

TEST_F(IngestTest, PublishExchangeGoldenBytes) {
  start();
  const std::string key = "live_123456789_SecretKey";
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    std::vector<std::pair<std::string, std::string>> app;
    app.emplace_back("app", "live");
    const Bytes connect = Amf0Out().str("connect").num(1).obj(app).bytes;
    co_await c->send_message(3, 20, 0, 0, connect);
    // Window Ack Size, Set Peer Bandwidth, Stream Begin 0, Set Chunk Size 4096, _result.
    Bytes expected = server_message(5, 0, hex(0x00, 0x26, 0x25, 0xA0));
    append(expected, server_message(6, 0, hex(0x00, 0x26, 0x25, 0xA0, 0x02)));
    append(expected, server_message(4, 0, hex(0, 0, 0, 0, 0, 0)));
    append(expected, server_message(1, 0, hex(0x00, 0x00, 0x10, 0x00)));
    Bytes result = Amf0Out().str("_result").num(1).bytes;
    append(result, hex(0x03, 0, 6));
    append(result, Bytes{'f', 'm', 's', 'V', 'e', 'r'});
    append(result, Amf0Out().str("FMS/3,5,7,7009").bytes);
    append(result, hex(0, 12, 'c', 'a', 'p', 'a', 'b', 'i', 'l', 'i', 't', 'i', 'e', 's'));
    append(result, Amf0Out().num(31).bytes);
    append(result, hex(0, 4, 'm', 'o', 'd', 'e'));
    append(result, Amf0Out().num(1).bytes);
    append(result, hex(0, 0, 9, 0x03, 0, 5, 'l', 'e', 'v', 'e', 'l'));
    append(result, Amf0Out().str("status").bytes);
    append(result, hex(0, 4, 'c', 'o', 'd', 'e'));
    append(result, Amf0Out().str("NetConnection.Connect.Success").bytes);
    append(result, hex(0, 11, 'd', 'e', 's', 'c', 'r', 'i', 'p', 't', 'i', 'o', 'n'));
    append(result, Amf0Out().str("Connection succeeded.").bytes);
    append(result, hex(0, 14, 'o', 'b', 'j', 'e', 'c', 't', 'E', 'n', 'c', 'o', 'd', 'i', 'n', 'g'));
    append(result, Amf0Out().num(0).bytes);
    append(result, hex(0, 0, 9));
    append(expected, server_message(20, 0, result));
    EXPECT_EQ(co_await c->stream->read_exactly(expected.size(), 10), expected);

    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("releaseStream").num(2).null().str(key).bytes);
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("FCPublish").num(3).null().str(key).bytes);
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("createStream").num(4).null().bytes);
    expected = server_message(20, 0, Amf0Out().str("_result").num(2).null().null().bytes);
    append(expected, server_message(20, 0, Amf0Out().str("_result").num(3).null().null().bytes));
    append(expected, server_message(20, 0, Amf0Out().str("_result").num(4).null().num(1).bytes));
    EXPECT_EQ(co_await c->stream->read_exactly(expected.size(), 10), expected);

    co_await c->send_message(4, 20, 1, 0, Amf0Out().str("publish").num(5).null().str(key).str("live").bytes);
    expected = server_message(4, 0, hex(0, 0, 0, 0, 0, 1));
    Bytes status = Amf0Out().str("onStatus").num(0).null().bytes;
    std::vector<std::pair<std::string, std::string>> info;
    info.emplace_back("level", "status");
    info.emplace_back("code", "NetStream.Publish.Start");
    info.emplace_back("description", "Publishing started.");
    append(status, Amf0Out().obj(info).bytes);
    append(expected, server_message(20, 1, status));
    EXPECT_EQ(co_await c->stream->read_exactly(expected.size(), 10), expected);
    // The key was handed over before the replies went out.
    EXPECT_EQ(of("key").size(), 1u);
    EXPECT_EQ(of("key").at(0).key, key);
    EXPECT_EQ(of("key").at(0).id, "stream_1");
    auto conn = server->find("stream_1");
    EXPECT_EQ(conn->stream_key(), key);
    EXPECT_EQ(conn->write_chunk_size(), 4096u);

    // The end of a publish: no reply, the flag is set.
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("FCUnpublish").num(6).null().str(key).bytes);
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("deleteStream").num(7).null().num(1).bytes);
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("Connect").num(8).bytes);  // case matters
    EXPECT_TRUE(co_await eventually([&] { return logs.contains_text("Unhandled command: Connect"); }));
    EXPECT_TRUE(conn->publish_ended_cleanly());
    EXPECT_EQ(logs.count(INFO, "received — arrêt volontaire d'OBS"), 2u);
    EXPECT_EQ(conn->stats().packets_sent, 5 + 3 + 2);
  }());
  // Keys reach the log only masked.
  EXPECT_TRUE(logs.contains(INFO, "Stream key received: ***tKey"));
  EXPECT_TRUE(logs.contains(INFO, "Publishing started: ***tKey"));
  EXPECT_FALSE(logs.contains_text(key)) << logs.dump();
  EXPECT_FALSE(logs.contains_text("SecretKey"));
}

// The media callbacks as coroutines (false) and as plain calls (true).
struct IngestMediaFormTest : IngestTest, ::testing::WithParamInterface<bool> {
  IngestMediaFormTest() { plain_media = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Callbacks, IngestMediaFormTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PlainCalls" : "Coroutines"; });

TEST_P(IngestMediaFormTest, ChunkedMessagesReachTheCallbacksWholeWithTheirTimestamps) {
  start();
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    const Bytes v1 = filled(300, 1), a1 = filled(100, 2), v2 = filled(50, 3), v5 = filled(450, 6), v6 = filled(250, 7),
                v7 = filled(20, 8);
    Bytes s = support::rtmp_chunk0(6, 1000, 300, 9, 1);
    append(s, std::span(v1).subspan(0, 128));
    append(s, support::rtmp_chunk0(4, 990, 100, 8, 1));  // interleaved audio
    append(s, a1);
    append(s, support::rtmp_chunk3(6));
    append(s, std::span(v1).subspan(128, 128));
    append(s, support::rtmp_chunk3(6));
    append(s, std::span(v1).subspan(256));
    append(s, support::rtmp_chunk1(6, 33, 50, 9));
    append(s, v2);
    append(s, support::rtmp_chunk2(6, 34));
    // Type 2 keeps the length 50.
    const Bytes v3b = filled(50, 4);
    append(s, v3b);
    append(s, support::rtmp_chunk3(6));  // new message, previous delta again
    append(s, filled(50, 5));
    // Chunk size 200 in the middle of an audio message on cs 4.
    append(s, support::rtmp_chunk0(4, 2000, 300, 8, 1));
    append(s, std::span(v5).subspan(0, 128));
    append(s, support::rtmp_chunk0(2, 0, 4, 1, 0));
    append(s, hex(0, 0, 0, 200));
    append(s, support::rtmp_chunk3(4));
    append(s, std::span(v5).subspan(128, 172));
    // Extended timestamps: 4 more bytes on every type-3 chunk of that stream.
    append(s, support::rtmp_chunk0(7, 0x01000000, 250, 9, 1));
    append(s, std::span(v6).subspan(0, 200));
    append(s, support::rtmp_chunk3(7, 0x01000000));
    append(s, std::span(v6).subspan(200));
    append(s, support::rtmp_chunk1(7, 0xFFFFFFFFu, 20, 9));  // wraps
    append(s, v7);
    for (size_t off = 0; off < s.size(); off += 7) {  // in small pieces
      co_await c->send(std::span(s).subspan(off, std::min<size_t>(7, s.size() - off)));
    }
    EXPECT_TRUE(co_await eventually([&] { return of("video").size() == 6 && of("audio").size() == 2; }));
    const auto video = of("video");
    const auto audio = of("audio");
    if (video.size() != 6 || audio.size() != 2) co_return;
    EXPECT_EQ(audio[0].body, a1);
    EXPECT_EQ(audio[0].ts, 990);
    EXPECT_EQ(audio[1].body, Bytes(v5.begin(), v5.begin() + 300));
    EXPECT_EQ(audio[1].ts, 2000);
    const std::vector<std::pair<int64_t, Bytes>> want = {
        {1000, v1}, {1033, v2}, {1067, v3b}, {1101, filled(50, 5)}, {0x01000000, v6}, {0x00FFFFFF, v7}};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(video[i].ts, want[i].first) << i;
      EXPECT_EQ(video[i].body, want[i].second) << i;
      EXPECT_EQ(video[i].id, "stream_1");
    }
    auto conn = server->find("stream_1");
    EXPECT_EQ(conn->read_chunk_size(), 200u);
    EXPECT_EQ(conn->stats().video_frames, 6);
    EXPECT_EQ(conn->stats().audio_frames, 2);
    EXPECT_EQ(conn->stats().packets_received, 9);  // the Set Chunk Size counts too
  }());
}

TEST_F(IngestTest, AcknowledgementsAtHalfTheWindow) {
  start();
  std::vector<int64_t> sent_at_dispatch;
  on_event = [&](const Event& e) {
    if (e.kind == "video") sent_at_dispatch.push_back(server->find(e.id)->stats().packets_sent);
  };
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    co_await c->send_message(6, 9, 1, 0, Bytes(1000000, 0x17));
    co_await c->send_message(6, 9, 1, 40, Bytes(400000, 0x27));
    auto ack = co_await c->read_message();
    EXPECT_EQ(ack.type, 3);
    EXPECT_EQ(ack.body, hex(0x00, 0x15, 0x5C, 0xC0));  // 1,400,000: no carry-over
    co_await c->send_message(6, 9, 1, 80, Bytes(1249999, 0x27));
    co_await c->send_message(6, 9, 1, 120, Bytes(1, 0x27));
    ack = co_await c->read_message();
    EXPECT_EQ(ack.body, hex(0x00, 0x28, 0x6F, 0x90));  // 2,650,000
    // A window of 1: every message with a payload is acknowledged.
    co_await c->send_message(2, 5, 0, 0, hex(0, 0, 0, 1));
    co_await c->send_message(6, 9, 1, 160, Bytes(10, 0x27));
    ack = co_await c->read_message();
    EXPECT_EQ(ack.body, hex(0x00, 0x28, 0x6F, 0x9E));  // + 4 + 10
    // A 3-byte window announcement changes nothing.
    co_await c->send_message(2, 5, 0, 0, hex(0, 0, 1));
    EXPECT_TRUE(co_await eventually([&] { return logs.contains(WARN, "Ignoring short Window Ack Size (3 bytes)"); }));
  }());
  // The acknowledgement goes out before the message that completes it is dispatched.
  ASSERT_GE(sent_at_dispatch.size(), 4u);
  EXPECT_EQ(sent_at_dispatch[0], 0);
  EXPECT_EQ(sent_at_dispatch[1], 1);
  EXPECT_EQ(sent_at_dispatch[3], 2);
}

TEST_F(IngestTest, MetadataGapsAndControlMessages) {
  start();
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    Bytes meta = Amf0Out().str("@setDataFrame").str("onMetaData").bytes;
    append(meta, hex(0x08, 0, 0, 0, 2, 0, 5, 'w', 'i', 'd', 't', 'h'));
    append(meta, Amf0Out().num(1920).bytes);
    append(meta, hex(0, 6, 'h', 'e', 'i', 'g', 'h', 't'));
    append(meta, Amf0Out().num(1080).bytes);
    append(meta, hex(0, 0, 9));
    co_await c->send_message(5, 18, 1, 0, meta);
    EXPECT_TRUE(co_await eventually([&] { return of("metadata").size() == 1; }));
    EXPECT_EQ(of("metadata")[0].body, meta);
    auto conn = server->find("stream_1");
    EXPECT_EQ(conn->video_width(), 1920);
    EXPECT_EQ(conn->video_height(), 1080);
    EXPECT_TRUE(logs.contains(INFO, "[OK] Stream identified as horizontal (1920x1080)"));
    // Metadata that cannot be read is still handed on.
    co_await c->send_message(5, 18, 1, 0, hex(0x02, 0x00));
    EXPECT_TRUE(co_await eventually([&] { return of("metadata").size() == 2; }));
    EXPECT_TRUE(logs.contains(INFO, "[OK] Stream identified as horizontal (1920x1080)"));

    // Gaps between video messages on the connection's clock.
    auto video_after = [&](double gap) -> Awaitable<void> {
      clock.advance(gap);
      const size_t before = of("video").size();
      co_await c->send_message(6, 9, 1, 0, hex(0x27, 0x01));
      EXPECT_TRUE(co_await eventually([&] { return of("video").size() == before + 1; }));
    };
    co_await video_after(0);
    co_await video_after(0.5);
    co_await video_after(0.6);
    co_await video_after(0.499);
    co_await c->send_message(4, 8, 1, 0, hex(0xAF, 0x01));  // audio does not move the video clock
    clock.advance(0.3);
    co_await video_after(0.3);
    EXPECT_EQ(logs.count(INFO, "[obs-gap stream_1] aucune image reçue d'OBS pendant"), 3u) << logs.dump();
    EXPECT_TRUE(logs.contains(INFO, "pendant 600 ms"));
    EXPECT_TRUE(logs.contains(INFO, "pendant 500 ms"));

    // Set Chunk Size: the top bit is ignored; 0 is refused.
    co_await c->send_message(2, 1, 0, 0, hex(0x80, 0x00, 0x10, 0x00));
    co_await c->send_message(2, 1, 0, 0, hex(0x00, 0x00, 0x00, 0x00));
    EXPECT_TRUE(co_await eventually([&] { return logs.contains(WARN, "Rejected invalid chunk size 0 from client"); }));
    EXPECT_EQ(conn->read_chunk_size(), 4096u);
    // An AMF3 command gets no answer and no line.
    co_await c->send_message(3, 17, 0, 0, hex(0x00, 0x02, 0x00, 0x01, 'x'));
  }());
}

TEST_F(IngestTest, ThroughputProbeWarnsWhenTheChunkRateCollapses) {
  start();
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    size_t sent = 0;
    // `n` one-chunk audio messages, then wait until the server has read them.
    auto burst = [&](int n) -> Awaitable<void> {
      Bytes s;
      for (int i = 0; i < n; ++i) append(s, c->encode(4, 8, 1, 0, hex(0xAF, 0x01)));
      co_await c->send(s);
      sent += size_t(n);
      EXPECT_TRUE(co_await eventually([&] { return of("audio").size() == sent; }));
    };
    // 500 chunks over 4 s: the baseline, 125 chunks/s.
    co_await burst(250);
    clock.advance(4.0);
    co_await burst(250);
    EXPECT_FALSE(logs.contains_text("[obs-throughput"));
    // The next 500: only 200 of them fall in the last 5 s, over 4.5 s.
    clock.advance(1.0);
    co_await burst(300);
    clock.advance(4.0);
    co_await burst(100);
    clock.advance(4.5);
    co_await burst(100);
    EXPECT_TRUE(logs.contains(WARN,
                              "[obs-throughput stream_1] 44 chunks/s (baseline 125, 36%) -> OBS encoder is "
                              "slowing down"))
        << logs.dump();
  }());
}

TEST_F(IngestTest, BadInputIsCutOffAndOtherConnectionsGoOn) {
  make_server();
  server->limits.max_partial_bytes = 1 << 20;
  start();
  run([&]() -> Awaitable<void> {
    auto good = co_await client();
    co_await good->publish("live", "goodkey");
    const int fds = support::open_fd_count();

    // Endless partial messages on many chunk streams, each announcing 16 MiB.
    auto many = co_await client();
    Bytes s;
    for (uint32_t cs = 3; cs < 3 + 100; ++cs) {
      append(s, support::rtmp_chunk0(cs, 0, 0xFFFFFF, 9, 1));
      append(s, Bytes(128, 0));
    }
    many->stream->write(s);
    EXPECT_TRUE(co_await many->closed_by_peer());
    EXPECT_TRUE(logs.contains(WARN, "more than 64 chunk streams with a partial message"));

    // A huge chunk size and a huge message: held to the byte bound.
    auto huge = co_await client();
    co_await huge->set_chunk_size(0xFFFFFF);
    Bytes big = support::rtmp_chunk0(6, 0, 0xFFFFFF, 9, 1);
    append(big, Bytes(2 << 20, 0x11));
    huge->stream->write(big);
    EXPECT_TRUE(co_await huge->closed_by_peer());
    EXPECT_TRUE(logs.contains(WARN, "partial messages would hold more than 1048576 bytes"));

    // Garbage: any handshake bytes are taken, but the chunk stream cannot be read.
    auto garbage = co_await client(false);
    Bytes junk(1 + 1536 * 2, 0xC5);
    junk[0] = 0xEE;
    garbage->stream->write(junk);
    co_await garbage->send(hex(0xC5, 0x01, 0x02));
    EXPECT_TRUE(co_await garbage->closed_by_peer());
    EXPECT_TRUE(logs.contains(WARN, "Chunk Type 3 sans en-tête précédent (cs_id=5)"));
    EXPECT_TRUE(logs.contains(WARN, "Unexpected RTMP version: 238"));

    // Each connection cut off released its socket on the server's side too.
    many->stream->abort();
    huge->stream->abort();
    garbage->stream->abort();
    co_await many->stream->wait_closed();
    co_await huge->stream->wait_closed();
    co_await garbage->stream->wait_closed();
    EXPECT_TRUE(co_await eventually([&] { return support::open_fd_count() == fds; }));

    // The publisher that behaved is still served.
    co_await good->send_message(6, 9, 1, 40, hex(0x17, 0x01, 0xAA));
    EXPECT_TRUE(co_await eventually([&] { return count("video", "stream_1") == 1; }));
    EXPECT_EQ(server->connections().size(), 1u);
  }());
}

TEST_F(IngestTest, TimeLimitsOnTheHandshakeAndOnAPayload) {
  make_server();
  server->handshake_timeout_s = 0.2;
  server->payload_timeout_s = 0.2;
  start();
  run([&]() -> Awaitable<void> {
    auto silent = co_await client(false);
    EXPECT_TRUE(co_await silent->closed_by_peer());
    EXPECT_TRUE(logs.contains(INFO, "Handshake timeout — client didn't complete handshake within 15s"));
    EXPECT_FALSE(logs.contains_text("Handshake error"));
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_1") == 1; }));

    auto stalled = co_await client();
    Bytes s = support::rtmp_chunk0(6, 0, 100, 9, 1);
    append(s, Bytes(50, 0));
    co_await stalled->send(s);
    EXPECT_TRUE(co_await stalled->closed_by_peer());
    EXPECT_TRUE(logs.contains(WARN, "OBS a cesse d'emettre au milieu d'un message (chunk 1)"));
    EXPECT_TRUE(logs.contains(INFO, "Message processing loop ended. Total chunks: 1, messages: 0"));
  }());
}

TEST_P(IngestMediaFormTest, CallbackFailures) {
  start();
  on_event = [](const Event& e) {
    if (e.kind == "video") throw std::runtime_error("consumer broke");
    if (e.kind == "key" && e.key == "badkey") throw std::runtime_error("key refused");
  };
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    // A failing key callback: no Stream Begin, no onStatus; the next command is answered.
    co_await c->send_message(4, 20, 1, 0, Amf0Out().str("publish").num(5).null().str("badkey").bytes);
    co_await c->send_message(3, 20, 0, 0, Amf0Out().str("createStream").num(4).null().bytes);
    auto m = co_await c->read_message();
    EXPECT_EQ(RtmpTestClient::command_name(m), "_result");
    EXPECT_TRUE(logs.contains(ERR, "Error handling AMF0 command: key refused"));

    // Failing media callbacks are counted; the 100th in a row ends the connection.
    for (int i = 0; i < 99; ++i) co_await c->send_message(6, 9, 1, uint32_t(i), hex(0x27, 0x01));
    EXPECT_TRUE(co_await eventually([&] { return of("video").size() == 99; }));
    EXPECT_TRUE(logs.contains(WARN, "Repeated errors at chunk ~"));
    co_await c->send_message(4, 8, 1, 0, hex(0xAF, 0x01));  // a good chunk resets the count
    for (int i = 0; i < 99; ++i) co_await c->send_message(6, 9, 1, uint32_t(i), hex(0x27, 0x01));
    EXPECT_TRUE(co_await eventually([&] { return of("video").size() == 198; }));
    EXPECT_FALSE(logs.contains_text("Aborting connection"));
    co_await c->send_message(4, 8, 1, 0, hex(0xAF, 0x01));
    for (int i = 0; i < 100; ++i) co_await c->send_message(6, 9, 1, uint32_t(i), hex(0x27, 0x01));
    EXPECT_TRUE(co_await c->closed_by_peer());
    EXPECT_TRUE(logs.contains(ERR, "Aborting connection after 100 consecutive errors — last: consumer broke"));
    EXPECT_EQ(logs.count(ERR, "Error at chunk"), 9u);
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_1") == 1; }));
  }());
}

TEST_F(IngestTest, FailingConnectCallbackStillDisconnects) {
  make_server();
  server->callbacks.on_connect = [](const StreamId&, IngestConnectionPtr) -> Awaitable<void> {
    throw std::runtime_error("not now");
    co_return;
  };
  start();
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    EXPECT_TRUE(co_await c->closed_by_peer());
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_1") == 1; }));
    EXPECT_TRUE(logs.contains(ERR, "Connection error: not now"));
    EXPECT_FALSE(logs.contains_text("Starting message processing"));
  }());
}

TEST_F(IngestTest, FailingDisconnectCallbackStillClosesTheSocket) {
  make_server();
  int calls = 0;
  server->callbacks.on_disconnect = [&](const StreamId&, IngestConnectionPtr) {
    ++calls;
    throw std::runtime_error("disconnect handler broke");
  };
  start();
  run([&]() -> Awaitable<void> {
    auto c = co_await client();
    co_await c->send(hex(0xC5, 0x00));  // unreadable: the server ends the connection
    EXPECT_TRUE(co_await c->closed_by_peer());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(server->is_connected());
    EXPECT_FALSE(logs.contains_text("Connection closed: "));  // the closing steps stopped there
  }());
}

TEST_F(IngestTest, StopClosesEveryConnectionAndStatisticsCarryOver) {
  start();
  EXPECT_FALSE(server->stats().is_connected);
  EXPECT_EQ(server->stats().start_time, std::nullopt);
  run([&]() -> Awaitable<void> {
    auto a = co_await client();
    auto b = co_await client();
    EXPECT_TRUE(co_await eventually([&] { return of("connect").size() == 2; }));
    for (int i = 0; i < 10; ++i) co_await a->send_message(6, 9, 1, uint32_t(i), hex(0x27, 0x01));
    for (int i = 0; i < 5; ++i) co_await b->send_message(6, 9, 1, uint32_t(i), hex(0x27, 0x01));
    EXPECT_TRUE(co_await eventually([&] { return of("video").size() == 15; }));
    a->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_1") == 1; }));
    rtmp::ConnectionStats st = server->stats();
    EXPECT_EQ(st.packets_received, 15);
    EXPECT_EQ(st.video_frames, 5);  // live connections only
    EXPECT_TRUE(st.is_connected);
    EXPECT_TRUE(st.client_ip.has_value());

    co_await server->stop();
    EXPECT_TRUE(co_await b->closed_by_peer());
    EXPECT_TRUE(co_await eventually([&] { return count("disconnect", "stream_2") == 1; }));
    EXPECT_TRUE(logs.contains(INFO, "RTMP server stopped"));
    EXPECT_FALSE(server->is_connected());
    st = server->stats();
    EXPECT_EQ(st.packets_received, 15);
    EXPECT_EQ(st.video_frames, 0);
    EXPECT_FALSE(st.is_connected);
    co_await server->stop();  // twice is harmless
    EXPECT_EQ(logs.count(INFO, "RTMP server stopped"), 2u);

    // After a start, the next connection opens a fresh aggregate.
    co_await server->start();
    auto c = co_await client();
    co_await c->send_message(6, 9, 1, 0, hex(0x27, 0x01));
    EXPECT_TRUE(co_await eventually([&] { return count("video", "stream_3") == 1; }));
    EXPECT_EQ(server->stats().packets_received, 1);
  }());
}

// Connections that end together depart one per pass of the loop: the loop's
// other work (here a handler posted as the first departure runs) is served
// between their departures, not once they have all run. Meanwhile the ended
// connections are out of the registry already.
TEST_F(IngestTest, ConnectionsThatEndTogetherDepartBetweenTheLoopsOtherWork) {
  start();
  constexpr size_t kConnections = 40;
  std::vector<std::unique_ptr<RtmpTestClient>> clients;
  run([&]() -> Awaitable<void> {
    for (size_t i = 0; i < kConnections; ++i) clients.push_back(co_await client());
    EXPECT_TRUE(co_await eventually([&] { return of("connect").size() == kConnections; }));
  }());
  std::optional<size_t> departed_before_other_work;
  on_event = [&](const Event& e) {
    if (e.kind != "disconnect" || of("disconnect").size() != 1) return;
    asio::post(ctx, [&] { departed_before_other_work = of("disconnect").size(); });
  };
  // What the registry shows while the departures wait for their turns: a
  // connection that has ended is no longer there, nor counted as connected.
  std::optional<size_t> departed_when_registry_empty;
  for (auto& c : clients) c->stream->abort();  // every one before the loop runs again
  ASSERT_TRUE(support::run_until(ctx, [&] {
    if (!departed_when_registry_empty && server->connections().empty() && !server->is_connected()) {
      departed_when_registry_empty = of("disconnect").size();
    }
    return of("disconnect").size() == kConnections;
  }));
  ASSERT_TRUE(departed_before_other_work);
  EXPECT_LE(*departed_before_other_work, 2u) << "the loop ran the departures together before its other work";
  ASSERT_TRUE(departed_when_registry_empty);
  EXPECT_LT(*departed_when_registry_empty, kConnections / 2)
      << "ended connections stayed in the registry until their departure's turn came";
}

TEST_F(IngestTest, StartOnABusyPortFails) {
  start();
  IngestConfig cfg;
  cfg.bind_port = port();
  auto second = IngestServer::create(ctx.get_executor(), cfg);
  logs.clear();
  EXPECT_THROW(support::run(ctx, second->start()), std::exception);
  EXPECT_FALSE(logs.contains_text("RTMP server started"));
  support::run(ctx, second->stop());  // stop without a listener only logs
  EXPECT_EQ(IngestConfig{}.bind_host, "127.0.0.1");
  EXPECT_EQ(IngestConfig{}.bind_port, 1935);
  EXPECT_EQ(IngestConfig{}.stream_app, "live");
}

// The read buffers of ended connections are freed but kept by the allocator:
// once connections have ended, one pass hands the freed memory back.
TEST_F(IngestTest, MemoryFreedByEndedConnectionsIsHandedBackInOnePassAfterThem) {
  make_server();
  int passes = 0;
  server->release_memory = [&] { ++passes; };
  start();
  run([&]() -> Awaitable<void> {
    const double delay = IngestServer::RELEASE_MEMORY_DELAY_S;
    // Two publishers and a port probe that ends in its handshake, all gone
    // before the pass: one pass for the three, due `delay` after the first end.
    auto a = co_await client();
    auto b = co_await client();
    auto probe = co_await client(false);
    EXPECT_TRUE(co_await eventually([&] { return of("connect").size() == 2 && server->connections().size() == 3; }));
    EXPECT_EQ(clock.sleepers(), 0u);
    const double first_end = clock.monotonic();
    for (auto* c : {&a, &b, &probe}) (*c)->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return of("disconnect").size() == 3 && clock.sleepers() == 1; }));
    EXPECT_DOUBLE_EQ(clock.next_deadline(), first_end + delay);
    clock.advance(delay / 2);
    auto late = co_await client();
    EXPECT_TRUE(co_await eventually([&] { return of("connect").size() == 3; }));
    late->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return of("disconnect").size() == 4; }));
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(passes, 0);
    clock.advance(delay / 2);
    EXPECT_TRUE(co_await eventually([&] { return passes == 1 && clock.sleepers() == 0; }));

    // A connection that ends later has a pass of its own.
    auto c = co_await client();
    c->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(delay);
    EXPECT_TRUE(co_await eventually([&] { return passes == 2; }));

    // A pass still due at the stop ends with the server.
    auto d = co_await client();
    d->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return clock.sleepers() == 1; }));
    co_await server->stop();
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(delay);
    EXPECT_EQ(passes, 2);
  }());
}

// Publishers that stop cooperating, each against a real server on loopback,
// beside one that behaves: stop() returns within its bound on the server's
// clock whatever they do, every accepted connection reaches on_disconnect
// exactly once, and no descriptor is left behind.
TEST_F(IngestTest, StopIsBoundedWhateverThePublishersDo) {
  enum class Stuck { unread_replies, mid_handshake, media_callback, disconnect_callback, mid_message };
  const std::pair<Stuck, const char*> cases[] = {
      {Stuck::unread_replies, "sends thousands of commands and never reads the replies"},
      {Stuck::mid_handshake, "stops in the middle of the handshake"},
      {Stuck::media_callback, "its media callback never returns"},
      {Stuck::disconnect_callback, "its disconnect callback never returns"},
      {Stuck::mid_message, "stops in the middle of a message"},
  };
  const double bound = IngestServer::STOP_TIMEOUT_S + IngestConnection::CLOSE_TIMEOUT_S;
  for (const auto& [stuck, what] : cases) {
    SCOPED_TRACE(what);
    events.clear();
    make_server();
    aio::Event never;  // a callback waiting for it never returns
    if (stuck == Stuck::media_callback) {
      server->callbacks.on_video = [&](const StreamId& id, MediaTagBody, int64_t) -> Awaitable<void> {
        record({"video", id});
        co_await never.wait();
      };
    }
    if (stuck == Stuck::disconnect_callback) {
      server->callbacks.on_disconnect = [&](const StreamId& id, IngestConnectionPtr) -> Awaitable<void> {
        record({"disconnect", id});
        co_await never.wait();
      };
    }
    start();
    const int fds = support::open_fd_count();  // the listener's included: stop() closes it
    std::unique_ptr<RtmpTestClient> good, bad;
    run([&]() -> Awaitable<void> {
      good = co_await client();
      co_await good->publish("live", "goodkey");
      if (stuck == Stuck::unread_replies) {
        bad = co_await small_window_client();
      } else {
        bad = co_await client(stuck != Stuck::mid_handshake);
      }
      switch (stuck) {
        case Stuck::unread_replies: {
          // Small socket buffers on both sides, so that a few replies fill them.
          auto conn = server->find("stream_2");
          aio::set_buffer_sizes(conn->stream()->socket(), 4096, 0);
          std::vector<std::pair<std::string, std::string>> app;
          app.emplace_back("app", "live");
          const Bytes connect = bad->encode(3, 20, 0, 0, Amf0Out().str("connect").num(1).obj(app).bytes);
          for (int i = 0; i < 5000; ++i) bad->stream->write(connect);  // never drained, never read
          // Every command is with the server, and the replies it could not send
          // keep it waiting for the publisher to read.
          EXPECT_TRUE(co_await eventually([&] {
            return bad->stream->write_buffer_size() == 0 &&
                   conn->stream()->write_buffer_size() > aio::Stream::kDefaultLowWater;
          }));
          break;
        }
        case Stuck::mid_handshake:
          co_await bad->send(Bytes(1 + 100, 3));  // C0 and the start of C1
          EXPECT_TRUE(co_await eventually([&] { return server->connections().size() == 2; }));
          break;
        case Stuck::media_callback:
          co_await bad->send_message(6, 9, 1, 0, hex(0x17, 0x01));
          EXPECT_TRUE(co_await eventually([&] { return count("video", "stream_2") == 1; }));
          break;
        case Stuck::disconnect_callback:
          EXPECT_TRUE(co_await eventually([&] { return count("connect", "stream_2") == 1; }));
          break;
        case Stuck::mid_message: {
          co_await bad->send_message(6, 9, 1, 0, hex(0x17, 0x01));
          EXPECT_TRUE(co_await eventually([&] { return count("video", "stream_2") == 1; }));
          Bytes partial = support::rtmp_chunk0(6, 40, 1000, 9, 1);
          append(partial, Bytes(10, 0x27));
          co_await bad->send(partial);
          break;
        }
      }
    }());

    // stop() on the fake clock: moved on in small steps until it returns.
    bool stopped = false;
    auto stop = [&]() -> Awaitable<void> {
      co_await server->stop();
      stopped = true;
    };
    const double t0 = clock.monotonic();
    auto stopping = aio::Task::spawn(ctx.get_executor(), "stop", stop());
    while (!stopped && clock.monotonic() - t0 < bound + 1.0) support::advance(ctx, clock, 0.01, 0.01);
    ASSERT_TRUE(stopped);
    EXPECT_LE(clock.monotonic() - t0, bound + 0.01);
    EXPECT_EQ(count("disconnect", "stream_1"), 1u);
    EXPECT_EQ(count("disconnect", "stream_2"), 1u);
    EXPECT_EQ(count("connect", "stream_2"), stuck == Stuck::mid_handshake ? 0u : 1u);
    EXPECT_TRUE(server->connections().empty());
    EXPECT_FALSE(logs.contains_text("still running after the stop"));
    run([&]() -> Awaitable<void> {
      EXPECT_TRUE(co_await good->closed_by_peer());
      EXPECT_TRUE(co_await bad->closed_by_peer());
    }());
    good->stream->abort();
    bad->stream->abort();
    good.reset();
    bad.reset();
    support::poll(ctx);
    EXPECT_TRUE(support::run_until(ctx, [&] { return support::open_fd_count() == fds - 1; }))
        << support::open_fd_count() << " descriptors open, " << fds - 1 << " expected";
    server.reset();
    support::poll(ctx);
  }
}

TEST(IngestConnectionLifecycle, CancellationRunsTheClosingStepsAndEndsNormally) {
  asio::io_context ctx;
  support::LogCapture logs;
  auto listener = std::make_shared<aio::Listener>(ctx.get_executor(), "127.0.0.1", 0);
  int connects = 0, disconnects = 0;
  aio::Task task;
  std::unique_ptr<RtmpTestClient> client;
  // The closure must outlive its coroutine.
  auto connect_client = [&]() -> Awaitable<void> {
    client = co_await RtmpTestClient::connect(listener->port());
    co_await client->handshake();
  };
  support::run(ctx, [&]() -> Awaitable<void> {
    auto connecting = aio::Task::spawn(ctx.get_executor(), "client", connect_client());
    auto stream = co_await listener->accept();
    IngestConnection::Hooks hooks;
    hooks.on_connect = [&](IngestConnectionPtr) { ++connects; };  // synchronous
    hooks.on_disconnect = [&](IngestConnectionPtr c) -> Awaitable<void> {
      co_await aio::sleep(0.01);  // asynchronous: waited for
      EXPECT_FALSE(c->stats().is_connected);
      ++disconnects;
    };
    auto conn = std::make_shared<IngestConnection>(stream, std::move(hooks), "stream_9");
    task = aio::Task::spawn(ctx.get_executor(), "conn", conn->run());
    co_await connecting.join();
    EXPECT_TRUE(co_await eventually([&] { return connects == 1 && conn->running(); }));
    EXPECT_TRUE(conn->stats().is_connected);
    EXPECT_TRUE(conn->stats().start_time.has_value());
    task.cancel();
    EXPECT_TRUE(co_await eventually([&] { return task.done(); }));
    EXPECT_TRUE(co_await client->closed_by_peer());
  }());
  EXPECT_FALSE(task.cancelled());
  EXPECT_EQ(task.exception(), nullptr);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(logs.contains(INFO, "Connection cancelled"));
  EXPECT_TRUE(logs.contains(INFO, "Connection closed: 127.0.0.1:"));
  EXPECT_FALSE(logs.contains_text("Message processing loop ended"));
  aio::_set_tcp_nodelay(nullptr);  // a writer without a socket is left alone
}

TEST(IngestConnectionLifecycle, CallbackKinds) {
  asio::io_context ctx;
  int sync_calls = 0, async_done = 0;
  IngestCallback<const StreamId&, int> sync = [&](const StreamId& id, int n) {
    EXPECT_EQ(id, "stream_1");
    sync_calls += n;
  };
  IngestCallback<const StreamId&, int> async = [&](const StreamId&, int n) -> Awaitable<void> {
    co_await aio::sleep(0.01);
    async_done += n;
  };
  IngestCallback<const StreamId&, int> absent;
  EXPECT_FALSE(absent);
  support::run(ctx, [&]() -> Awaitable<void> {
    co_await sync("stream_1", 2);
    EXPECT_EQ(sync_calls, 2);
    co_await async("stream_1", 3);
    EXPECT_EQ(async_done, 3);  // finished before the call returned
    co_await absent("stream_1", 1);
  }());
}

}  // namespace
}  // namespace qh
