// The readers of the broadcasting software's settings files: the INI reader,
// the active OBS profile, the local-ingest address test, the service summary
// and the output flags. Plain functions without state; every file is read up
// to a size bound.
#include "software/streaming_software.hpp"

#include "aio/log.hpp"
#include "aio/utf8.hpp"
#include "infra/text.hpp"
#include "infra/unicode_text.hpp"

#include <boost/url/parse.hpp>

#include <fstream>
#include <vector>

namespace qh::software {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The file's bytes, or nothing when it is not a regular file, cannot be read
// or is larger than MAX_SETTINGS_FILE_BYTES.
std::optional<std::string> read_bounded(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the bound tells a file that is larger, whatever size
  // it claims.
  std::string bytes(MAX_SETTINGS_FILE_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > MAX_SETTINGS_FILE_BYTES) {
    log::get("streaming_software")
        ->info("Streaming software settings file ignored: larger than {} bytes ({})", MAX_SETTINGS_FILE_BYTES,
               path.string());
    return std::nullopt;
  }
  return bytes;
}

// The text without a leading byte-order mark, or nothing when it is not UTF-8.
std::optional<std::string_view> decode(std::string_view bytes) {
  if (bytes.starts_with(BOM)) bytes.remove_prefix(BOM.size());
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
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

}  // namespace

std::optional<IniFile> _read_ini(const fs::path& path) {
  const auto bytes = read_bounded(path);
  return bytes ? _parse_ini(*bytes) : std::nullopt;
}

std::optional<IniFile> _parse_ini(std::string_view bytes) {
  const auto text = decode(bytes);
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
  const auto bytes = read_bounded(path);
  return bytes ? _parse_service(*bytes, ingest_port) : Json(nullptr);
}

Json _parse_service(std::string_view bytes, int ingest_port) {
  const auto text = decode(bytes);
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

}  // namespace qh::software
