// The live bypass: the cap on outstanding sends, the live video gap, the count
// and the place of a task given back exactly once however it ends, waiters
// served in arrival order, and the filter of live frames made obsolete by a cut.
#include "media_path_fixture.hpp"
#include "support/controller_probe.hpp"

namespace qh::test {
namespace {

using spdlog::level::info;

class BypassTest : public MediaPathTest {
 protected:
  void SetUp() override {
    MediaPathTest::SetUp();
    record_loop();
    buffer_ = add_buffer("stream_1");
    buffer_->start();
  }
  void TearDown() override {
    places_.clear();
    support::poll(ctx_);
    MediaPathTest::TearDown();
  }
  void live(Packet frame, bool building = false) {
    const std::string kind = frame.media_type;
    c->_send_live("stream_1", buffer_, std::move(frame), kind, building);
  }
  // Takes every place of the bypass semaphore.
  void take_all_places() {
    auto take = [](CountingSemaphore* sem, std::vector<CountingSemaphore::Permit>* out) -> aio::Awaitable<void> {
      for (int i = 0; i < StreamController::INFLIGHT_SLOTS; ++i) out->push_back(co_await sem->hold());
    };
    run(take(support::ControllerProbe::inflight_async(*c).get(), &places_));
    ASSERT_TRUE(support::ControllerProbe::inflight_async(*c)->locked());
  }
  std::vector<int64_t> sent_pts(const std::shared_ptr<FakeRelay>& relay, const std::string& kind) {
    std::vector<int64_t> out;
    for (const auto& s : relay->sent)
      if (s.kind == kind) out.push_back(s.timestamp);
    return out;
  }
  size_t sent_count(const std::shared_ptr<FakeRelay>& relay, const std::string& kind) {
    return sent_pts(relay, kind).size();
  }
  bool gap() {
    std::lock_guard lock(support::ControllerProbe::delay_mu(*c));
    const StreamSession* session = c->_session("stream_1");
    return session && session->standby_live_gap;
  }

  BufferPtr buffer_;
  std::vector<CountingSemaphore::Permit> places_;
};

TEST_F(BypassTest, ATaskCountsFromItsStartToItsEnd) {
  auto relay = add_relay("stream_1");
  live(video_frame(0, true));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 1);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 1);
  EXPECT_EQ(buffer_->stats().video.frames_received, 0) << "not queued at delay 0 without a window";
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  EXPECT_EQ(sent_count(relay, "video"), 1u);
}

// A frame that every relay takes on the spot is forwarded without a task; once
// a relay must wait, the rest of the frame becomes a task holding its place and
// the frames after it queue behind it, in their order.
TEST_F(BypassTest, AFrameTakenOnTheSpotLeavesNoTaskAndOneThatWaitsKeepsTheOrder) {
  auto relay = add_relay("stream_1");
  relay->sends_at_once = true;
  live(video_frame(0, true));
  live(audio_frame(10));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  EXPECT_TRUE(support::ControllerProbe::submitted_sends(*c).empty());
  EXPECT_EQ(sent_count(relay, "video"), 1u);
  EXPECT_EQ(sent_count(relay, "audio"), 1u);

  relay->sends_at_once = false;  // the relay's writer is busy: this send waits its turn
  live(video_frame(33));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 1);
  relay->sends_at_once = true;
  live(video_frame(66));  // behind the one that waits
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 2);
  EXPECT_EQ(sent_count(relay, "video"), 1u);
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  const auto ts = sent_pts(relay, "video");
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_LT(ts[0], ts[1]);
  EXPECT_LT(ts[1], ts[2]);
  EXPECT_FALSE(support::ControllerProbe::inflight_async(*c)->locked()) << "every place is given back";
}

