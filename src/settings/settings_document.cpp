// The settings document: where it lives, how the controller reads it (putting
// secrets still stored in clear text under protection) and how it writes back
// every key it owns while keeping everybody else's keys where they stand.
// Stored secrets go through the protected-value adapters at the end.
#include "aio/errors.hpp"
#include "controller/server.hpp"

#include "aio/loop.hpp"
#include "aio/sync.hpp"
#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "settings/crypto.hpp"
#include "settings/settings_values.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

namespace qh {

namespace {

using settings::truthy;

bool is_clear_secret(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() &&
         !value.get_ref<const std::string&>().starts_with(crypto::DPAPI_PREFIX);
}

// The protected form of a clear-text secret found by the read, or nothing when
// protection cannot be had (the value then stays as it is).
std::optional<std::string> migrate(const Json& value) {
  if (!is_clear_secret(value) || !crypto::is_available()) return std::nullopt;
  auto stored = crypto::protect(value.get<std::string>());
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

// Protects in place every secret of `doc` (the document's top level, or a
// profile's stored keys) still in clear text, logging each by its place, never
// its value. A true non-string value in the place of a single key becomes "".
// Whether anything changed.
bool protect_clear_secrets(Json& doc, const std::string& where) {
  bool changed = false;
  auto protect_at = [&](Json& slot, const std::string& name) {
    if (auto stored = migrate(slot)) {
      slot = *stored;
      changed = true;
      server_log()->info("Migrated cleartext secret '{}{}' to DPAPI", where, name);
    }
  };
  for (const char* key : {"custom_stream_key", "delay_share_secret"}) {
    if (!doc.contains(key)) continue;
    Json& value = doc[key];
    if (truthy(value) && !value.is_string()) {
      value = "";
      changed = true;
      continue;
    }
    protect_at(value, key);
  }
  if (auto it = doc.find("custom_stream_keys"); it != doc.end() && it->is_object()) {
    for (auto& [index, value] : it->items()) protect_at(value, "custom_stream_keys[" + index + "]");
  }
  auto protect_targets = [&](Json& list, const std::string& name) {
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_object() && list[i].contains("key")) {
        protect_at(list[i]["key"], name + "[" + std::to_string(i) + "].key");
      }
    }
  };
  if (auto it = doc.find("relay_targets"); it != doc.end()) {
    if (it->is_array()) protect_targets(*it, "relay_targets");
    // The older layout: stream index -> list of destinations.
    if (it->is_object()) {
      for (auto& [index, list] : it->items()) protect_targets(list, "relay_targets[" + index + "]");
    }
  }
  if (auto it = doc.find("tiktok"); it != doc.end() && it->is_object() && it->contains("token")) {
    protect_at((*it)["token"], "tiktok.token");
  }
  return changed;
}

Json stored_relay_target(const RelayTarget& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["url"] = t.url;
  j["key"] = StreamController::_encrypt_for_storage(t.key);
  j["mode"] = t.mode.empty() ? "horizontal" : t.mode;
  j["codec"] = t.codec.empty() ? "quality" : t.codec;
  j["provider"] = t.provider;
  j["enabled"] = t.enabled;
  return j;
}

template <class Map>
Json object_of(const Map& map) {
  Json j = Json::object();
  for (const auto& [key, value] : map) j[key] = value;
  return j;
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string StreamController::_get_settings_path() {
  namespace fs = std::filesystem;
  const fs::path dir = settings_dir();
  // The folder may come to hold secrets: it is made for this user alone.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create the settings folder", dir,
                               std::error_code(errno, std::generic_category()));
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("cannot create the settings folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return (dir / SETTINGS_FILE).string();
}

SettingsDocument StreamController::_read_settings_at(const std::string& path) {
  std::lock_guard lock(SETTINGS_LOCK);
  // The file holds secrets: one that others may read is closed to them.
  close_settings_file_to_others(path);
  SettingsDocument cfg = read_settings_file(path);
  if (cfg.empty()) return cfg;

  bool changed = protect_clear_secrets(cfg, "");
  // A profile's stored keys hold the same secrets in the same places.
  if (auto profiles = cfg.find("profiles"); profiles != cfg.end() && profiles->is_object()) {
    if (auto list = profiles->find("list"); list != profiles->end() && list->is_array()) {
      for (size_t i = 0; i < list->size(); ++i) {
        Json& profile = (*list)[i];
        if (!profile.is_object() || !profile.contains("data") || !profile["data"].is_object()) continue;
        changed = protect_clear_secrets(profile["data"], "profiles.list[" + std::to_string(i) + "].data.") || changed;
      }
    }
  }

  if (changed) {
    try {
      write_settings_file(path, cfg);
    } catch (const std::exception& e) {
      server_log()->warn("Failed to persist migrated config: {}", aio::describe(e));
    }
  }
  return cfg;
}

SettingsDocument StreamController::_read_settings() { return _read_settings_at(_get_settings_path()); }

namespace {

// Puts the controller's keys into the document read from the file: a key
// already there keeps its place, a new one comes after the others.
void apply_controller_values(SettingsDocument& doc, const Json& values) {
  doc.erase("anonymous_stats");
  for (const auto& [key, value] : values.items()) doc[key] = value;
}

// One save as the writer thread runs it: the values were taken on the loop.
WorkQueue::Job save_job(std::string path, Json values) {
  return
      [path = std::move(path), values = std::move(values)] { StreamController::_store_settings_values(path, values); };
}

}  // namespace

std::string StreamController::_note_save_failure(std::exception_ptr failure) {
  std::string text = "unknown error";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    text = aio::describe(e);
  } catch (...) {
  }
  server_log()->error("Failed to save server config: {}", text);
  return text;
}

std::optional<std::string> StreamController::_write_settings() {
  // Never throws to its caller. Behind every save still queued, so that it
  // never lands before an earlier one.
  try {
    _settings_saves.run(save_job(_get_settings_path(), _settings_values()));
    return std::nullopt;
  } catch (...) {
    return _note_save_failure(std::current_exception());
  }
}

aio::Awaitable<std::optional<std::string>> StreamController::_save_settings() {
  // The values are taken once a profile switch under way has put its own in place.
  co_await _profile_switch_settled();
  const aio::Executor ex = co_await asio::this_coro::executor;
  WorkQueue::Job job;
  try {
    job = save_job(_get_settings_path(), _settings_values());
  } catch (...) {
    co_return _note_save_failure(std::current_exception());
  }
  const auto outcome = hand_over(_settings_saves, ex, std::move(job));
  co_await outcome->waiter.wait();
  if (outcome->failure) co_return _note_save_failure(std::move(outcome->failure));
  co_return std::nullopt;
}

void StreamController::_queue_settings_save() {
  if (_switch_done) {
    // Values taken now would be those of the profile being left.
    _save_after_switch = true;
    return;
  }
  try {
    _settings_saves.push(save_job(_get_settings_path(), _settings_values()), [](std::exception_ptr failure) {
      if (failure) _note_save_failure(std::move(failure));
    });
  } catch (...) {
    _note_save_failure(std::current_exception());
  }
}

aio::Awaitable<void> StreamController::_settings_step(WorkQueue::Job job) {
  const aio::Executor ex = co_await asio::this_coro::executor;
  const auto outcome = hand_over(_settings_saves, ex, std::move(job));
  // The job runs whatever happens here: its caller learns what it wrote.
  while (!outcome->waiter.notified()) {
    try {
      co_await outcome->waiter.wait();
    } catch (const aio::Cancelled&) {
    }
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

aio::Awaitable<void> StreamController::_profile_switch_settled() {
  while (const std::shared_ptr<aio::Event> done = _switch_done) co_await done->wait();
}

void StreamController::_store_settings_values(const std::string& path, const Json& values) {
  update_settings_file(path, [&](SettingsDocument& doc) { apply_controller_values(doc, values); });
  server_log()->info("Server config saved to {}", path);
}

void StreamController::_fail_if_not_saved(const std::optional<std::string>& failure) {
  if (!failure) return;
  throw http::ApiError(500, "settings not saved: " + *failure, Json{{"kept_in_memory", true}});
}

void StreamController::_queue_settings_change(std::function<void(SettingsDocument&)> change,
                                              std::function<void(const std::string& reason)> failed) {
  std::string path;
  try {
    path = _get_settings_path();
  } catch (const std::exception& e) {
    failed(aio::describe(e));
    return;
  }
  _settings_saves.push([path = std::move(path), change = std::move(change)] { update_settings_file(path, change); },
                       [failed = std::move(failed)](std::exception_ptr failure) {
                         if (!failure) return;
                         try {
                           std::rethrow_exception(std::move(failure));
                         } catch (const std::exception& e) {
                           failed(aio::describe(e));
                         } catch (...) {
                           failed("unknown error");
                         }
                       });
}

void StreamController::_mutate(SettingsDocument& existing_config) {
  _apply_settings_values(existing_config, _settings_values());
}

void StreamController::_apply_settings_values(SettingsDocument& doc, const Json& values) {
  apply_controller_values(doc, values);
}

Json StreamController::_settings_values() {
  Json c = Json::object();
  c["twitch_server"] = _ingest_host_setting;
  c["use_custom_rtmp"] = _use_custom_rtmp;
  c["custom_rtmp_server"] = _custom_rtmp_server;
  c["custom_stream_key"] = _encrypt_for_storage(_custom_stream_key);
  Json keys = Json::object();
  for (const auto& [index, key] : _custom_stream_keys) keys[index] = _encrypt_for_storage(key);
  c["custom_stream_keys"] = std::move(keys);
  Json targets = Json::array();
  for (const auto& target : _relay_targets) targets.push_back(stored_relay_target(target));
  // Destinations whose key could not be read stay in the file as stored.
  for (const auto& held : _unreadable_relay_targets) targets.push_back(held);
  c["relay_targets"] = std::move(targets);
  Json tiktok = Json::object();
  tiktok["token"] = _encrypt_for_storage(_tiktok_token);
  tiktok["username"] = _tiktok_username;
  tiktok["title"] = _tiktok_title;
  tiktok["category_id"] = _tiktok_category_id;
  tiktok["category_name"] = _tiktok_category_name;
  tiktok["audience_type"] = _tiktok_audience_type;
  c["tiktok"] = std::move(tiktok);
  c["relay_swap_orientation"] = _relay_swap_orientation;
  c["multistream_enabled"] = _multistream_enabled;
  Json overlay = Json::object();
  overlay["variant"] = _overlay_variant;
  overlay["variants"] = object_of(_overlay_variants);
  c["overlay"] = std::move(overlay);
  c["auto_send_logs"] = _auto_send_logs.load();
  c["auto_update_boot"] = _auto_update_boot.load();
  const telemetry::UsageStats& stats = _telemetry.stats();
  c["usage_count"] = stats.enabled;
  c["stats_consent"] = optional_json(stats.consent);
  c["stats_consent_terms"] = stats.consent_terms;
  c["stats_withdraw_pending"] = stats.withdraw_pending;
  c["stats_id"] = stats.id;
  c["stats_id_born"] = stats.id_born;
  c["stats_last_day"] = stats.last_day;
  c["stats_stream_day"] = stats.stream_day;
  c["stats_last_version"] = stats.last_version;
  c["stats_twitch_ids"] = stats.twitch_ids;
  c["streaming_software"] = optional_json(_streaming_software);
  c["obs_sources_seen"] = object_of(_setup.obs_pages().sources_ever);
  c["delay_presets"] = _delay_presets;
  c["hotkeys"] = _hotkeys_cfg;
  c["delay_share_enabled"] = _delay_share_enabled;
  c["delay_share_id"] = _delay_share_id;
  c["delay_share_secret"] = _encrypt_for_storage(_delay_share_secret);
  c["install_id"] = stats.install_id;
  c["twitter_prompt_seen"] = _twitter_prompt_seen;
  c["tutorial_seen"] = _tutorial_seen;
  c["language"] = optional_json(language_code(_language.load()));
  Json instant = Json::object();
  instant["enabled"] = _instant_delay.enabled;
  instant["preload_s"] = _instant_delay.preload_stored_real == _instant_delay.preload_s
                             ? Json(static_cast<double>(_instant_delay.preload_s))
                             : Json(_instant_delay.preload_s);
  c["instant_delay"] = std::move(instant);
  return c;
}

// ---------------------------------------------------------------------------
// Protected values as the settings code stores and reads them.

std::string StreamController::_encrypt_for_storage(const std::string& plaintext) {
  if (plaintext.empty()) return "";
  if (auto stored = crypto::protect(plaintext)) return *stored;
  // A secret that cannot be protected is never written in clear text: it
  // stays in memory only, and the next write tries again.
  if (crypto::is_available()) {
    server_log()->warn(
        "DPAPI protect() failed; stream key kept in memory only, not stored (check logs for the underlying error).");
  }
  return "";
}

std::optional<std::string> StreamController::_decrypt_from_storage(const Json& value) {
  if (!truthy(value)) return std::string();
  return crypto::unprotect(value.is_string() ? value.get<std::string>() : pyfmt::py_str(value));
}

}  // namespace qh
