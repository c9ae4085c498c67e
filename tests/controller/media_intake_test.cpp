// Video and audio intake: how a tag is read (legacy, Enhanced, multitrack),
// which headers are kept and fanned out, which road a frame takes (bypass,
// buffer, both), and the fate of Enhanced audio by destination mode and track.
#include "media_path_fixture.hpp"

#include "support/bytes.hpp"
#include "support/controller_probe.hpp"

namespace qh::test {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using support::hex;

// A 320x240 H.264 sequence header as ffmpeg writes it into FLV.
const Bytes kAvcHeader = hex(
    "17000000000142c00dffe100186742c00dd90141fb0110000003001000000303c0f142a48001000568cb83cb20");

// Copies only the characters of the view, with no terminator, so a FourCC takes exactly four bytes
// in a tag.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// The decoder configuration record of kAvcHeader (the bytes after its 5-byte header).
Bytes avc_record() { return Bytes(kAvcHeader.begin() + 5, kAvcHeader.end()); }

// An Enhanced RTMP audio tag: type byte, packet type, FourCC, track, payload.
Bytes enhanced_audio(uint8_t packet_type, std::string_view fourcc, uint8_t track, Bytes payload = {0x12, 0x10}) {
  // The FourCC sits at bytes 2 to 5, the track at byte 6 and the payload from byte 7. The default
  // payload therefore makes a 9-byte tag, and an empty one makes the 7-byte tag that the
  // conversion test uses as its lower bound.
  return support::cat({{0x90, packet_type}, text(fourcc), {track}, payload});
}

// Tests feed tags in through video() and audio(), which default to timestamp 0 and stream_1, then
// read the outcome from the relay, the session, the counters and the log. Sending is submitted to
// the loop, so a test has to poll ctx_ before it looks at what the relay got; received() does this
// itself.
class IntakeTest : public MediaPathTest {
 protected:
  void SetUp() override {
    MediaPathTest::SetUp();
    record_loop();
  }
  // Polls before the base teardown so that work still queued on the loop runs while the fixture's
  // objects exist.
  void TearDown() override {
    support::poll(ctx_);
    MediaPathTest::TearDown();
  }
  void video(const Bytes& b, int64_t ts = 0, const StreamId& id = "stream_1") {
    // share() takes its argument by value, so the controller gets its own copy and a test can
    // reuse or compare the tag afterwards.
    run(c->_recv_video(id, share(b), ts));
  }
  void audio(const Bytes& b, int64_t ts = 0, const StreamId& id = "stream_1") {
    run(c->_recv_audio(id, share(b), ts));
  }
  // A started buffer for stream_1 at the given delay.
  BufferPtr started(int64_t delay_ms = 0) {
    BufferPtr b = add_buffer("stream_1", delay_ms);
    b->start();
    return b;
  }
  // What the relay received of one kind, after the loop ran what was submitted.
  std::vector<Bytes> received(const std::shared_ptr<FakeRelay>& relay, const std::string& kind) {
    support::poll(ctx_);
    // Returns copies and leaves relay->sent as it is, so a second call gives the earlier tags
    // again unless the test clears the list between them.
    std::vector<Bytes> out;
    for (const auto& s : relay->sent)
      if (s.kind == kind) out.push_back(*s.data);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Video intake
// ---------------------------------------------------------------------------

TEST_F(IntakeTest, VideoClassificationTable) {
  // The two Enhanced layouts differ in where the FourCC starts. In the multitrack tag a packet
  // type byte comes first, so the FourCC is at bytes 2 to 5, the track at byte 6 and the record
  // from byte 7. In the single-track tag the FourCC is at bytes 1 to 4 and the record starts at
  // byte 5.
  const Bytes multitrack_header = support::cat({{0x96, 0x00}, text("avc1"), {0x01}, avc_record()});
  const Bytes single_header = support::cat({{0x90}, text("avc1"), avc_record()});
  // A header with a track must yield exactly one resolution entry, under that track number. A case
  // without one must yield no entry and no "Track resolution" line, as for the AV1 and hvc1
  // headers, which are stored all the same.
  struct Case {
    const char* name;
    Bytes tag;
    bool header;     // stored and fanned out, never routed
    std::vector<std::string> lines;  // INFO lines expected
    std::optional<int> track;        // track recorded at 320x240
  } cases[] = {
      {"legacy AVC header", kAvcHeader, true,
       {"Video sequence header captured (45 bytes, codec=AVC, stream: stream_1)",
        "Track resolution (stream: stream_1): t0=320x240 (avc1)"},
       0},
      {"legacy keyframe", {0x17, 0x01, 0, 0, 0, 0xAA}, false, {}, std::nullopt},
      {"codec id 10", {0x1A, 0x00, 0, 0, 0}, true, {"codec=10, stream: stream_1)"}, std::nullopt},
      {"AV1", {0x1D, 0x00, 0, 0, 0}, true,
       {"Video sequence header captured (5 bytes, codec=AV1, stream: stream_1)", "AV1 stream detected (stream: stream_1)"},
       std::nullopt},
      {"Enhanced hvc1", support::cat({{0x90}, text("hvc1"), {1, 2, 3}}), true,
       {"Enhanced RTMP video sequence header captured (8 bytes, FourCC=hvc1, stream: stream_1)"}, std::nullopt},
      {"Enhanced avc1 on track 0", single_header, true, {"FourCC=avc1", "t0=320x240 (avc1)"}, 0},
      {"multitrack header, track from byte 6", multitrack_header, true, {"t1=320x240 (avc1)"}, 1},
      {"Enhanced under 6 bytes reads as legacy", {0x90, 'h', 'v', 'c', '1'}, false, {}, std::nullopt},
  };
  auto relay = add_relay("stream_1");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The two positions differ so that the check on the outgoing header can tell them apart: 5010
    // is the later of the pair, and the tag itself arrives at 7000.
    c->_session_for("stream_1").last_ts = MediaMap<int64_t>{{"video", 5000}, {"audio", 5010}};
    // Clears what the previous case stored, so a stale header or resolution cannot satisfy this
    // one. The video_inits list is left alone on purpose, because its length over the whole table
    // is checked at the end.
    c->_session_for("stream_1").video_init.reset();
    c->_session_for("stream_1").track_resolutions.clear();
    relay->sent.clear();
    logs_.clear();
    // Both counters run on through the table, so each case compares against the value just before
    // its own tag.
    const int64_t rx = support::ControllerProbe::rx_count(*c);
    const int64_t tx = support::ControllerProbe::tx_count(*c).load();
    video(k.tag, 7000);
    support::poll(ctx_);
    EXPECT_EQ(support::ControllerProbe::rx_count(*c), rx + 1);
    const std::optional<SharedBytes>& stored = c->_session_view("stream_1").video_init;
    // For a frame, video_init was reset above and must stay empty, so the left side is false. For
    // a header it must hold the whole tag, byte for byte.
    EXPECT_EQ(stored && **stored == k.tag, k.header);
    EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), tx + (k.header ? 0 : 1))
        << "routed exactly when not a header";
    // Exactly one send in either case: a header is fanned out but not also routed as a frame, and
    // a frame is not sent twice.
    ASSERT_EQ(relay->sent.size(), 1u);
    EXPECT_EQ(*relay->sent[0].data, k.tag);
    // A header goes out at the stream's outbound position; a frame takes its own.
    if (k.header) EXPECT_EQ(relay->sent[0].timestamp, 5010);
    for (const auto& line : k.lines) EXPECT_TRUE(logs_.contains(info, line)) << line << "\n" << logs_.dump();
    const OrderedMap<int, Resolution>& tracks = c->_session_view("stream_1").track_resolutions;
    if (k.track) {
      EXPECT_EQ(tracks.size(), 1u);
      const Resolution* size = tracks.get(*k.track);
      ASSERT_NE(size, nullptr);
      EXPECT_EQ(*size, Resolution(320, 240));
      EXPECT_EQ(*c->_session_view("stream_1").track_codecs.get(*k.track), "avc1");
    } else {
      EXPECT_TRUE(tracks.empty());
      EXPECT_FALSE(logs_.contains_text("Track resolution"));
    }
  }
  // Every header in arrival order; the label of the latest legacy one.
  EXPECT_EQ(c->_session_view("stream_1").video_inits.size(), 6u);
  EXPECT_EQ(*c->_session_view("stream_1").video_inits.back(), multitrack_header);
  // The three Enhanced headers that follow the AV1 case leave this label unchanged.
  EXPECT_EQ(support::ControllerProbe::stream_video_codec(*c), "AV1");
}