// A failure made on the spot that hands its destination to relay management
// is carried on by a task, which counts until the hand-over has ended.
TEST_F(BypassTest, AFailureOnTheSpotThatCallsForAReconnectionIsCarriedOnByATask) {
  auto relay = add_relay("stream_1");
  relay->sends_at_once = true;
  relay->send_result = false;
  support::ControllerProbe::max_fails(*c) = 2;
  live(video_frame(0, true));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0) << "one failure is only counted";
  live(video_frame(33));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 1);
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  EXPECT_EQ(logs_.count(spdlog::level::warn, "Video send failed 2 times consecutively, triggering reconnection"), 1u)
      << logs_.dump();
  EXPECT_FALSE(support::ControllerProbe::inflight_async(*c)->locked());
}

TEST_F(BypassTest, AtTheCapANewFrameIsDroppedAndVideoWaitsForAKeyframe) {
  auto relay = add_relay("stream_1");
  take_all_places();  // tasks wait, so the count stays up
  support::ControllerProbe::bypass_queued(*c) = StreamController::MAX_BYPASS_QUEUED - 1;
  live(video_frame(0, true));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 600);
  EXPECT_EQ(support::ControllerProbe::bypass_dropped(*c), 0);
  live(video_frame(33));
  live(audio_frame(20));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 600);
  EXPECT_EQ(support::ControllerProbe::bypass_dropped(*c), 2);
  EXPECT_TRUE(gap()) << "a dropped video frame opens the gap";

  // Room again: audio goes on, video only from the next keyframe.
  support::ControllerProbe::bypass_queued(*c) -= StreamController::MAX_BYPASS_QUEUED - 1;
  live(audio_frame(40));
  live(video_frame(66));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 2);
  live(video_frame(100, true));
  EXPECT_FALSE(gap());
  live(video_frame(133));
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 4);
  places_.clear();
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  EXPECT_EQ(sent_count(relay, "video"), 3u);
  EXPECT_EQ(sent_count(relay, "audio"), 1u);
}

TEST_F(BypassTest, WithoutAnOutputVideoWaitsForAKeyframeWhileAudioGoesOnAtOnce) {
  auto relay = add_relay("stream_1", "rtmp://dest.example/app", "key-1", /*connected=*/false);
  live(video_frame(0, true));
  EXPECT_TRUE(gap());
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 0);
  relay->force_connected(true);
  live(audio_frame(10));
  live(video_frame(33));
  live(video_frame(66));
  support::poll(ctx_);
  EXPECT_EQ(sent_count(relay, "audio"), 1u);
  EXPECT_EQ(sent_count(relay, "video"), 0u);
  live(video_frame(100, true));
  live(video_frame(133));
  support::poll(ctx_);
  EXPECT_EQ(sent_count(relay, "video"), 2u);
  EXPECT_FALSE(gap());
}

TEST_F(BypassTest, WaitersAreServedInArrivalOrderAndACancelledOneGivesBackItsCountOnly) {
  auto relay = add_relay("stream_1");
  take_all_places();
  live(video_frame(0, true));
  live(video_frame(33));
  live(video_frame(66));
  ASSERT_EQ(support::ControllerProbe::bypass_queued(*c), 3);
  support::poll(ctx_);
  // The second task is cancelled while it waits for a place.
  ASSERT_GE(support::ControllerProbe::submitted_sends(*c).size(), 3u);
  const aio::Task middle =
      support::ControllerProbe::submitted_sends(*c)[support::ControllerProbe::submitted_sends(*c).size() - 2];
  middle.cancel();
  support::poll(ctx_);
  EXPECT_TRUE(middle.done());
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 2);

  // The places come back one by one: the frames leave in their order.
  for (auto& place : places_) {
    place.release();
    support::poll(ctx_);
  }
  places_.clear();
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  ASSERT_EQ(sent_count(relay, "video"), 2u);
  const auto ts = sent_pts(relay, "video");
  EXPECT_LT(ts[0], ts[1]);
  // All 30 places are free again, no more.
  EXPECT_FALSE(support::ControllerProbe::inflight_async(*c)->locked());
  take_all_places();
}

TEST_F(BypassTest, AStoppedControllerEndsItsWaitingTasks) {
  add_relay("stream_1");
  take_all_places();
  for (int i = 0; i < 5; ++i) live(audio_frame(i * 20));
  support::poll(ctx_);
  for (const aio::Task& task : support::ControllerProbe::submitted_sends(*c)) task.cancel();
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
}

