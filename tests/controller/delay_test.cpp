// Delay control on the fake clock with real delay buffers: the delay changes
// and their modes, skip to live armed on several streams and completed by
// their cuts, the cut made on a dispatch thread while the loop works on the
// same state, and the per-stream buffers with their instant-delay figures.
#include "controller/server.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qh {
namespace {

using spdlog::level::info;

// The figure in "targets: 1" matches the single relay that attach_connected_relay puts on
// stream_1. The resend is posted to the loop, so a test polls ctx_ before it counts this line.
constexpr const char* kResend = "Sequence headers resent after skip to live (targets: 1)";

// A frame as the intake queues it: stamped with the buffer's clock at enqueue.
Packet video(bool keyframe) {
  Packet p;
  p.data = std::make_shared<const Bytes>(64, keyframe ? 0x17 : 0x27);
  p.keyframe = keyframe;
  return p;
}

Packet audio() {
  Packet p;
  p.data = std::make_shared<const Bytes>(16, 0xAF);
  return p;
}

// Not empty on purpose: a map that was cleared can then be told from one that was left alone.
MediaMap<int64_t> some_offsets() { return {{"video", 1200}, {"audio", 1180}}; }

// The streams whose standby live gap is open (the caller holds _delay_mu).
std::vector<StreamId> open_gaps(const StreamController& c) {
  // Ids come out in the iteration order of the session map.
  std::vector<StreamId> open;
  for (const auto& [id, session] : support::ControllerProbe::sessions(c)) {
    if (session->standby_live_gap) open.push_back(id);
  }
  return open;
}

class DelayTest : public ::testing::Test {
 protected:
  // Without dispatch threads a buffer moves only when the test calls into it, so each run is
  // repeatable. Just the test about the cut on a dispatch thread passes true.
  std::unique_ptr<StreamController> make(bool dispatch_threads = false) {
    ControllerSeams seams;
    // One fake clock stands behind all four seams, so a single advance moves every time the
    // controller reads through them.
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &clock_;
    seams.relay_factory = relays_.factory();
    seams.buffer_dispatch_threads = dispatch_threads;
    return std::make_unique<StreamController>(ctx_.get_executor(), std::nullopt, std::move(seams));
  }

  // A stream's buffer, started (its dispatch thread too when the controller runs them).
  BufferPtr running(StreamController& c, const StreamId& id) {
    // Creating a buffer does not start it; tests that want a stopped one call
    // _get_or_create_stream_buffer directly.
    auto buffer = c._get_or_create_stream_buffer(id);
    buffer->start();
    return buffer;
  }

  // `seconds` of media into the buffer: video every 0.125 s with a keyframe
  // each second, audio every 0.0625 s; the buffer is driven after each step.
  void feed(MediaSyncBuffer& buffer, double seconds) {
    // Each step is 1/16 s. feed(buffer, 2.0) makes 32 steps: 32 audio packets and 16 video frames,
    // with keyframes at steps 0 and 16. The clock is shared, so feeding two buffers in turn also
    // ages what the first one holds.
    for (int i = 0; i < static_cast<int>(seconds * 16); ++i) {
      if (i % 2 == 0) buffer.enqueue_video(video(i % 16 == 0));
      buffer.enqueue_audio(audio());
      clock_.advance(0.0625);
      buffer.dispatch_tick();
    }
  }

