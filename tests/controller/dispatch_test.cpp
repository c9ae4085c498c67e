// Buffer dispatch: what becomes of a frame a delay buffer releases on its
// dispatch thread (vanished, dropped for want of an output, skipped for want of
// an in-flight place, posted to the loop, or refused by a stopped loop), and
// the two cut filters.
#include "media_path_fixture.hpp"
#include "support/controller_probe.hpp"

#include <latch>
#include <thread>

namespace qh::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The tests call the controller's send methods directly, standing in for a delay buffer's dispatch
// thread, and run the loop only when they poll ctx_. What happens at hand-over and what happens at
// forwarding can therefore be checked apart, with in_flight() showing the places held between the
// two. Most tests start with record_loop(), because a frame sent before the controller has a loop
// counts as a frame without an output.
class DispatchTest : public MediaPathTest {
 protected:
  // Pending reasons read "kind: detail". rfind with position 0 can only match at the start, and
  // the added colon keeps a kind from matching a longer one that begins with the same letters.
  size_t incidents(const std::string& kind) {
    size_t n = 0;
    for (const auto& reason : c->pending_reasons()) n += reason.rfind(kind + ": ", 0) == 0 ? 1 : 0;
    return n;
  }
  // Timestamps start again from 0 on each call, 33 ms apart, so successive calls repeat them.
  void send_videos(int n, const StreamId& id = "stream_1") {
    for (int i = 0; i < n; ++i) c->_send_video(id, video_frame(i * 33));
  }
  int in_flight() const { return support::ControllerProbe::inflight_limit(*c)->in_flight(); }
};

TEST_F(DispatchTest, AStreamNobodySetUpVanishesWithOnlyTheSendCount) {
  record_loop();
  // Drops whatever record_loop() logged. add_relay comes after it, so the check for zero lines at
  // the end covers that call as well.
  logs_.clear();
  // An output exists, but for another stream: stream_1 must be treated as unknown, not as a stream
  // whose output is down.
  add_relay("stream_2");
  c->_send_video("stream_1", video_frame(0));
  c->_send_audio("stream_1", audio_frame(0));
  // The send count rises before the stream's fate is decided, so it counts attempts and not
  // deliveries.
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 2);
  EXPECT_EQ(support::ControllerProbe::frames_dropped_no_relay(*c).load(), 0);
  EXPECT_EQ(in_flight(), 0);
  EXPECT_EQ(logs_.lines().size(), 0u) << logs_.dump();
  EXPECT_EQ(incidents("no_relay_output"), 0u);
}

TEST_F(DispatchTest, WithoutAConnectedOutputFramesAreCountedWarnedAndReportedOnce) {
  record_loop();
  auto relay = add_relay("stream_1", "rtmp://dest.example/app", "key-1", /*connected=*/false);
  // One frame short of the 1000 drops at which the incident is reported.
  send_videos(999);
  EXPECT_EQ(incidents("no_relay_output"), 0u);
  send_videos(1);
  EXPECT_EQ(incidents("no_relay_output"), 1u);
  // Outputs that come and go change nothing: the total is never reset.
  relay->force_connected(true);
  // These three go out, so the drop total stays at 1000 while the send count moves on to 1003.
  send_videos(3);
  support::poll(ctx_);
  relay->force_connected(false);
  // Brings the drop total to exactly 2000. No second incident follows, and the reason still quotes
  // 1000.
  send_videos(1000);
  EXPECT_EQ(support::ControllerProbe::frames_dropped_no_relay(*c).load(), 2000);
  EXPECT_EQ(incidents("no_relay_output"), 1u);
  const auto reasons = c->pending_reasons();
  EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) {
    return r == "no_relay_output: stream_1 : 1000 images abandonnees, aucune sortie connectee pour ce flux";
  }));

  // One line at the first drop and one every 200 after it. The next would come at 2001, just past
  // the 2000 dropped here.
  EXPECT_EQ(logs_.count(warn, "frames abandonnées faute de sortie"), 10u);  // 1, 201, ..., 1801
  for (int n : {1, 201, 401}) {
    EXPECT_EQ(logs_.count(warn, "[stream_1] " + std::to_string(n) +
                                    " frames abandonnées faute de sortie (relais "
                                    "indisponible)"),
              1u);
  }
  EXPECT_EQ(logs_.count(warn, "[stream_1] 2 frames"), 0u);
  EXPECT_EQ(logs_.count(warn, "[stream_1] 200 frames"), 0u);
  // The DEBUG line follows the send count: 1, 501, 1501 and 2001 (the 1001st
  // frame went out).
  EXPECT_EQ(logs_.count(debug, "video non relayé : stream_id=stream_1, relais=1 connectés=0"), 4u);
  EXPECT_EQ(relay->sent.size(), 3u);
  EXPECT_EQ(in_flight(), 0);
}

