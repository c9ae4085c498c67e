// Relay management on fake relays: the initialisation each kind of destination
// receives, header timestamps, guarded sends; opening a feed's relays with the
// merged Twitch group, a refused destination, an unexpected failure and the
// "Resolved targets" line; the header and metadata fan-out and the re-send.
#include "relay_fixture.hpp"

#include "aio/sync.hpp"
#include "infra/secrets.hpp"
#include "support/controller_probe.hpp"

namespace qh {
namespace {

using namespace relay_testing;
using support::cat;
using support::hex;

// The two URLs stand for the two classes of destination these tests compare: Twitch, which reads
// multitrack video and the additional audio track, and a service that needs one legacy track.
const std::string kTwitch = "rtmp://live.twitch.tv/app";
const std::string kOther = "rtmp://a.example/live";

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

// The metadata message of a sequence, written "metadata WxH" from its fields.
std::vector<std::string> with_sizes(const FakeRelay& relay) {
  // received() yields one string for each sent message in sending order, so index i names the same
  // message in out and in relay.sent. The loop overwrites the metadata entries in place and keeps
  // the order that callers compare.
  auto out = received(relay);
  for (size_t i = 0; i < relay.sent.size(); ++i) {
    if (relay.sent[i].kind != "metadata") continue;
    // Reading the fields back spares the expected lists a byte-exact metadata body. An absent
    // field counts as 0, so a body without sizes shows up as "metadata 0x0" and fails the
    // comparison instead of throwing.
    const auto fields = StreamController::_parse_metadata_fields(relay.sent[i].data);
    out[i] = fmt::format("metadata {}x{}", fields.value("width", 0.0), fields.value("height", 0.0));
  }
  return out;
}

// Each row configures one entry, fills a feed's session and initialises a fresh relay, then
// compares the whole message sequence. Order matters as much as content: metadata first, then
// video headers by track, then AAC, then the additional audio header.
TEST_F(RelayTest, EachKindOfDestinationGetsItsInitialisation) {
  // Track 1 alone is declared as hvc1, so the vertical row also shows that extraction keeps the
  // codec: its expected legacy header opens with 0x1c instead of the helper's default first byte.
  const Bytes t0 = multitrack_header(0), t1 = multitrack_header(1, "hvc1"), t2 = multitrack_header(2),
              t3 = multitrack_header(3);
  struct Case {
    std::string name;
    std::string url;
    std::string mode;  // the configured entry's mode
    bool four_tracks;  // else one legacy track
    std::vector<std::string> expected;
  } cases[] = {
      {"Twitch passthrough of a four-track feed",
       kTwitch,
       "passthrough",
       true,
       {"metadata 1920x1080", msg("video", t0), msg("video", t1), msg("video", t2), msg("video", t3),
        msg("audio", aac_header()), msg("audio", vod_audio_header())}},
      {"another service, single track",
       kOther,
       "passthrough",
       false,
       {"metadata 1280x720", msg("video", legacy_avc_header()), msg("audio", aac_header())}},
      {"another service, multitrack: the feed's orientation",
       kOther,
       "passthrough",
       true,
       {"metadata 1920x1080", msg("video", legacy_of_track(0)), msg("audio", aac_header())}},
      {"horizontal",
       kOther,
       "horizontal",
       true,
       {"metadata 1920x1080", msg("video", legacy_of_track(0)), msg("audio", aac_header())}},
      {"vertical",
       kOther,
       "vertical",
       true,
       {"metadata 1080x1920", msg("video", legacy_of_track(1, 0x1c)), msg("audio", aac_header())}},
      {"Twitch ingest entry in horizontal mode",
       kTwitch,
       "horizontal",
       true,
       {"metadata 1920x1080", msg("video", legacy_of_track(0)), msg("audio", aac_header()),
        msg("audio", vod_audio_header())}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The mode is given in the configured entry and not to the relay. The relay opened below
    // carries the same URL and key as this entry, which is what links the two.
    multistream({target(tc.url, "key12345", tc.mode)});
    // The position in the array gives each row its own feed: the first row uses stream_1, the
    // sixth stream_6. No session state passes from one row to the next.
    const StreamId id = "stream_" + std::to_string(&tc - cases + 1);
    if (tc.four_tracks) {
      stores(id, "horizontal", meta_body(1920, 1080, true), {t0, t1, t2, t3});
      // Tracks 0 and 2 are landscape, 1 and 3 portrait. A horizontal destination is expected to
      // get track 0 (1920x1080) and a vertical one track 1 (1080x1920), the first track of each
      // orientation.
      ctl->_session_for(id).track_resolutions = OrderedMap<int, Resolution>{{0, {1920, 1080}}, {1, {1080, 1920}}, {2, {640, 360}}, {3, {368, 640}}};
    } else {
      stores(id, "horizontal", meta_body(1280, 720), {legacy_avc_header()});
      ctl->_session_for(id).track_resolutions = OrderedMap<int, Resolution>{{0, {1280, 720}}};
    }
    // Every row stores the additional audio header, so its absence from an expected list means it
    // was withheld from that destination. Both Twitch rows get it, even the one in horizontal mode
    // whose video is reduced to a single track.
    ctl->_session_for(id).audio_init_ex = OrderedMap<int, SharedBytes>{{1, shared(vod_audio_header())}};
    auto r = open_relay(tc.url, "key12345");
    await(ctl->_init_relay_for_stream(r, id));
    EXPECT_EQ(with_sizes(*r), tc.expected);
  }
}

TEST_F(RelayTest, MultitrackPassthroughToAnotherServiceIsExtractedWithOneInfoLine) {
  // Passthrough would normally forward the tracks as they come, but this destination cannot read
  // multitrack video, so one track is extracted and the operator is told why.
  multistream({target(kOther, "key12345", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1920, 1080, true), {multitrack_header(0), multitrack_header(1)});
  ctl->_session_for("stream_1").track_resolutions = OrderedMap<int, Resolution>{{0, {1920, 1080}}, {1, {1080, 1920}}};
  auto r = open_relay(kOther, "key12345");
  await(ctl->_init_relay_for_stream(r, "stream_1"));
  // The second initialisation of the same feed and destination repeats the extraction but not the
  // notice; without that rule every reconnection would log it again.
  await(ctl->_init_relay_for_stream(r, "stream_1"));
  EXPECT_EQ(logs_.count(spdlog::level::info,
                        "[stream_1] rtmp://a.example/live : flux multi-pistes en passthrough vers une plateforme "
                        "autre que Twitch, qui ne sait pas le lire — extraction de la piste horizontal"),
            1u);
  // Index 0 is the metadata, so index 1 is the first video header: track 0 rewritten in legacy
  // form.
  EXPECT_EQ(received(*r)[1], msg("video", legacy_of_track(0)));
}

// A fresh connection starts at 0 whatever the session recorded. A re-send at position 500 takes
// the smaller of 500 and the medium's last timestamp: video min(500, 490) = 490, audio min(500,
// 510) = 500. Without a record the position itself is used.
TEST_F(RelayTest, HeaderTimestampsOfAFreshConnectionAndOfAResend) {
  struct Case {
    std::string name;
    int64_t ts;
    std::optional<MediaMap<int64_t>> last;
    int64_t video, audio;
  } cases[] = {
      {"fresh connection", 0, MediaMap<int64_t>{{"video", 5000}, {"audio", 5100}}, 0, 0},
      {"re-send behind each medium", 500, MediaMap<int64_t>{{"video", 490}, {"audio", 510}}, 490, 500},
      {"re-send without a record", 500, std::nullopt, 500, 500},
  };
  support::ControllerProbe::use_custom_rtmp(*ctl) = true;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
    // All rows share stream_1, so the record of the previous row is dropped first; otherwise the
    // row without a record would still see 490 and 510.
    ctl->_session_for("stream_1").last_ts.reset();
    if (tc.last) ctl->_session_for("stream_1").last_ts = *tc.last;
    auto r = open_relay(kOther, "key12345");
    // The last argument asks for the metadata, which goes with a fresh connection and is left out
    // of a re-send. The expected list below follows the same condition.
    await(ctl->_send_stream_init(r, "stream_1", tc.ts, tc.ts == 0));
    std::vector<std::string> expected;
    if (tc.ts == 0) expected.push_back(msg("metadata", *meta_body(1280, 720)));
    expected.push_back(msg("video", legacy_avc_header(), tc.video));
    expected.push_back(msg("audio", aac_header(), tc.audio));
    EXPECT_EQ(received(*r), expected);
  }
}

TEST_F(RelayTest, InitialisationSendsOnlyWhatTheFeedHolds) {
  // The destination is set up through the custom RTMP option here, so no multistream entry with a
  // mode of its own is configured for it.
  support::ControllerProbe::use_custom_rtmp(*ctl) = true;
  // Empty stored metadata and no video header yet: the audio header alone.
  stores("stream_1", "horizontal", shared(Bytes{}), {});
  auto r = open_relay(kOther, "key12345");
  await(ctl->_send_stream_init(r, "stream_1"));
  EXPECT_EQ(received(*r), std::vector<std::string>{msg("audio", aac_header())});

  // Without the additional audio track's reader, a service never gets it,
  // whatever its mode.
  ctl->_session_for("stream_1").audio_init_ex = OrderedMap<int, SharedBytes>{{1, shared(vod_audio_header())}};
  auto other = open_relay(kOther, "key12345");
  // A new relay is used because the first one still holds the audio header from the check above.
  // The expected result is the same single message, although the session now also stores a second
  // audio header.
  await(ctl->_send_stream_init(other, "stream_1"));
  EXPECT_EQ(received(*other), std::vector<std::string>{msg("audio", aac_header())});
}

// Five messages are due: metadata, two video headers, the AAC header and the additional audio
// header. One send throws in each row, so four must still be recorded, whichever step fails.
TEST_F(RelayTest, AFailingSendIsLoggedAndTheRestStillGoes) {
  multistream({target(kTwitch, "key12345", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header(1), legacy_avc_header(2)});
  ctl->_session_for("stream_1").audio_init_ex = OrderedMap<int, SharedBytes>{{1, shared(vod_audio_header())}};
  struct Case {
    std::string kind;
    // Counts sends of the given kind, starting at 1. For audio, 1 hits the AAC header and 2 the
    // additional one, which are logged with different texts.
    int at;
    std::string line;
    size_t sent;
  } cases[] = {
      {"metadata", 1, "Error sending metadata: boom", 4},
      {"video", 1, "Error sending video sequence header: boom", 4},
      {"audio", 1, "Error sending AAC audio sequence header: boom", 4},
      {"audio", 2, "Error sending Enhanced RTMP audio sequence header: boom", 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    // The same session serves every row, so old lines are cleared to make the count of 1 speak for
    // this row alone.
    logs_.clear();
    auto r = failing(kTwitch, "key12345", tc.kind, tc.at);
    await(ctl->_send_stream_init(r, "stream_1"));
    EXPECT_EQ(logs_.count(spdlog::level::err, tc.line), 1u) << logs_.dump();
    EXPECT_EQ(r->sent.size(), tc.sent);
  }
}

// ---------------------------------------------------------------------------
// Opening a feed's relays
// ---------------------------------------------------------------------------

TEST_F(RelayTest, TwoFeedsShareOneTwitchRelayAsAMergedGroup) {
  // A single entry serves both feeds. The same URL and key form the identity under which the group
  // is stored, which is how the second feed finds the relay opened by the first.
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1920, 1080), {legacy_avc_header(1)});
  stores("stream_2", "vertical", meta_body(1080, 1920), {legacy_avc_header(2)});
  const TargetIdentity identity{kTwitch, "live_123456_abcdefgh"};

  await(ctl->_connect_to_targets("stream_1"));
  ASSERT_EQ(relays_.made().size(), 1u);
  auto shared_relay = relays_.made()[0];
  auto group = support::ControllerProbe::merged_twitch(*ctl).at(identity);
  EXPECT_EQ(group->relay, shared_relay);
  EXPECT_EQ(group->streams, (OrderedMap<StreamId, int>{{"stream_1", 0}}));
  // The origin of the shared timeline stays unset while the group has one feed; it is fixed when a
  // second one joins.
  EXPECT_FALSE(group->origin);
  // The value is a deadline on the fake clock, not a duration. It can be compared exactly because
  // the clock moves when the test advances it.
  EXPECT_EQ(ctl->_session_view("stream_1").await_keyframe.value(), sleeper_.monotonic() + 6.0);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "[stream_1] Waiting for a keyframe before resuming video (max 6s)"));
  // One feed in the group: its relay is initialised like any other.
  EXPECT_EQ(received(*shared_relay)[1], msg("video", legacy_avc_header(1)));

