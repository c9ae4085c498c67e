// The usage statistics: the one send, the counting switch and the consent with
// their route, the daily signal, the platform of a destination and the Twitch
// channels of the installation. Everything here runs on the controller's event
// loop, except the helpers of usage_stats.hpp (pure).
//
// What may leave: nothing at all unless _stats_gate() holds (a packaged build,
// or a test's local fake); the details of the daily signal only with consent;
// the Twitch channel ids only with consent on the current terms.
#include "telemetry/usage_stats.hpp"

#include "aio/utf8.hpp"
#include "api/body_forms.hpp"
#include "controller/server.hpp"
#include "http/handler_forms.hpp"
#include "infra/https_client.hpp"
#include "infra/pyfmt.hpp"
#include "infra/runtime_helpers.hpp"
#include "infra/text.hpp"
#include "settings/settings_values.hpp"
#include "software/destination_urls.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>
#include <set>
#include <vector>

namespace qh {

namespace telemetry {

// Floor drops the fraction, so the date changes exactly at UTC midnight: 86399.9 is still
// 1970-01-01.
std::string utc_date(double wall_seconds) {
  return fmt::format("{:%Y-%m-%d}", fmt::gmtime(static_cast<std::time_t>(std::floor(wall_seconds))));
}

std::string utc_slot(double wall_seconds) {
  std::tm tm = fmt::gmtime(static_cast<std::time_t>(std::floor(wall_seconds)));
  // Rounds down to the ten-minute slot: 14:37:52 becomes 14:30. The minutes only go down within
  // their hour, so the hour and the date need no adjusting.
  tm.tm_min -= tm.tm_min % 10;
  tm.tm_sec = 0;
  return fmt::format("{:%Y-%m-%dT%H:%M}", tm);
}

std::string effective_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry and reports that only through a null
  // result, hence the separate tests. pw_name points into buf, so it is converted to a string
  // before buf goes.
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return "";
  // Login names are bytes: the document carries text.
  return utf8::replace_invalid(found->pw_name);
}

}  // namespace telemetry

namespace {

// "fr" or "en" when the UI language is chosen, "" otherwise.
std::string stats_lang(UiLanguage language) { return language_code(language).value_or(""); }

}  // namespace