// record_loop() is left out on purpose: stream_1 has a relay, yet without a loop to post to its
// frame is counted as dropped and takes no place.
TEST_F(DispatchTest, NoLoopYetCountsAsNoOutput) {
  add_relay("stream_1");
  // The wanted entry is written straight into the map, so the registry is published by hand before
  // the dispatch calls. Being wanted is what makes stream_3 count a drop, where a stream nobody
  // set up would count none.
  support::ControllerProbe::stream_wanted(*c).insert_or_assign("stream_3", WantedTargets{"horizontal", {}});
  c->_publish_relay_registry();
  c->_send_video("stream_1", video_frame(0));
  c->_send_audio("stream_3", audio_frame(0));  // wanted, no relay yet
  // One total serves both streams and both media: one video frame of stream_1 plus one audio frame
  // of stream_3.
  EXPECT_EQ(support::ControllerProbe::frames_dropped_no_relay(*c).load(), 2);
  EXPECT_TRUE(logs_.contains(warn, "[stream_1] 1 frames abandonnées"));
  EXPECT_EQ(in_flight(), 0);
}

TEST_F(DispatchTest, SaturationWarnsAtTheFirstAndHundredFirstSkipAndStartsAgainAfterOneSuccess) {
  record_loop();
  auto relay = add_relay("stream_1");
  // Takes all the places by hand, so that each send that follows finds none free.
  for (int i = 0; i < StreamController::INFLIGHT_SLOTS; ++i)
    ASSERT_TRUE(support::ControllerProbe::inflight_limit(*c)->try_acquire());
  EXPECT_FALSE(c->_can_dispatch());
  // Skips 1 and 101 are logged. The next line would be due at 201, so 150 skips give two.
  send_videos(150);
  EXPECT_EQ(support::ControllerProbe::semaphore_timeouts(*c).load(), 150);
  EXPECT_EQ(logs_.count(warn, "saturé"), 2u);
  EXPECT_TRUE(
      logs_.contains(warn, "[stream_1] Envoi video saturé (1 frames sautées) — le réseau vers l'ingest ne suit pas"));
  EXPECT_TRUE(logs_.contains(warn, "[stream_1] Envoi video saturé (101 frames sautées)"));

  support::ControllerProbe::inflight_limit(*c)->release();
  EXPECT_TRUE(c->_can_dispatch());
  c->_send_audio("stream_1", audio_frame(0));  // takes the free place
  // A single success clears the run of 150 skips, whichever medium it was, so the next skip is
  // logged as number 1 again.
  EXPECT_EQ(support::ControllerProbe::semaphore_timeouts(*c).load(), 0);
  // The loop has not run yet, so the previous audio frame still holds the only place that was
  // freed.
  c->_send_audio("stream_1", audio_frame(21));
  EXPECT_EQ(logs_.count(warn, "[stream_1] Envoi audio saturé (1 frames sautées)"), 1u);

  // Gives back the places taken by hand except the one already released. The last one held belongs
  // to the posted audio frame, and only the loop can return it.
  for (int i = 0; i < StreamController::INFLIGHT_SLOTS - 1; ++i)
    support::ControllerProbe::inflight_limit(*c)->release();
  support::poll(ctx_);
  EXPECT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(in_flight(), 0);
}

TEST_F(DispatchTest, APostedFrameHoldsItsPlaceUntilTheForwardingEnds) {
  record_loop();
  auto relay = add_relay("stream_1");
  c->_send_video("stream_1", video_frame(0, true));
  c->_send_audio("stream_1", audio_frame(0));
  EXPECT_EQ(in_flight(), 2);
  EXPECT_TRUE(relay->sent.empty());  // nothing runs on the dispatch thread
  support::poll(ctx_);
  ASSERT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(relay->sent[0].kind, "video");
  EXPECT_EQ(relay->sent[1].kind, "audio");
  EXPECT_EQ(in_flight(), 0);
}