  // The loop as _wake_delay_share and _on_live_cut see it once start ran.
  void record_loop(StreamController& c) {
    // The resend after a cut needs this executor; the wake event works through the separate one
    // stored in the delay share. Posted work runs only when the test polls ctx_.
    support::ControllerProbe::event_loop(c).store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
    c.telemetry().delay_share().wake_event = std::make_shared<aio::Event>();
    c.telemetry().delay_share().wake_loop.store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  OrderedSet<StreamId> pending(StreamController& c) {
    std::lock_guard lock(support::ControllerProbe::delay_mu(c));
    OrderedSet<StreamId> armed;
    for (const auto& [id, session] : support::ControllerProbe::sessions(c)) {
      if (session->pending_live) armed.insert(id);
    }
    return armed;
  }

  // The order matters: env_ reads dir_.path() when it is built, so dir_ must be declared first.
  // The controllers are locals of each test and are destroyed before the context, clock and
  // factory they use.
  support::TempDir dir_;
  support::ScopedEnv env_{{{"APPDATA", dir_.path()}}};
  asio::io_context ctx_;
  aio::FakeClock clock_{1000.0};
  support::FakeRelayFactory relays_;
  support::LogCapture logs_;
};

// ---- _change_delay -----------------------------------------------------------------

TEST_F(DelayTest, ChangeDelayTable) {
  // How the buffers stand before the change: "running" has 2 s fed, "running_with_history" has 40
  // s inside a 60 s window, and "running_and_stopped" adds a stream_2 that was never started.
  enum class Buffers { none, running, running_with_history, running_and_stopped };
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    bool connected;
    Buffers buffers;
    DelayMode mode;
    bool offsets_removed;
  };
  // A rise to 30000 ms with 2 s held must build the delay first, while 40 s of history covers it
  // at once. A fall to 0 ends as live or disconnected depending on the publisher. Falls empty the
  // offsets of streams with a buffer; rises keep them.
  const Case cases[] = {
      {"rise that starts building", 0, 30000, true, Buffers::running, DelayMode::building_delay, false},
      {"rise covered by the instant history", 0, 30000, true, Buffers::running_with_history, DelayMode::delayed, false},
      {"fall", 30000, 10000, true, Buffers::running_and_stopped, DelayMode::delayed, true},
      {"fall to 0 with a publisher", 30000, 0, true, Buffers::running, DelayMode::live, true},
      {"fall to 0 without a publisher", 30000, 0, false, Buffers::running_and_stopped, DelayMode::disconnected, true},
      {"rise with no running buffer", 0, 20000, false, Buffers::none, DelayMode::building_delay, false},
      {"rise with only a stopped buffer", 10000, 20000, false, Buffers::running_and_stopped, DelayMode::building_delay,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh controller for each row, so no session or buffer carries over; only the clock runs
    // on.
    auto c = make();
    support::ControllerProbe::connected(*c) = tc.connected;
    // Set before any buffer is made, because a buffer takes the delay in force at its creation.
    // That is why a stopped one is later expected to hold tc.from.
    support::ControllerProbe::delay_ms(*c) = tc.from;
    std::vector<BufferPtr> buffers;
    if (tc.buffers == Buffers::running_with_history) {
      // The window too is taken when the buffer is made, so this has to come before running().
      support::ControllerProbe::instant_delay(*c) = {.enabled = true, .preload_s = 60};
      buffers.push_back(running(*c, "stream_1"));
      // 40 s fed against the 30 s asked for leaves enough history to switch without building.
      feed(*buffers[0], 40.0);
    } else if (tc.buffers != Buffers::none) {
      buffers.push_back(running(*c, "stream_1"));
      feed(*buffers[0], 2.0);
    }
    if (tc.buffers == Buffers::running_and_stopped) {
      buffers.push_back(c->_get_or_create_stream_buffer("stream_2"));  // never started
      // In this row stream_1 is stopped as well, leaving no running buffer. The std::string makes
      // this a comparison of text, not of pointers.
      if (tc.name == std::string("rise with only a stopped buffer")) buffers[0]->stop();
    }
    // Opened by hand; every row expects the change to close it, rises included.
    c->_session_for("stream_1").standby_live_gap = true;
    for (const auto& [id, buffer] : support::ControllerProbe::stream_buffers(*c))
      c->_session_for(id).pts_offsets = some_offsets();
    // Offsets are cleared by way of the buffers, so this entry must survive even a fall.
    c->_session_for("stream_9").pts_offsets = some_offsets();  // a stream without a buffer
    // Drops the lines logged while the buffers were made, leaving only those of the change.
    logs_.clear();

    c->_change_delay(tc.to);

    EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), tc.to);
    EXPECT_EQ(support::ControllerProbe::mode(*c).load(), tc.mode)
        << to_string(support::ControllerProbe::mode(*c).load());
    EXPECT_EQ(logs_.count(info, fmt::format("Delay set to {}ms, mode: {}", tc.to, to_string(tc.mode))), 1u)
        << logs_.dump();
    // Declared after c, so the lock is released before the controller that owns the mutex is
    // destroyed.
    std::lock_guard lock(support::ControllerProbe::delay_mu(*c));
    EXPECT_TRUE(open_gaps(*c).empty());
    for (const auto& [id, session] : support::ControllerProbe::sessions(*c)) {
      // Sessions that were never given offsets are passed over, such as stream_1 in the row
      // without buffers.
      if (!session->pts_offsets) continue;
      const bool removed = tc.offsets_removed && id != "stream_9";
      EXPECT_EQ(session->pts_offsets.value().empty(), removed) << id;
    }
    // Running buffers take the delay (0 cuts them to live, a longer one may be
    // built first); stopped ones keep theirs.
    for (const auto& [id, buffer] : support::ControllerProbe::stream_buffers(*c)) {
      // A buffer still building may not report the new delay yet, so it falls through both
      // branches unchecked.
      if (!buffer->is_running()) {
        EXPECT_EQ(buffer->delay_ms(), tc.from) << id;
      } else if (!buffer->is_buffering()) {
        EXPECT_EQ(buffer->delay_ms(), tc.to) << id;
      }
    }
  }
}

