// Video and audio forwarding: the parallel send, the keyframe gate, failure
// counting and its hand-over, the frame-rate and latency diagnostics, the
// in-flight place on every path, and frames from a real delay buffer reaching
// the relays.
#include "media_path_fixture.hpp"

#include "aio/errors.hpp"
#include "aio/sync.hpp"
#include "support/controller_probe.hpp"

namespace qh::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using SC = StreamController;

// A relay whose sends fail in the ways a test asks for.
class ScriptedRelay : public FakeRelay {
 public:
  explicit ScriptedRelay(std::string url = "rtmp://scripted.example/app")
      : FakeRelay(std::move(url), "scripted-key", 1, {}, RelayOptions{}) {
    force_connected(true);
  }
  // Raised by the send once it has started.
  std::optional<std::string> fail_with;
  // Raised while the send is being created, before anything is sent.
  bool fail_at_creation = false;
  // The send waits for this event (when set up).
  std::shared_ptr<aio::Event> hold;

  aio::Awaitable<bool> send_video(SharedBytes data, int64_t timestamp) override {
    if (fail_at_creation) throw std::runtime_error("shaping failed");
    return run("video", std::move(data), timestamp);
  }
  aio::Awaitable<bool> send_audio(SharedBytes data, int64_t timestamp) override {
    if (fail_at_creation) throw std::runtime_error("shaping failed");
    return run("audio", std::move(data), timestamp);
  }

 private:
  aio::Awaitable<bool> run(std::string kind, SharedBytes data, int64_t timestamp) {
    if (hold) co_await hold->wait();
    if (fail_with) throw std::runtime_error(*fail_with);
    sent.push_back({std::move(kind), std::move(data), timestamp});
    co_return send_result;
  }
};

// The consecutive video failures the destination's record holds; 0 without one.
int failures_of(const StreamController& c, const StreamId& stream_id, const TargetIdentity& target) {
  const Destination* destination = c._find_destination(stream_id, target);
  return destination ? destination->failures() : 0;
}

class ForwardingTest : public MediaPathTest {
 protected:
  std::shared_ptr<ScriptedRelay> add_scripted(const StreamId& id, std::string url = "rtmp://scripted.example/app") {
    auto relay = std::make_shared<ScriptedRelay>(std::move(url));
    support::ControllerProbe::stream_relays(*c)[id].push_back(relay);
    c->_publish_relay_registry();
    return relay;
  }
  void forward_video(Packet frame, const StreamId& id = "stream_1", bool managed = false,
                     std::optional<int64_t> bypass_epoch = std::nullopt, bool counted = true) {
    run(c->_forward_video(id, std::move(frame), managed, bypass_epoch, counted));
  }
  void forward_audio(Packet frame, const StreamId& id = "stream_1", bool managed = false) {
    run(c->_forward_audio(id, std::move(frame), managed));
  }
  // The frame takes one place as the dispatch does; one more place is held
  // aside, so that a place given back twice shows.
  void take_places() {
    ASSERT_TRUE(support::ControllerProbe::inflight_limit(*c)->try_acquire());
    ASSERT_TRUE(support::ControllerProbe::inflight_limit(*c)->try_acquire());
  }
  int in_flight() const { return support::ControllerProbe::inflight_limit(*c)->in_flight(); }
  void arm_gate(double deadline, const StreamId& id = "stream_1") {
    c->_session_for(id).await_keyframe = deadline;
  }
};

// ---------------------------------------------------------------------------
// The parallel send
// ---------------------------------------------------------------------------

aio::Awaitable<bool> answer(bool value) { co_return value; }
aio::Awaitable<bool> raise(std::string what) {
  throw std::runtime_error(what);
  co_return false;
}
aio::Awaitable<bool> wait_for(std::shared_ptr<aio::Event> event, std::shared_ptr<int> cancelled) {
  try {
    co_await event->wait();
  } catch (const aio::Cancelled&) {
    *cancelled += 1;
    throw;
  }
  co_return true;
}

TEST_F(ForwardingTest, SendToAllGivesEveryOutcomeInOrderWithFailuresAsValues) {
  std::vector<std::pair<RelayPtr, SendOutcome>> outcomes;
  std::vector<RelayPtr> relays;
  auto body = [&]() -> aio::Awaitable<void> {
    outcomes = co_await SC::_send_to_all({});
    EXPECT_TRUE(outcomes.empty());
    auto a = std::make_shared<ScriptedRelay>();
    auto b = std::make_shared<ScriptedRelay>();
    auto d = std::make_shared<ScriptedRelay>();
    std::vector<std::pair<RelayPtr, aio::Awaitable<bool>>> sends;
    sends.emplace_back(a, answer(true));
    sends.emplace_back(b, raise("boom"));
    sends.emplace_back(d, answer(false));
    outcomes = co_await SC::_send_to_all(std::move(sends));
    relays = {a, b, d};
  };
  run(body());
  ASSERT_EQ(outcomes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outcomes[i].first, relays[i]);
  EXPECT_EQ(std::get<bool>(outcomes[0].second), true);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcomes[1].second));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(outcomes[1].second)), std::runtime_error);
  EXPECT_EQ(std::get<bool>(outcomes[2].second), false);
}

