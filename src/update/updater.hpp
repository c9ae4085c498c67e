#pragma once
// The update manifest: the version rules, the offer it describes, and its
// reading from the maker's download host. Logs through the logger "updater".
#include "aio/clock.hpp"
#include "aio/types.hpp"
#include "infra/https_client.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace qh::update {

using Json = nlohmann::ordered_json;

// The one address of the manifest, fixed by the build (CMake cache variable
// QH_MANIFEST_URL): nothing at run time changes it.
#ifndef QH_MANIFEST_URL
#define QH_MANIFEST_URL "https://download.quillhaven.app/update-manifest.json"
#endif
inline constexpr const char* DEFAULT_MANIFEST_URL = QH_MANIFEST_URL;
// Seconds: the network time-out of a manifest request (per connection attempt
// and per read) and of the installer download.
inline constexpr int TIMEOUT = 10;
// Bytes: the block in which the installer is read and hashed.
inline constexpr size_t CHUNK_SIZE = 65536;
inline constexpr const char* BUNDLED_WEBVIEW2_DIRNAME = "webview2";
// The most a manifest body may hold; a longer one is a failed fetch.
inline constexpr size_t MAX_MANIFEST_BYTES = 1024 * 1024;
// Redirects followed when fetching the manifest (https only).
inline constexpr int MAX_MANIFEST_REDIRECTS = 5;
// The User-Agent of a manifest request.
inline constexpr const char* UPDATER_USER_AGENT = "Quillhaven/updater";

// Base of the update errors.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The manifest cannot be fetched or parsed.
class ManifestError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};
// The installer download failed (network or digest).
class DownloadError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};
// The downloaded installer's SHA-256 did not match; the file was deleted.
class HashMismatchError : public DownloadError {
 public:
  using DownloadError::DownloadError;
};
// A manifest value of a type the check cannot use (a "version" that is not
// text): it reaches the check's caller.
class UpdateTypeError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

// The update on offer. The values are the manifest's, unchanged (any JSON
// type), but for `sha256`, which is text in lower case.
struct UpdateInfo {
  Json version;
  Json installer_url;
  std::string sha256;
  Json release_notes = "";
  Json release_notes_fr = "";
  Json release_notes_en = "";
};

using Version = std::array<int64_t, 3>;

// (major, minor, patch): the text trimmed and split at ".", missing parts 0,
// parts after the third ignored. Throws std::invalid_argument when one of the
// first three parts is not a decimal integer (white space around it, one sign
// and leading zeros allowed).
Version parse_version(const std::string& version_str);

// <app_dir>/webview2 when it holds the file "msedgewebview2.exe", else none.
// Without `app_dir`, the folder of the running executable.
std::optional<std::string> bundled_webview2_dir(const std::optional<std::string>& app_dir = std::nullopt);

// The offer of a parsed manifest. Throws ManifestError for the first missing
// required key, and UpdateTypeError for a chosen digest that is not text.
// Without `bundled`, the build is detected (in `app_dir`, or the executable's
// folder) only when the manifest offers both variant keys.
UpdateInfo _parse_manifest_data(const Json& data, std::optional<bool> bundled = std::nullopt,
                                const std::optional<std::string>& app_dir = std::nullopt);

// Reads the manifest at `url` through `client` (per-step limit `timeout` on the
// client's clock); none on any failure, logged at DEBUG.
aio::Awaitable<std::optional<UpdateInfo>> fetch_manifest(infra::HttpsClient client, std::string url,
                                                         double timeout = TIMEOUT);

// The manifest's offer when its version is strictly newer than
// `current_version`; none otherwise and on every failure of the fetch. A
// "version" that is not text throws UpdateTypeError.
aio::Awaitable<std::optional<UpdateInfo>> check_for_update(infra::HttpsClient client, std::string manifest_url,
                                                           std::string current_version, double timeout = TIMEOUT);

// The same two for a thread that runs no event loop (the install worker, the
// update-check thread, the all-users job): the request runs on a private loop
// on the caller's thread; a stop through `stop` ends it as a failed fetch.
// `use_proxy` false: straight to the host (the all-users job reads no proxy).
// `total_limit` (seconds, > 0): a bound of the whole exchange as well.
std::optional<UpdateInfo> fetch_manifest_blocking(const infra::HttpsClient& client, const std::string& url,
                                                  double timeout = TIMEOUT, std::stop_token stop = {},
                                                  bool use_proxy = true, double total_limit = 0);
std::optional<UpdateInfo> check_for_update_blocking(const infra::HttpsClient& client, const std::string& manifest_url,
                                                    const std::string& current_version, double timeout = TIMEOUT,
                                                    std::stop_token stop = {});

// The six-key pending record of an offer.
Json offer_record(const UpdateInfo& info);

}  // namespace qh::update