  // Moving the clock separates the time of joining from the time of connecting, so the origin
  // check below would fail if the origin were taken from the first connection.
  sleeper_.advance(3.0);
  // The relay already holds stream_1's own initialisation. Clearing it leaves what the second
  // feed's arrival causes, so the count of four messages below is exact.
  shared_relay->sent.clear();
  await(ctl->_connect_to_targets("stream_2"));
  EXPECT_EQ(relays_.made().size(), 1u);
  EXPECT_EQ(group->streams, (OrderedMap<StreamId, int>{{"stream_1", 0}, {"stream_2", 1}}));
  // The anchor has sent no video: the shared timeline starts 16 ms back.
  ASSERT_TRUE(group->origin);
  EXPECT_DOUBLE_EQ(*group->origin, sleeper_.monotonic() - 0.016);
  // Both feeds list the same relay object. Code that goes through the relays feed by feed
  // therefore meets it twice and has to allow for that.
  EXPECT_EQ(support::ControllerProbe::stream_relays(*ctl).at("stream_2"), std::vector<RelayPtr>{shared_relay});
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Twitch dual-format: stream_2 attached to shared relay (track 1, streams: ['stream_1', "
                             "'stream_2'])"));
  // The merged initialisation, once: both tracks' headers, then the
  // horizontal feed's AAC as Enhanced audio.
  const auto sent = received(*shared_relay);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(shared_relay->sent[0].kind, "metadata");
  // The horizontal feed's header goes as a plain Enhanced packet without a track number. The
  // vertical one in the next message carries track number 1 after the codec tag, which is how the
  // receiver tells the two feeds apart.
  EXPECT_EQ(sent[1], msg("video", cat({hex("90 61766331"), hex("01 64 00 01")})));
  EXPECT_EQ(sent[2], msg("video", cat({hex("96 00 61766331 01"), hex("01 64 00 02")})));
  EXPECT_EQ(sent[3], msg("audio", hex("90 6d703461 11 90")));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Forwarding enabled (stream: stream_2, orientation: vertical, targets: 1/1)"));