TEST_F(ForwardingTest, CancellingSendToAllCancelsTheSendsStillRunning) {
  auto event = std::make_shared<aio::Event>();
  auto cancelled = std::make_shared<int>(0);
  bool finished_send = false;
  auto body = [](std::shared_ptr<aio::Event> ev, std::shared_ptr<int> count, bool* done) -> aio::Awaitable<void> {
    std::vector<std::pair<RelayPtr, aio::Awaitable<bool>>> sends;
    sends.emplace_back(nullptr, answer(true));
    sends.emplace_back(nullptr, wait_for(ev, count));
    sends.emplace_back(nullptr, wait_for(ev, count));
    co_await SC::_send_to_all(std::move(sends));
    *done = true;
  };
  auto task = aio::Task::spawn(ctx_.get_executor(), "send-all", body(event, cancelled, &finished_send));
  support::poll(ctx_);
  EXPECT_FALSE(task.done());
  task.cancel();
  support::poll(ctx_);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(finished_send);
  EXPECT_EQ(*cancelled, 2);
}

// ---------------------------------------------------------------------------
// The in-flight place
// ---------------------------------------------------------------------------

TEST_F(ForwardingTest, ThePlaceIsGivenBackExactlyOnceOnEveryPath) {
  auto buffer = add_buffer("stream_1");
  auto relay = add_scripted("stream_1");
  // Buffer frames of cut 5 went out: those of cut 4 are superseded.
  ASSERT_FALSE(c->_frame_is_superseded("stream_1", video_frame(0, true, 5), "video"));
  ASSERT_FALSE(c->_frame_is_superseded("stream_1", audio_frame(0, 5), "audio"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<aio::Awaitable<void>()> forward;
    bool raises;
  };
  const Case cases[] = {
      {"superseded video", [] {}, [&] { return c->_forward_video("stream_1", video_frame(10, true, 4)); }, false},
      {"superseded audio", [] {}, [&] { return c->_forward_audio("stream_1", audio_frame(10, 4)); }, false},
      {"gated", [&] { arm_gate(clock_.monotonic() + 6.0); },
       [&] { return c->_forward_video("stream_1", video_frame(20, false, 5)); }, false},
      {"sent", [&] { c->_session_for("stream_1").await_keyframe.reset(); },
       [&] { return c->_forward_video("stream_1", video_frame(30, true, 5)); }, false},
      {"a send that raises", [&] { relay->fail_with = "write failed"; },
       [&] { return c->_forward_video("stream_1", video_frame(40, true, 5)); }, false},
      {"a failure before the sends", [&] { relay->fail_at_creation = true; },
       [&] { return c->_forward_audio("stream_1", audio_frame(40, 5)); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    take_places();
    k.arrange();
    bool raised = false;
    try {
      run(k.forward());
    } catch (const std::runtime_error&) {
      raised = true;
    }
    EXPECT_EQ(raised, k.raises);
    EXPECT_EQ(in_flight(), 1);
    support::ControllerProbe::inflight_limit(*c)->release();
  }

  // Cancelled while its sends run.
  relay->fail_at_creation = false;
  relay->fail_with.reset();
  relay->hold = std::make_shared<aio::Event>();
  take_places();
  auto task = aio::Task::spawn(ctx_.get_executor(), "forward", c->_forward_video("stream_1", video_frame(50, true, 5)));
  support::poll(ctx_);
  EXPECT_EQ(in_flight(), 2);
  task.cancel();
  support::poll(ctx_);
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(in_flight(), 1);

  // A live-bypass frame holds no place of this limiter.
  relay->hold.reset();
  forward_video(video_frame(60, true), "stream_1", /*managed=*/false, /*bypass_epoch=*/5);
  EXPECT_EQ(in_flight(), 1);
}

// ---------------------------------------------------------------------------
// Keyframe gate
// ---------------------------------------------------------------------------

TEST_F(ForwardingTest, TheGateDropsNonKeyFramesUntilAKeyframeOrItsDeadline) {
  auto relay = add_relay("stream_1");
  const double t0 = clock_.monotonic();

  // Before the deadline: dropped, untimed, unlogged, uncounted.
  arm_gate(t0 + 6.0);
  support::ControllerProbe::tx_count(*c) = 10;
  forward_video(video_frame(1000));
  EXPECT_TRUE(relay->sent.empty());
  EXPECT_EQ(c->_stream_last_ts_of("stream_1"), nullptr);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 9);
  EXPECT_EQ(logs_.count(warn, "No keyframe"), 0u);
  // A frame its path never counted takes nothing back.
  forward_video(video_frame(1033), "stream_1", false, std::nullopt, /*counted=*/false);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 9);

  // Exactly at the deadline: the gate opens with a WARNING and the frame goes.
  arm_gate(clock_.monotonic());
  forward_video(video_frame(1066));
  EXPECT_TRUE(logs_.contains(warn, "[stream_1] No keyframe within 6s — forwarding video anyway"));
  EXPECT_EQ(relay->sent.size(), 1u);
  EXPECT_FALSE(c->_session_view("stream_1").await_keyframe.has_value());

  // A keyframe half a second after arming opens it with an INFO line.
  arm_gate(clock_.monotonic() + 6.0);
  clock_.advance(0.5);
  forward_video(video_frame(1100, true));
  EXPECT_EQ(logs_.count(info, "[stream_1] Keyframe received — video resumed"), 1u);
  EXPECT_EQ(relay->sent.size(), 2u);
  forward_video(video_frame(1133));
  EXPECT_EQ(relay->sent.size(), 3u);
  EXPECT_EQ(logs_.count(info, "Keyframe received"), 1u);
  EXPECT_EQ(logs_.count(warn, "No keyframe"), 1u);

  // A keyframe opens it even without a connected relay.
  arm_gate(clock_.monotonic() + 6.0, "stream_2");
  forward_video(video_frame(5000, true), "stream_2");
  EXPECT_FALSE(c->_session_view("stream_2").await_keyframe.has_value());
  EXPECT_EQ(c->_session_for("stream_2").last_ts.value().at("video"), 0);  // the timestamp is taken all the same
}

// ---------------------------------------------------------------------------
// Failures and the hand-over
// ---------------------------------------------------------------------------

TEST_F(ForwardingTest, TenConsecutiveFailuresHandTheDestinationOverUnlessItIsReconnecting) {
  auto failing = add_relay("stream_1", "rtmp://down.example/app", "secret-key-1234");
  failing->send_result = false;
  auto healthy = add_relay("stream_1", "rtmp://up.example/app", "other-key");
  const TargetIdentity key{"rtmp://down.example/app", "secret-key-1234"};
  const std::string line =
      "Video send failed 10 times consecutively, triggering reconnection (stream: stream_1, target: "
      "rtmp://down.example/app|***1234)";

  for (int i = 0; i < 9; ++i) forward_video(video_frame(i * 33));
  EXPECT_EQ(failures_of(*c, "stream_1", key), 9);
  EXPECT_EQ(logs_.count(warn, "Video send failed"), 0u);
  forward_video(video_frame(300));
  EXPECT_EQ(logs_.count(warn, line), 1u);
  EXPECT_EQ(failures_of(*c, "stream_1", key), 10);  // the hand-over does not zero it

  // While that destination's reconnection runs, nothing more.
  auto event = std::make_shared<aio::Event>();
  auto waiting = [](std::shared_ptr<aio::Event> e) -> aio::Awaitable<void> { co_await e->wait(); };
  c->_destination("stream_1", key).set_retry(aio::Task::spawn(ctx_.get_executor(), "retry", waiting(event)));
  forward_video(video_frame(333));
  EXPECT_EQ(failures_of(*c, "stream_1", key), 11);
  EXPECT_EQ(logs_.count(warn, "Video send failed"), 1u);
  // Once it has ended, the next failure hands over again.
  event->set();
  support::poll(ctx_);
  forward_video(video_frame(366));
  EXPECT_EQ(logs_.count(warn, "Video send failed 12 times consecutively"), 1u);

  // Counts are per stream: another stream failing to the same destination.
  support::ControllerProbe::stream_relays(*c)["stream_2"].push_back(failing);
  c->_publish_relay_registry();
  forward_video(video_frame(0), "stream_2");
  EXPECT_EQ(failures_of(*c, "stream_2", key), 1);

  // One success and the count starts again; the healthy one never counted.
  failing->send_result = true;
  forward_video(video_frame(400));
  EXPECT_EQ(failures_of(*c, "stream_1", key), 0);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(healthy)), 0);
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.text.find("secret-key-1234"), std::string::npos) << l.text;
}