TEST_F(IntakeTest, AShortVideoTagIsRefusedUncounted) {
  // Zero and one byte are both below the minimum for video; the message reports the actual size.
  for (const Bytes& tag : {Bytes{}, Bytes{0x17}}) {
    video(tag);
    EXPECT_TRUE(logs_.contains(warn, "Invalid video data: " + std::to_string(tag.size()) + " bytes (stream: stream_1)"));
  }
  // A null pointer is treated as an empty tag, so the "0 bytes" warning now counts two: one from
  // the empty tag in the loop and one from here.
  run(c->_recv_video("stream_1", nullptr, 0));
  EXPECT_EQ(logs_.count(warn, "Invalid video data: 0 bytes"), 2u);
  // The refusal comes before the receive counter is raised and before a buffer is made for the
  // stream.
  EXPECT_EQ(support::ControllerProbe::rx_count(*c), 0);
  EXPECT_FALSE(support::ControllerProbe::stream_buffers(*c).contains("stream_1"));
}

TEST_F(IntakeTest, AFrameOfADepartedStreamCreatesNothingAgain) {
  // Marks the stream as departed before a tag arrives. The four tags below cover a header and a
  // frame of each kind, since headers and frames take different paths.
  support::ControllerProbe::disconnected_streams(*c).insert("stream_1");
  video(kAvcHeader);
  video({0x17, 0x01, 0, 0, 0, 0xAA});
  audio({0xAF, 0x00, 0x12, 0x10});
  audio({0xAF, 0x01, 0x21});
  EXPECT_FALSE(support::ControllerProbe::stream_buffers(*c).contains("stream_1"));
  EXPECT_FALSE(c->_session_view("stream_1").connected.has_value());
  // Asked after _session_view() has been called on the same stream, so it also shows that viewing
  // a missing session does not create one.
  EXPECT_EQ(c->_session("stream_1"), nullptr) << "no session made again, no header kept";
  EXPECT_EQ(support::ControllerProbe::rx_count(*c), 0);
}

