// The routing decision: the track each destination receives, the destinations
// each feed publishes to (with the log lines that explain the choice), the
// redundancy flag and the two routing warnings.
#include "routing_fixture.hpp"
#include "support/controller_probe.hpp"

namespace qh {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
using SC = StreamController;
using Tracks = OrderedMap<int, Resolution>;

// Routing treats both of the next two hosts as Twitch, although they share no domain. Tests that
// need two competing Twitch destinations pair them.
const std::string kTwitch = "rtmp://live.twitch.tv/app";
const std::string kTwitch2 = "rtmp://fra05.contribute.live-video.net/app";
const std::string kYoutube = "rtmp://a.rtmp.youtube.com/live2";
const std::string kTiktokUrl = "rtmp://push.tiktok.example/live";
// The path matters here: a vertical destination with this URL is never handed to another feed and
// is withheld from a feed that carries both canvases.
const std::string kRestream = "rtmp://live.restream.io/vertical";
// The controller recognises this shape as an Enhanced Broadcasting key, unlike the "live_..." keys
// below. Tests set it as a publisher's obs_key to see it replace a passthrough Twitch
// destination's own key.
const std::string kEnhancedKey = "v1_abc_def_0123";
// It is the presence of "trackinfo" that makes a feed multitrack and, as long as no track sizes
// are known, makes it count as carrying both orientations. Metadata with a width alone leaves a
// feed legacy.
const Json kMultitrackMeta = {{"width", 1920.0}, {"trackinfo", Json::array({Json{{"width", 1920.0}}})}};

// Gives a braced list the vector type that the routing call returns, so that EXPECT_EQ can compare
// the two, order and duplicates included. An empty list, targets({}), stands for "publishes
// nowhere".
std::vector<ResolvedTarget> targets(std::initializer_list<ResolvedTarget> list) { return list; }

// Adds to the fixture a ready three-track feed and a filter over the captured log.
class RoutingTargetsTest : public testing_support::RoutingFixture {
 protected:
  // The three tracks of a dual-format Enhanced Broadcasting feed.
  void three_tracks(const StreamId& id) {
    // The sizes and codecs are chosen so that codec preference changes the vertical answer and not
    // the horizontal one. The largest portrait track is HEVC (1088x1920, 2,088,960 pixels), the
    // H.264 portrait one is far smaller (368x640, 235,520 pixels), and the one landscape track is
    // H.264.
    measured(id, 0, 1920, 1080, "avc1");
    measured(id, 1, 1088, 1920, "hvc1");
    measured(id, 2, 368, 640, "avc1");
  }
  // Returns the lines of exactly this level from the "server" logger, in the order they were
  // written. Comparing the whole vector therefore also checks how often a line appears and that no
  // other line of that level was logged, so a test with several phases clears the log between
  // them.
  std::vector<std::string> lines_at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines()) {
      if (line.level == level && line.logger == "server") out.push_back(line.text);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Track choice
// ---------------------------------------------------------------------------

TEST_F(RoutingTargetsTest, PickBestTrackTable) {
  // The square track has the largest area, 1080 x 1080 = 1,166,400. The other four each have
  // 921,600, so orientation is what separates track 1 from tracks 2 to 4, and entry order is what
  // separates those three.
  const Tracks tracks{{0, {1080, 1080}}, {1, {720, 1280}}, {2, {1280, 720}}, {3, {1280, 720}}, {4, {1280, 720}}};
  EXPECT_EQ(SC::_pick_best_track(tracks, "horizontal"), 2);  // equal areas: the first entered
  EXPECT_EQ(SC::_pick_best_track(tracks, "vertical"), 1);
  // A square track is neither orientation, but competes by area otherwise.
  EXPECT_EQ(SC::_pick_best_track(tracks, "passthrough"), 0);
  // With a square track alone, asking for an orientation finds nothing, while the empty
  // orientation applies no shape filter and returns it. Callers must handle the missing value even
  // when the table is not empty.
  EXPECT_EQ(SC::_pick_best_track(Tracks{{5, {1080, 1080}}}, "vertical"), std::nullopt);
  EXPECT_EQ(SC::_pick_best_track(Tracks{{5, {1080, 1080}}}, ""), 5);
  EXPECT_EQ(SC::_pick_best_track(Tracks{}, "horizontal"), std::nullopt);
  // A later update keeps the track's place.
  Tracks updated{{7, {720, 1280}}, {8, {360, 640}}};
  // Track 8 grows from 230,400 to 921,600 pixels and now ties with track 7. Because it stays
  // second in the ordered map, the tie still goes to 7; a map that moved updated entries to the
  // front would change the chosen track.
  updated.insert_or_assign(8, {720, 1280});
  EXPECT_EQ(SC::_pick_best_track(updated, "vertical"), 7);
}

TEST_F(RoutingTargetsTest, ThreeTrackFeedByPreference) {
  feed("stream_1", "horizontal");
  three_tracks("stream_1");
  // The last argument says whether the best track may be of another codec than H.264. With true
  // the HEVC track 1 wins by area; with false the choice is limited to H.264, which leaves track
  // 2.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", true), 1);
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", false), 2);
  // Leaving the argument out gives the H.264 answer, so a caller that wants the larger HEVC track
  // has to ask for it.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical"), 2);
  // The best landscape track is already H.264, so both preferences agree on track 0.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "horizontal", true), 0);
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "horizontal", false), 0);

