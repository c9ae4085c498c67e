// Destination mode and metadata: the effective mode of a destination for a
// feed, the metadata it is told with its track's size and codec, the
// correction of a size announced too early, and the display name.
#include "routing_fixture.hpp"
#include "support/controller_probe.hpp"

namespace qh {
namespace {

using spdlog::level::info;
using SC = StreamController;

const std::string kTwitch = "rtmp://live.twitch.tv/app";
const std::string kOther = "rtmp://a.rtmp.youtube.com/live2";
const Json kLegacyMeta = {{"width", 1920.0}, {"height", 1080.0}, {"videocodecid", 7.0}, {"audiocodecid", 10.0}};
const Json kMultitrackMeta = {{"width", 1920.0},
                              {"height", 1080.0},
                              {"videocodecid", 7.0},
                              {"trackinfo", Json::array({Json{{"width", 1920.0}}, Json{{"width", 1080.0}}})}};

Json fields_of(const SharedBytes& meta) { return SC::_parse_metadata_fields(meta); }

class DestinationTest : public testing_support::RoutingFixture {};

TEST_F(DestinationTest, RelayModeTable) {
  auto other = relay(kOther, "yt");
  auto twitch = relay(kTwitch, "live_1_a");
  auto unlisted = relay("rtmp://unlisted.example/app", "u");
  auto horizontal_entry = relay("rtmp://h.example/app", "h");
  auto vertical_entry = relay("rtmp://v.example/app", "v");
  feed("stream_1", "vertical");
  metadata("stream_1", kLegacyMeta);

  // Outside multistream the single destination is never looked up: a leftover
  // entry with its very address and key gives it no mode.
  support::ControllerProbe::relay_targets(*ctl) = {target(kOther, "yt", "vertical")};
  EXPECT_EQ(ctl->_relay_mode(other), "passthrough");
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "passthrough");

  multistream({target(kOther, "yt", "passthrough"), target(kTwitch, "live_1_a", "passthrough"),
               target("rtmp://h.example/app", "h", ""), target("rtmp://v.example/app", "v", "vertical")});
  EXPECT_EQ(ctl->_relay_mode(unlisted, "stream_1"), "passthrough");
  EXPECT_EQ(ctl->_relay_mode(horizontal_entry, "stream_1"), "horizontal");  // entry without a mode
  EXPECT_EQ(ctl->_relay_mode(vertical_entry), "vertical");
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "passthrough");

  // A multitrack feed: another service gets the feed's orientation, Twitch
  // keeps the passthrough, and without a feed the configured mode stands.
  metadata("stream_1", kMultitrackMeta);
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "vertical");
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "vertical");
  EXPECT_EQ(ctl->_relay_mode(other), "passthrough");
  EXPECT_EQ(ctl->_relay_mode(twitch, "stream_1"), "passthrough");
  EXPECT_EQ(ctl->_relay_mode(unlisted, "stream_1"), "vertical");
  EXPECT_EQ(ctl->_relay_mode(vertical_entry, "stream_1"), "vertical");

  // Outside multistream the rule still applies to the single destination.
  support::ControllerProbe::multistream_enabled(*ctl) = false;
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "vertical");
}

TEST_F(DestinationTest, WhatCountsAsSeveralVideoTracks) {
  auto other = relay(kOther, "yt");
  feed("stream_1", "horizontal");
  // A single-track Enhanced HEVC feed is not extracted: its header goes as received.
  metadata("stream_1", kLegacyMeta);
  video_header("stream_1", {0x90, 'h', 'v', 'c', '1', 0x01});
  measured("stream_1", 0, 1920, 1080, "hvc1");
  EXPECT_FALSE(ctl->_is_multitrack_video("stream_1"));
  EXPECT_TRUE(ctl->_is_multitrack_stream("stream_1"));
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "passthrough");
  // A second measured track confirms a multitrack feed without "trackinfo".
  measured("stream_1", 1, 1080, 1920, "hvc1");
  EXPECT_TRUE(ctl->_is_multitrack_video("stream_1"));
  EXPECT_EQ(ctl->_relay_mode(other, "stream_1"), "horizontal");
  // "trackinfo" alone does, before any header.
  metadata("stream_2", kMultitrackMeta);
  EXPECT_TRUE(ctl->_is_multitrack_video("stream_2"));
  EXPECT_FALSE(ctl->_is_multitrack_video("stream_3"));
  ctl->_session_for("stream_3").metadata = std::make_shared<const Bytes>();
  EXPECT_FALSE(ctl->_is_multitrack_video("stream_3"));
}

