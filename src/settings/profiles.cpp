// Settings profiles: the store (up to 10 named sets of the profile-scoped
// keys, one of them active), its validation at construction, create, rename,
// delete, and the switch to another profile.
//
// The in-memory store is the reference for every write of the "profiles"
// block, so it must never hold what the file does not: each operation writes
// the block it would make on the settings writer thread, and only once the file
// holds it does the store take it. A failed write leaves the store as it was.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/unicode_text.hpp"
#include "settings/profile_errors.hpp"
#include "settings/settings_values.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace qh {

namespace {

bool is_profile_id(const std::string& id) {
  return !id.empty() && id.size() <= 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool is_profile_key(std::string_view key) {
  const auto& keys = StreamController::PROFILE_KEYS;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The keys of PROFILE_KEYS that `doc` holds, with their stored values (a copy
// that shares nothing with `doc`), in the document's order.
Json profile_keys_of(const Json& doc) {
  Json out = Json::object();
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (is_profile_key(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// Trimmed, then cut to PROFILE_NAME_MAX characters; an empty result is refused.
std::string prepare_name(const std::string& name) {
  std::string prepared = text::cut_chars(text::strip(name), StreamController::PROFILE_NAME_MAX);
  if (prepared.empty()) throw ProfileError(ProfileError::Kind::invalid, "name_required");
  return prepared;
}

std::string random_profile_id() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

SettingsProfile* find_profile(std::vector<SettingsProfile>& profiles, const std::string& pid) {
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const SettingsProfile& p) { return p.id == pid; });
  return it == profiles.end() ? nullptr : &*it;
}

// Sets each profile key of the top level to its value in `values`, removing
// the keys that `values` lacks.
void replace_profile_keys(SettingsDocument& cfg, const Json& values) {
  for (std::string_view key : StreamController::PROFILE_KEYS) {
    const std::string k(key);
    if (values.contains(k)) {
      cfg[k] = values[k];
    } else {
      cfg.erase(k);
    }
  }
}

// The "profiles" block of a store.
Json profiles_block(const std::string& active, const std::vector<SettingsProfile>& profiles) {
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(Json{{"id", p.id}, {"name", p.name}, {"data", p.data}});
  Json block = Json::object();
  block["active"] = active;
  block["list"] = std::move(list);
  return block;
}

}  // namespace

std::pair<std::string, std::vector<SettingsProfile>> StreamController::_clean_profiles(const Json& raw) {
  std::vector<SettingsProfile> profiles;
  std::set<std::string> seen;
  std::string active;
  if (raw.is_object()) {
    active = settings::text(raw, "active");
    if (const Json& list = settings::value(raw, "list"); list.is_array()) {
      for (const Json& element : list) {
        if (!element.is_object()) continue;
        std::string id = settings::text(element, "id");
        if (!is_profile_id(id) || seen.contains(id)) continue;
        seen.insert(id);
        std::string name = text::cut_chars(settings::text(element, "name"), PROFILE_NAME_MAX);
        profiles.push_back(
            SettingsProfile{std::move(id), std::move(name), profile_keys_of(settings::value(element, "data"))});
        if (static_cast<int>(profiles.size()) == MAX_PROFILES) break;
      }
    }
  }
  if (profiles.empty()) profiles.push_back(SettingsProfile{"default", "", Json::object()});
  if (!find_profile(profiles, active)) active = profiles.front().id;
  return {std::move(active), std::move(profiles)};
}

std::optional<std::string> StreamController::_profile_switch_blocker() {
  const bool any_stream = _any_publisher_connected();
  if (_connected.load() || any_stream || !_orphaned_relays.empty() || _tiktok.session()) return "streaming";
  return std::nullopt;
}

Json StreamController::_profiles_payload() {
  Json list = Json::array();
  for (const auto& p : _profiles) list.push_back(Json{{"id", p.id}, {"name", p.name}});
  Json payload = Json::object();
  payload["active"] = _profiles_active;
  payload["profiles"] = std::move(list);
  payload["max"] = MAX_PROFILES;
  payload["locked"] = _profile_switch_blocker().value_or("");
  return payload;
}

void StreamController::_persist_profiles(SettingsDocument& cfg) {
  cfg["profiles"] = profiles_block(_profiles_active, _profiles);
}

aio::Awaitable<void> StreamController::_persist_store(std::vector<SettingsProfile> next) {
  const std::string path = _get_settings_path();
  Json block = profiles_block(_profiles_active, next);
  co_await _settings_step([path, block = std::move(block)] {
    update_settings_file(path, [&](SettingsDocument& cfg) { cfg["profiles"] = block; });
  });
  _profiles = std::move(next);
}

aio::Awaitable<Json> StreamController::_snapshot_profile_keys() {
  // Read back from a file that could not be written, the snapshot would hold
  // the values stored before, not the ones in force: the caller fails instead.
  std::string path;
  try {
    path = _get_settings_path();
  } catch (...) {
    throw std::runtime_error(_note_save_failure(std::current_exception()));
  }
  auto keys = std::make_shared<Json>();
  co_await _settings_step([path, values = _settings_values(), keys] {
    try {
      _store_settings_values(path, values);
    } catch (...) {
      throw std::runtime_error(_note_save_failure(std::current_exception()));
    }
    *keys = profile_keys_of(_read_settings_at(path));
  });
  co_return std::move(*keys);
}

aio::Awaitable<SettingsProfile> StreamController::_create_profile(std::string name) {
  if (static_cast<int>(_profiles.size()) >= MAX_PROFILES) throw ProfileError(ProfileError::Kind::invalid, "too_many");
  SettingsProfile profile;
  profile.name = prepare_name(name);
  do {
    profile.id = random_profile_id();
  } while (find_profile(_profiles, profile.id));
  // A copy of the active profile as stored, without its delay-share identity.
  profile.data = co_await _snapshot_profile_keys();
  for (std::string_view key : PROFILE_UNIQUE_KEYS) profile.data.erase(std::string(key));
  std::vector<SettingsProfile> next = _profiles;
  next.push_back(profile);
  co_await _persist_store(std::move(next));
  server_log()->info("[profile] cree ({} profils)", _profiles.size());
  co_return profile;
}

aio::Awaitable<void> StreamController::_rename_profile(std::string pid, std::string name) {
  const std::string prepared = prepare_name(name);
  if (!find_profile(_profiles, pid)) throw ProfileError(ProfileError::Kind::not_found, "not_found");
  std::vector<SettingsProfile> next = _profiles;
  find_profile(next, pid)->name = prepared;
  co_await _persist_store(std::move(next));
}

aio::Awaitable<void> StreamController::_delete_profile(std::string pid) {
  if (pid == _profiles_active) throw ProfileError(ProfileError::Kind::invalid, "active");
  if (!find_profile(_profiles, pid)) throw ProfileError(ProfileError::Kind::not_found, "not_found");
  std::vector<SettingsProfile> next = _profiles;
  std::erase_if(next, [&](const SettingsProfile& p) { return p.id == pid; });
  co_await _persist_store(std::move(next));
  server_log()->info("[profile] supprime ({} profils)", _profiles.size());
}

aio::Awaitable<void> StreamController::_activate_profile(std::string pid) {
  if (auto reason = _profile_switch_blocker()) throw ProfileError(ProfileError::Kind::refused, *reason);
  const SettingsProfile* target = find_profile(_profiles, pid);
  if (!target) throw ProfileError(ProfileError::Kind::not_found, "not_found");
  if (pid == _profiles_active) co_return;

  const Json incoming = target->data;
  if (const aio::Task& login = _tiktok.login_task(); login && !login.done()) login.cancel();

  {
    // Until the incoming values are in force, the ones in memory are those of
    // the profile being left: saves and settings routes wait (_switch_done).
    _switch_done = std::make_shared<aio::Event>();
    struct SwitchEnd {
      StreamController& c;
      ~SwitchEnd() {
        std::exchange(c._switch_done, nullptr)->set();
        if (std::exchange(c._save_after_switch, false)) c._queue_settings_save();
      }
    } switch_end{*this};

    // One write under the settings lock: the current values as the settings
    // writer stores them become the profile's snapshot, and the incoming values
    // take their place at the top level. Taking the snapshot inside the same
    // write means that a failed write loses nothing and changes nothing. Then
    // the reload, with the reader used at start; the document just written
    // stands in for a read that fails.
    struct Switched {
      std::vector<SettingsProfile> profiles;
      Json snapshot;
      SettingsDocument reread;
    };
    auto switched = std::make_shared<Switched>();
    switched->profiles = _profiles;
    const std::string path = _get_settings_path();
    co_await _settings_step(
        [path, values = _settings_values(), incoming, previous_active = _profiles_active, pid, switched] {
          SettingsDocument written;
          update_settings_file(path, [&](SettingsDocument& cfg) {
            _apply_settings_values(cfg, values);
            switched->snapshot = profile_keys_of(cfg);
            replace_profile_keys(cfg, incoming);
            find_profile(switched->profiles, previous_active)->data = switched->snapshot;
            find_profile(switched->profiles, pid)->data = Json::object();
            cfg["profiles"] = profiles_block(pid, switched->profiles);
            written = cfg;
          });
          try {
            switched->reread = _read_settings_at(_get_settings_path());
          } catch (const std::exception& e) {
            server_log()->warn("[profile] relecture impossible, document ecrit repris : {}", aio::describe(e));
            switched->reread = std::move(written);
          }
        });
    const std::string previous_active = _profiles_active;
    const std::vector<SettingsProfile> previous = std::exchange(_profiles, switched->profiles);
    _profiles_active = pid;

    // A load that fails puts the file and the store back to the profile that
    // was active, whose values the controller still holds.
    std::exception_ptr load_failure;
    try {
      _load_profile_state(switched->reread);
    } catch (...) {
      load_failure = std::current_exception();
    }
    if (load_failure) {
      _profiles_active = previous_active;
      _profiles = previous;
      try {
        co_await _settings_step(
            [path, snapshot = switched->snapshot, block = profiles_block(_profiles_active, _profiles)] {
              update_settings_file(path, [&](SettingsDocument& cfg) {
                replace_profile_keys(cfg, snapshot);
                cfg["profiles"] = block;
              });
            });
      } catch (const std::exception& e) {
        server_log()->error("[profile] retour au profil {} non enregistre : {}", previous_active, aio::describe(e));
      }
      std::rethrow_exception(load_failure);
    }
  }

  _tiktok.forget_account();
  _destination_facts_changed();

  _telemetry.delay_share().forget_pushes();
  if (_delay_share_enabled) _ensure_delay_share_identity();
  _wake_delay_share();

  const int64_t window = _standby_target_ms();
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (buffer) buffer->set_standby_ms(window);
  }
  if (window == 0) {
    std::lock_guard lock(_delay_mu);
    _clear_standby_live_gaps();
  }
  server_log()->info("[profile] actif : {}", pid);
}

}  // namespace qh
