#include "software/streaming_software.hpp"

#include "aio/utf8.hpp"
#include "infra/settings_file.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"
#include "platform/process_list.hpp"

#include <sys/stat.h>
#include <boost/url/parse.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace qh::software {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The file's text without a leading byte-order mark, or nothing when it is not
// a regular file, cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (std::string_view(text).starts_with(BOM)) text.erase(0, BOM.size());
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Lines split at "\n", "\r\n" or "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A value as text: "" for null, false, 0, "" and an empty list or object.
std::string as_text(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "";
  if (v->is_number()) return *v == 0 ? "" : v->dump();
  if (v->empty()) return "";
  return v->dump();
}

const std::string* find_value(const std::map<std::string, std::string>& section, const std::string& key) {
  auto it = section.find(key);
  return it == section.end() ? nullptr : &it->second;
}

// A "ProfileDir" that names exactly one folder inside "profiles".
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<int64_t> mtime_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path _appdata() { return fs::path(user_config_base()); }

std::optional<IniFile> _read_ini(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  // Values are kept as lines while reading; continuation lines add to them.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> sections;
  std::map<std::string, std::vector<std::string>>* section = nullptr;
  std::vector<std::string>* value = nullptr;
  size_t indent_level = 0;
  for (std::string_view line : split_lines(*text)) {
    const std::string stripped = text::strip(line);
    if (stripped.starts_with('#') || stripped.starts_with(';')) continue;
    if (stripped.empty()) {
      // A blank line inside a value is kept; trailing ones go at the end.
      if (value) value->emplace_back();
      continue;
    }
    size_t indent = 0;
    while (indent < line.size() && text::is_blank(line[indent])) ++indent;
    if (value && indent > indent_level) {
      value->push_back(stripped);
      continue;
    }
    indent_level = indent;
    if (const size_t close = stripped.rfind(']'); stripped.front() == '[' && close != std::string::npos && close >= 2) {
      section = &sections[stripped.substr(1, close - 1)];
      value = nullptr;
      continue;
    }
    if (!section) return std::nullopt;  // a key before any section
    const size_t sep = stripped.find_first_of("=:");
    if (sep == std::string::npos) return std::nullopt;
    const std::string key(text::trim(std::string_view(stripped).substr(0, sep)));
    if (key.empty()) return std::nullopt;
    value = &(*section)[key];
    *value = {text::strip(std::string_view(stripped).substr(sep + 1))};
  }
  IniFile out;
  for (auto& [name, keys] : sections) {
    auto& dest = out[name];
    for (auto& [key, lines] : keys) {
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
      }
      joined.erase(joined.find_last_not_of('\n') + 1);  // blank lines that ended the value
      dest[key] = std::move(joined);
    }
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<fs::path>> obs_active_profile(const fs::path& obs_dir) {
  const fs::path profiles = obs_dir / "basic" / "profiles";
  for (const char* file : {"user.ini", "global.ini"}) {
    const auto ini = _read_ini(obs_dir / file);
    if (!ini) continue;
    const auto basic = ini->find("Basic");
    if (basic == ini->end()) continue;
    const std::string* dir_value = find_value(basic->second, "ProfileDir");
    const std::string* name_value = find_value(basic->second, "Profile");
    const std::string folder = dir_value ? text::strip(*dir_value) : "";
    std::string display = name_value ? text::strip(*name_value) : "";
    if (display.empty()) display = folder;
    // The name comes from a file we do not own: one plain component, whose
    // folder really lies inside "profiles".
    if (!one_component(folder)) continue;
    const fs::path candidate = profiles / folder;
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) continue;
    const fs::path real_profiles = fs::canonical(profiles, ec);
    if (ec || real.parent_path() != real_profiles) continue;
    return {display, candidate};
  }
  return {std::nullopt, std::nullopt};
}

bool is_our_server(const std::optional<std::string_view>& server, int ingest_port) {
  const std::string_view s = text::trim(server.value_or(""));
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(s.substr(0, sep));
  if (scheme != "rtmp" && scheme != "rtmps") return false;
  const std::string_view rest = s.substr(sep + 3);
  const auto authority = boost::urls::parse_authority(rest.substr(0, rest.find_first_of("/?#")));
  if (!authority) return false;
  int port = 0;
  // Boost.URL takes any run of digits as a port: the range is ours to check.
  const std::string_view digits = authority->port();
  for (char c : digits) {
    port = port * 10 + (c - '0');
    if (port > 65535) return false;
  }
  if (port == 0) port = DEFAULT_RTMP_PORT;
  const std::string host = text::ascii_lower(authority->encoded_host());
  bool local = false;
  for (auto name : _LOCAL_HOSTS) local = local || host == name;
  return local && port == ingest_port;
}