TEST_F(DestinationTest, ExtractionLineOncePerFeedAndDestinationWithTheUrlRedacted) {
  auto secret = relay("rtmp://user:pw@a.example/live?token=zz", "k1");
  auto second = relay("rtmp://b.example/live", "k2");
  feed("stream_1", "vertical");
  feed("stream_2", "horizontal");
  metadata("stream_1", kMultitrackMeta);
  metadata("stream_2", kMultitrackMeta);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ctl->_passthrough_needs_extraction(secret, "stream_1"));
    EXPECT_TRUE(ctl->_passthrough_needs_extraction(second, "stream_1"));
    EXPECT_TRUE(ctl->_passthrough_needs_extraction(secret, "stream_2"));
  }
  EXPECT_EQ(logs_.count(info, "flux multi-pistes"), 3u) << logs_.dump();
  EXPECT_TRUE(logs_.contains(info,
                             "[stream_1] rtmp://a.example/live : flux multi-pistes en passthrough vers une "
                             "plateforme autre que Twitch, qui ne sait pas le lire — extraction de la piste "
                             "vertical"))
      << logs_.dump();
  EXPECT_TRUE(logs_.contains(info, "[stream_2] rtmp://a.example/live : flux multi-pistes"));
  EXPECT_FALSE(logs_.contains_text("token") || logs_.contains_text("pw@"));
}

TEST_F(DestinationTest, MetadataCarriesTheChosenTrack) {
  auto vertical = relay("rtmp://v.example/app", "v");
  auto horizontal = relay("rtmp://h.example/app", "h");
  auto compat = relay("rtmp://c.example/app", "c");
  multistream({target("rtmp://v.example/app", "v", "vertical"), target("rtmp://h.example/app", "h", "horizontal"),
               target("rtmp://c.example/app", "c", "vertical", "", "compat")});
  feed("stream_1", "horizontal");

  // No metadata stored, or an empty one: nothing to send.
  EXPECT_EQ(ctl->_metadata_for_target(vertical, "stream_1").first, nullptr);
  ctl->_session_for("stream_1").metadata = std::make_shared<const Bytes>();
  EXPECT_EQ(ctl->_metadata_for_target(vertical, "stream_1"), (std::pair<SharedBytes, std::optional<Resolution>>{}));

  metadata("stream_1", kMultitrackMeta);
  measured("stream_1", 0, 1920, 1080, "avc1");
  measured("stream_1", 1, 1088, 1920, "hvc1");
  measured("stream_1", 2, 368, 640, "avc1");
  const SharedBytes original = ctl->_session_view("stream_1").metadata.value();

  const struct {
    RelayPtr relay;
    Resolution size;
    double codec_id;
  } cases[] = {{vertical, {1088, 1920}, 12}, {horizontal, {1920, 1080}, 7}, {compat, {368, 640}, 7}};
  for (const auto& tc : cases) {
    const auto [meta, announced] = ctl->_metadata_for_target(tc.relay, "stream_1");
    ASSERT_TRUE(meta);
    EXPECT_EQ(announced, tc.size);
    const Json fields = fields_of(meta);
    EXPECT_EQ(fields["width"], double(tc.size.first));
    EXPECT_EQ(fields["height"], double(tc.size.second));
    EXPECT_EQ(fields["videocodecid"], tc.codec_id);
    EXPECT_EQ(meta->size(), original->size());  // patched in place, nothing added
  }
  // A FourCC that is none of the three is announced as codec id 7.
  ctl->_session_for("stream_1").track_codecs.insert_or_assign(1, "vp09");
  EXPECT_EQ(fields_of(ctl->_metadata_for_target(vertical, "stream_1").first)["videocodecid"], 7.0);
  // The feed's own metadata is left as it was.
  EXPECT_EQ(fields_of(original)["width"], 1920.0);
  // The choice was reported, once per mode and track.
  EXPECT_TRUE(logs_.contains(info, "[stream_1] vertical: extracting track 1 (1088x1920, hvc1)"));
  EXPECT_TRUE(logs_.contains(info, "[stream_1] horizontal: extracting track 0 (1920x1080, avc1)"));

  // A property the metadata lacks is not added; a codec never recorded counts as avc1.
  metadata("stream_1", Json{{"width", 1.0}, {"height", 2.0}});
  ctl->_session_for("stream_1").track_codecs = {};
  const auto [meta, announced] = ctl->_metadata_for_target(vertical, "stream_1");
  EXPECT_EQ(fields_of(meta), (Json{{"width", 1088.0}, {"height", 1920.0}}));

  // A mode given by the caller wins over the relay's own.
  EXPECT_EQ(ctl->_metadata_for_target(vertical, "stream_1", "horizontal").second, Resolution(1920, 1080));
  EXPECT_EQ(ctl->_metadata_for_target(vertical, "stream_1", "passthrough").second, std::nullopt);
}