  // Through the destinations' own preference.
  auto quality = relay("rtmp://q.example/app", "q");
  auto compat = relay("rtmp://c.example/app", "c");
  // The entries repeat the URL and key of the two relays, so that each relay can be matched to its
  // entry and that entry's codec setting. The first takes the helper's default, "quality".
  const std::vector<RelayTarget> list{target("rtmp://q.example/app", "q", "vertical"),
                                      target("rtmp://c.example/app", "c", "vertical", "", "compat")};
  // The list is stored while multistream is still off, so the "compat" entry exists but must have
  // no effect yet.
  support::ControllerProbe::relay_targets(*ctl) = list;
  // Outside multistream every destination has the "quality" preference.
  EXPECT_EQ(ctl->_relay_codec_pref(compat), "quality");
  // The same relay gets track 1 here and track 2 once multistream is on, because only then does
  // its "compat" setting count.
  EXPECT_EQ(ctl->_target_track(compat, "stream_1", "vertical"), 1);
  multistream(list);
  EXPECT_EQ(ctl->_relay_codec_pref(quality), "quality");
  EXPECT_EQ(ctl->_relay_codec_pref(compat), "compat");
  // A relay whose destination is not in the list falls back to "quality" instead of failing.
  EXPECT_EQ(ctl->_relay_codec_pref(relay("rtmp://unlisted.example/app")), "quality");
  EXPECT_EQ(ctl->_target_track(quality, "stream_1", "vertical"), 1);
  EXPECT_EQ(ctl->_target_track(compat, "stream_1", "vertical"), 2);
  EXPECT_EQ(ctl->_target_track(compat, "stream_1", "horizontal"), 0);
}

TEST_F(RoutingTargetsTest, ExtractedTrackLineOnceWithTheCompatWarning) {
  feed("stream_1", "horizontal");
  three_tracks("stream_1");
  // The line is logged once for each pair of orientation and track. The repeat of vertical 2 is
  // silent, while the change to vertical 1 is a new choice and is logged again. A choice of no
  // track logs nothing.
  ctl->_log_extracted_track_choice("stream_1", "vertical", 2);
  ctl->_log_extracted_track_choice("stream_1", "vertical", 2);
  ctl->_log_extracted_track_choice("stream_1", "vertical", 1);
  ctl->_log_extracted_track_choice("stream_1", "horizontal", 0);
  ctl->_log_extracted_track_choice("stream_1", "horizontal", std::nullopt);
  EXPECT_EQ(lines_at(info), (std::vector<std::string>{"[stream_1] vertical: extracting track 2 (368x640, avc1)",
                                                      "[stream_1] vertical: extracting track 1 (1088x1920, hvc1)",
                                                      "[stream_1] horizontal: extracting track 0 (1920x1080, avc1)"}));
  // One warning for three logged choices: it appears when the extracted track is not the best of
  // its orientation. Track 2 has 235,520 pixels against 2,088,960 for track 1, whereas tracks 1
  // and 0 are themselves the best of theirs.
  EXPECT_EQ(lines_at(warn),
            (std::vector<std::string>{"[stream_1] vertical: best vertical track is 1 (1088x1920, hvc1) but this "
                                      "destination is set to H.264 only — it gets 368x640. Drop its codec=compat "
                                      "setting if the platform accepts hvc1 (TikTok does)."}));
  // The entries are vertical 2, vertical 1 and horizontal 0. Neither the repeated call nor the one
  // without a track adds any.
  EXPECT_EQ(ctl->_session_for("stream_1").track_choice_logged.size(), 3u);
}