Json read_service(const fs::path& path, int ingest_port) {
  const auto text = read_text(path);
  if (!text) return nullptr;
  const Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nullptr;  // also the parse failure ("discarded")
  const auto settings_it = doc.find("settings");
  if (settings_it == doc.end() || !settings_it->is_object()) return nullptr;
  const Json& settings = *settings_it;
  auto member = [&](const char* name) -> const Json* {
    auto it = settings.find(name);
    return it == settings.end() ? nullptr : &*it;
  };
  const Json* key = member("key");
  const bool key_present = key && key->is_string() && !text::strip(key->get_ref<const std::string&>()).empty();
  bool points_here = false;
  for (auto it = settings.begin(); it != settings.end() && !points_here; ++it) {
    if (it.key() == "key" || !it->is_string()) continue;
    points_here = is_our_server(it->get_ref<const std::string&>(), ingest_port);
  }
  const Json* bwtest = member("bwtest");
  Json out = Json::object();
  out["service"] = as_text(member("service"));
  out["points_here"] = points_here;
  out["server"] = points_here ? "" : text::cut_chars(as_text(member("server")), MAX_SERVER_CHARS);
  out["key_present"] = key_present;
  out["bandwidth_test"] = bwtest && bwtest->is_boolean() && bwtest->get<bool>();
  return out;
}

Json read_outputs(const fs::path& path) {
  Json flags = {{"multitrack", nullptr}, {"extra_canvas", nullptr}};
  const auto ini = _read_ini(path);
  if (!ini) return flags;
  const auto stream = ini->find("Stream1");
  if (stream == ini->end()) return flags;
  if (const std::string* v = find_value(stream->second, "EnableMultitrackVideo")) {
    flags["multitrack"] = text::ascii_lower(text::strip(*v)) == "true";
  }
  if (const std::string* v = find_value(stream->second, "MultitrackExtraCanvas")) {
    flags["extra_canvas"] = !text::strip(*v).empty();
  }
  return flags;
}

std::set<std::string> process_names() { return platform::process_names(); }

// ---- SoftwareWatcher -------------------------------------------------------------

SoftwareWatcher::SoftwareWatcher(std::optional<fs::path> appdata, Clock clock, Lister lister, Readers readers)
    : _appdata(std::move(appdata)),
      _clock(clock ? std::move(clock) : Clock(steady_seconds)),
      _list_processes(lister ? std::move(lister) : Lister([] { return process_names(); })),
      _readers(std::move(readers)) {
  if (!_readers.service) _readers.service = read_service;
  if (!_readers.outputs) _readers.outputs = read_outputs;
}

fs::path SoftwareWatcher::_root(std::string_view program) const {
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
  std::pair<std::string, std::string> key{std::string(kind), path->string()};
  const auto mtime = mtime_ns(*path);
  if (!mtime) {
    _cache.erase(key);
    return nullptr;
  }
  if (auto it = _cache.find(key); it != _cache.end() && it->second.mtime_ns == *mtime) return it->second.result;
  Json result = reader(*path);
  _cache.insert_or_assign(std::move(key), Entry{*mtime, result});
  return result;
}

bool SoftwareWatcher::_running(std::string_view program) {
  const double now = _clock();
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
    Json pair = _cached("profile", root / "user.ini", [&](const fs::path&) { return _profile(root); });
    // Only a found profile is served from the cache.
    if (!pair.is_array() || pair.size() != 2 || pair[1].is_null()) pair = _profile(root);
    profile = pair[0];
    if (pair[1].is_string()) profile_dir = fs::path(pair[1].get<std::string>());
  } else if (installed) {
    profile_dir = root;
  }
  auto in_profile = [&](const char* file) {
    return profile_dir ? std::optional<fs::path>(*profile_dir / file) : std::nullopt;
  };
  const Json service = _cached("service", in_profile("service.json"),
                               [&](const fs::path& p) { return _readers.service(p, ingest_port); });
  Json outputs = _cached("outputs", in_profile("basic.ini"), _readers.outputs);
  if (outputs.is_null()) outputs = {{"multitrack", nullptr}, {"extra_canvas", nullptr}};
  const bool running = _running(program);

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
  out["multitrack"] = outputs.value("multitrack", Json(nullptr));
  out["extra_canvas"] = outputs.value("extra_canvas", Json(nullptr));
  out["running"] = running;
  return out;
}

}  // namespace qh::software