  // A third feed of an orientation already in the group: no relay for it.
  stores("stream_3", "horizontal", meta_body(1920, 1080), {legacy_avc_header(3)});
  await(ctl->_connect_to_targets("stream_3"));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Twitch merge: stream_3 same orientation as an existing stream for "
                             "rtmp://live.twitch.tv/app|***efgh — skipping duplicate track"));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "No forwarding relay created for stream stream_3"));
  EXPECT_EQ(relays_.made().size(), 1u);
  // The refused feed must leave the group as it was. It gets neither a track nor an entry in the
  // relay map, so later fan-outs for it find no destination.
  EXPECT_EQ(group->streams.size(), 2u);
  EXPECT_FALSE(support::ControllerProbe::stream_relays(*ctl).contains("stream_3"));
}

// Three conditions must hold together: multistream is on, the URL is Twitch's and the mode is
// passthrough. Each of the last three rows breaks one of them and still expects a relay, but no
// group.
TEST_F(RelayTest, OnlyATwitchPassthroughEntryOfMultistreamMakesAGroup) {
  struct Case {
    std::string name;
    bool multistream;
    std::string url, mode;
    bool group;
  } cases[] = {
      {"Twitch passthrough entry", true, kTwitch, "passthrough", true},
      {"Twitch entry in horizontal mode", true, kTwitch, "horizontal", false},
      {"another service in passthrough", true, kOther, "passthrough", false},
      {"Twitch as the custom RTMP server", false, kTwitch, "passthrough", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const StreamId id = "stream_" + std::to_string(&tc - cases + 1);
    // The group map belongs to the controller and outlives a row, so it is emptied before its size
    // is checked.
    support::ControllerProbe::merged_twitch(*ctl) = {};
    if (tc.multistream) {
      multistream({target(tc.url, "live_123456_abcdefgh", tc.mode)});
    } else {
      // Here the destination comes from the custom server fields and not from an entry. The loop
      // does not set these options back itself, which matters to a row added after this one.
      support::ControllerProbe::multistream_enabled(*ctl) = false;
      support::ControllerProbe::use_custom_rtmp(*ctl) = true;
      support::ControllerProbe::custom_rtmp_server(*ctl) = tc.url;
      support::ControllerProbe::custom_stream_key(*ctl) = "live_123456_abcdefgh";
    }
    stores(id, "horizontal", meta_body(1920, 1080), {legacy_avc_header()});
    await(ctl->_connect_to_targets(id));
    ASSERT_EQ(ctl->_relays(id).size(), 1u);
    EXPECT_EQ(support::ControllerProbe::merged_twitch(*ctl).size(), tc.group ? 1u : 0u);
  }
}

TEST_F(RelayTest, TheSharedTimelineContinuesAfterTheAnchorsLastVideo) {
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1920, 1080), {legacy_avc_header(1)});
  stores("stream_2", "vertical", meta_body(1080, 1920), {legacy_avc_header(2)});
  await(ctl->_connect_to_targets("stream_1"));
  // The record is written after the first connection and before the second feed joins, because
  // joining is the moment when the origin is computed.
  ctl->_session_for("stream_1").last_ts = MediaMap<int64_t>{{"video", 4000}, {"audio", 4020}};
  await(ctl->_connect_to_targets("stream_2"));
  const auto group = support::ControllerProbe::merged_twitch(*ctl).at(TargetIdentity{kTwitch, "live_123456_abcdefgh"});
  // The anchor's last video was at 4000 ms, and the origin lies 16 ms further back: 4000 + 16 =
  // 4016 ms before now. The current moment thus reads as 4016 on the shared timeline, just past
  // that video. The audio value of 4020 plays no part.
  EXPECT_DOUBLE_EQ(*group->origin, sleeper_.monotonic() - 4.016);

  // A feed already in the group runs again: same relay, group unchanged.
  const auto origin = group->origin;
  // If the repeated run computed the origin again, it would come out one second later. The advance
  // makes such a jump visible, which would shift the timestamps of both feeds.
  sleeper_.advance(1.0);
  await(ctl->_connect_to_targets("stream_2"));
  EXPECT_EQ(relays_.made().size(), 1u);
  EXPECT_EQ(group->streams.size(), 2u);
  EXPECT_EQ(group->origin, origin);
}