TEST_F(DelayTest, TheDelayInForceChangesNothingAndLogsNothing) {
  auto c = make();
  support::ControllerProbe::delay_ms(*c) = 30000;
  support::ControllerProbe::mode(*c) = DelayMode::delayed;
  auto buffer = running(*c, "stream_1");
  // The open gap and the offsets act as markers: a real fall would wipe both, so finding them
  // intact shows that asking for 30000 again stopped early.
  c->_session_for("stream_1").standby_live_gap = true;
  c->_session_for("stream_1").pts_offsets = some_offsets();
  logs_.clear();

  c->_change_delay(30000);

  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::delayed);
  EXPECT_EQ(open_gaps(*c), std::vector<StreamId>{"stream_1"});
  EXPECT_EQ(c->_session_for("stream_1").pts_offsets, some_offsets());
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

// Telling the two buffers apart rests on the log: stream_1 runs and holds 2 s of media, stream_2
// is stopped and empty.
TEST_F(DelayTest, GotoLiveAtZeroResetsOnlyTheBuffersThatDoNotRun) {
  auto c = make();
  support::ControllerProbe::connected(*c) = true;
  support::ControllerProbe::mode(*c) = DelayMode::live;
  support::ControllerProbe::instant_delay(*c) = {.enabled = true, .preload_s = 30};
  auto live = running(*c, "stream_1");
  feed(*live, 2.0);  // held in its standby window: a reset would cut on a keyframe
  c->_get_or_create_stream_buffer("stream_2");
  logs_.clear();

  c->_goto_live();

  EXPECT_FALSE(logs_.contains(info, "Delay set to")) << "the delay was already 0";
  // One line in all, and the next check shows it is the one for an empty buffer, so the running
  // stream_1 was not reset.
  EXPECT_EQ(logs_.count(info, "Skip to live:"), 1u) << logs_.dump();
  EXPECT_EQ(logs_.count(info, "Skip to live: no keyframe needed, 0ms"), 1u) << "the empty stopped buffer";
}

// ---- skip to live ------------------------------------------------------------------

TEST_F(DelayTest, ArmingWithNothingToArmLeavesThePendingSetAsItWas) {
  auto c = make();
  // Marked by hand to show that a failed arming does not clear what was pending before.
  c->_session_for("stream_7").pending_live = true;
  EXPECT_FALSE(c->_arm_skip_to_live()) << "no buffer at all";
  running(*c, "stream_1");                                           // at delay 0, not draining
  // Changes this buffer alone; the controller's own delay stays 0. A delay is not enough to be
  // armed, the buffer must run as well.
  c->_get_or_create_stream_buffer("stream_2")->set_delay_ms(30000);  // delayed but stopped
  EXPECT_FALSE(c->_arm_skip_to_live());
  EXPECT_EQ(pending(*c), OrderedSet<StreamId>{"stream_7"});
  EXPECT_FALSE(logs_.contains_text("Skip to live armed"));
}

