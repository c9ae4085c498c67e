// Loading the profile-scoped settings into the controller: the one reader of
// those keys, used at construction and after every profile switch, so that a
// start and a switch to the same profile give the same state.
//
// Every value is worked out first and the fields are assigned together at
// the end: a load that fails leaves the controller as it was.
#include "controller/server.hpp"
#include "infra/secrets.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"
#include "settings/settings_values.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace qh {

namespace {

using settings::flag;
using settings::truthy;

// The stored value of `key`, or `fallback` when the key is missing.
const Json& stored_or(const Json& doc, std::string_view key, const Json& fallback) {
  return doc.contains(key) ? doc[std::string(key)] : fallback;
}

std::string trimmed_text(const Json& doc, std::string_view key) { return text::strip(settings::text(doc, key)); }

bool is_valid_mode(const std::string& mode) {
  return mode == "passthrough" || mode == "horizontal" || mode == "vertical";
}

// A stored destination's fields that both stored forms read alike: url, key,
// mode (trimmed, its case kept), name (trimmed), codec and enabled.
struct StoredDestination {
  RelayTarget target;
  const Json* stored_key;  // the key as the file holds it
  bool key_readable;       // false: the stored key could not be unprotected
};

StoredDestination read_destination(const Json& element) {
  StoredDestination d{.stored_key = &settings::value(element, "key")};
  RelayTarget& t = d.target;
  t.url = trimmed_text(element, "url");
  const std::optional<std::string> key = StreamController::_decrypt_from_storage(*d.stored_key);
  d.key_readable = key.has_value();
  t.key = text::strip(key.value_or(""));
  t.mode = trimmed_text(element, "mode");
  t.name = trimmed_text(element, "name");
  t.codec = trimmed_text(element, "codec");
  if (t.codec != "compat" && t.codec != "quality") t.codec = "quality";
  t.enabled = flag(element, "enabled", true);
  return d;
}

// The ids a load gives to stored list elements that lacked a usable one:
// position in the stored list -> (id given, text form of the stored url).
using NewIds = std::map<size_t, std::pair<std::string, std::string>>;

// The destination list being built: accepted entries, and the ones whose key
// could not be read, kept in their stored form. Both take part in id choice.
struct DestinationLoad {
  std::vector<RelayTarget> accepted;
  std::vector<Json> unreadable;
  std::vector<RelayTarget> ids_in_use;
  NewIds new_ids;

  void accept(RelayTarget target) {
    ids_in_use.push_back(RelayTarget{.id = target.id});
    accepted.push_back(std::move(target));
  }
  // `stored_key` is the element's key exactly as the file holds it.
  void hold(const RelayTarget& target, const Json& stored_key) {
    ids_in_use.push_back(RelayTarget{.id = target.id});
    Json j = Json::object();
    j["id"] = target.id;
    j["name"] = target.name;
    j["url"] = target.url;
    j["key"] = stored_key;
    j["mode"] = target.mode;
    j["codec"] = target.codec;
    j["provider"] = target.provider;
    j["enabled"] = target.enabled;
    unreadable.push_back(std::move(j));
    server_log()->info("Destination {} kept as stored, its key cannot be read: {}", target.id, redact_url(target.url));
  }
};

}  // namespace

