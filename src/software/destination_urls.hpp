#pragma once
// What platform a destination URL points at: the one definition shared by the
// relay routing, the multistream configuration check and the usage statistics,
// so that they never disagree on what a Twitch ingest or a Restream vertical
// destination is. Pure functions of their arguments and of the domain settings;
// callable from any thread. None of them ever looks at a stream key.
#include <memory>
#include <string>
#include <string_view>

namespace qh::destination_urls {

// The platform domains the predicates test against. Settings, not constants:
// the process starts with the defaults below, each replaceable from the
// environment (QH_TWITCH_WEB_DOMAIN, QH_TWITCH_INGEST_DOMAIN,
// QH_RESTREAM_DOMAIN, QH_TIKTOK_DOMAIN, QH_KICK_DOMAIN, QH_FACEBOOK_CDN,
// QH_X_LIVE_DOMAIN), and tests may replace them with set_domains().
struct Domains {
  // Twitch's web domain: a URL that holds it anywhere is a Twitch ingest.
  std::string twitch_web = "twitch.tv";
  // The domain (two labels) of the live-video service whose ingest Twitch uses
  // and shares with other platforms.
  std::string shared_ingest = "live-video.net";
  // Restream's domain.
  std::string restream = "restream.io";
  // TikTok's web domain.
  std::string tiktok_web = "tiktok.com";
  // Kick's web domain.
  std::string kick_web = "kick.com";
  // The host fragment that names Facebook's content-delivery hosts.
  std::string facebook_cdn = "fbcdn";
  // The domain of X's live-video service.
  std::string x_live = "pscp.tv";

  static Domains from_environment();
};

// The domains in force (any thread).
std::shared_ptr<const Domains> domains();
// Replaces the domains in force, whole (any thread).
void set_domains(Domains replacement);

// "^(?:ingest|[a-z]{2,4}\d{2,3})$": the first label of a Twitch host under the
// shared ingest domain ("ingest", or a region code such as "fra05").
inline constexpr std::string_view TWITCH_INGEST_LABEL = R"(^(?:ingest|[a-z]{2,4}\d{2,3})$)";

// The host of a URL, lower-case, without scheme, user information, port or
// path; nothing is validated ("" for an empty URL).
std::string _ingest_host(std::string_view url);

// True for a Twitch ingest URL: Twitch's web domain anywhere in the URL
// (case-sensitive), or a host "<label>.<contribute|global-contribute>.<shared
// ingest domain>" whose first label matches TWITCH_INGEST_LABEL.
bool is_twitch_url(std::string_view url, const Domains& domains);
bool is_twitch_url(std::string_view url);

// True when mode is exactly "vertical" and the URL holds "." followed by
// Restream's domain (case as written).
bool is_restream_vertical(std::string_view url, std::string_view mode, const Domains& domains);
bool is_restream_vertical(std::string_view url, std::string_view mode);

}  // namespace qh::destination_urls