TEST_F(DestinationTest, NoTrackToChooseLeavesTheMetadataAlone) {
  auto vertical = relay("rtmp://v.example/app", "v");
  multistream({target("rtmp://v.example/app", "v", "vertical")});
  feed("stream_1", "horizontal");
  metadata("stream_1", kLegacyMeta);
  measured("stream_1", 0, 1920, 1080);
  const auto [meta, announced] = ctl->_metadata_for_target(vertical, "stream_1");
  EXPECT_EQ(meta, ctl->_session_view("stream_1").metadata.value());
  EXPECT_EQ(announced, std::nullopt);
}

TEST_F(DestinationTest, TwitchDirectRewritesTheAudioTracksOfALegacyFeedOnly) {
  auto twitch = relay(kTwitch, "live_1_a");
  feed("stream_1", "horizontal");
  ASSERT_TRUE(ctl->_is_twitch_direct());

  metadata("stream_1", kLegacyMeta);
  const SharedBytes legacy = ctl->_session_view("stream_1").metadata.value();
  const auto rewritten = ctl->_metadata_for_target(twitch, "stream_1").first;
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, *SC::_modify_audio_track_metadata(legacy));
  EXPECT_NE(*rewritten, *legacy);

  // An Enhanced feed, even one HEVC track without "trackinfo", goes unchanged.
  video_header("stream_1", {0x90, 'h', 'v', 'c', '1'});
  EXPECT_EQ(ctl->_metadata_for_target(twitch, "stream_1").first, legacy);
  ctl->_session_for("stream_1").video_init = {};
  metadata("stream_1", kMultitrackMeta);
  EXPECT_EQ(ctl->_metadata_for_target(twitch, "stream_1").first,
            ctl->_session_view("stream_1").metadata.value());

  // Custom RTMP: no rewrite.
  support::ControllerProbe::use_custom_rtmp(*ctl) = true;
  metadata("stream_1", kLegacyMeta);
  EXPECT_EQ(ctl->_metadata_for_target(twitch, "stream_1").first,
            ctl->_session_view("stream_1").metadata.value());
}