// Which road a frame takes, by the requested delay and the buffer's state,
// for video and audio alike.
TEST_F(IntakeTest, RoutingTable) {
  enum class State { idle, standby, draining, building, steady };
  struct Case {
    const char* name;
    State state;
    bool live;
    bool queued;
    bool counted;  // _tx_count raised on the way in
  } cases[] = {
      {"delay 0, idle", State::idle, true, false, true},
      {"delay 0, instant-delay window armed", State::standby, true, true, true},
      {"delay 0 while a skip's residue drains", State::draining, false, true, false},
      {"delay above 0, building from live", State::building, true, true, false},
      {"delay above 0, steady", State::steady, false, true, false},
  };
  auto relay = add_relay("stream_1");
  for (const auto& k : cases) {
    for (const bool is_video : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (is_video ? " (video)" : " (audio)"));
      // The armed window is the only difference between standby and idle. It makes a frame go live
      // and into the buffer at once, where idle sends it live only.
      support::ControllerProbe::instant_delay(*c).enabled = k.state == State::standby;
      support::ControllerProbe::delay_ms(*c) = 0;
      BufferPtr buffer;
      switch (k.state) {
        case State::idle:
        case State::standby:
          buffer = started(0);
          break;
        case State::draining:
          // Leaves one keyframe queued under a 3000 ms delay, then goes back to live while the
          // controller's delay is 0. A new frame must queue behind that residue instead of
          // overtaking it, so it is neither sent live nor counted on the way in.
          buffer = started(3000);
          buffer->enqueue_video(video_frame(0, true));
          buffer->reset_to_live();
          break;
        case State::building:
          buffer = started(0);
          // The controller's requested delay and the buffer's own delay are separate values, so
          // the test sets both. Raising the buffer from 0 to 3000 is what puts it in the building
          // state, where frames still go live while they are also stored.
          support::ControllerProbe::delay_ms(*c) = 3000;
          buffer->set_delay_ms(3000);
          break;
        case State::steady:
          buffer = started(3000);
          support::ControllerProbe::delay_ms(*c) = 3000;
          // Feeds 121 frames 33 ms apart, with a keyframe at 0, 60 and 120. The last timestamp is
          // 120 * 33 = 3960 ms, beyond the 3000 ms delay, and the clock moves in step so that the
          // ticks can end the buffering.
          for (int i = 0; i <= 120; ++i) {
            buffer->enqueue_video(video_frame(i * 33, i % 60 == 0));
            clock_.advance(0.033);
            buffer->dispatch_tick();
          }
          // Without this the case could run while still building, and its expectations would be
          // for the wrong state.
          ASSERT_FALSE(buffer->is_buffering());
          break;
      }
      // Runs whatever the preparation submitted before the relay's list is cleared and the
      // counters are read; otherwise a frame from the setup could be taken for the one under test.
      support::poll(ctx_);
      relay->sent.clear();
      const int64_t tx = support::ControllerProbe::tx_count(*c).load();
      // The preparation may have queued frames already, so only the difference between the two
      // snapshots tells whether this frame entered the buffer.
      const auto before = buffer->stats();
      if (is_video) {
        video({0x17, 0x01, 0, 0, 0, 0xAA}, 9000);
      } else {
        audio({0xAF, 0x01, 0x21}, 9000);
      }
      const auto after = buffer->stats();
      const auto& b = is_video ? before.video : before.audio;
      const auto& a = is_video ? after.video : after.audio;
      EXPECT_EQ(a.frames_received - b.frames_received, k.queued ? 1 : 0);
      EXPECT_EQ(support::ControllerProbe::tx_count(*c).load() - tx, k.counted ? 1 : 0);
      EXPECT_EQ(received(relay, is_video ? "video" : "audio").size(), k.live ? 1u : 0u);
      // Read after received() has polled the loop, so a frame that took the bypass must have left
      // this count by now.
      EXPECT_EQ(support::ControllerProbe::bypass_queued(*c), 0);
      // Stops this buffer before the next pass starts another for the same stream.
      buffer->stop();
    }
  }
}