TEST_F(RelayTest, ADestinationThatRefusesStaysRegisteredForItsRetry) {
  multistream({target(kOther, "secret12345", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  feed("stream_1");  // a connected publisher: its retry keeps the destination
  // A refusal is an ordinary failed connection that gets a retry, unlike the unexpected exception
  // tested further down, after which the run removes what it registered.
  relays_.refuse(kOther);
  await(ctl->_connect_to_targets("stream_1"));
  ASSERT_EQ(relays_.made().size(), 1u);
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Failed to connect target rtmp://a.example/live|***2345 (stream: stream_1) — scheduling "
                             "retry"));
  // The unconnected relay stays in the feed's list, and the wanted targets keep URL, key and mode.
  // The "0/1" in the log line counts connected relays against configured ones.
  EXPECT_EQ(ctl->_relays("stream_1"), std::vector<RelayPtr>{relays_.made()[0]});
  EXPECT_EQ(support::ControllerProbe::stream_wanted(*ctl).at("stream_1").targets,
            (std::vector<ResolvedTarget>{{kOther, "secret12345", "passthrough"}}));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Forwarding enabled (stream: stream_1, orientation: horizontal, targets: 0/1)"));
  // Having a registered relay is not enough to count as relaying; one has to be connected.
  EXPECT_FALSE(support::ControllerProbe::relaying(*ctl));
  EXPECT_TRUE(relays_.made()[0]->sent.empty());
}

TEST_F(RelayTest, ResolvedTargetsMaskEveryKeyAndRedactEveryUrl) {
  // The first URL carries credentials and a query token, and its key has just four characters.
  // Showing the last four of such a key would reveal it whole, so it becomes "****", while the
  // longer key becomes "***efgh".
  multistream({target("rtmp://user:pw@a.example/live?token=t0k3n", "abcd", "passthrough"),
               target(kTwitch, "live_123456_abcdefgh", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  await(ctl->_connect_to_targets("stream_1"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Resolved targets for stream_1 (horizontal): rtmp://a.example/live [passthrough] (key "
                             "****), rtmp://live.twitch.tv/app [passthrough] (key ***efgh)"))
      << logs_.dump();
  // The check covers every line logged during the run, not just "Resolved targets", since
  // connection messages also name the URL and key.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.text.find("t0k3n"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("user:pw"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("live_123456_abcdefgh"), std::string::npos) << line.text;
  }
}

TEST_F(RelayTest, AFeedWithoutDestinationRegistersNothing) {
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});
  multistream({});
  await(ctl->_connect_to_targets("stream_1"));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Forwarding target missing for stream stream_1"));
  EXPECT_FALSE(support::ControllerProbe::stream_relays(*ctl).contains("stream_1"));
  EXPECT_FALSE(support::ControllerProbe::stream_wanted(*ctl).contains("stream_1"));
  // With nothing to forward to, the feed must not be left waiting for a keyframe either.
  EXPECT_FALSE(ctl->_session_view("stream_1").await_keyframe.has_value());
}

// A run that fails unexpectedly leaves no relay connected and published
// without an owner, and no group naming the feed.
TEST_F(RelayTest, AnUnexpectedFailureClosesWhatTheRunOpened) {
  // A controller whose second destination fails in a way no relay reports.
  ControllerSeams seams;
  seams.monotonic = seams.hires = seams.wall = seams.sleeper = &sleeper_;
  std::vector<std::shared_ptr<FakeRelay>> made;
  // The lambda refers to the local vector made, while the controller built from these seams
  // belongs to the fixture. Nothing may ask that controller for a relay after the test body has
  // ended.
  seams.relay_factory = [&](std::string url, std::string key, uint32_t sid, RelayForwarder::DisconnectCallback cb,
                            RelayOptions options) -> RelayPtr {
    std::shared_ptr<FakeRelay> r;
    if (url == kOther) {
      auto failing = std::make_shared<FailingRelay>(url, key, sid, std::move(cb), options);
      failing->fail_kind = "connect";
      r = failing;
    } else {
      r = std::make_shared<FakeRelay>(url, key, sid, std::move(cb), options);
    }
    made.push_back(r);
    return r;
  };
  ctl = &make(std::move(seams));
  // The order of the entries matters: Twitch connects first and creates a group, then the second
  // destination throws. The run therefore has a connected relay and a group to undo.
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough"), target(kOther, "secret12345", "passthrough")});
  stores("stream_1", "horizontal", meta_body(1280, 720), {legacy_avc_header()});

  await(ctl->_connect_to_targets("stream_1"));
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Error connecting (stream: stream_1): boom"));
  EXPECT_FALSE(support::ControllerProbe::stream_relays(*ctl).contains("stream_1"));
  EXPECT_FALSE(support::ControllerProbe::stream_wanted(*ctl).contains("stream_1"));
  EXPECT_TRUE(ctl->_relays("stream_1").empty());
  EXPECT_TRUE(support::ControllerProbe::merged_twitch(*ctl).empty());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[0]->is_connected());
  // The relay that had connected is closed again. The one whose connect threw is disconnected too,
  // and its failed attempt leaves no "connect" in its record.
  EXPECT_EQ(made[0]->calls, (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_EQ(made[1]->calls, (std::vector<std::string>{"disconnect"}));
}

// A relay whose connection waits until released, then succeeds or fails
// unexpectedly.
class HeldRelay : public FakeRelay {
 public:
  using FakeRelay::FakeRelay;
  // Until this is set, connect() stays suspended and the relay counts as unconnected, which gives
  // a test time to act in between.
  aio::Event release;
  bool fail = false;
  aio::Awaitable<bool> connect() override {
    // Recorded before the wait, so the attempt is visible while the connection is still pending
    // and also when it ends in an exception.
    calls.push_back("connect");
    co_await release.wait();
    // Read after the wait, so a test may choose the outcome while connect() is already suspended.
    // It must do so before setting release.
    if (fail) throw std::runtime_error("boom");
    set_connected(true);
    co_return true;
  }
};

// Two feeds to one Twitch passthrough destination whose connection is still
// under way when the second feed joins.
class HeldGroupTest : public RelayTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, then its controller is replaced. The configuration and stored
    // headers have to follow make(), because they are written to the controller ctl points to at
    // that moment.
    RelayTest::SetUp();
    ControllerSeams seams;
    seams.monotonic = seams.hires = seams.wall = seams.sleeper = &sleeper_;
    seams.relay_factory = [this](std::string url, std::string key, uint32_t sid, RelayForwarder::DisconnectCallback cb,
                                 RelayOptions options) -> RelayPtr {
      // held keeps the latest relay made. These tests expect a single one, shared by both feeds; a
      // second would silently take its place here.
      held = std::make_shared<HeldRelay>(url, key, sid, std::move(cb), options);
      return held;
    };
    ctl = &make(std::move(seams));
    multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough")});
    stores("stream_1", "horizontal", meta_body(1920, 1080), {legacy_avc_header(1)});
    stores("stream_2", "vertical", meta_body(1080, 1920), {legacy_avc_header(2)});
  }
  // The first feed's run waits in the connection while the second joins; then
  // the connection ends.
  void join_while_connecting(bool fail) {
    // The first run is spawned instead of awaited: awaiting it here would block, because its
    // connection ends when release is set further down in this same function.
    auto first = aio::Task::spawn(ctx_.get_executor(), "first", ctl->_connect_to_targets("stream_1"));
    support::poll(ctx_);
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's
    // following lines would still run.
    ASSERT_TRUE(held);
    held->fail = fail;
    // This await returns although the relay is still connecting: the joining feed enters the group
    // and leaves the initialisation to the run that owns the connection.
    await(ctl->_connect_to_targets("stream_2"));
    EXPECT_TRUE(held->sent.empty()) << "the joining run leaves a connecting relay alone";
    // Setting the event makes the first run ready, and the poll that follows lets it go through to
    // its end, with both feeds already in the group.
    held->release.set();
    support::poll(ctx_);
    ASSERT_TRUE(first.done());
  }
  std::shared_ptr<HeldRelay> held;
};