TEST_F(DestinationTest, ASizeAnnouncedTooEarlyIsCorrectedOnce) {
  auto vertical = relay("rtmp://v.example/app?auth=secret", "verticalkey");
  auto fresh = relay("rtmp://f.example/app", "f");
  multistream({target("rtmp://v.example/app?auth=secret", "verticalkey", "vertical"),
               target("rtmp://f.example/app", "f", "vertical")});
  feed("stream_1", "horizontal");
  metadata("stream_1", kMultitrackMeta);
  // The key declares the portrait track as 1080x1920; no header has come yet.
  declared("stream_1", {{0, {1920, 1080}}, {1, {1080, 1920}}});
  auto [meta, announced] = ctl->_metadata_for_target(vertical, "stream_1");
  ASSERT_EQ(announced, Resolution(1080, 1920));
  ctl->_remember_announced_resolution(vertical, "stream_1", announced);

  // Its sequence parameter set then gives 368x640.
  measured("stream_1", 1, 368, 640);
  ctl->_reannounce_resolution_if_stale(vertical, "stream_1", "vertical");
  // A destination told nothing yet is left to its first metadata.
  ctl->_reannounce_resolution_if_stale(fresh, "stream_1", "vertical");
  support::poll(ctx_);

  ASSERT_EQ(vertical->sent.size(), 1u);
  EXPECT_EQ(vertical->sent[0].kind, "metadata");
  EXPECT_EQ(fields_of(vertical->sent[0].data)["height"], 640.0);
  EXPECT_TRUE(fresh->sent.empty());
  const Destination* untold = ctl->_find_destination("stream_1", ctl->_relay_target_key(fresh));
  EXPECT_FALSE(untold && untold->announced());
  EXPECT_EQ(ctl->_find_destination("stream_1", ctl->_relay_target_key(vertical))->announced(), Resolution(368, 640));
  EXPECT_EQ(logs_.count(info, "announced resolution corrected"), 1u);
  EXPECT_TRUE(logs_.contains(info,
                             "[stream_1] vertical: announced resolution corrected (1080, 1920) -> (368, 640) "
                             "for rtmp://v.example/app|***lkey"))
      << logs_.dump();

  // A later header of the same size sends nothing.
  ctl->_reannounce_resolution_if_stale(vertical, "stream_1", "vertical");
  support::poll(ctx_);
  EXPECT_EQ(vertical->sent.size(), 1u);
  EXPECT_EQ(logs_.count(info, "announced resolution corrected"), 1u);
}

TEST_F(DestinationTest, StopEndsASubmittedSendThatHasNotFinished) {
  auto forever = [](aio::Clock& clock) -> aio::Awaitable<void> { co_await clock.sleep(1e9); };
  ctl->_submit_send("stuck-send", forever(sleeper_));
  support::poll(ctx_);
  ASSERT_EQ(support::ControllerProbe::submitted_sends(*ctl).size(), 1u);
  const aio::Task send = support::ControllerProbe::submitted_sends(*ctl).front();
  EXPECT_FALSE(send.done());
  await(ctl->stop());
  EXPECT_TRUE(send.done());
  EXPECT_TRUE(support::ControllerProbe::submitted_sends(*ctl).empty());
}

TEST_F(DestinationTest, DisplayNameTable) {
  const struct {
    bool multistream;
    std::string url;
    std::string want;
  } cases[] = {
      {true, "rtmp://named.example/app", "My destination"},
      {true, "rtmp://unnamed.example/app", ""},  // the entry's name, even empty
      {false, "rtmp://named.example/app", "named.example"},
      {true, "rtmp://User:Pw@Host.Example:1935/app?x=1", "host.example"},
      {false, "Ingest.Example.com:1935/app", "ingest.example.com"},
      {false, "rtmp://[::1]:1935/app", "::1"},
      {false, "rtmp:///app", "rtmp:///app"},
      {false, "rtmp://user:pw@/app?token=1", "rtmp:///app"},
      {false, "", ""},
  };
  for (const auto& tc : cases) {
    support::ControllerProbe::multistream_enabled(*ctl) = tc.multistream;
    support::ControllerProbe::relay_targets(*ctl) = {
        target("rtmp://named.example/app", "k", "horizontal", "My destination"),
        target("rtmp://unnamed.example/app", "k", "horizontal")};
    EXPECT_EQ(ctl->_target_display_name(relay(tc.url)), tc.want) << tc.url;
  }
}

}  // namespace
}  // namespace qh
