// The settings document as the controller reads it at construction.
//
// These are the least forms the controller's construction needs: the
// profile-scoped fields with plain cleaning (secrets through the storage
// adapters) and the implicit profile. Destination ids and the profile store
// belong to the settings subsystem proper; the path, the read and the write
// are in settings_document.cpp.
#include "controller/server.hpp"
#include "settings/settings_values.hpp"

namespace qh {

namespace {

// A list that is no array gives no targets, and an entry that is no object is skipped; the rest
// keep their order, with no check for repeated ids. Mode, codec and provider are set only for the
// texts named here, so an unknown one leaves the default of RelayTarget.
std::vector<RelayTarget> load_relay_targets(const Json& raw) {
  std::vector<RelayTarget> out;
  if (!raw.is_array()) return out;
  for (const auto& entry : raw) {
    if (!entry.is_object()) continue;
    RelayTarget t;
    t.id = settings::text(entry, "id");
    t.name = settings::text(entry, "name");
    t.url = settings::text(entry, "url");
    t.key = StreamController::_decrypt_from_storage(settings::text(entry, "key")).value_or("");
    std::string mode = settings::text(entry, "mode");
    if (mode == "horizontal" || mode == "vertical") t.mode = mode;
    if (settings::text(entry, "codec") == "compat") t.codec = "compat";
    if (settings::text(entry, "provider") == "tiktok") t.provider = "tiktok";
    // A missing key counts as true, but a stored null, 0 or empty text turns the target off.
    t.enabled = settings::flag(entry, "enabled", true);
    out.push_back(std::move(t));
  }
  return out;
}

// Gives the empty text both for a missing secret and for one that cannot be decrypted, so the
// caller cannot tell the two apart.
std::string clear_secret(const Json& doc, std::string_view key) {
  return StreamController::_decrypt_from_storage(settings::text(doc, key)).value_or("");
}

}  // namespace

// Assigns each field whether or not its key is stored, so nothing from an earlier document
// survives: a missing "use_custom_rtmp", for example, gives false.
void StreamController::_load_profile_state(const SettingsDocument& saved_config) {
  const Json& cfg = saved_config;
  _ingest_host_setting = settings::text(cfg, "twitch_server");
  _use_custom_rtmp = settings::flag(cfg, "use_custom_rtmp");
  _custom_rtmp_server = settings::text(cfg, "custom_rtmp_server");
  _custom_stream_key = clear_secret(cfg, "custom_stream_key");
  _custom_stream_keys.clear();
  if (const Json& keys = settings::value(cfg, "custom_stream_keys"); keys.is_object()) {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      // Empty and undecryptable keys are left out, so an index found in the map has a usable text.
      std::string key = _decrypt_from_storage(*it).value_or("");
      if (!key.empty()) _custom_stream_keys.insert_or_assign(it.key(), std::move(key));
    }
  }
  _relay_targets = load_relay_targets(settings::value(cfg, "relay_targets"));
  _relay_swap_orientation = settings::flag(cfg, "relay_swap_orientation");
  _multistream_enabled = settings::flag(cfg, "multistream_enabled");

  // When "tiktok" is missing this refers to a shared null, which the readers below accept, giving
  // empty texts.
  const Json& tiktok = settings::value(cfg, "tiktok");
  _tiktok_token = clear_secret(tiktok, "token");
  _tiktok_username = settings::text(tiktok, "username");
  _tiktok_title = settings::text(tiktok, "title");
  _tiktok_category_id = settings::text(tiktok, "category_id");
  _tiktok_category_name = settings::text(tiktok, "category_name");
  _tiktok_audience_type = settings::text(tiktok, "audience_type") == "1" ? "1" : "0";

  // The overlay comes from the defaults, not from the document; the map receives an entry under
  // the chosen name so that a lookup by it succeeds.
  _overlay_variant = std::string(DEFAULT_OVERLAY_VARIANT);
  _overlay_variants.clear();
  _overlay_variants.insert_or_assign(_overlay_variant, OVERLAY_CHIP_DEFAULTS());

  _delay_presets.clear();
  const auto max_s = static_cast<int64_t>(buffer_seconds);
  if (const Json& presets = settings::value(cfg, "delay_presets"); presets.is_array()) {
    for (const auto& p : presets) {
      // The range is checked before the cast to int. A real such as 30.0 is refused, and the limit
      // counts accepted entries, so a refused one uses up no place.
      if (p.is_number_integer() && p.get<int64_t>() > 0 && p.get<int64_t>() <= max_s &&
          static_cast<int>(_delay_presets.size()) < MAX_EXTRA_DELAY_PRESETS) {
        _delay_presets.push_back(static_cast<int>(p.get<int64_t>()));
      }
    }
  }

  const Json& instant = settings::value(cfg, "instant_delay");
  _instant_delay = InstantDelaySettings{};
  _instant_delay.enabled = settings::flag(instant, "enabled");
  if (const Json& preload = settings::value(instant, "preload_s"); preload.is_number_integer()) {
    for (int choice : INSTANT_PRELOAD_CHOICES) {
      if (preload.get<int64_t>() == choice) _instant_delay.preload_s = choice;
    }
  }

  const Json& hotkeys = settings::value(cfg, "hotkeys");
  // A name before :: is looked up among namespaces and types, so the local variable hotkeys does
  // not hide the one meant here.
  _hotkeys_cfg = hotkeys.is_object() ? hotkeys : hotkeys::HotkeyConfig::object();

  _delay_share_enabled = settings::flag(cfg, "delay_share_enabled");
  _delay_share_id = settings::text(cfg, "delay_share_id");
  _delay_share_secret = clear_secret(cfg, "delay_share_secret");
}

std::pair<std::string, std::vector<SettingsProfile>> StreamController::_clean_profiles(const Json& raw) {
  (void)raw;  // the stored profile list is read by the profile store
  return {"default", {SettingsProfile{"default", "", Json::object()}}};
}

}  // namespace qh