TEST_F(ForwardingTest, ASendThatRaisesIsLoggedAndCountedAndTheOthersAreServed) {
  auto broken = add_scripted("stream_1");
  broken->fail_with = "socket gone";
  auto fine = add_relay("stream_1");
  forward_video(video_frame(0, true));
  EXPECT_EQ(logs_.count(err, "Error sending video to a target: socket gone"), 1u);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(broken)), 1);
  EXPECT_EQ(fine->sent.size(), 1u);
}

// Relays that take the frame on the spot answer at once; a relay that must wait
// gets a send of its own; the outcomes are weighed together, in relay order.
TEST_F(ForwardingTest, SendsMadeOnTheSpotAndSendsThatWaitAreWeighedTogether) {
  auto refused = add_relay("stream_1", "rtmp://down.example/app", "k1");
  refused->sends_at_once = true;
  refused->send_result = false;
  auto waiting = add_scripted("stream_1");
  waiting->hold = std::make_shared<aio::Event>();
  auto taken = add_relay("stream_1", "rtmp://up.example/app", "k2");
  taken->sends_at_once = true;

  auto forwarding = aio::Task::spawn(ctx_.get_executor(), "forward", c->_forward_video("stream_1", video_frame(0, true)));
  support::poll(ctx_);
  EXPECT_EQ(refused->sent.size(), 1u);  // made before the waiting send ended
  EXPECT_EQ(taken->sent.size(), 1u);
  EXPECT_TRUE(waiting->sent.empty());
  EXPECT_FALSE(forwarding.done());
  waiting->hold->set();
  support::poll(ctx_);
  EXPECT_TRUE(forwarding.done());
  EXPECT_EQ(waiting->sent.size(), 1u);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(refused)), 1);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(taken)), 0);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(waiting)), 0);
}

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

