/*
 * Builds the detection result for one program: it locates the profile folder, reads the service
 * and output settings from it, and looks for the program in the process list. File results are
 * reused while the modification time stays the same, and the process list until it reaches
 * PROCESS_TTL_S. The profile step comes first because its folder decides which files are read.
 * Both caches are plain members changed without a lock, so calls on one watcher must not overlap.
 */
#include "software/streaming_software.hpp"

#include "infra/settings_file.hpp"
#include "infra/text.hpp"
#include "platform/process_list.hpp"

#include <sys/stat.h>

#include <chrono>

namespace qh::software {

namespace {

std::optional<int64_t> mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2,000,000,005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path _appdata() { return fs::path(user_config_base()); }

std::set<std::string> process_names() { return platform::process_names(); }

// ---- SoftwareWatcher -------------------------------------------------------------

SoftwareWatcher::SoftwareWatcher(std::optional<fs::path> appdata, Clock clock, Lister lister, Readers readers)
    : _appdata(std::move(appdata)),
      _clock(clock ? std::move(clock) : Clock(steady_seconds)),
      _list_processes(lister ? std::move(lister) : Lister([] { return process_names(); })),
      _readers(std::move(readers)) {
  // Calling an empty std::function throws, so these two get defaults here; an empty profile reader
  // stays empty because _profile tests for it.
  if (!_readers.service) _readers.service = read_service;
  if (!_readers.outputs) _readers.outputs = read_outputs;
}

fs::path SoftwareWatcher::_root(std::string_view program) const {
  // The qualified name is needed: inside the class, _appdata means the member, which hides the
  // free function.
  const fs::path base = _appdata ? *_appdata : software::_appdata();
  return base / (program == "obs" ? "obs-studio" : "slobs-client");
}

Json SoftwareWatcher::_profile(const fs::path& obs_dir) const {
  if (_readers.profile) return _readers.profile(obs_dir);
  auto [name, folder] = obs_active_profile(obs_dir);
  return Json::array({name ? Json(*name) : Json(nullptr), folder ? Json(folder->string()) : Json(nullptr)});
}

Json SoftwareWatcher::_cached(std::string_view kind, const std::optional<fs::path>& path, const Reader& reader) {
  if (!path) return nullptr;
  // The kind is part of the key so that different readers' results for one path stay apart.
  std::pair<std::string, std::string> key{std::string(kind), path->string()};
  // Taken before the read: if the file is rewritten meanwhile, the entry carries the older time
  // and the next call reads again.
  const auto mtime = mtime_ns(*path);
  if (!mtime) {
    _cache.erase(key);
    return nullptr;
  }
  if (auto it = _cache.find(key); it != _cache.end() && it->second.mtime_ns == *mtime) return it->second.result;
  // If the reader throws, nothing is stored, so the next call tries again.
  Json result = reader(*path);
  _cache.insert_or_assign(std::move(key), Entry{*mtime, result});
  return result;
}

bool SoftwareWatcher::_running(std::string_view program) {
  const double now = _clock();
  // A list taken at 100.0 still serves at 109.9 and is replaced at 110.0.
  if (!_procs.first || now - *_procs.first >= PROCESS_TTL_S) {
    std::set<std::string> names;
    try {
      for (const auto& name : _list_processes()) names.insert(text::ascii_lower(name));
    } catch (...) {
      names.clear();  // a failed listing counts as an empty one until it is stale
    }
    _procs = {now, std::move(names)};
  }
  const auto entry = _PROCESS_NAMES.find(program);
  if (entry == _PROCESS_NAMES.end()) return false;
  for (const auto& name : entry->second) {
    if (_procs.second.contains(name)) return true;
  }
  return false;
}

void SoftwareWatcher::forget() {
  _cache.clear();
  _procs = {std::nullopt, {}};
}

Json SoftwareWatcher::detect(std::string_view program, int ingest_port) {
  if (program != "obs" && program != "slobs") return {{"software", program}, {"supported", false}};
  const fs::path root = _root(program);
  std::error_code ec;
  const bool installed = fs::is_directory(root, ec);
  Json profile = nullptr;
  std::optional<fs::path> profile_dir;
  if (program == "obs") {
    // Without a "user.ini" to query, _cached returns null and never calls the lambda; the direct
    // call below then does the lookup.
    Json pair = _cached("profile", root / "user.ini", [&](const fs::path&) { return _profile(root); });
    // Only a found profile is served from the cache.
    if (!pair.is_array() || pair.size() != 2 || pair[1].is_null()) pair = _profile(root);
    profile = pair[0];
    if (pair[1].is_string()) profile_dir = fs::path(pair[1].get<std::string>());
  } else if (installed) {
    // Here the settings folder itself serves as the profile folder, and the profile name stays
    // null.
    profile_dir = root;
  }
  auto in_profile = [&](const char* file) {
    // With no profile folder the path is empty, so _cached gives null and no reader runs.
    return profile_dir ? std::optional<fs::path>(*profile_dir / file) : std::nullopt;
  };
  const Json service = _cached("service", in_profile("service.json"),
                               [&](const fs::path& p) { return _readers.service(p, ingest_port); });
  Json outputs = _cached("outputs", in_profile("basic.ini"), _readers.outputs);
  // The value() lookups below throw on a null JSON value, so an object with both flags
  // undetermined takes its place.
  if (outputs.is_null()) outputs = {{"multitrack", nullptr}, {"extra_canvas", nullptr}};
  const bool running = _running(program);

  // Guards each service lookup below: a null summary gives false or "" instead of an exception
  // from value().
  const bool have = service.is_object();
  Json out = Json::object();
  out["software"] = program;
  out["supported"] = true;
  out["installed"] = installed;
  out["profile"] = profile;
  out["configured"] = have && service.value("points_here", false);
  out["server"] = have ? service.value("server", "") : "";
  out["service"] = have ? service.value("service", "") : "";
  out["key_present"] = have && service.value("key_present", false);
  out["bandwidth_test"] = have && service.value("bandwidth_test", false);
  // The default is null rather than false, which keeps "not determined" distinct from "switched
  // off".
  out["multitrack"] = outputs.value("multitrack", Json(nullptr));
  out["extra_canvas"] = outputs.value("extra_canvas", Json(nullptr));
  out["running"] = running;
  return out;
}

}  // namespace qh::software