// Both cuts come from keyframes queued on the test's thread, the loop's: a cut
// made inside enqueue_video calls back into the controller on that same thread.
TEST_F(DelayTest, TwoArmedStreamsCompleteOnTheSecondCut) {
  auto c = make();
  record_loop(*c);
  support::ControllerProbe::connected(*c) = true;
  support::ControllerProbe::delay_ms(*c) = 30000;
  support::ControllerProbe::mode(*c) = DelayMode::delayed;
  auto first = running(*c, "stream_1");
  auto second = running(*c, "stream_2");
  // Only stream_1 gets a relay, hence one target in the expected resend line.
  support::attach_connected_relay(*c, "stream_1", &clock_);
  // Each buffer ends up with 1 s of media under a 30 s delay, so nothing is due and both can be
  // armed.
  feed(*first, 1.0);
  feed(*second, 1.0);
  c->_session_for("stream_1").pts_offsets = some_offsets();
  c->_session_for("stream_2").pts_offsets = some_offsets();
  // Runs whatever the setup posted and then clears the event, so that a set event seen later can
  // only come from the cuts.
  support::poll(ctx_);
  c->telemetry().delay_share().wake_event->clear();
  logs_.clear();

  ASSERT_TRUE(c->_arm_skip_to_live());
  EXPECT_EQ(pending(*c), (OrderedSet<StreamId>{"stream_1", "stream_2"}));
  EXPECT_EQ(logs_.count(info, "Skip to live armed on the next keyframe (streams: 2)"), 1u);

  // The cut happens inside this call. It settles stream_1 alone: its offsets go, while delay and
  // mode wait for the last pending stream.
  first->enqueue_video(video(true));
  EXPECT_EQ(pending(*c), OrderedSet<StreamId>{"stream_2"});
  EXPECT_TRUE(c->_session_for("stream_1").pts_offsets.value().empty());
  EXPECT_EQ(c->_session_for("stream_2").pts_offsets, some_offsets());
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 30000);
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::delayed);
  // Polling first makes the next checks meaningful: a wake or resend posted too early would have
  // run by now.
  support::poll(ctx_);
  EXPECT_FALSE(c->telemetry().delay_share().wake_event->is_set());
  EXPECT_FALSE(logs_.contains_text("Delay set to 0ms"));
  EXPECT_EQ(logs_.count(info, kResend), 0u);

  // The last pending stream is cut, so the delay drops to 0 at once on this thread, while the wake
  // and the resend wait for the next poll.
  second->enqueue_video(video(true));
  EXPECT_TRUE(pending(*c).empty());
  EXPECT_TRUE(c->_session_for("stream_2").pts_offsets.value().empty());
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::live);
  EXPECT_EQ(logs_.count(info, "Delay set to 0ms, mode: live (cut on a fresh keyframe)"), 1u) << logs_.dump();
  support::poll(ctx_);
  EXPECT_TRUE(c->telemetry().delay_share().wake_event->is_set());
  EXPECT_EQ(logs_.count(info, kResend), 1u) << logs_.dump();
}

TEST_F(DelayTest, ACutWithNothingPendingStillCompletesAndBeforeTheLoopPostsNoResend) {
  for (bool loop_recorded : {true, false}) {
    SCOPED_TRACE(loop_recorded ? "loop recorded" : "no loop yet");
    auto c = make();
    if (loop_recorded) {
      record_loop(*c);
    } else {
      // Sets up the delay share without the controller's event loop, so the wake can still be seen
      // while the resend has nowhere to be posted.
      c->telemetry().delay_share().wake_event = std::make_shared<aio::Event>();
      c->telemetry().delay_share().wake_loop.store(std::make_shared<const aio::Executor>(ctx_.get_executor()));
    }
    support::ControllerProbe::delay_ms(*c) = 30000;
    support::ControllerProbe::mode(*c) = DelayMode::delayed;
    c->_session_for("stream_1").standby_live_gap = true;
    c->_get_or_create_stream_buffer("stream_1");
    support::attach_connected_relay(*c, "stream_1", &clock_);
    logs_.clear();

    // Called directly, with no stream armed and a buffer that never started: completion depends on
    // the pending set being empty, not on a cut having been armed.
    c->_on_live_cut("stream_1");

    EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0);
    // Disconnected and not live, because this test never marks a publisher as connected.
    EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::disconnected);
    EXPECT_TRUE(open_gaps(*c).empty());
    EXPECT_EQ(logs_.count(info, "Delay set to 0ms, mode: disconnected (cut on a fresh keyframe)"), 1u);
    support::poll(ctx_);
    EXPECT_TRUE(c->telemetry().delay_share().wake_event->is_set());
    EXPECT_EQ(logs_.count(info, kResend), loop_recorded ? 1u : 0u);
  }
}