class DiagnosticsTest : public ForwardingTest {
 protected:
  void SetUp() override {
    ForwardingTest::SetUp();
    relay_ = add_relay("stream_1");
    support::ControllerProbe::tx_count(*c) = 1;  // no latency line
  }
  // A frame whose sends end `ms` after the previous one's.
  void frame_after(double ms) {
    clock_.advance(ms / 1000.0);
    pts_ += 33;
    forward_video(video_frame(pts_));
  }
  std::shared_ptr<FakeRelay> relay_;
  int64_t pts_ = 0;
};

TEST_F(DiagnosticsTest, FrameGapsOpenAWindowOnlyAbove33Milliseconds) {
  frame_after(0);  // the first frame out records its time and opens nothing
  EXPECT_EQ(support::ControllerProbe::last_video_out_at(*c), clock_.monotonic());
  EXPECT_EQ(support::ControllerProbe::fps_drop_start(*c), 0.0);
  frame_after(33);
  EXPECT_EQ(support::ControllerProbe::fps_drop_start(*c), 0.0);
  frame_after(33.5);
  EXPECT_EQ(support::ControllerProbe::fps_drop_start(*c), clock_.monotonic());
  EXPECT_EQ(support::ControllerProbe::fps_drop_count(*c), 1);
  frame_after(33.4);  // a steady 30 fps is late every time
  EXPECT_EQ(support::ControllerProbe::fps_drop_count(*c), 2);

  // Every relay failing: no diagnostics, the last time out is kept.
  const double last_out = support::ControllerProbe::last_video_out_at(*c);
  relay_->send_result = false;
  frame_after(10);
  EXPECT_EQ(support::ControllerProbe::last_video_out_at(*c), last_out);
  EXPECT_EQ(support::ControllerProbe::fps_drop_count(*c), 2);
}

TEST_F(DiagnosticsTest, AWindowOverFifteenHundredMillisecondsWarnsWithItsRateOncePerFiveSeconds) {
  frame_after(0);
  // 1500 ms exactly: closed without a warning.
  frame_after(100);
  frame_after(1480);
  frame_after(20);
  EXPECT_EQ(support::ControllerProbe::fps_drop_start(*c), 0.0);
  EXPECT_EQ(logs_.count(warn, "[fps-drop]"), 0u);

  // 20 late frames over 2000 ms.
  frame_after(100);
  for (int i = 0; i < 18; ++i) frame_after(100);
  frame_after(167);
  EXPECT_EQ(support::ControllerProbe::fps_drop_count(*c), 20);
  frame_after(33);
  EXPECT_TRUE(logs_.contains(
      warn, "[fps-drop] 20 frames in 2000ms (eff 10 fps) delay=0ms mode=disconnected (stream: stream_1)"))
      << logs_.dump();
  EXPECT_EQ(support::ControllerProbe::fps_drop_count(*c), 0);

  // A window closing 5.0 s after that warning: reset, not logged.
  frame_after(3000);
  frame_after(1967);
  frame_after(33);
  EXPECT_EQ(support::ControllerProbe::fps_drop_start(*c), 0.0);
  EXPECT_EQ(logs_.count(warn, "[fps-drop]"), 1u);
  // The next one, later still, is logged.
  frame_after(100);
  frame_after(1600);
  frame_after(10);
  EXPECT_EQ(logs_.count(warn, "[fps-drop] 2 frames in 1610ms (eff 1 fps)"), 1u);
}

