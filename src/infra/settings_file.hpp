#pragma once
// The one way the process reads and writes its settings file.
//
//   auto doc = qh::read_settings_file(qh::settings_file_path());
//   qh::update_settings_file(path, [](qh::SettingsDocument& d) { d["language"] = "fr"; });
//
// Every operation runs under SETTINGS_LOCK and blocks its thread for the file's
// input and output. A write goes to a temporary file (mode 0600) in the same
// folder, is synced, and is renamed over the settings file, so the file on
// disk is always the old document or the new one, never a mixture. A settings
// file that is a symbolic link to a regular file of this user is written
// through: the link stays and its target is replaced, from its own folder.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qh {

// One JSON object; members keep the file's order, new ones follow.
using SettingsDocument = nlohmann::ordered_json;

// Serialises every settings operation of the process (re-entrant: an update
// reads and writes while holding it, and its `mutate` runs under it).
extern std::recursive_mutex SETTINGS_LOCK;

// A settings file that exists but cannot be read is never overwritten by an
// update, and a symbolic link that leads anywhere but to a regular file of
// this user is never replaced: the write raises this instead.
class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's configuration base folder, where programs keep their settings
// folders: $APPDATA when it is set and not empty, else $XDG_CONFIG_HOME when it
// is an absolute path, else ~/.config. Read at each call; creates nothing.
std::string user_config_base();
// The settings folder: user_config_base() + "/Quillhaven". Creates nothing.
std::string settings_dir();
// settings_dir() + "/quillhaven_config.json".
std::string settings_file_path();

// The file's object, a salvaged object, or an empty object; never fails for a
// missing, unreadable or damaged file (a damaged one is moved aside, and an
// object salvaged from it is written back in its place). Raises only when the
// existence test itself fails (for example, a folder on the way that may not
// be searched).
SettingsDocument read_settings_file(const std::string& path);

// Replaces the file whole with `doc` (a JSON object), creating its folder
// (0700) when missing. Raises on any failure; the file then keeps its previous
// content and no temporary file is left behind. Through a symbolic link it
// replaces the link's target when that is a regular file of this user;
// otherwise it logs an ERROR and raises SettingsFileError, leaving the link.
void write_settings_file(const std::string& path, const SettingsDocument& doc);

// Read, mutate, write as one step against every other settings operation.
// Raises SettingsFileError, writing nothing, when the file exists but cannot
// be read; an error of `mutate` also writes nothing.
void update_settings_file(const std::string& path, const std::function<void(SettingsDocument&)>& mutate);

// Removes the temporary files that writes cut short (a crash, a kill) left
// behind: regular files of this user named as a write names them
// ("quillhaven_config.json.tmp." and six characters), beside the settings file
// and, when it is a link, beside its target. Nothing else is touched. Called
// once at start, before anything writes; returns how many were removed.
size_t remove_stale_settings_temp_files(const std::string& path);

// The file holds secrets: a regular file at `path` that its group or others may
// use (made by hand, or by an older version) loses those rights, keeping the
// owner's. A link, a missing file or a failure changes nothing.
void close_settings_file_to_others(const std::string& path);

// Moves a damaged file aside to "<name>.json.corrupt-YYYYMMDD-HHMMSS" (local
// time), or, when that name is taken, to the first free one of "...-1", "...-2"
// and so on: an earlier copy is never replaced. The copy is closed to others
// (close_settings_file_to_others) before it moves. Logs a WARNING and returns
// normally when the move fails.
void _quarantine_settings(const std::string& path);

// Test seams: replace the renames (the swap, the move aside), the sleep
// between swap attempts and the clock that names a damaged copy.
// An empty member means the real call. Set them while no settings call runs.
struct SettingsFileHooks {
  // Returns 0, or the errno value of the failure. For the move aside it stands
  // for a rename that never replaces: EEXIST when `to` exists.
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<void(double seconds)> sleep;
  std::function<std::time_t()> now;
};
void set_settings_file_hooks(SettingsFileHooks hooks);

}  // namespace qh