TEST_F(RoutingTargetsTest, IncompleteMeasuresAndMissingCodecs) {
  // Three declared tracks, only the portrait HEVC one measured.
  feed("stream_1", "horizontal");
  // Three tracks are declared and one is measured, so the measured table is incomplete until
  // tracks 0 and 2 have sizes too. The declared portrait sizes still let the fallback compare
  // track 1 (1080x1920) with track 2 (360x640).
  declared("stream_1", {{0, {1920, 1080}}, {1, {1080, 1920}}, {2, {360, 640}}});
  measured("stream_1", 1, 1088, 1920, "hvc1");
  // "compat": no portrait H.264 measured, the measured table is incomplete,
  // so the largest declared portrait track, whatever its codec.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", false), 1);
  // "quality": the measured HEVC track although the table is incomplete.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", true), 1);
  // With the portrait H.264 track measured, "compat" takes it.
  measured("stream_1", 2, 368, 640, "avc1");
  // Track 0 is still unmeasured, so the table remains incomplete. A measured H.264 track of the
  // right shape is enough for "compat" and needs no complete table.
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", false), 2);
  // A "compat" choice among measured tracks once the table is complete, by area.
  ctl->_session_for("stream_1").track_codecs.insert_or_assign(2, "av01");
  // This third measurement completes the table. No track is H.264 any more (hvc1, hvc1, av01), so
  // "compat" drops the codec condition and takes the larger of the two measured portrait tracks,
  // 1088x1920 over 368x640.
  measured("stream_1", 0, 1920, 1080, "hvc1");
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_1", "vertical", false), 1);

  // A measured track without a recorded codec counts as H.264 and is logged as avc1.
  measured("stream_2", 0, 640, 360, "");
  // Track 1 has four times the pixels of track 0 (921,600 against 230,400), so "compat" returning
  // 0 shows that the track without a codec was accepted as H.264 and that HEVC was passed over.
  measured("stream_2", 1, 1280, 720, "hvc1");
  EXPECT_EQ(ctl->_best_track_for_orientation("stream_2", "horizontal", false), 0);
  ctl->_log_extracted_track_choice("stream_2", "horizontal", 0);
  EXPECT_TRUE(logs_.contains(info, "[stream_2] horizontal: extracting track 0 (640x360, avc1)"));
  EXPECT_TRUE(logs_.contains(warn, "best horizontal track is 1 (1280x720, hvc1)"));

  // No track at all.
  for (const char* orientation : {"horizontal", "vertical", "passthrough"}) {
    // Every orientation and both preferences give no track for a feed about which nothing is
    // known. The routing relies on this missing value to tell "nothing to extract" from track 0.
    EXPECT_EQ(ctl->_best_track_for_orientation("stream_3", orientation, true), std::nullopt);
    EXPECT_EQ(ctl->_best_track_for_orientation("stream_3", orientation, false), std::nullopt);
  }
  // Unlike the track choice, the size lookup has no missing value: with neither a measured nor a
  // declared size it answers 1920x1080. A result from it is therefore no proof that the track
  // exists.
  EXPECT_EQ(ctl->_track_resolution("stream_3", 0), Resolution(1920, 1080));
  // Measured before declared.
  EXPECT_EQ(ctl->_track_resolution("stream_1", 1), Resolution(1088, 1920));
  declared("stream_4", {{3, {720, 1280}}});
  // With no measurement for track 3, the declared size is used before the 1920x1080 default.
  EXPECT_EQ(ctl->_track_resolution("stream_4", 3), Resolution(720, 1280));
}

TEST_F(RoutingTargetsTest, EnhancedAndMultitrackFeeds) {
  // Metadata with "trackinfo": multitrack before any header.
  metadata("meta", kMultitrackMeta);
  // The last video header is Enhanced RTMP.
  video_header("enhanced", {0x90, 'h', 'v', 'c', '1'});
  // Legacy header, no "trackinfo", but the key declared tracks.
  video_header("declared", {0x17, 0x00});
  // The width alone keeps this metadata free of "trackinfo", so the declared tracks are the one
  // thing that can make this feed Enhanced.
  metadata("declared", Json{{"width", 1920.0}});
  declared("declared", {{0, {1920, 1080}}});
  video_header("legacy", {0x17, 0x00});
  video_header("empty", {});
  // Enhanced is the wider notion: each multitrack row is also enhanced, but "declared" is enhanced
  // without being multitrack. The "empty" row has a header of zero bytes and "unknown" was given
  // no state at all; both must read as legacy.
  const struct {
    const char* feed;
    bool multitrack, enhanced;
  } cases[] = {{"meta", true, true},     {"enhanced", true, true}, {"declared", false, true},
               {"legacy", false, false}, {"empty", false, false},  {"unknown", false, false}};
  for (const auto& tc : cases) {
    EXPECT_EQ(ctl->_is_multitrack_stream(tc.feed), tc.multitrack) << tc.feed;
    EXPECT_EQ(ctl->_is_enhanced_feed(tc.feed), tc.enhanced) << tc.feed;
  }
}

// ---------------------------------------------------------------------------
// Carried orientations and coverage
// ---------------------------------------------------------------------------

TEST_F(RoutingTargetsTest, CarriedOrientations) {
  using Set = std::set<std::string>;
  // Each feed below isolates one source of the answer. The sources rank as track sizes first, then
  // "trackinfo", then the recorded orientation, and a feed with none of them carries the empty
  // set.
  declared("dual", {{0, {1920, 1080}}, {1, {1080, 1920}}});
  // A measured size replaces the declared one of its track.
  declared("turned", {{0, {1920, 1080}}});
  // The declared 1920x1080 would give horizontal. The measured 1080x1920 for the same track
  // replaces it, so the result is vertical alone and not both.
  measured("turned", 0, 1080, 1920);
  // A square track counts as vertical here, although _pick_best_track accepts it for neither
  // orientation. A feed can thus carry "vertical" and still have no portrait track to extract.
  measured("square", 0, 1080, 1080);
  metadata("trackinfo", kMultitrackMeta);
  ctl->_session_for("told").orientation = "horizontal";
  // The declaration wins over "trackinfo" and over the recorded orientation.
  declared("declared_first", {{0, {720, 1280}}});
  metadata("declared_first", kMultitrackMeta);
  ctl->_session_for("declared_first").orientation = "horizontal";
  const std::pair<const char*, Set> cases[] = {{"dual", {"horizontal", "vertical"}},
                                               {"turned", {"vertical"}},
                                               {"square", {"vertical"}},
                                               {"trackinfo", {"horizontal", "vertical"}},
                                               {"told", {"horizontal"}},
                                               {"declared_first", {"vertical"}},
                                               {"nothing", {}}};
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(ctl->_carried_orientations(id), want) << id;
    // The shortcut must agree with the set: it is true exactly when both orientations are present,
    // and false for the empty set.
    EXPECT_EQ(ctl->_carries_both_orientations(id), want.size() == 2) << id;
  }
}