TEST_F(DiagnosticsTest, TheLatencyLineComesAtEveryFiveHundredthSendCount) {
  auto frame = [&](int64_t pts) {
    Packet p = video_frame(pts);
    p.timestamp = clock_.monotonic() - 0.0123;
    return p;
  };
  support::ControllerProbe::tx_count(*c) = 1001;
  forward_video(frame(0));
  EXPECT_EQ(logs_.count(info, "[latency]"), 0u);
  support::ControllerProbe::tx_count(*c) = 1000;
  forward_video(frame(33));
  EXPECT_TRUE(logs_.contains(info, "[latency] e2e=12.3ms path=bypass delay=0ms mode=disconnected (stream: stream_1)"))
      << logs_.dump();

  support::ControllerProbe::delay_ms(*c) = 3000;
  support::ControllerProbe::mode(*c) = DelayMode::delayed;
  forward_video(frame(66));
  EXPECT_TRUE(logs_.contains(info, "path=buffer delay=3000ms mode=delayed"));

  // Delay 0 while the buffer still paces out a skip's residue: "drain".
  auto buffer = add_buffer("stream_1", 3000);
  buffer->start();
  for (int i = 0; i < 10; ++i) {
    Packet p = video_frame(i * 33, i % 5 == 0);
    p.timestamp = 0;
    buffer->enqueue_video(p);
    clock_.advance(0.033);
  }
  buffer->set_delay_ms(0);
  ASSERT_TRUE(buffer->is_draining_to_live());
  support::ControllerProbe::delay_ms(*c) = 0;
  support::ControllerProbe::mode(*c) = DelayMode::live;
  forward_video(frame(99));
  EXPECT_TRUE(logs_.contains(info, "path=drain delay=0ms mode=live"));
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------

TEST_F(ForwardingTest, AudioGoesWhereItsFormIsTaken) {
  support::ControllerProbe::multistream_enabled(*c) = true;  // not Twitch direct: only Twitch takes Enhanced audio
  auto plain = add_relay("stream_1", "rtmp://dest.example/app");
  auto twitch = add_relay("stream_1", "rtmp://live.twitch.tv/app", "live_1_x");
  add_relay("stream_1", "rtmp://down.example/app", "k", /*connected=*/false);

  const Packet aac = audio_frame(1000);
  forward_audio(aac);
  ASSERT_EQ(plain->sent.size(), 1u);
  ASSERT_EQ(twitch->sent.size(), 1u);
  EXPECT_EQ(plain->sent[0].data, aac.data);  // the same bytes, not a copy
  EXPECT_EQ(twitch->sent[0].data, aac.data);
  EXPECT_EQ(plain->sent[0].timestamp, 0);

  const Packet enhanced = audio_frame(1021, std::nullopt, tag({0x90, 'm', 'p', '4', 'a', 0x01}));
  forward_audio(enhanced);
  EXPECT_EQ(plain->sent.size(), 1u);
  ASSERT_EQ(twitch->sent.size(), 2u);
  EXPECT_EQ(twitch->sent[1].timestamp, 21);
  forward_audio(audio_frame(1042, std::nullopt, tag({})));  // an empty tag counts as sound format 0
  EXPECT_EQ(plain->sent.size(), 1u);
  EXPECT_EQ(twitch->sent.size(), 3u);

  // In Twitch-direct mode every relay takes it.
  support::ControllerProbe::multistream_enabled(*c) = false;
  forward_audio(audio_frame(1063, std::nullopt, tag({0x90, 'm', 'p', '4', 'a', 0x01})));
  EXPECT_EQ(plain->sent.size(), 2u);
}

TEST_F(ForwardingTest, AudioWithoutRelaysStillMovesTheTimeline) {
  forward_audio(audio_frame(1000));
  forward_audio(audio_frame(1021));
  EXPECT_EQ(c->_session_for("stream_1").last_ts.value().at("audio"), 21);
  EXPECT_EQ(logs_.count(err, "Error sending audio"), 0u);
  EXPECT_EQ(logs_.count(debug, "Audio send failed"), 0u);
}

TEST_F(ForwardingTest, AnAudioSendFailureIsLoggedButNeverCounted) {
  auto broken = add_scripted("stream_1");
  broken->fail_with = "reset by peer";
  auto fine = add_relay("stream_1");
  forward_audio(audio_frame(1000));
  EXPECT_EQ(logs_.count(err, "Error sending audio to a target: reset by peer"), 1u);
  EXPECT_EQ(logs_.count(debug,
                        "Audio send failed to a target, waiting for video failure confirmation (stream: "
                        "stream_1)"),
            1u);
  EXPECT_EQ(fine->sent.size(), 1u);
  for (const auto& destination : c->_destinations_of("stream_1")) EXPECT_EQ(destination->failures(), 0);
  EXPECT_EQ(logs_.count(warn, "triggering reconnection"), 0u);
}

// ---------------------------------------------------------------------------
// From a real delay buffer to the relays
// ---------------------------------------------------------------------------

class DispatchThreadTest : public ForwardingTest {
 protected:
  bool dispatch_threads() const override { return true; }
};

TEST_F(DispatchThreadTest, BufferedFramesReachEveryRelayInOrderOnOneTimelineWithOnePayload) {
  record_loop();
  auto one = add_relay("stream_1", "rtmp://one.example/app");
  auto two = add_relay("stream_1", "rtmp://two.example/app");
  auto buffer = add_buffer("stream_1", 500);
  buffer->start();

  // Two seconds of a stream: video every 33 ms (a keyframe every second),
  // audio every 21.33 ms, each frame stamped by the buffer on arrival.
  struct Sent {
    std::string kind;
    SharedBytes data;
    int64_t pts;
  };
  std::vector<Sent> expected;
  int64_t now_ms = 0;
  int v = 0;
  int a = 0;
  while (now_ms <= 2000) {
    const int64_t next_video = v * 33;
    const int64_t next_audio = a * 64 / 3;
    const bool is_video = next_video <= next_audio;
    const int64_t at = is_video ? next_video : next_audio;
    clock_.advance((at - now_ms) / 1000.0);
    now_ms = at;
    Packet p = is_video ? video_frame(1000 + at, v % 30 == 0) : audio_frame(1000 + at);
    p.data = std::make_shared<const Bytes>(
        Bytes{static_cast<uint8_t>(is_video ? 0x27 : 0xAF), 0x01, static_cast<uint8_t>(at & 0xFF)});
    p.timestamp = 0;
    expected.push_back({is_video ? "video" : "audio", p.data, 1000 + at});
    if (is_video) {
      ASSERT_TRUE(buffer->enqueue_video(std::move(p)));
      ++v;
    } else {
      ASSERT_TRUE(buffer->enqueue_audio(std::move(p)));
      ++a;
    }
  }
  clock_.advance(1.0);  // everything is due now
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return one->sent.size() == expected.size() && two->sent.size() == expected.size(); }, 20.0))
      << one->sent.size() << " of " << expected.size();
  buffer->stop();
  support::poll(ctx_);

  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    for (const auto* relay : {one.get(), two.get()}) {
      ASSERT_EQ(relay->sent[i].kind, expected[i].kind);
      EXPECT_EQ(relay->sent[i].data, expected[i].data);  // one shared payload object
      EXPECT_EQ(relay->sent[i].timestamp, expected[i].pts - 1000);
    }
  }
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(support::ControllerProbe::inflight_limit(*c)->in_flight(), 0);
}