TEST_F(DispatchTest, FramesReleasedTogetherGoInOnePostAndWorkPostedBetweenKeepsItsPlace) {
  record_loop();
  auto relay = add_relay("stream_1");
  // Holds the number of frames the relay had received when the work posted in between ran.
  std::vector<size_t> sent_before_posted;
  c->_send_video("stream_1", video_frame(0, true));
  c->_send_audio("stream_1", audio_frame(0));
  // This closes the group being collected: the video frame sent next needs a post of its own,
  // behind this work.
  ASSERT_TRUE(c->_post_to_loop([&] { sent_before_posted.push_back(relay->sent.size()); }));
  c->_send_video("stream_1", video_frame(33));
  EXPECT_EQ(in_flight(), 3);
  // poll_one runs a single handler, so two frames arriving from it shows that they shared one
  // post.
  EXPECT_EQ(ctx_.poll_one(), 1u);  // the two frames released before the post, at once
  EXPECT_EQ(relay->sent.size(), 2u);
  support::poll(ctx_);
  EXPECT_EQ(sent_before_posted, std::vector<size_t>{2});
  ASSERT_EQ(relay->sent.size(), 3u);
  EXPECT_EQ(relay->sent[0].kind, "video");
  EXPECT_EQ(relay->sent[1].kind, "audio");
  EXPECT_EQ(relay->sent[2].kind, "video");
  EXPECT_EQ(in_flight(), 0);
}

// The last frames of a drain to live are released to the loop; live frames
// that arrive before the loop forwarded them follow them there instead of
// overtaking them (a decoder would get a later picture before an earlier one).
TEST_F(DispatchTest, ALiveFrameNeverOvertakesAReleasedOne) {
  record_loop();
  auto relay = add_relay("stream_1");
  BufferPtr buffer = add_buffer("stream_1");
  buffer->start();
  // The last byte of each tag is a mark, read back below with back() to recover the order in which
  // frames reached the relay.
  auto marked = [](uint8_t kind, uint8_t mark) { return tag({kind, 0x01, 0, 0, 0, mark}); };
  // These two wait on the loop, carrying the buffer's current cut number so that they are not
  // stale. The live frames that follow carry none.
  c->_send_video("stream_1", video_frame(1000, true, buffer->current_epoch("video"), marked(0x17, 1)));
  c->_send_audio("stream_1", audio_frame(1005, buffer->current_epoch("audio"), marked(0xAF, 2)));
  c->_send_live("stream_1", buffer, video_frame(1017, false, std::nullopt, marked(0x27, 3)), "video", false);
  c->_send_live("stream_1", buffer, audio_frame(1026, std::nullopt, marked(0xAF, 4)), "audio", false);
  support::poll(ctx_);
  // By now the loop has forwarded everything, so this live frame has nothing to queue behind and
  // must still come last.
  c->_send_live("stream_1", buffer, video_frame(1034, false, std::nullopt, marked(0x27, 5)), "video", false);
  support::poll(ctx_);
  std::vector<int> order;
  for (const auto& sent : relay->sent) order.push_back(sent.data->back());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(in_flight(), 0);
}