// The run that connects the shared relay sends the merged initialisation, once.
TEST_F(HeldGroupTest, TheRunThatConnectsTheSharedRelayInitialisesItMerged) {
  join_while_connecting(false);
  const auto sent = received(*held);
  // Four messages, not eight: the connecting run sees two feeds in the group when it resumes and
  // sends the merged form once, covering the feed that joined meanwhile.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(held->sent[0].kind, "metadata");
  EXPECT_EQ(sent[1], msg("video", hex("90 61766331 01 64 00 01")));
  EXPECT_EQ(sent[2], msg("video", hex("96 00 61766331 01 01 64 00 02")));
  EXPECT_EQ(sent[3], msg("audio", hex("90 6d703461 11 90")));
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Forwarding enabled (stream: stream_1, orientation: horizontal, targets: 1/1)"));
}

// The group a failing run created stays, with its relay, for a feed that
// joined it while the run waited.
TEST_F(HeldGroupTest, AGroupJoinedWhileItsCreatorFailsStaysWithTheOtherFeed) {
  join_while_connecting(true);
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Error connecting (stream: stream_1): boom"));
  const auto group = support::ControllerProbe::merged_twitch(*ctl).at(TargetIdentity{kTwitch, "live_123456_abcdefgh"});
  // Just the failed feed is taken out. The remaining one keeps track number 1 and is not
  // renumbered, even though track 0 is now vacant.
  EXPECT_EQ(group->streams, (OrderedMap<StreamId, int>{{"stream_2", 1}}));
  EXPECT_EQ(ctl->_relays("stream_2"), std::vector<RelayPtr>{held});
  // No "disconnect" follows, since the clean-up of the failed run must not close a relay that
  // another feed still lists.
  EXPECT_EQ(held->calls, std::vector<std::string>{"connect"});
}