// ---------------------------------------------------------------------------
// Shaping per destination
// ---------------------------------------------------------------------------

class ShapingTest : public ForwardingTest {
 protected:
  // The merged Twitch relay carrying stream_1 (track 0) and stream_2 (track 1).
  std::shared_ptr<FakeRelay> merged_relay(bool both = true) {
    auto relay = add_relay("stream_1", "rtmp://live.twitch.tv/app", "v1_key");
    auto group = std::make_shared<MergedTwitchGroup>();
    group->url = relay->server_url();
    group->key = relay->broadcast_key();
    group->relay = relay;
    group->streams.insert_or_assign("stream_1", 0);
    if (both) {
      group->streams.insert_or_assign("stream_2", 1);
      support::ControllerProbe::stream_relays(*c)["stream_2"].push_back(relay);
      c->_publish_relay_registry();
    }
    support::ControllerProbe::merged_twitch(*c).insert_or_assign(c->_relay_target_key(relay), group);
    group_ = group;
    return relay;
  }
  Packet at(Packet p, double arrival) {
    p.timestamp = arrival;
    return p;
  }
  // An entry of the destination list, its key "k-<id>".
  static RelayTarget entry(std::string id, std::string url, std::string mode) {
    RelayTarget t;
    t.id = std::move(id);
    t.url = std::move(url);
    t.key = "k-" + t.id;
    t.mode = std::move(mode);
    return t;
  }
  std::shared_ptr<MergedTwitchGroup> group_;
};

// An Enhanced RTMP multitrack H.264 frame of one track (CodedFrames, composition time 0).
SharedBytes multitrack_frame(uint8_t track) {
  return tag({0x96, 0x01, 'a', 'v', 'c', '1', track, 0, 0, 0, 0xCA, 0xFE});
}

// A legacy H.264 coded frame (composition time 0) carrying `payload`.
SharedBytes legacy_avc(bool key, int packet_type = 1, uint8_t codec = 7) {
  return tag(
      {static_cast<uint8_t>((key ? 0x10 : 0x20) | codec), static_cast<uint8_t>(packet_type), 0, 0, 0, 0xDE, 0xAD});
}

