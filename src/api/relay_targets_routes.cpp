// The multistream destination list as the UI edits it: read with masked keys,
// replaced whole, a key sent back masked resolved to the stored key, the new
// list stored and applied to the live feeds; and the multistream check of a
// list being edited.
#include "controller/server.hpp"

#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "infra/secrets.hpp"
#include "infra/text.hpp"
#include "settings/settings_values.hpp"
#include "software/destination_urls.hpp"
#include "software/multistream_check.hpp"

#include <map>
#include <set>
#include <string_view>

namespace qh {

namespace {

using multistream_check::member_text;

// The text of a member, trimmed.
std::string entry_text(const Json& element, std::string_view key) {
  return std::string(text::trim(member_text(element, key)));
}

bool is_masked(std::string_view key) { return key.starts_with("***"); }

// Host and port of a destination URL ("host:port", the scheme's usual port
// when none is written): a stored key moves to an edited URL only when this is
// unchanged, so that no request can send a stored key to a server of its choice.
std::string endpoint_of(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  std::string scheme;
  if (auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = text::ascii_lower(trimmed.substr(0, sep));
  }
  std::string_view rest = trimmed;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string port;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) port = std::string(text::trim(rest.substr(colon + 1)));
  if (port.empty()) port = scheme == "rtmps" ? "443" : "1935";
  return destination_urls::_ingest_host(url) + ":" + port;
}

Json target_json(const RelayTarget& t, const std::string& shown_key) {
  return Json{{"id", t.id},     {"name", t.name},   {"url", redact_url(t.url)}, {"key", shown_key},
              {"mode", t.mode}, {"codec", t.codec}, {"provider", t.provider},   {"enabled", t.enabled}};
}

// The stored URL that a URL sent back as the GET showed it (credentials and
// query masked) stands for. An element sent with the id of a stored entry is
// that entry: its stored URL when the URL sent is its masked form, else the URL
// as sent (edited or typed in full), never another entry's. An element without
// a stored id takes the stored URL of the one stored entry shown that way,
// those stored with exactly the URL sent included. The masked form keeps
// scheme, host, port and path, so credentials never move to another server.
// Any other URL is taken as sent.
std::string stored_url(const std::vector<RelayTarget>& stored, const std::string& sent_id, const std::string& url) {
  if (!sent_id.empty()) {
    for (const RelayTarget& t : stored) {
      if (t.id == sent_id) return redact_url(t.url) == url ? t.url : url;
    }
  }
  std::set<std::string> same_mask;
  for (const RelayTarget& t : stored) {
    if (redact_url(t.url) == url) same_mask.insert(t.url);
  }
  return same_mask.size() == 1 ? *same_mask.begin() : url;
}

}  // namespace

std::string StreamController::_stored_relay_key(const std::string& url, const std::string& masked, bool shared) {
  auto single = [](const std::set<std::string>& keys) { return keys.size() == 1 ? *keys.begin() : std::string(); };
  std::set<std::string> same_url, same_url_mask, same_endpoint_mask;
  const std::string endpoint = endpoint_of(url);
  for (const RelayTarget& stored : _relay_targets) {
    if (stored.key.empty()) continue;
    const bool mask_matches = is_masked(masked) && _mask_relay_key(stored.key) == masked;
    if (stored.url == url) {
      same_url.insert(stored.key);
      if (mask_matches) same_url_mask.insert(stored.key);
    }
    // Across URLs, only a destination on the same host and port.
    if (mask_matches && endpoint_of(stored.url) == endpoint) same_endpoint_mask.insert(stored.key);
  }
  if (is_masked(masked)) {
    if (same_url_mask.size() == 1) return *same_url_mask.begin();
    if (!shared && same_url.size() == 1) return *same_url.begin();
    return single(same_endpoint_mask);
  }
  if (shared) return {};
  return single(same_url);
}

aio::Awaitable<http::Response> StreamController::_api_relay_targets_get(const http::Request& request) {
  (void)request;
  Json targets = Json::array();
  for (const RelayTarget& t : _relay_targets) {
    targets.push_back(target_json(t, t.provider == "tiktok" ? std::string() : _mask_relay_key(t.key)));
  }
  co_return http::Response::json(Json{
      {"relay_targets", targets}, {"swap_orientation", _relay_swap_orientation}, {"use_custom_rtmp", _use_custom_rtmp}});
}