// Opens in two cases: sending is allowed outright, or the local fake is switched on and the
// configured host is this machine.
bool StreamController::_stats_gate() const {
  if (_stats_sending_allowed()) return true;
  if (!_stats_to_local_fake) return false;
  // Only a loopback address: a test never opens the gate toward anything else.
  const std::string host = destination_urls::_ingest_host("https://" + _services.stats_host);
  // The IPv6 loopback is accepted with and without brackets, whichever form the host is extracted
  // in.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

std::string StreamController::_stats_logged_on_user() const {
  // A user lookup that has been supplied takes precedence; the account of the running process is
  // the fallback.
  return _logged_on_user ? _logged_on_user() : telemetry::effective_user_name();
}

// ---------------------------------------------------------------------------
// Sending

aio::Awaitable<bool> StreamController::_send_stats(Json payload) {
  // Neither the gate nor the enabled switch is tested here; that is up to the caller, as
  // _flush_stats_session_on_stop does before it sends.
  const std::string url = STATS_URL();
  if (url.empty()) co_return false;  // no statistics service configured
  infra::HttpsRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-QH-Token", STATS_TOKEN()}};
  req.body = pyfmt::json_dumps(payload);
  req.use_proxy = false;
  req.total_timeout = 10.0;
  const infra::HttpsResult res = co_await _https_client().request(std::move(req));
  if (!res.ok()) {
    server_log()->debug("stats: envoi impossible ({})", res.kind_name());
    co_return false;
  }
  // Only 200 counts as accepted, not 204 as for the logs. On false the session code keeps its
  // document and offers it again at its next step.
  co_return res.status == 200;
}

void StreamController::_set_stats_enabled(bool enabled) {
  auto& stats = _telemetry.stats();
  const bool withdraw = stats.enabled && !enabled;
  stats.enabled = enabled;
  // Switching from on to off sets the pending withdrawal, switching off again keeps one that still
  // waits, and switching on drops it. Only the change from on to off wakes the loop.
  stats.withdraw_pending = !enabled && (withdraw || stats.withdraw_pending);
  if (withdraw) _wake_stats();
}

// ---------------------------------------------------------------------------
// The settings route

aio::Awaitable<http::Response> StreamController::_api_stats_settings_get(const http::Request& request) {
  (void)request;
  const auto& stats = _telemetry.stats();
  // Only a yes can be outdated: a refusal or no answer gives false whatever terms are recorded.
  const bool outdated = stats.consent.value_or(false) && stats.consent_terms < STATS_CONSENT_TERMS;
  co_return http::Response::json(Json{{"enabled", stats.enabled},
                                      {"consent", stats.consent ? Json(*stats.consent) : Json(nullptr)},
                                      {"consent_outdated", outdated}});
}

aio::Awaitable<http::Response> StreamController::_api_stats_settings_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = http::read_json(r);
    // Either key is enough, and both can be changed in one request.
    if (!body.is_object() || (!body.contains("enabled") && !body.contains("consent"))) {
      throw http::ApiError(400, "nothing to change");
    }
    auto& stats = _telemetry.stats();
    if (body.contains("enabled")) _set_stats_enabled(settings::truthy(body["enabled"]));
    bool consent_changed = false;
    // Anything but a boolean leaves the consent as it is: a null passes the check above but
    // changes nothing. "enabled" is looser and goes by truthiness.
    if (const Json& consent = body.contains("consent") ? body["consent"] : Json(); consent.is_boolean()) {
      const bool value = consent.get<bool>();
      // An unset consent differs from false, so a first refusal counts as a change too.
      consent_changed = stats.consent != value;
      stats.consent = value;
      if (value) {
        // Repeating a yes given on older terms is also a change, since it now covers the current
        // ones. A refusal leaves the recorded terms alone.
        if (stats.consent_terms < STATS_CONSENT_TERMS) consent_changed = true;
        stats.consent_terms = STATS_CONSENT_TERMS;
      }
    }
    // The outcome is kept until the end: a failed save is reported only after the wake, and the
    // new values stay in force in memory.
    const std::optional<std::string> not_saved = co_await _save_settings();
    if (consent_changed) {
      // With no last day recorded, today no longer reads as counted, so the daily signal can go
      // out again with the new consent.
      stats.last_day.clear();
      _wake_stats();
    }
    _fail_if_not_saved(not_saved);
    co_return http::Response::json(Json{{"success", true},
                                        {"enabled", stats.enabled},
                                        {"consent", stats.consent ? Json(*stats.consent) : Json(nullptr)}});
  })(request);
}

// ---------------------------------------------------------------------------
// Twitch channels

std::optional<std::string> StreamController::_twitch_id_from_key(const std::optional<std::string>& key) {
  std::string_view text = key ? std::string_view(*key) : std::string_view();
  // The query is cut off first, because the pattern is anchored at the end of the key:
  // "live_123_abc?x=1" gives "123". Without a '?', find returns npos and the whole key is kept.
  text = text.substr(0, text.find('?'));
  // The match refers to this string's characters, so it needs a named string that outlives the
  // search.
  const std::string trimmed(text::trim(text));
  std::smatch match;
  if (!std::regex_search(trimmed, match, TWITCH_KEY_ID())) return std::nullopt;
  return match[1].str();
}

void StreamController::_note_twitch_key(const std::string& key) {
  auto& stats = _telemetry.stats();
  const auto id = _twitch_id_from_key(key);
  // The list runs from the latest channel to the oldest. A key of the channel already in front
  // changes nothing and causes no settings save.
  if (!id || (!stats.twitch_ids.empty() && stats.twitch_ids.front() == *id)) return;
  std::vector<std::string> ids{*id};
  for (const auto& old : stats.twitch_ids) {
    // Moves the channel to the front without a duplicate: noting 22 in [11, 22] gives [22, 11].
    // Once the limit is reached the oldest are left out.
    if (old != *id && static_cast<int>(ids.size()) < STATS_MAX_TWITCH_IDS) ids.push_back(old);
  }
  stats.twitch_ids = std::move(ids);
  _queue_settings_save();
  // The signal is renewed only if the channel ids may leave, that is with consent on the current
  // terms.
  if (stats.enabled && stats.consent.value_or(false) && stats.consent_terms >= STATS_CONSENT_TERMS) {
    stats.last_day.clear();
    _wake_stats();
  }
}