// Filling the buffer does not change the mode by itself. The tick ends the buffering, and the mode
// moves from building_delay to delayed only when the next tag comes in.
TEST_F(IntakeTest, TheFirstTagAfterBuildingSetsDelayed) {
  BufferPtr buffer = started(0);
  c->_change_delay(3000);
  ASSERT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::building_delay);
  ASSERT_TRUE(buffer->is_buffering());
  video({0x17, 0x01, 0, 0, 0, 0xAA});
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::building_delay);
  // The limit of 100 steps keeps a buffer that never fills from looping forever; it allows 100 *
  // 33 = 3300 ms of video against a delay of 3000.
  for (int i = 1; i <= 100 && buffer->is_buffering(); ++i) {
    clock_.advance(0.033);
    video({static_cast<uint8_t>(i % 60 == 0 ? 0x17 : 0x27), 0x01, 0, 0, 0, 0xAA}, i * 33);
    // The tick comes after the tag within each step, so when buffering ends no tag has yet arrived
    // since. That is why the mode must still read building_delay right after the loop.
    buffer->dispatch_tick();
  }
  ASSERT_FALSE(buffer->is_buffering());
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::building_delay);
  video(kAvcHeader, 4000);  // a header counts too
  EXPECT_EQ(support::ControllerProbe::mode(*c).load(), DelayMode::delayed);
}