void StreamController::_load_profile_state(const SettingsDocument& saved_config) {
  static const Json empty_object = Json::object();
  static const Json empty_list = Json::array();
  static const Json empty_text = "";
  const Json& cfg = saved_config.is_object() ? saved_config : empty_object;
  auto secret = [](const Json& stored) { return _decrypt_from_storage(stored).value_or(""); };

  // 1-5. Twitch server, custom server and keys.
  std::string ingest_host_setting = settings::text(cfg, "twitch_server");
  const bool use_custom_rtmp = flag(cfg, "use_custom_rtmp");
  std::string custom_rtmp_server = settings::text(cfg, "custom_rtmp_server");
  std::string custom_stream_key = secret(stored_or(cfg, "custom_stream_key", empty_text));
  OrderedMap<std::string, std::string> custom_stream_keys;
  if (const Json& keys = settings::value(cfg, "custom_stream_keys"); keys.is_object()) {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      std::string key = secret(*it);
      if (!key.empty()) custom_stream_keys.insert_or_assign(it.key(), std::move(key));
    }
  }

  // 6. The destinations.
  DestinationLoad dest;
  const Json& stored_targets = settings::value(cfg, "relay_targets");
  if (stored_targets.is_array()) {
    for (size_t p = 0; p < stored_targets.size(); ++p) {
      const Json& element = stored_targets[p];
      if (!element.is_object()) continue;
      auto [t, stored_key, key_readable] = read_destination(element);
      t.provider = text::ascii_lower(trimmed_text(element, "provider"));
      if (t.provider != "tiktok") t.provider.clear();
      const bool tiktok = !t.provider.empty();
      const bool obs_keyed = t.mode == "passthrough" && !t.url.empty() && _is_twitch_url(t.url);
      bool unreadable = false;
      if (!tiktok) {
        if (t.url.empty()) continue;
        if (t.key.empty() && !obs_keyed) {
          // A key that cannot be unprotected is not an empty key: the
          // destination is kept as stored rather than lost.
          if (key_readable) continue;
          unreadable = true;
        }
      }
      if (!is_valid_mode(t.mode)) t.mode = tiktok ? "vertical" : _is_twitch_url(t.url) ? "passthrough" : "horizontal";
      // Named after its address as shown: never its credentials nor its query.
      if (t.name.empty()) t.name = tiktok ? "TikTok" : redact_url(t.url);
      const Json& stored_id = settings::value(element, "id");
      t.id = _unique_target_id(stored_id, dest.ids_in_use);
      if (!(stored_id.is_string() && stored_id.get_ref<const std::string&>() == t.id)) {
        dest.new_ids[p] = {t.id, settings::text(element, "url")};
      }
      if (unreadable) {
        dest.hold(t, *stored_key);
      } else {
        dest.accept(std::move(t));
      }
    }
  } else if (stored_targets.is_object()) {
    // The older layout: stream index -> its list of destinations.
    for (auto pair = stored_targets.begin(); pair != stored_targets.end(); ++pair) {
      if (!pair->is_array()) continue;
      const std::string default_mode = pair.key() == "1" ? "horizontal" : "vertical";
      for (const Json& element : *pair) {
        if (!element.is_object()) continue;
        auto [t, stored_key, key_readable] = read_destination(element);
        if (t.url.empty() || (t.key.empty() && key_readable)) continue;
        if (!is_valid_mode(t.mode)) t.mode = _is_twitch_url(t.url) ? "passthrough" : default_mode;
        if (t.name.empty()) t.name = redact_url(t.url);
        t.id = _unique_target_id(Json(), dest.ids_in_use);
        if (key_readable) {
          dest.accept(std::move(t));
        } else {
          dest.hold(t, *stored_key);
        }
      }
    }
  }

  // 7. Ids given to list elements stored without a usable one go back to the
  //    file, each at its position and only where the element there is still
  //    the same destination without an id.
  if (!dest.new_ids.empty()) {
    auto _store_ids = [new_ids = dest.new_ids](SettingsDocument& doc) {
      if (!doc.contains("relay_targets") || !doc["relay_targets"].is_array()) return;
      Json& lst = doc["relay_targets"];
      for (const auto& [p, entry] : new_ids) {
        const auto& [id, url] = entry;
        if (p >= lst.size() || !lst[p].is_object()) continue;
        Json& element = lst[p];
        if (settings::text(element, "url") == url && !truthy(settings::value(element, "id"))) element["id"] = id;
      }
    };
    _queue_settings_change(std::move(_store_ids), [](const std::string& reason) {
      server_log()->warn("identifiants de destination non persistes : {}", reason);
    });
  }

  // 8-10. Orientation swap, multistream, TikTok account.
  const bool relay_swap_orientation = flag(cfg, "relay_swap_orientation");
  const bool multistream_enabled = flag(cfg, "multistream_enabled");
  const Json& stored_tiktok = settings::value(cfg, "tiktok");
  const Json& tiktok = stored_tiktok.is_object() ? stored_tiktok : empty_object;
  std::string tiktok_token = secret(Json(settings::text(tiktok, "token")));
  std::string tiktok_username = settings::text(tiktok, "username");
  std::string tiktok_title = settings::text(tiktok, "title");
  std::string tiktok_category_id = settings::text(tiktok, "category_id");
  std::string tiktok_category_name = settings::text(tiktok, "category_name");
  std::string tiktok_audience_type = tiktok.contains("audience_type") ? settings::text(tiktok, "audience_type") : "0";

  // 11-13. Overlay, delay presets, hotkeys (the global block).
  auto [overlay_variant, overlay_variants] = _load_overlay_config(stored_or(cfg, "overlay", empty_object));
  std::vector<int> delay_presets = _clean_delay_presets(stored_or(cfg, "delay_presets", empty_list));
  hotkeys::HotkeyConfig hotkeys_cfg =
      hotkeys::clean_config(cfg.contains("hotkeys") ? cfg["hotkeys"] : hotkeys::default_config(),
                            static_cast<int64_t>(std::trunc(buffer_seconds)));

  // 14-17. The delay-share identity.
  const bool delay_share_enabled = flag(cfg, "delay_share_enabled");
  std::string delay_share_id = trimmed_text(cfg, "delay_share_id");
  std::string delay_share_secret = secret(Json(settings::text(cfg, "delay_share_secret")));
  if (!delay_share_id.empty() && delay_share_secret.empty()) {
    server_log()->warn("delay_share : secret illisible, l'adresse publique change ; la commande de chat est a recreer");
    delay_share_id.clear();
  }

  // 18. Instant delay.
  const Json& stored_instant = settings::value(cfg, "instant_delay");
  const Json& instant = stored_instant.is_object() ? stored_instant : empty_object;
  InstantDelaySettings instant_delay;
  instant_delay.enabled = flag(instant, "enabled");
  if (const Json& preload = settings::value(instant, "preload_s"); preload.is_number()) {
    const double seconds = preload.get<double>();
    for (int choice : INSTANT_PRELOAD_CHOICES) {
      if (seconds == choice) {
        instant_delay.preload_s = choice;
        instant_delay.preload_stored_real = preload.is_number_float() ? choice : 0;
      }
    }
  }

  // Every field at once; the hotkey service is left as it is (none yet at
  // construction; after a switch the running one keeps its bindings).
  _ingest_host_setting = std::move(ingest_host_setting);
  _use_custom_rtmp = use_custom_rtmp;
  _custom_rtmp_server = std::move(custom_rtmp_server);
  _custom_stream_key = std::move(custom_stream_key);
  _custom_stream_keys = std::move(custom_stream_keys);
  _relay_targets = std::move(dest.accepted);
  _unreadable_relay_targets = std::move(dest.unreadable);
  _relay_swap_orientation = relay_swap_orientation;
  _multistream_enabled = multistream_enabled;
  _destination_facts_changed();
  _tiktok_token = std::move(tiktok_token);
  _tiktok_username = std::move(tiktok_username);
  _tiktok_title = std::move(tiktok_title);
  _tiktok_category_id = std::move(tiktok_category_id);
  _tiktok_category_name = std::move(tiktok_category_name);
  _tiktok_audience_type = std::move(tiktok_audience_type);
  _overlay_variant = std::move(overlay_variant);
  _overlay_variants = std::move(overlay_variants);
  _delay_presets = std::move(delay_presets);
  _hotkeys_cfg = std::move(hotkeys_cfg);
  _delay_share_enabled = delay_share_enabled;
  _delay_share_id = std::move(delay_share_id);
  _delay_share_secret = std::move(delay_share_secret);
  _instant_delay = instant_delay;
}

}  // namespace qh