TEST_F(ShapingTest, TheMergedRelayGetsEachStreamAsATrackOnTheGroupsTimeline) {
  auto relay = merged_relay();
  const double t0 = clock_.monotonic();
  const Bytes payload{0xDE, 0xAD};
  struct Case {
    const char* name;
    StreamId stream;
    SharedBytes data;
    bool key;
    double arrival;
    Bytes expect;  // empty: the tag as received
    int64_t ts;
  } cases[] = {
      {"the first frame sets the origin", "stream_1", legacy_avc(true), true, t0,
       SC::_enhanced_video_wrap(payload, 3, 1, 0), 0},
      {"an inter frame, 2.0409 s later", "stream_1", legacy_avc(false), false, t0 + 2.0409,
       SC::_enhanced_video_wrap(payload, 3, 2, 0), 2040},
      {"a sequence header", "stream_1", legacy_avc(true, 0), true, t0 + 2.1005,
       SC::_enhanced_video_wrap(payload, 0, 1, 0), 2100},
      {"the vertical stream's frame", "stream_2", legacy_avc(false), false, t0 + 2.2005,
       SC::_enhanced_video_wrap(payload, 3, 2, 1), 2200},
      {"an Enhanced tag goes as received",
       "stream_2",
       tag({0x93, 'a', 'v', 'c', '1', 0x01}),
       true,
       t0 + 2.3005,
       {},
       2300},
      {"a legacy HEVC frame is announced as HEVC", "stream_1", legacy_avc(true, 1, 12), true, t0 + 2.4005,
       SC::_enhanced_video_wrap(payload, 3, 1, 0, 12), 2400},
  };
  size_t n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    forward_video(at(video_frame(5000 + static_cast<int64_t>(n) * 33, k.key, std::nullopt, k.data), k.arrival),
                  k.stream);
    ASSERT_EQ(relay->sent.size(), ++n);
    const auto& sent = relay->sent.back();
    if (k.expect.empty()) {
      EXPECT_EQ(sent.data, k.data);
    } else {
      EXPECT_EQ(*sent.data, k.expect);
    }
    EXPECT_EQ(sent.timestamp, k.ts);
  }
  EXPECT_EQ(*group_->origin, t0);
  // Byte 0 of the wrapped frames: CodedFramesX with the frame type; track 1
  // travels as a one-track multitrack tag.
  EXPECT_EQ((*relay->sent[0].data)[0], 0x93);
  EXPECT_EQ((*relay->sent[1].data)[0], 0xA3);
  EXPECT_EQ((*relay->sent[3].data)[0], 0xA6);
  EXPECT_EQ((*relay->sent[3].data)[6], 1);
}

TEST_F(ShapingTest, AGroupOfOneStreamIsServedLikeAnyRelay) {
  auto relay = merged_relay(/*both=*/false);
  const Packet p = at(video_frame(1000, true), clock_.monotonic());
  forward_video(p);
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].data, p.data);
  EXPECT_EQ(relay->sent[0].timestamp, 0);  // the stream's own timeline
  EXPECT_FALSE(group_->origin.has_value());
}

TEST_F(ShapingTest, ExtractingDestinationsGetTheirTrackOrNothing) {
  support::ControllerProbe::multistream_enabled(*c) = true;
  support::ControllerProbe::relay_targets(*c) = {entry("v1", "rtmp://v1.example/app", "vertical"),
                                                 entry("v2", "rtmp://v2.example/app", "vertical"),
                                                 entry("p", "rtmp://live.twitch.tv/app", "passthrough")};
  auto v1 = add_relay("stream_1", "rtmp://v1.example/app", "k-v1");
  auto v2 = add_relay("stream_1", "rtmp://v2.example/app", "k-v2");
  auto p = add_relay("stream_1", "rtmp://live.twitch.tv/app", "k-p");

  // No vertical track known yet: the vertical destinations are skipped, not failed.
  const Packet first = video_frame(1000, true, std::nullopt, multitrack_frame(1));
  forward_video(first);
  EXPECT_TRUE(v1->sent.empty());
  EXPECT_TRUE(v2->sent.empty());
  ASSERT_EQ(p->sent.size(), 1u);
  EXPECT_EQ(failures_of(*c, "stream_1", c->_relay_target_key(v1)), 0);

  // With a vertical track 1: both get the same extracted legacy tag.
  c->_session_for("stream_1").track_resolutions.insert_or_assign(0, Resolution{1920, 1080});
  c->_session_for("stream_1").track_resolutions.insert_or_assign(1, Resolution{1080, 1920});
  c->_session_for("stream_1").track_codecs.insert_or_assign(0, "avc1");
  c->_session_for("stream_1").track_codecs.insert_or_assign(1, "avc1");
  const Packet second = video_frame(1033, true, std::nullopt, multitrack_frame(1));
  forward_video(second);
  ASSERT_EQ(v1->sent.size(), 1u);
  ASSERT_EQ(v2->sent.size(), 1u);
  EXPECT_EQ(v1->sent[0].data, v2->sent[0].data);  // built once
  EXPECT_EQ(*v1->sent[0].data, *SC::_enhanced_to_legacy_video(*second.data, 1));
  EXPECT_EQ(v1->sent[0].timestamp, 33);
  EXPECT_EQ(p->sent[1].data, second.data);
  // A frame of track 0 carries nothing for them.
  forward_video(video_frame(1066, false, std::nullopt, multitrack_frame(0)));
  EXPECT_EQ(v1->sent.size(), 1u);
  EXPECT_EQ(p->sent.size(), 3u);
}