TEST_F(RoutingTargetsTest, CoverageByAnotherFeed) {
  // The feed asking the question. The call names the feed whose place might be taken and the
  // orientation of the destination; the result is the feed that would serve it, or nothing.
  feed("single", "vertical");
  EXPECT_EQ(ctl->_multitrack_covers("single", "vertical"), std::nullopt);
  // A dual feed whose best vertical track is track 0 still covers vertical.
  feed("dual", "horizontal");
  // The portrait track is given index 0 on purpose: coverage has to test whether a track was
  // found, not whether its number is non-zero.
  measured("dual", 0, 1080, 1920);
  measured("dual", 1, 1920, 1080);
  EXPECT_EQ(ctl->_multitrack_covers("single", "vertical"), "dual");
  EXPECT_EQ(ctl->_multitrack_covers("single", "horizontal"), "dual");
  EXPECT_EQ(ctl->_multitrack_covers("single", "passthrough"), "dual");
  // An orientation that is none of the known modes is covered by no feed, even with a dual feed
  // connected.
  EXPECT_EQ(ctl->_multitrack_covers("single", "sideways"), std::nullopt);
  EXPECT_EQ(ctl->_multitrack_covers("dual", "vertical"), std::nullopt);  // never itself
  // A Restream vertical destination is never left to another feed.
  EXPECT_EQ(ctl->_multitrack_covers("single", "vertical", kRestream), std::nullopt);
  // The Restream exception depends on the orientation as well as the URL, so a horizontal
  // destination there can still be left to the dual feed.
  EXPECT_EQ(ctl->_multitrack_covers("single", "horizontal", kRestream), "dual");
  // A feed no longer connected covers nothing.
  ctl->_session_for("dual").connected.set(false);
  // The session keeps its measured tracks after the disconnect; the connected flag alone ends the
  // coverage.
  EXPECT_EQ(ctl->_multitrack_covers("single", "vertical"), std::nullopt);

  // A single-orientation Enhanced feed takes passthrough destinations only.
  feed("enhanced", "horizontal");
  // The dual feed is disconnected by now, so the next answers can come only from this one. It is
  // Enhanced through its header and has a single landscape track.
  video_header("enhanced", {0x90, 'a', 'v', 'c', '1'});
  measured("enhanced", 0, 1920, 1080);
  EXPECT_EQ(ctl->_multitrack_covers("single", "passthrough"), "enhanced");
  // The feed does carry a landscape track, yet a horizontal destination stays with the asking
  // feed. Being Enhanced with one orientation gives a claim on passthrough and nothing more.
  EXPECT_EQ(ctl->_multitrack_covers("single", "horizontal"), std::nullopt);
  // A dual feed without a portrait track never takes a portrait destination.
  feed("landscape_only", "horizontal");
  // "trackinfo" makes this feed count as carrying both orientations, but no portrait track is
  // known for it. Coverage requires the track itself, since a destination left to this feed would
  // otherwise lose its picture.
  metadata("landscape_only", kMultitrackMeta);
  EXPECT_EQ(ctl->_multitrack_covers("single", "vertical"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Effective relay targets
// ---------------------------------------------------------------------------

TEST_F(RoutingTargetsTest, OutsideMultistreamTheSingleLegacyDestination) {
  feed("stream_1", "vertical");
  // An empty key yields no destination at all, not one with an empty key.
  support::ControllerProbe::stream_key(*ctl) = "";
  EXPECT_TRUE(ctl->_effective_relay_targets("stream_1", "vertical").empty());
  support::ControllerProbe::stream_key(*ctl) = "live_123_abc";
  // The mode is "passthrough" although the feed is vertical: outside multistream the feed is
  // relayed whole and no track is extracted.
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "vertical"),
            targets({{"rtmp://live.twitch.tv/app", "live_123_abc", "passthrough"}}));
  // Custom RTMP to Restream: the URL as the orientation adjusts it.
  support::ControllerProbe::use_custom_rtmp(*ctl) = true;
  // The configured path ends in /live. For a vertical feed the resolved URL ends in /vertical, so
  // the destination depends on the orientation passed in.
  support::ControllerProbe::custom_rtmp_server(*ctl) = "rtmp://live.restream.io/live";
  support::ControllerProbe::custom_stream_key(*ctl) = "re_key";
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "vertical"),
            targets({{"rtmp://live.restream.io/vertical", "re_key", "passthrough"}}));
  // The ordinary stream key is still "live_123_abc" here. An empty custom key gives no
  // destination, with no fall back to that one.
  support::ControllerProbe::custom_stream_key(*ctl) = "";
  EXPECT_TRUE(ctl->_effective_relay_targets("stream_1", "vertical").empty());
  // A destination list left from multistream changes nothing here.
  support::ControllerProbe::relay_targets(*ctl) = {target(kYoutube, "yt", "vertical")};
  EXPECT_TRUE(ctl->_effective_relay_targets("stream_1", "vertical").empty());
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