TEST_F(DispatchTest, AStoppedLoopRefusesEachFrameWithAnErrorAndGivesThePlaceBack) {
  record_loop();
  auto relay = add_relay("stream_1");
  ctx_.stop();
  send_videos(3);
  c->_send_audio("stream_1", audio_frame(0));
  EXPECT_EQ(logs_.count(err, "Impossible de programmer l'envoi video : "), 3u);
  EXPECT_EQ(logs_.count(err, "Impossible de programmer l'envoi audio : "), 1u);
  // Checked before the poll, so it is the refusal itself that returned the places and not a
  // handler run later.
  EXPECT_EQ(in_flight(), 0);
  support::poll(ctx_);
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(DispatchTest, WorkThatTheLoopDestroysWithoutRunningGivesItsPlaceBack) {
  auto relay = add_relay("stream_1");
  {
    // Declared in an inner scope so that its destructor, which destroys handlers still queued,
    // runs while the controller and the relay are alive.
    asio::io_context other;
    support::ControllerProbe::event_loop(*c).store(std::make_shared<const aio::Executor>(other.get_executor()));
    send_videos(2);
    EXPECT_EQ(in_flight(), 2);
    EXPECT_EQ(logs_.count(err, "Impossible de programmer"), 0u);
    // Cleared before the context dies, so the controller does not keep an executor that refers to
    // a destroyed loop.
    support::ControllerProbe::event_loop(*c).store(nullptr);
  }  // the loop goes away with the two forwardings it never ran
  EXPECT_EQ(in_flight(), 0);
  // The error comes when the queued work is destroyed, one line per frame, although both frames
  // had been accepted without one.
  EXPECT_EQ(logs_.count(err, "Impossible de programmer l'envoi video : "), 2u);
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(DispatchTest, TwoDispatchThreadsRacingForTheLastPlace) {
  record_loop();
  auto one = add_relay("stream_1");
  auto two = add_relay("stream_2", "rtmp://other.example/app");
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Leaves exactly one place for the two threads to compete for.
    for (int i = 0; i < StreamController::INFLIGHT_SLOTS - 1; ++i)
      ASSERT_TRUE(support::ControllerProbe::inflight_limit(*c)->try_acquire());
    // Both are told a place is free before either takes it.
    std::latch asked(2);
    auto dispatch = [&](const StreamId& id) {
      const bool may = c->_can_dispatch();
      asked.arrive_and_wait();
      if (may) c->_send_video(id, video_frame(round * 33, true));
    };
    std::thread a(dispatch, "stream_1");
    std::thread b(dispatch, "stream_2");
    a.join();
    b.join();
    // Full again means that one thread took the last place and the other was turned away, although
    // both had been told it was free.
    ASSERT_EQ(in_flight(), StreamController::INFLIGHT_SLOTS) << "round " << round;
    // The winner's reset to 0 may land before or after the loser's count.
    ASSERT_LE(support::ControllerProbe::semaphore_timeouts(*c).load(), 1) << "round " << round;
    // Returns only the places taken by hand. The winner's is given back by the loop in the poll
    // that follows.
    for (int i = 0; i < StreamController::INFLIGHT_SLOTS - 1; ++i)
      support::ControllerProbe::inflight_limit(*c)->release();
    support::poll(ctx_);
    ASSERT_EQ(in_flight(), 0) << "round " << round;
    ASSERT_EQ(one->sent.size() + two->sent.size(), static_cast<size_t>(round + 1));
    // Each round must start from 0, so that its loser is skip number 1 and writes the warning.
    // That gives one line per round, 200 in all.
    support::ControllerProbe::semaphore_timeouts(*c) = 0;
  }
  // Winner and loser both count as sends: 2 for each of the 200 rounds.
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 2 * kRounds);
  EXPECT_EQ(logs_.count(warn, "saturé (1 frames sautées)"), static_cast<size_t>(kRounds));
}