aio::Awaitable<http::Response> StreamController::_api_relay_targets_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    const Json posted = body.contains("relay_targets") ? body["relay_targets"] : Json::array();
    if (!posted.is_array()) throw http::ApiError(400, "relay_targets must be a list");
    // The swap flag is assigned with the list, once the list is built: a
    // failure in between leaves memory as it was.
    std::optional<bool> swap;
    if (body.contains("swap_orientation")) swap = settings::truthy(body["swap_orientation"]);

    auto url_of = [&](const Json& element) {
      return stored_url(_relay_targets, entry_text(element, "id"), entry_text(element, "url"));
    };
    std::map<std::string, int> url_count;
    for (const Json& element : posted) {
      if (element.is_object()) ++url_count[url_of(element)];
    }
    std::vector<RelayTarget> next;
    for (const Json& element : posted) {
      if (!element.is_object()) continue;
      RelayTarget t;
      t.provider = text::ascii_lower(entry_text(element, "provider"));
      if (t.provider != "tiktok") t.provider.clear();
      const bool automatic = t.provider == "tiktok";
      if (!automatic) {
        t.url = url_of(element);
        if (t.url.empty()) continue;
      }
      t.name = entry_text(element, "name");
      if (t.name.empty()) t.name = automatic ? std::string("TikTok") : redact_url(t.url);
      t.id = _unique_target_id(settings::value(element, "id"), next);
      const std::string sent_mode = entry_text(element, "mode");
      if (!automatic) {
        const std::string sent = entry_text(element, "key");
        const RelayTarget* same_id = nullptr;
        for (const RelayTarget& stored : _relay_targets) {
          if (stored.id == t.id && !stored.key.empty()) {
            same_id = &stored;
            break;
          }
        }
        if (is_masked(sent) && same_id && _mask_relay_key(same_id->key) == sent &&
            endpoint_of(same_id->url) == endpoint_of(t.url)) {
          t.key = same_id->key;
        } else if (sent.empty() || is_masked(sent)) {
          t.key = _stored_relay_key(t.url, sent, url_count[t.url] > 1);
        } else {
          t.key = sent;
        }
        if (t.key.empty() && !(sent_mode == "passthrough" && destination_urls::is_twitch_url(t.url))) {
          server_log()->warn("Destination ignoree ({}): aucune cle utilisable pour {}. Ressaisis la cle de stream.",
                             t.name, redact_url(t.url));
          continue;
        }
      }
      if (sent_mode == "passthrough" || sent_mode == "horizontal" || sent_mode == "vertical") {
        t.mode = sent_mode;
      } else {
        t.mode = automatic ? "vertical" : destination_urls::is_twitch_url(t.url) ? "passthrough" : "horizontal";
      }
      const std::string sent_codec = entry_text(element, "codec");
      if (sent_codec == "compat" || sent_codec == "quality") {
        t.codec = sent_codec;
      } else {
        t.codec = "quality";
        for (const RelayTarget& stored : _relay_targets) {
          if (stored.provider == t.provider && stored.url == t.url) {
            t.codec = stored.codec.empty() ? std::string("quality") : stored.codec;
            break;
          }
        }
      }
      t.enabled = element.contains("enabled") ? settings::truthy(element["enabled"]) : true;
      next.push_back(std::move(t));
    }
    // Destinations whose stored key cannot be read stay apart and in the file.
    _relay_targets = std::move(next);
    if (swap) _relay_swap_orientation = *swap;
    // A failed save leaves the new list in force: the relays follow it.
    const std::optional<std::string> not_saved = co_await _save_settings();
    co_await _apply_relay_config_live();
    _fail_if_not_saved(not_saved);
    co_return http::Response::json(Json{{"success", true}, {"targets_count", _relay_targets.size()}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_multistream_check(const http::Request& request) {
  return http::guarded([this](const http::Request& r) {
    const Json body = http::read_json_lenient(r).value_or(Json::object());
    Json targets = Json::array();
    const Json* source = nullptr;
    if (body.is_object() && body.contains("relay_targets") && body["relay_targets"].is_array()) {
      source = &body["relay_targets"];
    }
    if (source) {
      for (const Json& element : *source) {
        if (element.is_object()) targets.push_back(element);
      }
    } else {
      for (const RelayTarget& t : _relay_targets) targets.push_back(target_json(t, std::string()));
    }
    return api::ready(http::Response::json(Json{{"findings", multistream_check::analyze_payload(targets)}}));
  })(request);
}

}  // namespace qh