TEST_F(RoutingTargetsTest, OneDualFormatTwitchDestinationPerFeed) {
  feed("stream_1", "horizontal");
  metadata("stream_1", kMultitrackMeta);
  // Two Twitch entries compete for the one passthrough slot and the first in list order wins. The
  // limit concerns Twitch alone, so the YouTube entry keeps its passthrough.
  multistream({target(kTwitch, "live_1_first", "passthrough", "Twitch A"),
               target(kTwitch2, "live_2_second", "passthrough", ""), target(kYoutube, "yt", "passthrough")});
  // The second call shows that the result does not depend on an earlier call and that this warning
  // is repeated, unlike the missing key warning, which is given once.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
              targets({{kTwitch, "live_1_first", "passthrough"}, {kYoutube, "yt", "passthrough"}}));
  }
  // Repeated at every call, named by the URL when the entry has no name.
  EXPECT_EQ(lines_at(warn), std::vector<std::string>(2, "Destination Twitch ignoree (" + kTwitch2 +
                                                            ") : une seule destination peut etre en double format. "
                                                            "Passe-la en « horizontal » avec sa propre cle."));
}

TEST_F(RoutingTargetsTest, TheEnhancedKeyOfObsIsPublishedUnder) {
  feed("stream_1", "horizontal");
  metadata("stream_1", kMultitrackMeta);
  ctl->_session_for("stream_1").obs_key.set(kEnhancedKey);
  // An empty key, and a key that is not Enhanced: both give way to OBS's.
  multistream({target(kTwitch, "", "passthrough"), target(kTwitch2, "live_9_own", "horizontal")});
  // The substitution is limited to passthrough. The horizontal Twitch entry keeps "live_9_own"
  // even though an Enhanced key is available, and since it does not use the passthrough slot both
  // entries are served.
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{kTwitch, kEnhancedKey, "passthrough"}, {kTwitch2, "live_9_own", "horizontal"}}));
  multistream({target(kTwitch, "live_9_own", "passthrough")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"), targets({{kTwitch, kEnhancedKey, "passthrough"}}));
  // Another connected feed's Enhanced key serves as well.
  feed("stream_2", "vertical");
  // The publishing feed now has no key of its own, so the key in the result can come only from
  // stream_2.
  ctl->_session_for("stream_1").obs_key.reset();
  ctl->_session_for("stream_2").obs_key.set(kEnhancedKey);
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"), targets({{kTwitch, kEnhancedKey, "passthrough"}}));
  EXPECT_TRUE(lines_at(warn).empty()) << logs_.dump();
}

TEST_F(RoutingTargetsTest, ATwitchDestinationWithoutAnyKeyIsWarnedOnceAndStillTakesTheSlot) {
  feed("stream_1", "horizontal");
  // Each of the four entries drops out for its own reason: no key for the first, the slot already
  // taken for the second, no key for the third, and no open live for the fourth. The last two are
  // dropped without a warning.
  multistream({target(kTwitch, "", "passthrough", "Ma chaine"), target(kTwitch2, "live_2_b", "passthrough"),
               target(kYoutube, "", "passthrough"), target(kTiktokUrl, "tk", "passthrough")});
  // Set on the stored list because the target helper has no provider parameter. Index 3 is the
  // TikTok entry, so the order of the list above matters.
  support::ControllerProbe::relay_targets(*ctl)[3].provider = "tiktok";  // no TikTok live open
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"), targets({}));
  }
  const std::string no_key =
      "Destination Twitch ignoree (Ma chaine) : aucune cle. Active la video multipiste dans OBS, ou repasse cette "
      "destination en « horizontal » et saisis ta cle de stream.";
  const std::string second = "Destination Twitch ignoree (" + kTwitch2 +
                             ") : une seule destination peut etre en double format. Passe-la en « horizontal » avec "
                             "sa propre cle.";
  // Three calls give one missing key line and three slot lines. The missing key line comes first
  // because the entries are handled in list order, and the keyless entry holds the slot on each
  // call even though it is never published to.
  EXPECT_EQ(lines_at(warn), (std::vector<std::string>{no_key, second, second, second}));
}