// ---------------------------------------------------------------------------
// Fan-out
// ---------------------------------------------------------------------------

TEST_F(RelayTest, AFeedWithoutConnectedRelayServesNobody) {
  // The third argument opens the relay as unconnected. The fan-out returns the number of relays it
  // serves, so this feed gives 0, as does stream_9, which has no relays at all.
  set_relays("stream_1", {open_relay(kOther, "secret12345", false)});
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_1", shared(legacy_avc_header()), 0), 0);
  EXPECT_EQ(ctl->_fanout_seq_header_audio("stream_1", shared(aac_header()), 0), 0);
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_9", shared(legacy_avc_header()), 0), 0);
  // The entry holds a null buffer, so the re-send has to get by without one. With no connected
  // relay it must also keep quiet and not report headers as resent.
  support::ControllerProbe::stream_buffers(*ctl).insert_or_assign("stream_1", nullptr);
  await(ctl->_resend_sequence_headers("skip to live"));
  support::poll(ctx_);
  EXPECT_FALSE(logs_.contains_text("sequence header")) << logs_.dump();
  EXPECT_FALSE(logs_.contains_text("resent")) << logs_.dump();
}

TEST_F(RelayTest, AVerticalDestinationGetsOnlyItsTrackAfterTheCorrectedMetadata) {
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough"), target(kOther, "secret12345", "vertical")});
  stores("stream_1", "horizontal", meta_body(1920, 1080, true), {});
  // Track 1 really measures 368x640, while the vertical destination was told 1080x1920 below. The
  // mismatch is what makes a corrected metadata message necessary before the header.
  ctl->_session_for("stream_1").track_resolutions = OrderedMap<int, Resolution>{{0, {1920, 1080}}, {1, {368, 640}}};
  auto twitch = open_relay(kTwitch, "live_123456_abcdefgh");
  auto vertical = open_relay(kOther, "secret12345");
  set_relays("stream_1", {twitch, vertical});
  // It was told the size its key declared.
  ctl->_destination("stream_1", {kOther, "secret12345"}).set_announced(Resolution{1080, 1920});

  // Track 0 is landscape, so the Twitch relay alone takes it and the result is 1. Track 1 suits
  // the vertical destination as well, which gives 2.
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_1", shared(multitrack_header(0)), 700), 1);
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_1", shared(multitrack_header(1)), 700), 2);
  // The returned counts are of sends that have been scheduled, not finished. The relays have to be
  // read after the poll.
  EXPECT_TRUE(vertical->sent.empty()) << "sends run after the fan-out returns";
  support::poll(ctx_);

  EXPECT_EQ(received(*twitch), (std::vector<std::string>{msg("video", multitrack_header(0), 700),
                                                         msg("video", multitrack_header(1), 700)}));
  ASSERT_EQ(vertical->sent.size(), 2u);
  // The metadata comes before the header, so the receiver knows the new size by the time the
  // track's configuration arrives.
  EXPECT_EQ(with_sizes(*vertical)[0], "metadata 368x640");
  EXPECT_EQ(received(*vertical)[1], msg("video", legacy_of_track(1), 700));
  // The destination gets the legacy form of the header, not the multitrack packet that the Twitch
  // relay received for the same track.
  EXPECT_EQ((*vertical->sent[1].data)[0], 0x17);
  EXPECT_TRUE(
      logs_.contains(spdlog::level::info, "video sequence header sent immediately (stream: stream_1, targets: 2)"));
}

