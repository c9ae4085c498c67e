// Which platform a destination URL points at.
#include "software/destination_urls.hpp"

#include <gtest/gtest.h>

namespace qh::destination_urls {
namespace {

// Pins down how a destination URL is assigned to Twitch or to Restream's vertical mode. Host
// extraction drops everything but the lower-cased host; the Twitch test combines a search for the
// web domain with a look at the host's labels; the Restream test needs both a mode and a domain.
// The predicates take a set of domains as an argument or fall back on the process-wide set, which
// the last test replaces and then restores.
TEST(DestinationUrls, IngestHostKeepsTheLowerCasedHostAlone) {
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {"rtmp://user:pw@Fra05.Contribute.Live-Video.net:1935/app/x", "fra05.contribute.live-video.net"},
      {"rtmps://a@b@host.example/app", "host.example"},  // only what follows the last "@"
      {"host.example:1935/app", "host.example"},         // no scheme
      {"  rtmp://host.example/app  ", "host.example"},
      {"srt://Other.Example", "other.example"},  // any scheme is dropped
      {"", ""},
      {"://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_ingest_host(c.url), c.host) << c.url;
}

// Under the shared domain a host needs exactly four labels, the second being "contribute" or
// "global-contribute". The first is "ingest" or a short run of letters followed by digits: fra05
// (three and two) and abcd123 (four and three) pass, while f05, abcde12 and fra1234 fall outside
// the lengths.
TEST(DestinationUrls, TwitchIngestIsToldApartFromTheSharedServiceByItsHostLabels) {
  // Passed explicitly, so these rows do not depend on the process-wide domains.
  const Domains d;
  struct Case {
    std::string url;
    bool twitch;
  } cases[] = {
      // Twitch's web domain anywhere, case as written.
      {"rtmp://live.twitch.tv/app", true},
      {"rtmp://relay.example/app?via=twitch.tv", true},
      {"rtmp://relay.example/twitch.tv/app", true},
      {"rtmp://LIVE.TWITCH.TV/app", false},
      // Hosts under the shared ingest domain.
      {"rtmp://ingest.contribute.live-video.net/app", true},
      {"rtmp://ingest.global-contribute.live-video.net/app", true},
      {"rtmps://fra05.contribute.live-video.net/app", true},
      {"rtmp://abcd123.contribute.live-video.net/app", true},
      {"rtmp://INGEST.GLOBAL-CONTRIBUTE.LIVE-VIDEO.NET/app", true},  // the host is lower-cased first
      {"rtmp://ingest.global-contribute.live-video.net:1935/app", true},
      {"rtmps://fa723fc1b171.global-contribute.live-video.net/app", false},  // a channel id (another platform)
      {"rtmp://f05.contribute.live-video.net/app", false},                   // one letter before the digits
      {"rtmp://abcde12.contribute.live-video.net/app", false},               // five letters
      {"rtmp://fra1234.contribute.live-video.net/app", false},               // four digits
      {"rtmp://ingest.upload.live-video.net/app", false},                    // another second label
      {"rtmp://x.ingest.contribute.live-video.net/app", false},              // five labels
      {"rtmp://contribute.live-video.net/app", false},                       // three labels
      {"rtmp://ingest.contribute.live-video.net.evil.example/app", false},
      {"rtmp://a.restream.io/live", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_twitch_url(c.url, d), c.twitch) << c.url;
}

// The mode is compared exactly, with no trimming or case folding. The domain is searched for with
// its leading dot and in the case written, and a match in the path counts as well.
TEST(DestinationUrls, RestreamVerticalNeedsTheExactModeAndADottedDomain) {
  const Domains d;
  EXPECT_TRUE(is_restream_vertical("rtmp://live.restream.io/live", "vertical", d));
  EXPECT_TRUE(is_restream_vertical("rtmp://relay.example/x.restream.io", "vertical", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", "Vertical", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", " vertical", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", "vertical ", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", "horizontal", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", "passthrough", d));
  EXPECT_FALSE(is_restream_vertical("rtmp://restream.io/live", "vertical", d));  // no dot in front
  EXPECT_FALSE(is_restream_vertical("rtmp://LIVE.RESTREAM.IO/live", "vertical", d));
  EXPECT_FALSE(is_restream_vertical("", "vertical", d));
}

TEST(DestinationUrls, TheDomainsAreSettingsThatATestCanReplace) {
  // A copy of the value, so it still holds the earlier domains after set_domains.
  const auto saved = *domains();
  Domains local;
  local.twitch_web = "twitch.test";
  local.shared_ingest = "ingest.test";
  local.restream = "multi.test";
  set_domains(local);
  EXPECT_TRUE(is_twitch_url("rtmp://127.0.0.1/twitch.test/app"));
  EXPECT_TRUE(is_twitch_url("rtmp://ingest.contribute.ingest.test/app"));
  // The new set replaces the old one rather than adding to it.
  EXPECT_FALSE(is_twitch_url("rtmp://live.twitch.tv/app"));
  EXPECT_TRUE(is_restream_vertical("rtmp://a.multi.test/live", "vertical"));
  EXPECT_FALSE(is_restream_vertical("rtmp://live.restream.io/live", "vertical"));
  // Later tests in the same process would otherwise match against the .test domains. The checks
  // above are EXPECTs, so a failed one still lets the run get here.
  set_domains(saved);
  EXPECT_TRUE(is_twitch_url("rtmp://live.twitch.tv/app"));
}

}  // namespace
}  // namespace qh::destination_urls