TEST_F(RoutingTargetsTest, ASingleOrientationFeedServesItsOrientation) {
  feed("stream_2", "vertical");
  metadata("stream_2", Json{{"width", 1080.0}});
  // The entry with an empty mode is treated as horizontal, as the log text below confirms. In
  // these lines a destination is shown by its name, or by its mode when it has none, which gives
  // "horizontal, Wide".
  multistream({target("rtmp://h.example/app", "h", ""), target("rtmp://v.example/app", "v", "vertical", "Shorts"),
               target("rtmp://named.example/app", "n", "horizontal", "Wide")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_2", "vertical"),
            targets({{"rtmp://v.example/app", "v", "vertical"}}));
  EXPECT_EQ(lines_at(info),
            (std::vector<std::string>{"Stream stream_2 is vertical-only and no other feed is connected: horizontal, "
                                      "Wide receive(s) nothing until a feed of the other orientation arrives (Aitum "
                                      "Vertical, or the vertical canvas of Enhanced Broadcasting)."}));
  logs_.clear();
  // Any connected feed of the other orientation changes the message from "receives nothing" to
  // "left to the other feed". The targets of stream_2 stay the same.
  feed("stream_1", "horizontal");  // legacy, one orientation: covers nothing
  EXPECT_EQ(ctl->_effective_relay_targets("stream_2", "vertical"),
            targets({{"rtmp://v.example/app", "v", "vertical"}}));
  EXPECT_EQ(lines_at(info), (std::vector<std::string>{"Stream stream_2 is vertical-only: 2 destination(s) of the other "
                                                      "orientation left to the other feed (horizontal, Wide)"}));
}

TEST_F(RoutingTargetsTest, OneVerticalEnhancedTrackIsSingleOrientation) {
  // No orientation is recorded for this feed, so vertical has to be derived from the measured
  // 720x1280 track.
  feed("stream_2");
  video_header("stream_2", {0x90, 'a', 'v', 'c', '1'});
  measured("stream_2", 0, 720, 1280);
  multistream({target("rtmp://h.example/app", "h", "horizontal"), target(kYoutube, "yt", "passthrough")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_2", "vertical"), targets({{kYoutube, "yt", "passthrough"}}));
  // A connected feed of one orientation that is Enhanced takes the passthrough
  // destinations of a legacy feed.
  feed("stream_1", "horizontal");
  // Passthrough goes to stream_2, which is Enhanced. The horizontal destination stays, because a
  // single-orientation Enhanced feed covers nothing else.
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{"rtmp://h.example/app", "h", "horizontal"}}));
  EXPECT_TRUE(logs_.contains(info, "Stream stream_1 (horizontal) leaves passthrough (" + kYoutube +
                                       ") to the feed stream_2, which cannot share them — it keeps its other "
                                       "destination(s)."))
      << logs_.dump();
}

TEST_F(RoutingTargetsTest, AFeedOfNoKnownOrientationServesBothAndLeavesRestreamVertical) {
  feed("stream_1");
  multistream({target("rtmp://h.example/app", "h", "horizontal"), target("rtmp://v.example/app", "v", "vertical"),
               target(kRestream, "rs", "vertical"), target(kRestream, "rs", "vertical", "Restream 9:16")});
  // With no tracks, metadata or orientation, the feed is assumed able to serve both, even though
  // the call says "horizontal". Dropping destinations on missing knowledge would leave them
  // without any feed.
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{"rtmp://h.example/app", "h", "horizontal"}, {"rtmp://v.example/app", "v", "vertical"}}));
  // Here an unnamed destination is shown by its URL, not by its mode as in the single-orientation
  // lines.
  EXPECT_EQ(lines_at(info),
            (std::vector<std::string>{"Stream stream_1 carries both canvases but leaves " + kRestream +
                                      ", Restream 9:16 to a dedicated vertical output: Restream's vertical ingest "
                                      "needs H.264 and the Enhanced Broadcasting vertical track is HEVC."}));
}

TEST_F(RoutingTargetsTest, DestinationsWithNoTrackToExtract) {
  // A square track makes the feed carry both orientations, yet it is no
  // portrait track to extract.
  feed("stream_1", "horizontal");
  // The square track makes the carried set {horizontal, vertical}, so the vertical destinations
  // pass the orientation step. They are then refused when no portrait track is found, which is the
  // step under test.
  declared("stream_1", {{0, {1920, 1080}}, {1, {1080, 1080}}});
  multistream({target("rtmp://v.example/app", "v", "vertical"), target("rtmp://t.example/app", "t", "vertical", "TT"),
               target("rtmp://h.example/app", "h", "horizontal")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{"rtmp://h.example/app", "h", "horizontal"}}));
  EXPECT_TRUE(logs_.contains(warn,
                             "Stream stream_1 has no track for: vertical, TT — skipped. A destination with no "
                             "track to extract would get an accepted publish and no picture at all. Enable "
                             "that canvas in OBS, or remove the destination."))
      << logs_.dump();
  // "compat" waits for the declaration: one declared portrait track makes it servable.
  declared("stream_1", {{0, {1920, 1080}}, {1, {720, 1280}}});
  // One of two declared tracks is measured and it is landscape HEVC. "compat" finds no measured
  // portrait H.264, the table is incomplete, and so the declared 720x1280 track 1 keeps the
  // destination.
  measured("stream_1", 0, 1920, 1080, "hvc1");
  multistream({target("rtmp://v.example/app", "v", "vertical", "", "compat")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{"rtmp://v.example/app", "v", "vertical"}}));
}