TEST_F(DelayTest, CancelSkipsAStreamWhoseBufferIsGoneAndLogsOnce) {
  auto c = make();
  support::ControllerProbe::delay_ms(*c) = 20000;
  auto buffer = running(*c, "stream_1");
  feed(*buffer, 1.0);
  ASSERT_TRUE(c->_arm_skip_to_live());
  // Added after arming, with no buffer behind it. The cancel must clear the mark without needing
  // one.
  c->_session_for("stream_gone").pending_live = true;
  logs_.clear();

  c->_cancel_pending_skip();
  // The second call finds nothing pending and must stay silent, so the line is counted once.
  c->_cancel_pending_skip();

  EXPECT_TRUE(pending(*c).empty());
  EXPECT_EQ(logs_.count(info, "Pending skip to live cancelled"), 1u);
  // Had the buffer stayed armed, this keyframe would cut inside the call and bring the delay from
  // 20000 to 0.
  buffer->enqueue_video(video(true));  // disarmed: no cut follows
  EXPECT_EQ(support::ControllerProbe::delay_ms(*c).load(), 20000);
  EXPECT_FALSE(logs_.contains_text("cut on a fresh keyframe"));
}

// ---- the cut on a dispatch thread ------------------------------------------------

// Records, for the live-cut line, the thread that logged it and the state as
// it stood at that moment (inside the callback, before it returned).
struct CutWitness : spdlog::sinks::base_sink<std::mutex> {
  // Not owned. It must be set before the sink is added, and the sink removed before the controller
  // is destroyed, since every matching line reads through it.
  StreamController* c = nullptr;
  std::vector<std::string> threads;
  std::vector<int64_t> delays;
  std::vector<size_t> pending;

  // How many cut lines have been recorded so far.
  size_t seen() {
    // base_sink holds this same mutex around sink_it_, so the test can ask for the count while a
    // dispatch thread is logging.
    std::lock_guard lock(mutex_);
    return threads.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view with a length and need not end in a null byte, so the size is passed
    // along.
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("cut on a fresh keyframe") ==
        std::string_view::npos) {
      return;
    }
    // Linux allows thread names of 15 characters plus the terminating null, so 16 bytes always
    // suffice.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads.emplace_back(name);
    delays.push_back(support::ControllerProbe::delay_ms(*c).load());
    // The sessions need the lock; the delay above is atomic and is read without it.
    std::lock_guard lock(support::ControllerProbe::delay_mu(*c));
    size_t armed = 0;
    for (const auto& [id, session] : support::ControllerProbe::sessions(*c)) armed += session->pending_live ? 1 : 0;
    pending.push_back(armed);
  }
  void flush_() override {}
};