TEST_F(DispatchTest, DispatchThreadsAndTheLoopRunTogether) {
  // Two dispatch threads hand frames over while the loop, on a thread of its
  // own, forwards them and gives the places back.
  record_loop();
  auto one = add_relay("stream_1");
  auto two = add_relay("stream_2", "rtmp://other.example/app");
  std::atomic<bool> handed_over{false};
  std::thread loop([&] {
    // A place that is never returned makes the test fail after 20 seconds instead of hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // No places in flight is not enough to stop, since that can also be true for a moment while
    // the threads are still sending.
    while (!(handed_over.load() && in_flight() == 0) && std::chrono::steady_clock::now() < limit) {
      ctx_.run_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kFrames = 2000;
  std::atomic<int> held_back{0};
  auto dispatch = [&](const StreamId& id) {
    for (int i = 0; i < kFrames; ++i) {
      if (!c->_can_dispatch()) {
        held_back += 1;
        continue;
      }
      if (i % 2) {
        c->_send_audio(id, audio_frame(i * 10));
      } else {
        c->_send_video(id, video_frame(i * 10, i % 60 == 0));
      }
    }
  };
  std::thread a(dispatch, "stream_1");
  std::thread b(dispatch, "stream_2");
  a.join();
  b.join();
  handed_over = true;
  loop.join();
  EXPECT_EQ(in_flight(), 0);
  // Frames held back by _can_dispatch() never reach a send method, so they are taken off the 4000
  // offered.
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 2 * kFrames - held_back.load());
  const auto delivered = static_cast<int64_t>(one->sent.size() + two->sent.size());
  EXPECT_GE(delivered, 1);
  // Deliveries may fall short of sends: between the question and the send, the other thread can
  // take the last place, and the frame is then counted but skipped.
  EXPECT_LE(delivered, support::ControllerProbe::tx_count(*c).load());
}

// ---------------------------------------------------------------------------
// Cut filters
// ---------------------------------------------------------------------------

TEST_F(DispatchTest, SupersededFramesArePerMediumAndPerBuffer) {
  auto buffer = add_buffer("stream_1");
  auto superseded = [&](const char* media, std::optional<int64_t> epoch) {
    Packet p = std::string(media) == "video" ? video_frame(100, false, epoch) : audio_frame(100, epoch);
    return c->_frame_is_superseded("stream_1", p, media);
  };
  EXPECT_FALSE(superseded("video", std::nullopt));
  EXPECT_FALSE(c->_session_for("stream_1").sent_epoch);  // nothing recorded without a cut number

  // Traced in order: 3 is recorded, an equal 3 passes, 4 raises the record, and the later 3 is
  // older than 4 and is rejected without lowering it.
  const std::pair<int64_t, bool> video[] = {{3, false}, {3, false}, {4, false}, {3, true}};
  for (const auto& [epoch, expect] : video) EXPECT_EQ(superseded("video", epoch), expect) << epoch;
  EXPECT_EQ(c->_session_for("stream_1").sent_epoch.value().sent.at("video"), 4);
  EXPECT_EQ(c->_session_for("stream_1").sent_epoch.value().owner, buffer->serial());
  EXPECT_FALSE(superseded("audio", 3));  // audio is judged on its own numbers

  // A new buffer for the same stream starts a new record, whatever its numbers.
  auto replacement = add_buffer("stream_1");
  ASSERT_NE(replacement->serial(), buffer->serial());
  // Cut number 0 would lose against the recorded 4, but that record belongs to the replaced buffer
  // and is not consulted.
  EXPECT_FALSE(superseded("video", 0));
  EXPECT_EQ(c->_session_for("stream_1").sent_epoch.value().owner, replacement->serial());
  EXPECT_FALSE(c->_session_for("stream_1").sent_epoch.value().sent.contains("audio"));

  // No buffer: no judgement, no record.
  EXPECT_FALSE(c->_frame_is_superseded("stream_9", video_frame(0, false, 1), "video"));
  EXPECT_EQ(c->_session("stream_9"), nullptr);
}

TEST_F(DispatchTest, ABufferStoppedAndReplacedNeverLendsItsRecordToTheNext) {
  // Records are told apart by the buffer's serial number: a buffer allocated
  // where a stopped one lived must not find that one's record.
  uint64_t first_serial = 0;
  {
    auto first = add_buffer("stream_1");
    first_serial = first->serial();
    EXPECT_FALSE(c->_frame_is_superseded("stream_1", video_frame(0, false, 7), "video"));
    first->stop();
    // Together with the end of the scope, this lets go of the stopped buffer before the next is
    // allocated, so the same address may be used again.
    support::ControllerProbe::stream_buffers(*c).erase("stream_1");
  }
  auto next = add_buffer("stream_1");
  EXPECT_NE(next->serial(), first_serial);
  // 2 is below the 7 recorded for the first buffer and would be rejected if that record were
  // found.
  EXPECT_FALSE(c->_frame_is_superseded("stream_1", video_frame(0, false, 2), "video"));
  EXPECT_EQ(c->_session_for("stream_1").sent_epoch.value().sent.at("video"), 2);
}

TEST_F(DispatchTest, TheSupersededLineIsWrittenAtTotalsOneTwoThreeAndEveryHundred) {
  add_buffer("stream_1");
  // Sets the record to 5, so each of the 200 frames numbered 4 that follow is superseded.
  EXPECT_FALSE(c->_frame_is_superseded("stream_1", video_frame(0, false, 5), "video"));
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(c->_frame_is_superseded("stream_1", video_frame(40, false, 4), "video"));
  EXPECT_EQ(support::ControllerProbe::frames_superseded(*c), 200);
  EXPECT_EQ(logs_.count(info, "d'avant une coupe arrivee apres elle"), 5u);
  for (int total : {1, 2, 3, 100, 200}) {
    EXPECT_TRUE(logs_.contains(info, "[stream_1] video d'avant une coupe arrivee apres elle (pts=40ms) : ecartee (" +
                                         std::to_string(total) + " au total)"));
  }
}

// Unlike the superseded check, which compares a frame with those already sent, this one compares
// it with its queue's current cut number. A frame without a number, or a stream without a buffer,
// is not judged.
TEST_F(DispatchTest, StaleFramesLeftTheirQueueBeforeItsLatestCut) {
  auto buffer = add_buffer("stream_1");
  const int64_t now = buffer->current_epoch("video");
  EXPECT_FALSE(c->_frame_is_stale("stream_1", video_frame(0, false, now), "video"));
  EXPECT_TRUE(c->_frame_is_stale("stream_1", video_frame(0, false, now - 1), "video"));
  EXPECT_FALSE(c->_frame_is_stale("stream_1", video_frame(0, false, std::nullopt), "video"));
  EXPECT_FALSE(c->_frame_is_stale("stream_2", video_frame(0, false, now - 1), "video"));
}

}  // namespace
}  // namespace qh::test