TEST_F(RoutingTargetsTest, CoveredDestinationsRedundancyAndItsFlag) {
  feed("dual", "horizontal");
  declared("dual", {{0, {1920, 1080}}, {1, {1080, 1920}}});
  feed("vertical_out", "vertical");
  metadata("vertical_out", Json{{"width", 1080.0}});
  // Carries a user, a password and a query string, so the tests can check that the log shows just
  // scheme, host and path while the resolved target keeps the full URL needed to publish.
  const std::string secret_url = "rtmp://user:pw@tiktok.example/live?sign=xyz";
  multistream({target(secret_url, "tk", "vertical", "TikTok"), target("rtmp://h.example/app", "h", "horizontal")});

  // Everything it could serve is served by the dual feed.
  EXPECT_TRUE(ctl->_effective_relay_targets("vertical_out", "vertical").empty());
  EXPECT_TRUE(logs_.contains(warn,
                             "Stream vertical_out (vertical) is redundant: TikTok (rtmp://tiktok.example/live) "
                             "already served by the feed dual, which cannot share them. Publishing both would "
                             "send the same key twice and the platform would drop one — this feed is skipped. "
                             "Turn off the extra RTMP output."))
      << logs_.dump();
  EXPECT_FALSE(logs_.contains_text("sign=") || logs_.contains_text("pw@"));
  // The flag agrees with the empty target list above: the one destination of this feed's
  // orientation is covered, and the horizontal one was never its own.
  EXPECT_TRUE(ctl->_stream_is_redundant("vertical_out"));

  // A Restream vertical destination is its own.
  logs_.clear();
  // TikTok remains covered by the dual feed but Restream vertical does not, which moves the feed
  // from "skipped" to "keeps the rest". One destination of its own is enough to clear the flag.
  multistream({target(secret_url, "tk", "vertical"), target(kRestream, "rs", "vertical")});
  EXPECT_EQ(ctl->_effective_relay_targets("vertical_out", "vertical"), targets({{kRestream, "rs", "vertical"}}));
  EXPECT_TRUE(logs_.contains(info,
                             "Stream vertical_out (vertical) leaves vertical (rtmp://tiktok.example/live) to "
                             "the feed dual, which cannot share them — it keeps its other destination(s)."))
      << logs_.dump();
  EXPECT_FALSE(ctl->_stream_is_redundant("vertical_out"));
  // The dual feed itself keeps them all.
  EXPECT_EQ(ctl->_effective_relay_targets("dual", "horizontal"), targets({{secret_url, "tk", "vertical"}}));

  // The flag is false without metadata, without an enabled entry, with only
  // entries of the other orientation, and outside multistream.
  multistream({target(secret_url, "tk", "vertical")});
  EXPECT_TRUE(ctl->_stream_is_redundant("vertical_out"));
  EXPECT_FALSE(ctl->_stream_is_redundant("dual"));  // carries both
  // The flag was true just before with the same list, so disabling the entry is the sole cause of
  // the change.
  support::ControllerProbe::relay_targets(*ctl)[0].enabled = false;
  EXPECT_FALSE(ctl->_stream_is_redundant("vertical_out"));
  // The dual feed covers this destination too, but it is not of the asking feed's orientation.
  // With nothing of its own to lose, the feed is not called redundant.
  multistream({target("rtmp://h.example/app", "h", "horizontal")});
  EXPECT_FALSE(ctl->_stream_is_redundant("vertical_out"));
  multistream({target(secret_url, "tk", "vertical")});
  // The covered vertical destination is back in the list, so the absent metadata alone makes the
  // flag false.
  ctl->_session_for("vertical_out").metadata = {};
  EXPECT_FALSE(ctl->_stream_is_redundant("vertical_out"));
  // Restoring the metadata brings back the redundant state, so that the last check depends on the
  // multistream switch alone.
  metadata("vertical_out", Json{{"width", 1080.0}});
  support::ControllerProbe::multistream_enabled(*ctl) = false;
  EXPECT_FALSE(ctl->_stream_is_redundant("vertical_out"));
}

TEST_F(RoutingTargetsTest, ADestinationListedTwiceGivesTwoTargets) {
  feed("stream_1");
  // Entries are not merged by URL and key: two identical ones give two identical targets, in list
  // order.
  multistream({target(kYoutube, "yt", "passthrough"), target(kYoutube, "yt", "passthrough")});
  EXPECT_EQ(ctl->_effective_relay_targets("stream_1", "horizontal"),
            targets({{kYoutube, "yt", "passthrough"}, {kYoutube, "yt", "passthrough"}}));
}

TEST_F(RoutingTargetsTest, UnusedTwitchKeyLineOncePerFeedForTheControllersLife) {
  feed("stream_1");
  // A key of Twitch's shape with no Twitch destination in the list is the condition for the line.
  // The feed has to be connected and multistream on as well.
  ctl->_session_for("stream_1").obs_key.set("live_123_abc");
  multistream({target(kYoutube, "yt", "passthrough")});
  const std::string line =
      "[stream_1] OBS publie avec une cle Twitch, mais aucune destination Twitch n'est active en multistream : "
      "Twitch ne recoit rien de ce flux.";
  ctl->_effective_relay_targets("stream_1", "horizontal");
  // Corrected, then broken again: still once.
  multistream({target(kTwitch, "live_123_abc", "horizontal")});
  // A Twitch destination is present for this call, so the condition is false. That does not clear
  // the record that the line was given, which is why the third call stays silent.
  ctl->_effective_relay_targets("stream_1", "horizontal");
  multistream({target(kYoutube, "yt", "passthrough")});
  ctl->_effective_relay_targets("stream_1", "horizontal");
  EXPECT_EQ(lines_at(info), std::vector<std::string>{line});
}