std::vector<std::string> StreamController::_stats_twitch_channels() {
  const auto& stats = _telemetry.stats();
  // Consent itself is checked by _stats_payload before it calls this; only the terms are checked
  // here.
  if (stats.consent_terms < STATS_CONSENT_TERMS) return {};
  // Remembered channels come first, so when the limit cuts the list, those found only in the
  // current destinations go before them.
  std::vector<std::string> ids = stats.twitch_ids;
  const auto domains = destination_urls::domains();
  std::vector<std::string> keys;
  for (const RelayTarget& target : _relay_targets) {
    if (target.enabled && destination_urls::is_twitch_url(text::ascii_lower(target.url), *domains)) {
      keys.push_back(target.key);
    }
  }
  if (_use_custom_rtmp && destination_urls::is_twitch_url(text::ascii_lower(_custom_rtmp_url()), *domains)) {
    keys.push_back(_custom_stream_key);
  }
  for (const auto& key : keys) {
    const auto id = _twitch_id_from_key(key);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  if (static_cast<int>(ids.size()) > STATS_MAX_TWITCH_IDS) ids.resize(STATS_MAX_TWITCH_IDS);
  return ids;
}

// ---------------------------------------------------------------------------
// The daily signal

std::string StreamController::_stats_platform(const RelayTarget& target) {
  // The provider decides before the address is looked at.
  if (target.provider == "tiktok") return "tiktok";
  const std::string url = text::ascii_lower(target.url);
  const auto domains = destination_urls::domains();
  if (destination_urls::is_twitch_url(url, *domains)) return "twitch";
  std::string_view host = url;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  // The first row found in the host wins, so the order matters. The views point into the object
  // that domains keeps alive.
  const std::pair<std::string_view, const char*> rows[] = {
      {domains->shared_ingest, "kick"}, {domains->kick_web, "kick"},
      {"youtube", "youtube"},           {"tiktok", "tiktok"},
      {"facebook", "facebook"},         {domains->facebook_cdn, "facebook"},
      {domains->restream, "restream"},  {domains->x_live, "x"},
  };
  for (const auto& [needle, name] : rows) {
    // An empty needle is found in every host, so without this test an unset domain would claim all
    // destinations that reach its row.
    if (!needle.empty() && host.find(needle) != std::string_view::npos) return name;
  }
  return "other";
}

Json StreamController::_stats_payload(bool streamed) {
  const auto& stats = _telemetry.stats();
  Json doc{{"v", 1},
           {"sid", stats.id},
           {"ver", _version},
           {"lang", stats_lang(_language.load())},
           {"streamed", streamed},
           {"consent", stats.consent.value_or(false)}};
  // Without consent the document ends here: no installation id, no user name and no details.
  if (!stats.consent.value_or(false)) return doc;
  std::string user;
  try {
    user = _stats_logged_on_user();
  } catch (const std::exception&) {
    // A failed lookup leaves the name empty rather than losing the whole signal.
    user.clear();
  }
  const bool multistream = _multistream_mode();
  Json platforms = Json::array();
  if (multistream) {
    // The set names each platform once, in alphabetical order: two twitch targets and one kick
    // give ["kick", "twitch"]. Outside multistream the list stays empty.
    std::set<std::string> names;
    for (const RelayTarget& target : _relay_targets) {
      if (target.enabled) names.insert(_stats_platform(target));
    }
    for (const auto& name : names) platforms.push_back(name);
  }
  const auto& pages = _setup.obs_pages().sources_ever;
  // A page with no entry reads as not seen, the same as one recorded as false.
  auto seen = [&](const char* page) {
    auto it = pages.find(page);
    return it != pages.end() && it->second;
  };
  doc["install"] = stats.install_id;
  doc["user"] = user;
  doc["details"] = Json{{"software", _streaming_software.value_or("")},
                        {"mode", multistream ? "multistream" : (_use_custom_rtmp ? "custom" : "twitch")},
                        {"platforms", platforms},
                        {"instant", _instant_delay.enabled},
                        {"overlay", seen("overlay")},
                        {"dock", seen("dock")},
                        {"twitch", _stats_twitch_channels()}};
  return doc;
}

}  // namespace qh