// Starts the counter at 998, so the first tag is number 999 and the second is number 1000, the one
// that logs.
TEST_F(IntakeTest, TheBufferLineEveryThousandTagsAboveTenSecondsOfVideo) {
  BufferPtr buffer = started(10000);
  support::ControllerProbe::delay_ms(*c) = 10000;
  // 12 999 ms of queued video by the 1000th tag.
  support::ControllerProbe::rx_count(*c) = 998;
  video({0x17, 0x01, 0, 0, 0, 0xAA}, 0);
  // The clock moves by the same 12.999 s as the timestamps. The line then shows span=12s, so the
  // fraction is dropped rather than rounded up.
  clock_.advance(12.999);
  video({0x27, 0x01, 0, 0, 0, 0xAA}, 12999);
  EXPECT_TRUE(logs_.contains(info, "[buffer] stream=stream_1 span=12s delay=10s relay=DOWN rx=1000 throttled=False"))
      << logs_.dump();
  // Tag 1001 is still above ten seconds of video but off the thousand, so it adds no second line.
  video({0x27, 0x01, 0, 0, 0, 0xAA}, 13000);
  EXPECT_EQ(logs_.count(info, "[buffer]"), 1u);
}

TEST_F(IntakeTest, ModePredicates) {
  // Both switches are on at first. Multistream takes precedence: with no targets listed there is
  // no forwarding configuration, whatever custom RTMP holds.
  support::ControllerProbe::multistream_enabled(*c) = true;
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  EXPECT_FALSE(c->_is_twitch_direct());
  EXPECT_FALSE(c->_has_forwarding_config());
  support::ControllerProbe::relay_targets(*c) = {RelayTarget{.url = "rtmp://a.example/app", .enabled = false}};
  EXPECT_TRUE(c->_has_forwarding_config());  // a disabled destination counts
  // The only destination so far is neither enabled nor a Twitch address. The next push adds a
  // Twitch one and leaves enabled at its default, which is enough to want the extra tracks.
  EXPECT_FALSE(c->_wants_enhanced_audio_tracks());
  support::ControllerProbe::relay_targets(*c).push_back(RelayTarget{.url = "rtmp://live.twitch.tv/app"});
  EXPECT_TRUE(c->_wants_enhanced_audio_tracks());
  // Turns to custom RTMP while the Twitch target stays in the list, so the list must no longer
  // have a say.
  support::ControllerProbe::multistream_enabled(*c) = false;
  EXPECT_FALSE(c->_wants_enhanced_audio_tracks());  // the selector alone decides
  support::ControllerProbe::custom_rtmp_server(*c) = "rtmp://b.example/app";
  support::ControllerProbe::custom_stream_key(*c) = "";
  EXPECT_FALSE(c->_has_forwarding_config());
  // Spaces around the key do not stop it from counting; with the server set above, the custom
  // destination is complete.
  support::ControllerProbe::custom_stream_key(*c) = " k ";
  EXPECT_TRUE(c->_has_forwarding_config());
}

// ---------------------------------------------------------------------------
// Audio intake
// ---------------------------------------------------------------------------