TEST_F(DelayTest, CutOnTheDispatchThreadWhileTheLoopWorksOnTheSameState) {
  auto c = make(/*dispatch_threads=*/true);
  auto witness = std::make_shared<CutWitness>();
  // Set before add_sink, as a line may reach the sink as soon as it is registered.
  witness->c = c.get();
  log::add_sink(witness);
  support::ControllerProbe::connected(*c) = true;
  support::ControllerProbe::delay_ms(*c) = 30000;
  support::ControllerProbe::mode(*c) = DelayMode::delayed;
  auto first = running(*c, "stream_1");
  auto second = running(*c, "stream_2");
  // One second of video per stream, with keyframes at 0 and 0.5 s. There is no dispatch_tick here:
  // the buffers' own threads drive them.
  for (int i = 0; i < 8; ++i) {
    first->enqueue_video(video(i % 4 == 0));
    second->enqueue_video(video(i % 4 == 0));
    clock_.advance(0.125);
  }
  ASSERT_TRUE(c->_arm_skip_to_live());

  // No keyframe comes: both dispatch threads cut on the newest keyframe held
  // once the fake clock passes the 5 s wait, while this thread keeps reading
  // and writing what the cuts write. The delay is 0 before the cut's line is
  // logged: the rounds go on until the line is there too.
  clock_.advance(MediaSyncBuffer::MAX_LIVE_WAIT_MS / 1000.0 + 0.5);
  // Measured in real time, because the fake clock no longer moves. It keeps the loop from hanging
  // if the cuts never come.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Counts only rounds run after the delay reached 0, so this thread goes on touching the shared
  // state for a while after completion.
  int rounds_after = 0;
  while ((rounds_after < 200 || witness->seen() == 0) && std::chrono::steady_clock::now() < limit) {
    {
      // Writes the same gap flags and offsets that the cuts clear, under the mutex that guards
      // them.
      std::lock_guard lock(support::ControllerProbe::delay_mu(*c));
      for (const auto& [id, session] : support::ControllerProbe::sessions(*c)) {
        // Only streams still pending get their gap reopened; those already cut are left as the cut
        // made them.
        if (session->pending_live) session->standby_live_gap = true;
      }
      (void)open_gaps(*c);
      for (const auto& [id, buffer] : support::ControllerProbe::stream_buffers(*c)) {
        std::optional<MediaMap<int64_t>>& offsets = c->_session(id)->pts_offsets;
        if (!offsets) offsets.emplace();
        (*offsets)["video"] += 1;
      }
    }
    (void)c->_prebuffer_coverage_ms();
    (void)to_string(support::ControllerProbe::mode(*c).load());
    if (support::ControllerProbe::delay_ms(*c).load() == 0) ++rounds_after;
  }
  // The dispatch threads end (and with them any callback still running)
  // before the controller can go.
  first->stop();
  second->stop();
  log::remove_sink(witness);

  ASSERT_EQ(support::ControllerProbe::delay_ms(*c).load(), 0) << logs_.dump();
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::live);
  EXPECT_TRUE(pending(*c).empty());
  // Each buffer gives up waiting and warns for itself, but only the cut that empties the pending
  // set logs completion, hence a single witness entry.
  EXPECT_EQ(logs_.count(spdlog::level::warn, "Skip to live: no fresh keyframe within 5000ms"), 2u);
  ASSERT_EQ(witness->threads.size(), 1u);
  // Exactly 15 characters, the longest name Linux keeps for a thread.
  EXPECT_EQ(witness->threads[0], "MediaSync-Dispa");
  EXPECT_EQ(witness->delays[0], 0) << "the delay is 0 before the callback returns";
  EXPECT_EQ(witness->pending[0], 0u);
}

// ---- per-stream buffers -----------------------------------------------------------

TEST_F(DelayTest, ABufferIsMadeOnceWithTheDelayAndWindowInForce) {
  auto c = make();
  support::ControllerProbe::delay_ms(*c) = 30000;
  support::ControllerProbe::instant_delay(*c) = {.enabled = true, .preload_s = 120};
  // The session exists before its buffer. Making the buffer must keep these values and not start
  // the session afresh.
  c->_session_for("stream_1").connected.set(true);
  c->_session_for("stream_1").started_at = 12.5;
  logs_.clear();

  auto buffer = c->_get_or_create_stream_buffer("stream_1");
  EXPECT_EQ(buffer->delay_ms(), 30000);
  EXPECT_EQ(buffer->standby_ms(), 120000);
  EXPECT_FALSE(buffer->is_running());
  EXPECT_EQ(c->_session_view("stream_1").connected.value(), true);
  EXPECT_EQ(c->_session_for("stream_1").started_at, 12.5);
  EXPECT_EQ(logs_.count(info, "Created new buffer for stream: stream_1 (delay: 30000ms)"), 1u);

  logs_.clear();
  // The same pointer comes back and nothing is logged, so a second call neither replaces nor
  // announces the buffer.
  EXPECT_EQ(c->_get_or_create_stream_buffer("stream_1"), buffer);
  EXPECT_EQ(support::ControllerProbe::stream_buffers(*c).size(), 1u);
  EXPECT_TRUE(logs_.lines().empty());

  // With instant delay off, a buffer made from now on gets no standby window.
  support::ControllerProbe::instant_delay(*c).enabled = false;
  auto other = c->_get_or_create_stream_buffer("stream_2");
  EXPECT_EQ(other->standby_ms(), 0);
  EXPECT_EQ(c->_session_view("stream_2").connected.value(), false);
  // A session first made along with its buffer starts at the wall clock; the fake clock stands
  // still, so equality is exact.
  EXPECT_EQ(c->_session_for("stream_2").started_at, clock_.wall());
}

