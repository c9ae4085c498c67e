/*
 * Reads facts about the process's surroundings and converts loosely typed JSON values to integers.
 * The proxy comes from environment variables and the program's folder from /proc/self/exe. The
 * frontend folder depends on the kind of build: a packaged one looks only beside its executable,
 * any other takes an environment variable or a compiled-in path. The same compile-time switch
 * decides whether statistics may be sent. Only the logger is kept between calls, so the
 * environment is read anew each time.
 */
#include "infra/runtime_helpers.hpp"

#include "aio/log.hpp"
#include "infra/pyfmt.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

extern char** environ;

#ifndef QH_FRONTEND_DEV_DIR
#define QH_FRONTEND_DEV_DIR "."
#endif

namespace qh {

namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("server");
  return instance;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kProxySuffix = "_proxy";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A whole decimal number with an optional sign and white space around it.
std::optional<int64_t> parse_whole_number(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // std::from_chars accepts a leading '-' but no '+', so the plus is removed here. The check after
  // it rejects "+-5", which would otherwise be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: " +42 " gives 42, while "4.0", an empty text and a
  // value beyond int64_t give nothing.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Collects the variables by scheme, so HTTPS_PROXY and https_proxy share the key "https", then
// prefers that entry to "http". Other schemes are collected but not consulted.
std::optional<std::string> _system_https_proxy() {
  std::map<std::string, std::string> proxies;
  // Two passes so that a lower-case variable wins over HTTPS_PROXY and the like.
  for (const bool lower_case_only : {false, true}) {
    for (char** env = environ; env && *env; ++env) {
      const std::string_view entry(*env);
      const size_t eq = entry.find('=');
      // Entries with an empty value are skipped, so an empty https_proxy does not hide a filled
      // HTTPS_PROXY.
      if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
      const std::string_view name = entry.substr(0, eq);
      const std::string key = lower(name);
      // The second pass tests the name as spelled, but only its suffix: HTTPS_proxy counts as
      // lower case there too.
      if (!ends_with(key, kProxySuffix) || (lower_case_only && !ends_with(name, kProxySuffix))) continue;
      proxies[key.substr(0, key.size() - kProxySuffix.size())] = std::string(entry.substr(eq + 1));
    }
  }
  for (const char* scheme : {"https", "http"}) {
    if (auto it = proxies.find(scheme); it != proxies.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

bool packaged_build() {
#ifdef QH_PACKAGED
  return true;
#else
  return false;
#endif
}

bool _stats_sending_allowed() { return packaged_build(); }

std::string executable_dir() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
  // readlink() cuts a long path without an error, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(n) >= buf.size()) throw std::system_error(ENAMETOOLONG, std::generic_category(), "readlink");
  buf.resize(static_cast<size_t>(n));
  const size_t slash = buf.find_last_of('/');
  if (slash == std::string::npos) throw std::system_error(ENOENT, std::generic_category(), "executable path");
  return slash == 0 ? "/" : buf.substr(0, slash);
}

// Returns an empty string when the folder has no index.html. The error_code overload makes a
// failed lookup count as absent instead of throwing.
std::string packaged_static_dir(const std::string& program_folder) {
  std::string folder = program_folder + "/" + PACKAGED_FRONTEND_FOLDER;
  std::error_code ec;
  return std::filesystem::is_regular_file(folder + "/index.html", ec) ? folder : std::string();
}

std::string get_static_dir() {
  if (packaged_build()) return packaged_static_dir(executable_dir());
  // Only an absolute path is accepted; a relative or empty value falls through to the compiled-in
  // folder.
  if (const char* dir = std::getenv(FRONTEND_DIR_ENV); dir && dir[0] == '/') return dir;
  return QH_FRONTEND_DEV_DIR;
}

int64_t _safe_int_conversion(const nlohmann::ordered_json& value, std::string_view label) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before is_number_integer(), which is true for unsigned values as well. Values above the
  // int64_t maximum are clamped to it.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();

  std::optional<int64_t> result;
  if (value.is_number_float()) {
    // Drops the fraction towards zero, so -2.9 gives -2. The text "2.9" is not a whole number and
    // ends as 0.
    const double truncated = std::trunc(value.get<double>());
    // NaN, the infinities and values beyond int64 have no integer form here.
    if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
      result = static_cast<int64_t>(truncated);
    }
  } else if (value.is_string()) {
    result = parse_whole_number(value.get_ref<const std::string&>());
  }
  if (result) {
    logger()->debug("Coerced {} stat to int: raw={} (type={}), coerced={}", label, pyfmt::py_str(value),
                    pyfmt::py_type_name(value), *result);
    return *result;
  }
  logger()->debug("Unexpected {} stat value: {} (type={}), defaulting to 0", label, pyfmt::py_str(value),
                  pyfmt::py_type_name(value));
  return 0;
}

}  // namespace qh