// ---------------------------------------------------------------------------
// Routing warnings
// ---------------------------------------------------------------------------

TEST_F(RoutingTargetsTest, TwitchKeyUnusedTable) {
  RelayTarget disabled_twitch = target(kTwitch, "k", "passthrough");
  disabled_twitch.enabled = false;
  // URL and key are empty, so the provider field is all that identifies this entry.
  RelayTarget tiktok = target("", "", "vertical");
  tiktok.provider = "tiktok";
  // What counts is an enabled Twitch entry, whatever its mode and even with an empty key. On the
  // publisher's side both "live_..." and Enhanced keys are taken as Twitch keys, while an empty or
  // foreign key gives false.
  const struct {
    const char* what;
    std::string key;
    std::vector<RelayTarget> list;
    bool want;
  } cases[] = {
      {"only TikTok", "live_123_abc", {tiktok}, true},
      {"Twitch entry disabled", "live_123_abc", {disabled_twitch}, true},
      {"Twitch entry enabled by default", "live_123_abc", {target(kTwitch, "", "passthrough")}, false},
      {"Twitch entry in horizontal mode", "live_123_abc", {target(kTwitch2, "x", "horizontal")}, false},
      {"Enhanced key, no Twitch", kEnhancedKey, {target(kYoutube, "yt", "passthrough")}, true},
      {"empty key", "", {tiktok}, false},
      {"key of another service", "yt-key", {tiktok}, false},
  };
  for (const auto& tc : cases) {
    // Each pass ends by resetting the connected flag, so the feed must be connected again before
    // the next row is judged.
    feed("stream_1");
    ctl->_session_for("stream_1").obs_key.set(tc.key);
    multistream(tc.list);
    EXPECT_EQ(ctl->_twitch_key_unused("stream_1"), tc.want) << tc.what;
    // Outside multistream, or once the publisher has left: false.
    support::ControllerProbe::multistream_enabled(*ctl) = false;
    EXPECT_FALSE(ctl->_twitch_key_unused("stream_1")) << tc.what;
    // Multistream is switched back on first, so that the next false result is due to the departed
    // publisher alone.
    support::ControllerProbe::multistream_enabled(*ctl) = true;
    ctl->_session_for("stream_1").connected.reset();
    EXPECT_FALSE(ctl->_twitch_key_unused("stream_1")) << tc.what;
  }
}

TEST_F(RoutingTargetsTest, EnhancedKeyMissingTable) {
  auto twitch = relay(kTwitch, "live_1_own");
  auto other = relay(kYoutube, "yt");
  // Replaces the feed's relay list and then publishes the registry again. Both steps belong
  // together, so that readers of the published registry see the new list and not the previous one.
  const auto set_relays = [&](std::vector<RelayPtr> list) {
    support::ControllerProbe::stream_relays(*ctl).insert_or_assign("stream_1", std::move(list));
    ctl->_publish_relay_registry();
  };
  feed("stream_1", "horizontal");
  metadata("stream_1", kMultitrackMeta);
  multistream({target(kTwitch, "live_1_own", "passthrough"), target(kYoutube, "yt", "passthrough")});
  set_relays({other});
  // A passthrough Twitch destination is configured, but the feed has no relay to it. The warning
  // concerns what is being relayed, not what is listed.
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));  // no Twitch relay
  set_relays({other, twitch});
  // All the conditions now hold: connected multitrack feed, multistream on, a Twitch relay, its
  // destination in passthrough, and no Enhanced key from any connected feed. Each step below
  // removes one and expects false.
  EXPECT_TRUE(ctl->_enhanced_key_missing("stream_1"));
  // A relay that is reconnecting (not connected) still counts.
  twitch->force_connected(false);
  EXPECT_TRUE(ctl->_enhanced_key_missing("stream_1"));

  // Another connected feed sent an Enhanced key.
  feed("stream_2", "vertical");
  ctl->_session_for("stream_2").obs_key.set(kEnhancedKey);
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));
  // Clears the key again, so that the next false result comes from the destination's mode and not
  // from stream_2.
  ctl->_session_for("stream_2").obs_key.reset();

  // The Twitch destination configured as "horizontal".
  multistream({target(kTwitch, "live_1_own", "horizontal")});
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));
  multistream({target(kTwitch, "live_1_own", "passthrough")});
  // Confirms that the warning returns when the mode does, before the remaining conditions are
  // taken away.
  EXPECT_TRUE(ctl->_enhanced_key_missing("stream_1"));

  // A legacy feed; outside multistream; a departed publisher.
  metadata("stream_1", Json{{"width", 1920.0}});
  // Replacing the metadata removes "trackinfo", and the feed has no tracks or video header to make
  // it Enhanced otherwise.
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));
  metadata("stream_1", kMultitrackMeta);
  support::ControllerProbe::multistream_enabled(*ctl) = false;
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));
  support::ControllerProbe::multistream_enabled(*ctl) = true;
  ctl->_session_for("stream_1").connected.reset();
  EXPECT_FALSE(ctl->_enhanced_key_missing("stream_1"));
}

}  // namespace
}  // namespace qh