TEST_F(DelayTest, StandbyTargetTable) {
  struct Case {
    bool enabled;
    int preload_s;
    double buffer_seconds;
    int64_t target;
  };
  // The target is the smaller of preload and capacity, in milliseconds: 240 s against 120.0 gives
  // 120000, and 60 s against 45.5 gives 45500, so fractions of a second count. Turned off, it is
  // 0.
  const Case cases[] = {{false, 60, 300.0, 0},
                        {true, 240, 120.0, 120000},
                        {true, 300, 300.0, 300000},
                        {true, 30, 300.0, 30000},
                        {true, 60, 45.5, 45500}};
  // One controller serves all rows, since each row overwrites both inputs.
  auto c = make();
  for (const auto& tc : cases) {
    support::ControllerProbe::instant_delay(*c) = {.enabled = tc.enabled, .preload_s = tc.preload_s};
    c->buffer_seconds = tc.buffer_seconds;
    EXPECT_EQ(c->_standby_target_ms(), tc.target) << tc.preload_s << " s, capacity " << tc.buffer_seconds;
  }
}

TEST_F(DelayTest, PrebufferCoverageTable) {
  struct Case {
    const char* name;
    bool enabled;
    int preload_s;
    std::vector<double> keyframe_ages_s;  // one running buffer each
    int64_t coverage;
  };
  // The stream with the least history sets the limit: ages of 45 s and 80 s cover 45000 ms. A
  // single age of 90 s is cut to the 60 s window.
  const Case cases[] = {
      {"no running buffer", true, 60, {}, 0},
      {"two buffers: the smaller age", true, 120, {45.0, 80.0}, 45000},
      {"bounded by the window", true, 60, {90.0}, 60000},
      {"instant delay off", false, 60, {45.0}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = make();
    // On even for the row that tests it off, so that buffer too is made with a window; the switch
    // is thrown just before the measurement.
    support::ControllerProbe::instant_delay(*c) = {.enabled = true, .preload_s = tc.preload_s};
    c->_get_or_create_stream_buffer("stream_idle");  // not running: ignored
    std::vector<BufferPtr> buffers;
    for (size_t i = 0; i < tc.keyframe_ages_s.size(); ++i) {
      buffers.push_back(running(*c, "stream_" + std::to_string(i + 1)));
    }
    // Keyframes queued oldest first, so that each is the given age at the end.
    std::vector<size_t> order(buffers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Largest age first, as the clock can only move forward. For ages 45 and 80 the order is
    // stream_2, then stream_1.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return tc.keyframe_ages_s[a] > tc.keyframe_ages_s[b]; });
    double elapsed = 0.0;
    const double oldest = order.empty() ? 0.0 : tc.keyframe_ages_s[order.front()];
    for (size_t i : order) {
      // For ages 45 and 80: stream_2 is queued at 0 s, the clock moves 35 s, stream_1 is queued,
      // and the last advance of 45 s leaves them 80 s and 45 s old.
      clock_.advance(oldest - tc.keyframe_ages_s[i] - elapsed);
      elapsed = oldest - tc.keyframe_ages_s[i];
      buffers[i]->enqueue_video(video(true));
    }
    clock_.advance(oldest - elapsed);
    support::ControllerProbe::instant_delay(*c).enabled = tc.enabled;
    EXPECT_EQ(c->_prebuffer_coverage_ms(), tc.coverage);
  }
}

TEST_F(DelayTest, SessionCountersReset) {
  auto c = make();
  support::ControllerProbe::rx_count(*c) = 40;
  support::ControllerProbe::tx_count(*c) = 39;
  c->_reset_session_counters();
  // The second call finds both counts already at 0 and still opens a new session, so the session
  // number ends at 2.
  c->_reset_session_counters();
  EXPECT_EQ(support::ControllerProbe::rx_count(*c), 0);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 0);
  EXPECT_EQ(support::ControllerProbe::counters_session(*c), 2);
}

}  // namespace
}  // namespace qh