TEST_F(RelayTest, EnhancedAudioHeadersReachOnlyTheRelaysThatReadThem) {
  multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough"), target(kOther, "secret12345", "horizontal")});
  auto twitch = open_relay(kTwitch, "live_123456_abcdefgh");
  auto other = open_relay(kOther, "secret12345");
  set_relays("stream_1", {twitch, other});
  // The additional header counts one target, as the other service is passed over, while the plain
  // AAC header below reaches both. The last argument is the label that opens the log line.
  EXPECT_EQ(ctl->_fanout_seq_header_audio("stream_1", shared(vod_audio_header()), 0, "Enhanced audio"), 1);
  EXPECT_EQ(ctl->_fanout_seq_header_audio("stream_1", shared(aac_header()), 0), 2);
  support::poll(ctx_);
  EXPECT_EQ(received(*twitch),
            (std::vector<std::string>{msg("audio", vod_audio_header()), msg("audio", aac_header())}));
  EXPECT_EQ(received(*other), std::vector<std::string>{msg("audio", aac_header())});
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Enhanced audio sequence header sent immediately (stream: stream_1, targets: 1)"));
}

class MergedFanoutTest : public RelayTest {
 protected:
  // The group is put together by hand and not through _connect_to_targets, so the relays start
  // with nothing sent and the tests see the fan-out alone.
  void SetUp() override {
    RelayTest::SetUp();
    multistream({target(kTwitch, "live_123456_abcdefgh", "passthrough"), target(kOther, "secret12345", "passthrough")});
    stores("stream_1", "horizontal", meta_body(1920, 1080), {legacy_avc_header(1)});
    stores("stream_2", "vertical", meta_body(1080, 1920), {legacy_avc_header(2)});
    shared_relay = open_relay(kTwitch, "live_123456_abcdefgh");
    own_1 = open_relay(kOther, "secret12345");
    // own_1 and own_2 share URL and key but are separate connections, one for each feed. Only a
    // Twitch passthrough destination is merged.
    own_2 = open_relay(kOther, "secret12345");
    auto group = std::make_shared<MergedTwitchGroup>();
    group->url = kTwitch;
    group->key = "live_123456_abcdefgh";
    group->relay = shared_relay;
    group->streams = {{"stream_1", 0}, {"stream_2", 1}};
    // The map key must match the group's own URL and key, because a relay's group is looked up by
    // that identity.
    support::ControllerProbe::merged_twitch(*ctl).insert_or_assign(TargetIdentity{kTwitch, group->key}, group);
    set_relays("stream_1", {shared_relay, own_1});
    set_relays("stream_2", {shared_relay, own_2});
  }
  std::shared_ptr<FakeRelay> shared_relay, own_1, own_2;
};

TEST_F(MergedFanoutTest, TheSharedRelayGetsEachFeedsTrackAndOnlyTheHorizontalAudio) {
  // The vertical feed's video goes to the shared relay and to own_2, hence 2. Its audio is kept
  // from the shared relay, hence 1, since that relay carries the horizontal feed's sound. The
  // horizontal feed's audio reaches both of its relays.
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_2", shared(legacy_avc_header(2)), 40), 2);
  EXPECT_EQ(ctl->_fanout_seq_header_audio("stream_2", shared(aac_header()), 40), 1);
  EXPECT_EQ(ctl->_fanout_seq_header_audio("stream_1", shared(aac_header()), 40), 2);
  support::poll(ctx_);
  // Track 1 as a one-track multitrack packet; the horizontal feed's AAC in the
  // Enhanced form that the shared relay's initialisation and frames use.
  EXPECT_EQ(received(*shared_relay), (std::vector<std::string>{msg("video", hex("96 00 61766331 01 01 64 00 02"), 40),
                                                               msg("audio", hex("90 6d703461 11 90"), 40)}));
  EXPECT_EQ(received(*own_2),
            (std::vector<std::string>{msg("video", legacy_avc_header(2), 40), msg("audio", aac_header(), 40)}));
}

