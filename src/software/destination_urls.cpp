/*
 * Sorts destination URLs by matching them against a replaceable set of domains. The overloads
 * without a Domains argument load the current set once and pass it on, so a set_domains() call
 * meanwhile cannot mix two sets in one answer. The web-domain and Restream tests search the raw
 * URL; the shared-ingest test parses out the host first.
 */
#include "software/destination_urls.hpp"

#include "aio/shared_slot.hpp"
#include "infra/text.hpp"

#include <cstdlib>
#include <regex>

namespace qh::destination_urls {

namespace {

aio::SharedSlot<const Domains>& domains_slot() {
  // The environment is read once, at the first use of the slot; later changes to it go unnoticed.
  static aio::SharedSlot<const Domains> slot{std::make_shared<const Domains>(Domains::from_environment())};
  return slot;
}

const std::regex& twitch_ingest_label() {
  static const std::regex pattern{std::string(TWITCH_INGEST_LABEL)};
  return pattern;
}

}  // namespace

Domains Domains::from_environment() {
  Domains d;
  auto take = [](const char* name, std::string& field) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset and leaves the default.
    if (value && *value) field = value;
  };
  take("QH_TWITCH_WEB_DOMAIN", d.twitch_web);
  take("QH_TWITCH_INGEST_DOMAIN", d.shared_ingest);
  take("QH_RESTREAM_DOMAIN", d.restream);
  take("QH_TIKTOK_DOMAIN", d.tiktok_web);
  take("QH_KICK_DOMAIN", d.kick_web);
  take("QH_FACEBOOK_CDN", d.facebook_cdn);
  take("QH_X_LIVE_DOMAIN", d.x_live);
  return d;
}

std::shared_ptr<const Domains> domains() { return domains_slot().load(); }

void set_domains(Domains replacement) { domains_slot().store(std::make_shared<const Domains>(std::move(replacement))); }

std::string _ingest_host(std::string_view url) {
  std::string_view rest = text::trim(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return text::ascii_lower(text::trim(rest.substr(0, rest.find(':'))));
}

bool is_twitch_url(std::string_view url, const Domains& domains) {
  // An empty domain would be found in every URL, hence the check.
  if (!domains.twitch_web.empty() && url.find(domains.twitch_web) != std::string_view::npos) return true;
  if (domains.shared_ingest.empty()) return false;
  const std::string host = _ingest_host(url);
  const std::string suffix = "." + domains.shared_ingest;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  // What stands before the shared domain must be exactly two labels.
  std::string_view labels(host.data(), host.size() - suffix.size());
  const auto dot = labels.find('.');
  if (dot == std::string_view::npos || labels.find('.', dot + 1) != std::string_view::npos) return false;
  const std::string_view first = labels.substr(0, dot);
  const std::string_view second = labels.substr(dot + 1);
  if (second != "contribute" && second != "global-contribute") return false;
  return std::regex_match(first.begin(), first.end(), twitch_ingest_label());
}

bool is_twitch_url(std::string_view url) { return is_twitch_url(url, *domains()); }

bool is_restream_vertical(std::string_view url, std::string_view mode, const Domains& domains) {
  if (mode != "vertical" || domains.restream.empty()) return false;
  // The leading dot demands a subdomain: "eu.restream.io" matches, "//restream.io" does not.
  return url.find("." + domains.restream) != std::string_view::npos;
}

bool is_restream_vertical(std::string_view url, std::string_view mode) {
  return is_restream_vertical(url, mode, *domains());
}

}  // namespace qh::destination_urls
