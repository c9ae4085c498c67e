// The update manifest and the version rules.
#include "update/updater.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/runtime_helpers.hpp"
#include "infra/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace qh::update {

namespace {

// Turns a manifest answer into an optional update offer and compares its version with a given
// current one. A request from manifest_request goes out through the client, manifest_from checks
// the status and parses the body, _parse_manifest_data picks the installer and its digest, and
// newer_only drops an offer that is not strictly newer. The awaitable and the blocking entry
// points share these steps and differ in how the request is run. A failed fetch or parse ends as
// an empty optional with a DEBUG line, while a version that is not text leaves newer_only as
// UpdateTypeError.
log::Logger logger() { return log::get("updater"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// One version part as a number: " +07 " gives 7, while "", "1a" and "1_0" throw
// std::invalid_argument, which newer_only turns into "no offer". The message quotes `raw`
// untrimmed, beside the whole version.
int64_t parse_part(const std::string& raw, const std::string& whole) {
  std::string part = trim(raw);
  size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  const std::string_view digits(part.data() + i, part.size() - i);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts a minus sign itself, so "--5" would pass as "-5" once the first sign is
  // taken off; the digit test refuses it. A number beyond int64_t sets `ec` and is refused too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "' in version '" + whole + "'");
  }
  return negative ? -value : value;
}

// Python's truth of a manifest value: null, false, 0, "" and empty arrays or
// objects are empty.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for a negative value, which a byte
  // above 0x7F can be as a plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

Version parse_version(const std::string& version_str) {
  std::vector<std::string> parts;
  const std::string text = trim(version_str);
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos || parts.size() == 3) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.emplace_back("0");
  return {parse_part(parts[0], version_str), parse_part(parts[1], version_str), parse_part(parts[2], version_str)};
}

std::optional<std::string> bundled_webview2_dir(const std::optional<std::string>& app_dir) {
  const std::string base = app_dir ? *app_dir : executable_dir();
  const std::string candidate = base + "/" + BUNDLED_WEBVIEW2_DIRNAME;
  // This overload throws when the file's state cannot be read, for example in a folder without
  // search permission. _parse_manifest_data catches that and takes the normal installer.
  if (std::filesystem::is_regular_file(candidate + "/msedgewebview2.exe")) return candidate;
  return std::nullopt;
}

UpdateInfo _parse_manifest_data(const Json& data, std::optional<bool> bundled,
                                const std::optional<std::string>& app_dir) {
  if (!data.is_object()) throw ManifestError("manifest is not a JSON object");
  // The reads below use the const operator[], which is undefined for a missing key in
  // nlohmann::json, so the presence of all three is settled first.
  for (const char* key : {"version", "installer_url", "sha256"}) {
    if (!data.contains(key)) throw ManifestError(std::string("Missing required field '") + key + "' in manifest");
  }
  // The two pointers change together, so the address and the digest come from the same pair of
  // keys.
  const Json* url = &data["installer_url"];
  const Json* digest = &data["sha256"];
  // The variant needs both of its keys with non-empty values. With an empty "sha256_webview2", for
  // example, the normal pair stays chosen and the disk is not looked at.
  if (data.contains("installer_url_webview2") && data.contains("sha256_webview2") &&
      non_empty(data["installer_url_webview2"]) && non_empty(data["sha256_webview2"])) {
    if (!bundled) {
      try {
        bundled = bundled_webview2_dir(app_dir).has_value();
      } catch (...) {
        bundled = false;  // an undetectable build counts as the normal one
      }
    }
    if (*bundled) {
      url = &data["installer_url_webview2"];
      digest = &data["sha256_webview2"];
    }
  }
  if (!digest->is_string()) throw UpdateTypeError("the installer digest is not text: " + digest->dump());
  UpdateInfo info;
  // The version and the address are copied with no type check here; newer_only tests the version's
  // type before it parses it.
  info.version = data["version"];
  info.installer_url = *url;
  info.sha256 = lower(digest->get<std::string>());
  for (auto [key, field] :
       {std::pair{"release_notes", &info.release_notes}, std::pair{"release_notes_fr", &info.release_notes_fr},
        std::pair{"release_notes_en", &info.release_notes_en}}) {
    // A key that is present replaces the "" default even when its value is null.
    if (data.contains(key)) *field = data[key];
  }
  return info;
}

namespace {

// Both fetch paths build their request here, so the redirect and size limits hold for both. The
// awaitable path keeps the defaults for the proxy and the total limit.
infra::HttpsRequest manifest_request(const std::string& url, double timeout, bool use_proxy = true,
                                     double total_limit = 0) {
  infra::HttpsRequest req;
  req.url = url;
  req.headers = {{"User-Agent", UPDATER_USER_AGENT}};
  req.use_proxy = use_proxy;
  req.step_timeout = timeout;
  req.total_timeout = total_limit;
  req.max_redirects = MAX_MANIFEST_REDIRECTS;
  req.body_limit = MAX_MANIFEST_BYTES;
  return req;
}

// The offer that a manifest answer describes; none, with its DEBUG line, on failure.
std::optional<UpdateInfo> manifest_from(const infra::HttpsResult& res, const std::string& url) {
  if (!res.ok() && !res.sent) {
    logger()->debug("Update manifest URL unreachable: {}", redact_url(url));
    return std::nullopt;
  }
  if (!res.ok()) {
    logger()->debug("Unexpected error fetching manifest\n{}: {}", res.kind_name(), res.error);
    return std::nullopt;
  }
  if (res.status < 200 || res.status > 299) {
    logger()->debug("Update manifest URL unreachable: {}", redact_url(url));
    return std::nullopt;
  }
  std::string_view text = res.body;
  // `text` is a view of res.body, so dropping the three-byte UTF-8 byte order mark moves its start
  // and copies nothing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Json data;
  try {
    data = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // An invalid UTF-8 sequence is a decoding failure before any JSON is read.
    if (e.id == 101 && std::string_view(e.what()).find("UTF-8") != std::string_view::npos) {
      logger()->debug("Unexpected error fetching manifest\nUnicodeDecodeError: {}", e.what());
    } else {
      logger()->debug("Manifest parse error: {}", e.what());
    }
    return std::nullopt;
  }
  try {
    // `bundled` stays unset, so the build is detected when the manifest offers the variant.
    // ManifestError has to be caught before std::exception, its base, to get its own log line.
    return _parse_manifest_data(data);
  } catch (const ManifestError& e) {
    logger()->debug("Manifest parse error: {}", e.what());
  } catch (const std::exception& e) {
    logger()->debug("Unexpected error fetching manifest\n{}", aio::describe(e));
  }
  return std::nullopt;
}

// The offer when its version is strictly newer than `current_version`.
std::optional<UpdateInfo> newer_only(std::optional<UpdateInfo> info, const std::string& current_version) {
  if (!info) return std::nullopt;
  Version current{}, remote{};
  try {
    // The current version is parsed first: when it is malformed, the result is none even if the
    // manifest's version is not text. UpdateTypeError is no std::invalid_argument, so it passes
    // the handler below.
    current = parse_version(current_version);
    if (!info->version.is_string()) {
      throw UpdateTypeError("the manifest's version is not text: " + info->version.dump());
    }
    remote = parse_version(info->version.get<std::string>());
  } catch (const std::invalid_argument&) {
    // The version can still be of another type here, when parsing `current_version` was what
    // failed; dump() gives it a text for the log.
    const std::string remote_text = info->version.is_string() ? info->version.get<std::string>() : info->version.dump();
    logger()->debug("Version parse error: current={} remote={}", current_version, remote_text);
    return std::nullopt;
  }
  // The arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.3, and equal versions
  // give no offer.
  if (remote > current) return info;
  return std::nullopt;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame; a reference to a
// caller's temporary could dangle while the request is awaited.
aio::Awaitable<std::optional<UpdateInfo>> fetch_manifest(infra::HttpsClient client, std::string url, double timeout) {
  const infra::HttpsResult res = co_await client.request(manifest_request(url, timeout));
  co_return manifest_from(res, url);
}

aio::Awaitable<std::optional<UpdateInfo>> check_for_update(infra::HttpsClient client, std::string manifest_url,
                                                           std::string current_version, double timeout) {
  // `current_version` is read only after this suspension, so it must be the coroutine's own copy.
  std::optional<UpdateInfo> info = co_await fetch_manifest(client, std::move(manifest_url), timeout);
  co_return newer_only(std::move(info), current_version);
}

std::optional<UpdateInfo> fetch_manifest_blocking(const infra::HttpsClient& client, const std::string& url,
                                                  double timeout, std::stop_token stop, bool use_proxy,
                                                  double total_limit) {
  return manifest_from(
      client.request_blocking(manifest_request(url, timeout, use_proxy, total_limit), std::move(stop)), url);
}

// Passes neither `use_proxy` nor `total_limit`, so this check runs with a proxy allowed and
// without a bound on the whole exchange; fetch_manifest_blocking takes both.
std::optional<UpdateInfo> check_for_update_blocking(const infra::HttpsClient& client, const std::string& manifest_url,
                                                    const std::string& current_version, double timeout,
                                                    std::stop_token stop) {
  return newer_only(fetch_manifest_blocking(client, manifest_url, timeout, std::move(stop)), current_version);
}

// ordered_json keeps the order of insertion, so these lines set the order of the keys when the
// record is written out. Notes that the manifest lacked appear as "" and are not left out.
Json offer_record(const UpdateInfo& info) {
  Json record = Json::object();
  record["version"] = info.version;
  record["installer_url"] = info.installer_url;
  record["sha256"] = info.sha256;
  record["release_notes"] = info.release_notes;
  record["release_notes_fr"] = info.release_notes_fr;
  record["release_notes_en"] = info.release_notes_en;
  return record;
}

}  // namespace qh::update
