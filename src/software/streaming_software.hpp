#pragma once
// Inspection of the broadcasting software's own settings and process: whether
// OBS Studio or Streamlabs Desktop is set to stream to our ingest and runs.
//
// The readers are plain functions of a path, without state; SoftwareWatcher
// caches their results by modification time and adds the process check. The
// broadcasting software's files are read, never written, and the stream key
// never leaves read_service: only whether one is there. Every failure becomes a
// value of the result (null: not determined); only a file over the size bound
// is logged.
//
//   SoftwareWatcher watcher;                    // event loop only
//   Json d = watcher.detect("obs", 1935);      // d["configured"], d["running"]
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qh::software {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The broadcasting-software choices the user can make.
inline constexpr std::array<std::string_view, 3> SOFTWARES = {"obs", "slobs", "other"};

// ---- settings files -------------------------------------------------------------

// Host names that count as the local ingest, compared after lower-casing.
inline constexpr std::array<std::string_view, 4> _LOCAL_HOSTS = {"127.0.0.1", "localhost", "::1", "[::1]"};
// The RTMP port of an address that names none (or port 0).
inline constexpr int DEFAULT_RTMP_PORT = 1935;
// The longest server text passed on, in characters.
inline constexpr size_t MAX_SERVER_CHARS = 120;
// The largest settings file read; a larger one counts as unreadable (one INFO
// line names it).
inline constexpr size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// The base folder of the programs' settings folders: $APPDATA when set and not
// empty, else $XDG_CONFIG_HOME when absolute, else ~/.config (the lookup of our
// own settings folder). OBS Studio on Linux keeps "obs-studio" there.
fs::path _appdata();

// Section -> key -> value, names as written (case-sensitive).
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// The INI file, or nothing when it is missing, not a regular file, unreadable,
// larger than MAX_SETTINGS_FILE_BYTES, not UTF-8 or has a syntax error. A leading byte-order mark is skipped; a
// repeated section continues the earlier one and a repeated key keeps its last
// value; values are literal; "#" and ";" start comment lines; a line indented
// deeper than its key line continues that key's value.
std::optional<IniFile> _read_ini(const fs::path& path);
// The same rules over a file's bytes.
std::optional<IniFile> _parse_ini(std::string_view bytes);

// The active profile of the OBS settings folder: (display name, profile
// folder), from "user.ini" else "global.ini", section "Basic". (null, null)
// when neither names a profile folder that exists. A "ProfileDir" that is not
// one plain path component, or whose folder resolves outside
// "basic/profiles", names no profile.
std::pair<std::optional<std::string>, std::optional<fs::path>> obs_active_profile(const fs::path& obs_dir);

// Whether the server text is an rtmp:// or rtmps:// address of the local
// ingest on `ingest_port` (no port or port 0: 1935). The path is not looked at.
bool is_our_server(const std::optional<std::string_view>& server, int ingest_port);

// The service summary of a "service.json": {"service", "points_here",
// "server", "key_present", "bandwidth_test"}, or null when the file cannot be
// read or parsed, is not an object or has no "settings" object.
Json read_service(const fs::path& path, int ingest_port);
// The same over a file's bytes.
Json _parse_service(std::string_view bytes, int ingest_port);

// The output flags of a "basic.ini", section "Stream1": {"multitrack",
// "extra_canvas"}, each true, false or null (key or file absent).
Json read_outputs(const fs::path& path);

// ---- detection --------------------------------------------------------------------

// Executable names, lower case, that show that a program runs. "obs" is OBS
// Studio's executable on Linux; the others are the programs' Windows names.
inline const std::map<std::string, std::set<std::string>, std::less<>> _PROCESS_NAMES = {
    {"obs", {"obs64.exe", "obs32.exe", "obs.exe", "obs"}},
    {"slobs", {"streamlabs obs.exe", "streamlabs desktop.exe"}},
};
// The age after which the process list is taken again.
inline constexpr double PROCESS_TTL_S = 10.0;

// The running executables' names, lower case (the /proc reader).
std::set<std::string> process_names();

// The cached detection of the broadcasting software. Constructing it reads no
// file: it starts with an empty file cache and a process list that counts as
// stale. One thread at a time (the event loop).
class SoftwareWatcher {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic
  using Lister = std::function<std::set<std::string>()>;
  using Reader = std::function<Json(const fs::path&)>;
  // The three file readers, replaceable to count or fail them in tests. An
  // empty member means the real reader ("profile": [name, folder] of
  // obs_active_profile on the OBS settings folder).
  struct Readers {
    Reader profile;
    std::function<Json(const fs::path&, int)> service;
    Reader outputs;
  };

  // appdata: the base folder (none: _appdata() at each call); clock: the
  // monotonic clock by default; lister: process_names by default.
  explicit SoftwareWatcher(std::optional<fs::path> appdata = std::nullopt, Clock clock = {}, Lister lister = {},
                           Readers readers = {});

  // The SoftwareDetection of "obs" or "slobs" (twelve keys), or
  // {"software", "supported": false} for anything else, which reads nothing.
  // An error a reader lets through reaches the caller.
  Json detect(std::string_view program, int ingest_port);
  // Empties both caches: the next detect reads every file and lists the processes.
  void forget();

  // The program's settings folder under the base folder.
  fs::path _root(std::string_view program) const;
  // The reader's result for the file, read again only when its modification
  // time (ns) differs from the cached one; null, and the entry dropped, when
  // the file cannot be queried. A null path gives null and touches nothing.
  Json _cached(std::string_view kind, const std::optional<fs::path>& path, const Reader& reader);
  // Whether an executable of the program runs, from a list at most
  // PROCESS_TTL_S old, names lower-cased; a lister that fails counts as an
  // empty list.
  bool _running(std::string_view program);

 private:
  Json _profile(const fs::path& obs_dir) const;

  std::optional<fs::path> _appdata;
  Clock _clock;
  Lister _list_processes;
  Readers _readers;
  struct Entry {
    int64_t mtime_ns;
    Json result;
  };
  std::map<std::pair<std::string, std::string>, Entry> _cache;
  // Time taken (none: never, so the next call lists) and the names.
  std::pair<std::optional<double>, std::set<std::string>> _procs;
};

}  // namespace qh::software