// The very next frame follows each change that decides what a destination
// gets: its mode in the list, the feed's metadata turning multitrack on and
// off, a relay added to the feed and one taken out of it.
TEST_F(ShapingTest, TheVeryNextFrameFollowsEachChangeOfWhatADestinationGets) {
  support::ControllerProbe::multistream_enabled(*c) = true;
  support::ControllerProbe::relay_targets(*c) = {entry("d", "rtmp://d.example/app", "passthrough")};
  auto d = add_relay("stream_1", "rtmp://d.example/app", "k-d");
  c->_session_for("stream_1").track_resolutions.insert_or_assign(0, Resolution{1920, 1080});
  const std::string trackinfo = "onMetaData trackinfo";
  const SharedBytes multitrack_meta = std::make_shared<const Bytes>(trackinfo.begin(), trackinfo.end());
  const SharedBytes legacy_meta = std::make_shared<const Bytes>(Bytes{0x02, 0x00, 0x0A});

  enum class Gets { as_sent, track_0, nothing };
  const struct {
    const char* change;
    std::function<void()> apply;
    Gets d_gets;
  } steps[] = {
      {"passthrough, one track", [] {}, Gets::as_sent},
      {"metadata turns multitrack on",
       [&] { c->_session_for("stream_1").metadata = multitrack_meta; },
       Gets::track_0},
      {"metadata turns multitrack off",
       [&] { c->_session_for("stream_1").metadata = legacy_meta; }, Gets::as_sent},
      // A change of the list while live, followed by the live reconfiguration
      // (here it keeps the relay: the feed has no built record).
      {"a reconfiguration sets it horizontal",
       [&] {
         support::ControllerProbe::relay_targets(*c)[0].mode = "horizontal";
         run(c->_apply_relay_config_live());
       },
       Gets::track_0},
      {"a reconfiguration sets it back to passthrough",
       [&] {
         support::ControllerProbe::relay_targets(*c)[0].mode = "passthrough";
         run(c->_apply_relay_config_live());
       },
       Gets::as_sent},
      {"its relay leaves the feed",
       [&] {
         support::ControllerProbe::stream_relays(*c)["stream_1"].clear();
         c->_publish_relay_registry();
       },
       Gets::nothing},
      {"its relay joins the feed again",
       [&] {
         support::ControllerProbe::stream_relays(*c)["stream_1"].push_back(d);
         c->_publish_relay_registry();
       },
       Gets::as_sent},
  };
  int64_t pts = 1000;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    const size_t before = d->sent.size();
    const Packet frame = video_frame(pts += 33, true, std::nullopt, multitrack_frame(0));
    forward_video(frame);
    if (step.d_gets == Gets::nothing) {
      EXPECT_EQ(d->sent.size(), before);
      continue;
    }
    ASSERT_EQ(d->sent.size(), before + 1);
    if (step.d_gets == Gets::as_sent) {
      EXPECT_EQ(d->sent.back().data, frame.data);
    } else {
      EXPECT_EQ(*d->sent.back().data, *SC::_enhanced_to_legacy_video(*frame.data, 0));
    }
  }
}

TEST_F(ShapingTest, OnTheMergedRelayOnlyTheHorizontalStreamsAudioGoesAsEnhancedAudio) {
  auto relay = merged_relay();
  const double t0 = clock_.monotonic();
  forward_audio(at(audio_frame(1000, std::nullopt, tag({0xAF, 0x01, 0x21, 0x10})), t0 + 0.5), "stream_2");
  EXPECT_TRUE(relay->sent.empty());  // track 1's audio never goes through the group
  EXPECT_EQ(c->_session_for("stream_2").last_ts.value().at("audio"), 0);

  forward_audio(at(audio_frame(1000, std::nullopt, tag({0xAF, 0x01, 0x21, 0x10})), t0 + 0.5));
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(*relay->sent[0].data, (Bytes{0x91, 'm', 'p', '4', 'a', 0x21, 0x10}));
  EXPECT_EQ(relay->sent[0].timestamp, 0);
  const SharedBytes mp3 = tag({0x2F, 0x00});
  forward_audio(at(audio_frame(1021, std::nullopt, mp3), t0 + 0.625));
  ASSERT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(relay->sent[1].data, mp3);
  EXPECT_EQ(relay->sent[1].timestamp, 125);
}

}  // namespace
}  // namespace qh::test