TEST_F(MergedFanoutTest, AResendReachesTheSharedRelayOnce) {
  support::ControllerProbe::stream_buffers(*ctl).insert_or_assign("stream_1", nullptr);
  support::ControllerProbe::stream_buffers(*ctl).insert_or_assign("stream_2", nullptr);
  // The first feed stands at 920, the later of its two records. The second has a video record
  // alone and stands at 880, so its audio header has no timestamp of its own to fall back to.
  ctl->_session_for("stream_1").last_ts = MediaMap<int64_t>{{"video", 900}, {"audio", 920}};
  ctl->_session_for("stream_2").last_ts = MediaMap<int64_t>{{"video", 880}};
  await(ctl->_resend_sequence_headers("delay change to 5000ms"));
  // Three targets for four list entries: the shared relay appears under both feeds but is counted
  // and served once.
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Sequence headers resent after delay change to 5000ms (targets: 3)"));
  // Both tracks and the horizontal audio, at the first feed's position, no metadata.
  EXPECT_EQ(received(*shared_relay), (std::vector<std::string>{msg("video", hex("90 61766331 01 64 00 01"), 920),
                                                               msg("video", hex("96 00 61766331 01 01 64 00 02"), 920),
                                                               msg("audio", hex("90 6d703461 11 90"), 920)}));
  // An unshared relay keeps a timestamp for each medium: video min(920, 900) = 900 and audio 920.
  // For own_2 both come to 880. The shared relay above uses 920 throughout, as its tracks come
  // from different feeds.
  EXPECT_EQ(received(*own_1),
            (std::vector<std::string>{msg("video", legacy_avc_header(1), 900), msg("audio", aac_header(), 920)}));
  EXPECT_EQ(received(*own_2),
            (std::vector<std::string>{msg("video", legacy_avc_header(2), 880), msg("audio", aac_header(), 880)}));
}

TEST_F(MergedFanoutTest, AFailingMergedSendIsLoggedAndTheRestStillGoes) {
  const auto group = support::ControllerProbe::merged_twitch(*ctl).begin()->second;
  struct Case {
    std::string kind;
    std::string line;
  } cases[] = {
      {"metadata", "Error sending merged metadata: boom"},
      {"video", "Error sending merged video seq header: boom"},
      {"audio", "Error sending merged audio seq header: boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    logs_.clear();
    auto r = failing(kTwitch, "live_123456_abcdefgh", tc.kind);
    // The group's relay is swapped for one that throws on the given kind. The feeds and their
    // stored headers stay the same, so each row attempts the same four messages.
    group->relay = r;
    await(ctl->_send_merged_init(group));
    EXPECT_EQ(logs_.count(spdlog::level::err, tc.line), 1u) << logs_.dump();
    // Of the metadata, both tracks' headers and the audio header, the rest went.
    EXPECT_EQ(r->sent.size(), 3u);
  }
}

TEST_F(MergedFanoutTest, AFeedLeftAloneInItsGroupIsServedLikeAnyRelay) {
  // Removing the feed from the group is enough; the relay lists are left as they were. With one
  // feed remaining, the header is expected in its legacy form and not wrapped as an Enhanced
  // track.
  support::ControllerProbe::merged_twitch(*ctl).begin()->second->streams.erase("stream_2");
  EXPECT_EQ(ctl->_fanout_seq_header_video("stream_1", shared(legacy_avc_header(1)), 0), 2);
  support::poll(ctx_);
  EXPECT_EQ(received(*shared_relay), std::vector<std::string>{msg("video", legacy_avc_header(1))});
}

TEST_F(RelayTest, MetadataGoesToEveryConnectedRelayUnlessItIsEmpty) {
  multistream({target(kOther, "secret12345", "passthrough"), target(kOther, "other67890", "vertical")});
  auto plain = open_relay(kOther, "secret12345");
  auto vertical = open_relay(kOther, "other67890");
  // The offline relay has the same URL and key as plain, so its empty record at the end can be put
  // down to the connection state and not to its configuration.
  auto offline = open_relay(kOther, "secret12345", false);
  set_relays("stream_1", {plain, vertical, offline});
  // The empty body is tried first, while nothing has been sent yet, so any message on plain would
  // come from it.
  stores("stream_1", "vertical", shared(Bytes{}), {});
  await(ctl->_send_metadata_to_targets("stream_1"));
  EXPECT_TRUE(plain->sent.empty());

  ctl->_session_for("stream_1").metadata = meta_body(1080, 1920);
  // The stored body says 1080x1920 but the track measures 720x1280. The passthrough relay gets the
  // body unchanged, while the vertical one gets it with the measured size.
  ctl->_session_for("stream_1").track_resolutions = OrderedMap<int, Resolution>{{0, {720, 1280}}};
  await(ctl->_send_metadata_to_targets("stream_1"));
  EXPECT_EQ(received(*plain), std::vector<std::string>{msg("metadata", *meta_body(1080, 1920))});
  EXPECT_EQ(with_sizes(*vertical), std::vector<std::string>{"metadata 720x1280"});
  EXPECT_TRUE(offline->sent.empty());
  // The size sent is also recorded for the destination, so a later header can be compared with
  // what that receiver was last told.
  EXPECT_EQ(ctl->_find_destination("stream_1", {kOther, "other67890"})->announced(), Resolution(720, 1280));
}

}  // namespace
}  // namespace qh
