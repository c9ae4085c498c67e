#pragma once
// The update package on disk: the per-user update folder, the download of a
// package and its detached signature with the SHA-256 check that the manifest
// announces, and the removal of whatever fails. Every operation blocks its
// caller's thread (never the event loop's). Logs through the logger "updater".
#include "infra/https_client.hpp"
#include "update/updater.hpp"

#include <cstddef>
#include <stop_token>
#include <string>

namespace qh::update {

// The most a package may hold: a host must not fill the disk.
inline constexpr size_t MAX_PACKAGE_BYTES = size_t{1} << 30;
// The most a detached signature may hold.
inline constexpr size_t MAX_SIGNATURE_BYTES = 64 * 1024;
// The detached signature lies beside the package: its address and file name
// are the package's with this added.
inline constexpr const char* SIGNATURE_SUFFIX = ".p7s";
// Redirects followed by a download (https only).
inline constexpr int MAX_DOWNLOAD_REDIRECTS = 5;

struct DownloadOptions {
  // The client (its TLS context and the clock of its time limits).
  infra::HttpsClient client;
  // Through the system's proxy; the all-users job asks for none.
  bool use_proxy = true;
  // The bound of the package (tests make it smaller).
  size_t max_bytes = MAX_PACKAGE_BYTES;
  // A stop closes the connection; the download then fails.
  std::stop_token stop;
  // Seconds the package and its signature may take together, on the client's
  // clock (> 0; each read is bounded as well); 0: no bound of the whole.
  double total_limit = 0;
};

// Downloads the package at `url` into `dest_path`, then its signature at
// `url` + ".p7s" into `dest_path` + ".p7s", then checks the package's SHA-256
// against `expected_hash`. True on success. Otherwise both files are deleted
// and it throws DownloadError "Download failed: ..." (no successful answer),
// DownloadError "Download error: ..." (a failure while reading or writing, the
// bound) or HashMismatchError.
bool download_installer(const std::string& url, const std::string& dest_path, const std::string& expected_hash,
                        const DownloadOptions& options = {});

// Whether the file's SHA-256 (lower-case hexadecimal) equals `expected_hex`
// lower-cased (nothing else is done to it). False when the file cannot be read.
bool verify_sha256(const std::string& file_path, const std::string& expected_hex);

// Deletes the file; an error is ignored.
void _cleanup(const std::string& path);

// $XDG_CACHE_HOME/Quillhaven/updates (else ~/.cache/Quillhaven/updates),
// created with mode 0700 where missing. Throws std::system_error when it
// cannot be created.
std::string get_update_dir();

// Deletes the regular files of the update folder (sub-folders stay), logging
// each name at INFO; silent on every error.
void cleanup_old_installers();

}  // namespace qh::update