TEST_F(IntakeTest, AudioByModeAndTrack) {
  enum class Mode { twitch_direct, multistream_twitch, multistream_other, custom_twitch_url };
  struct Case {
    const char* name;
    Mode mode;
    bool kept;  // the track-1 tag travels and its header is kept and sent unchanged
  } cases[] = {
      {"Twitch direct", Mode::twitch_direct, true},
      {"multistream with an enabled Twitch destination", Mode::multistream_twitch, true},
      {"multistream without Twitch", Mode::multistream_other, false},
      {"custom RTMP, even to a Twitch URL", Mode::custom_twitch_url, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    support::ControllerProbe::stream_relays(*c).clear();
    // Clears the per-stream state that would carry over. With vod_drop_logged still set from an
    // earlier case, the line about the ignored track would not be logged again.
    c->_session_for("stream_1").audio_init_ex.clear();
    c->_session_for("stream_1").vod_drop_logged = false;
    support::ControllerProbe::multistream_enabled(*c) =
        k.mode == Mode::multistream_twitch || k.mode == Mode::multistream_other;
    support::ControllerProbe::use_custom_rtmp(*c) = k.mode == Mode::custom_twitch_url;
    // Set for all cases, though only the custom one selects it, so a Twitch address left in an
    // inactive setting must not decide the result.
    support::ControllerProbe::custom_rtmp_server(*c) = "rtmp://live.twitch.tv/app";
    // The Twitch target is always listed and only its enabled flag varies. In the "without Twitch"
    // case it is present but disabled, and the track must be dropped.
    support::ControllerProbe::relay_targets(*c) = {
        RelayTarget{.url = "rtmp://live.twitch.tv/app", .enabled = k.mode == Mode::multistream_twitch},
        RelayTarget{.url = "rtmp://other.example/app"}};
    // The relay points at Twitch in all four cases, including those that drop the track, so a
    // missing tag comes from the intake decision and not from the relay's address.
    auto relay = add_relay("stream_1", "rtmp://live.twitch.tv/app");
    started(0);
    logs_.clear();

    const Bytes header = enhanced_audio(0, "mp4a", 1);
    const Bytes frame = enhanced_audio(1, "mp4a", 1, {0x21, 0x22});
    audio(header);
    audio(frame);
    // The second frame makes three dropped tags in the cases without the track, which is what
    // gives the single expected log line its meaning.
    audio(frame);
    const auto sent = received(relay, "audio");
    if (k.kept) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0], header);
      EXPECT_EQ(sent[1], frame);
      EXPECT_EQ(**c->_session_view("stream_1").audio_init_ex.get(1), header);
      EXPECT_FALSE(logs_.contains_text("ignoree"));
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(c->_session_view("stream_1").audio_init_ex.empty());
      // The dropped header must not end up in the slot for the main audio header either.
      EXPECT_FALSE(c->_session_view("stream_1").audio_init.has_value());
      EXPECT_EQ(logs_.count(info, "Piste audio Enhanced 1 (VOD Twitch) ignoree : aucune destination Twitch (stream: "
                                  "stream_1)"),
                1u);
    }
    support::ControllerProbe::stream_buffers(*c)["stream_1"]->stop();
  }
}

TEST_F(IntakeTest, EnhancedAacOnTrackZeroBecomesStandardAacOutsideTwitchDirect) {
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  // A Twitch destination, which takes Enhanced audio: the unconverted tag reaches it.
  auto relay = add_relay("stream_1", "rtmp://live.twitch.tv/app");
  started(0);
  // Conversion replaces the seven bytes before the payload with the two-byte AAC prefix: this
  // 9-byte tag becomes AF 00 12 10, and the frame after it becomes AF 01 21 22.
  const Bytes header = enhanced_audio(0, "mp4a", 0, {0x12, 0x10});
  audio(header);
  audio(enhanced_audio(1, "mp4a", 0, {0x21, 0x22}));
  audio(enhanced_audio(1, "mp4a", 0, {}));  // 7 bytes: never converted
  audio(enhanced_audio(0, "mp4a", 0, {}));  // nor a 7-byte header
  EXPECT_EQ(*c->_session_view("stream_1").audio_init.value(), hex("AF00 1210"));
  // The later 7-byte header now holds slot 0 of the per-track map, while audio_init keeps the
  // converted header from before.
  EXPECT_EQ(**c->_session_view("stream_1").audio_init_ex.get(0), enhanced_audio(0, "mp4a", 0, {}));
  const auto sent = received(relay, "audio");
  // Four tags went in and three came out: the converted header, the converted frame and the empty
  // frame unchanged. The 7-byte header is kept but not sent.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], hex("AF00 1210"));  // the fan-out of the converted header
  EXPECT_EQ(sent[1], hex("AF01 2122"));
  EXPECT_EQ(sent[2], enhanced_audio(1, "mp4a", 0, {}));
  EXPECT_EQ(support::ControllerProbe::tx_count(*c).load(), 2) << "headers never travel as frames";
  EXPECT_EQ(c->_session_view("stream_1").audio_init_ex.size(), 1u);
  EXPECT_TRUE(logs_.contains(info, "Converted Enhanced RTMP sequence header to standard AAC (4 bytes, stream: stream_1, "
                                   "track_id=0)"));
}