TEST_F(BypassTest, BuildingQueuesAndSendsWithoutCountingAndTheGateTakesBackNothing) {
  auto relay = add_relay("stream_1");
  buffer_->set_delay_ms(500);  // a build from live
  ASSERT_TRUE(buffer_->is_building_from_live());
  c->_arm_keyframe_gate("stream_1");
  live(video_frame(0), /*building=*/true);
  EXPECT_EQ(buffer_->stats().video.frames_received, 1);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 0);
  support::poll(ctx_);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 0) << "the gate drops a frame nobody counted";
  EXPECT_EQ(sent_count(relay, "video"), 0u);

  // An instant-delay window at delay 0: queued, sent and counted.
  support::ControllerProbe::instant_delay(*c).enabled = true;
  live(video_frame(33, true));
  EXPECT_EQ(buffer_->stats().video.frames_received, 2);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 1);
  support::poll(ctx_);
  EXPECT_EQ(sent_count(relay, "video"), 1u);
}

// The road of a frame is chosen while the buffer builds from live, and the
// build ends (on the dispatch thread) before the frame is sent: the buffer has
// it and airs it at the delay; it is not sent live as well, where it would
// follow the delayed keyframe with the new offset, a step ahead of it.
TEST_F(BypassTest, AFrameWhoseBuildEndedMeanwhileIsLeftToTheBuffer) {
  auto relay = add_relay("stream_1");
  ASSERT_FALSE(buffer_->is_building_from_live());
  live(video_frame(0, true), /*building=*/true);
  support::poll(ctx_);
  EXPECT_EQ(buffer_->stats().video.frames_received, 1);
  EXPECT_EQ(sent_count(relay, "video"), 0u);
  EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 0);
}

TEST_F(BypassTest, ALiveFrameOlderThanACutAlreadySentIsDiscarded) {
  auto relay = add_relay("stream_1");
  EXPECT_FALSE(c->_bypass_is_superseded("stream_1", std::nullopt, "video"));
  c->_session_for("stream_1").sent_epoch = SentEpoch{buffer_->serial() + 1000, {{"video", 5}}};
  EXPECT_FALSE(c->_bypass_is_superseded("stream_1", 1, "video")) << "a record of another buffer";
  c->_session_for("stream_1").sent_epoch = SentEpoch{buffer_->serial(), {{"video", 5}}};
  EXPECT_FALSE(c->_bypass_is_superseded("stream_1", 5, "video"));
  EXPECT_FALSE(c->_bypass_is_superseded("stream_1", 0, "audio")) << "no audio sent yet";
  for (int i = 1; i <= 100; ++i) EXPECT_TRUE(c->_bypass_is_superseded("stream_1", 4, "video"));
  EXPECT_EQ(support::ControllerProbe::frames_superseded(*c), 100);
  EXPECT_EQ(logs_.count(info, "du direct en file pendant une coupe deja partie"), 4u);
  EXPECT_TRUE(logs_.contains(info,
                             "[stream_1] video du direct en file pendant une coupe deja partie : ecartee (100 au "
                             "total)"));
  EXPECT_EQ(c->_session_for("stream_1").sent_epoch.value().sent.at("video"), 5) << "the record is never written here";

  // Through the bypass: the frame's cut number is the buffer's, 0, below 5.
  live(video_frame(0, true));
  support::poll(ctx_);
  EXPECT_EQ(sent_count(relay, "video"), 0u);
  EXPECT_EQ(support::ControllerProbe::frames_superseded(*c), 101);
}

TEST_F(BypassTest, TheKeyframeGateDeadlineFollowsTheLastArming) {
  c->_arm_keyframe_gate("stream_1");
  clock_.advance(2.0);
  c->_arm_keyframe_gate("stream_1");
  EXPECT_EQ(c->_session_view("stream_1").await_keyframe.value(), clock_.monotonic() + 6.0);
  EXPECT_EQ(logs_.count(info, "[stream_1] Waiting for a keyframe before resuming video (max 6s)"), 2u);
}

}  // namespace
}  // namespace qh::test