TEST_F(IntakeTest, ShortAndLegacyAudioTags) {
  auto relay = add_relay("stream_1");
  started(0);
  // Unlike video, an empty or one-byte audio tag is not refused; both are passed on to the relay
  // as they are.
  audio({});
  audio({0xAF});
  // Lets the first two tags finish on the loop before the positions are set by hand, so nothing
  // left over from them runs afterwards.
  support::poll(ctx_);
  c->_session_for("stream_1").last_ts = MediaMap<int64_t>{{"video", 5000}, {"audio", 5010}};
  audio({0xAF, 0x00, 0x12, 0x10});  // legacy AAC header
  audio({0xD0, 0x01, 0x55});        // legacy Opus frame
  // A 6-byte Enhanced header outside Twitch direct: kept, not sent, not converted.
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  // The tag ends with the FourCC, one byte short of the track at byte 6. The track is therefore
  // unknown, and the header is kept under key -1.
  audio({0x90, 0x00, 'm', 'p', '4', 'a'});
  support::poll(ctx_);
  ASSERT_EQ(relay->sent.size(), 4u);
  EXPECT_TRUE(relay->sent[0].data->empty());
  EXPECT_EQ(*relay->sent[1].data, Bytes{0xAF});
  EXPECT_EQ(*relay->sent[2].data, hex("AF00 1210"));
  EXPECT_EQ(relay->sent[2].timestamp, 5010);
  EXPECT_EQ(*relay->sent[3].data, hex("D001 55"));
  EXPECT_EQ(*c->_session_view("stream_1").audio_init.value(), hex("AF00 1210"));
  EXPECT_EQ(c->_session_view("stream_1").audio_init_ex.size(), 1u);
  EXPECT_NE(c->_session_view("stream_1").audio_init_ex.get(-1), nullptr);
  EXPECT_TRUE(logs_.contains(info, "AAC audio sequence header captured (4 bytes, stream: stream_1)"));
  EXPECT_TRUE(logs_.contains(debug, "Opus audio data packet (3 bytes, stream: stream_1)"));
  EXPECT_TRUE(logs_.contains(info, "Enhanced RTMP audio sequence header captured (6 bytes, stream: stream_1, "
                                   "track_id=unknown)"));
}

TEST_F(IntakeTest, EnhancedAudioHeadersAreKeptPerTrack) {
  auto relay = add_relay("stream_1", "rtmp://live.twitch.tv/app");
  started(0);
  const Bytes main = enhanced_audio(0, "mp4a", 0, {0x12, 0x10});
  const Bytes vod = enhanced_audio(0, "mp4a", 1, {0x11, 0x90});
  audio(main);
  audio(vod);
  // Two headers with different payloads show that the second does not replace the first and that
  // each can be found by its own track number.
  const auto& headers = c->_session_view("stream_1").audio_init_ex;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(**headers.get(0), main);
  EXPECT_EQ(**headers.get(1), vod);
}

TEST_F(IntakeTest, EnhancedOpusOutsideTwitchDirectWarnsOncePerStream) {
  support::ControllerProbe::use_custom_rtmp(*c) = true;
  auto relay = add_relay("stream_1", "rtmp://live.twitch.tv/app");
  started(0);
  const Bytes header = enhanced_audio(0, "Opus", 0, {0x4F});
  const Bytes frame = enhanced_audio(1, "Opus", 0, {0x01, 0x02});
  audio(header);
  for (int i = 0; i < 5; ++i) audio(frame);
  // The second stream gets a frame and no header, which shows that a frame alone brings the
  // warning and that the once-only rule is kept per stream.
  audio(frame, 0, "stream_2");
  const std::string warning = "Opus audio via Restream is unsupported — Restream may reject the stream (stream: ";
  EXPECT_EQ(logs_.count(warn, warning + "stream_1)"), 1u);
  EXPECT_EQ(logs_.count(warn, warning + "stream_2)"), 1u);
  EXPECT_EQ(*c->_session_view("stream_1").audio_init.value(), header);  // never converted
  const auto sent = received(relay, "audio");
  // One header and five frames. The warning does not stop the audio, and the stream_2 frame does
  // not reach this relay.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], header);
  EXPECT_EQ(sent[1], frame);
}

}  // namespace
}  // namespace qh::test
