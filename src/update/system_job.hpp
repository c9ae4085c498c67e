#pragma once
// The all-users updater job: one pass, run as root by the updater unit, from
// the manifest check to the package's install with dpkg. It takes no orders:
// no argument beyond its own switch, no environment variable, no user file.
// Only the fixed manifest address, the fixed prefix and the fixed root count.
#include "aio/clock.hpp"
#include "update/signer.hpp"
#include "update/updater.hpp"

#include <functional>
#include <optional>
#include <string>

namespace qh::update {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UP_TO_DATE = 0;
inline constexpr int EXIT_NO_MANIFEST = 2;
inline constexpr int EXIT_BAD_MANIFEST = 3;
inline constexpr int EXIT_DOWNLOAD = 4;
inline constexpr int EXIT_SIGNATURE = 5;
inline constexpr int EXIT_INSTALLER = 6;
inline constexpr int EXIT_STREAMING = 7;
inline constexpr size_t _LOG_MAX_BYTES = 262144;
inline constexpr const char* WORK_FOLDER_NAME = "_update";
inline constexpr const char* JOB_LOG_NAME = "system-update.log";
// Seconds one pass may take, from the manifest to dpkg's end: the updater
// unit's TimeoutStartSec. The job keeps to it itself, for through pkexec no
// unit bounds it, and the program that waits for it may not end it.
inline constexpr double JOB_LIMIT = 30 * 60.0;

// The scheme, the maker's download host and one "/" (CMake cache variable
// QH_INSTALLER_PREFIX): every package address must begin with it.
#ifndef QH_INSTALLER_PREFIX
#define QH_INSTALLER_PREFIX "https://download.quillhaven.app/"
#endif
inline constexpr const char* _ALLOWED_INSTALLER_PREFIX = QH_INSTALLER_PREFIX;

// The reason to refuse an offer, or none when it is acceptable.
std::optional<std::string> acceptable(const std::optional<UpdateInfo>& info, const std::string& current);
// The same against another prefix (the desktop program's tests).
std::optional<std::string> acceptable(const std::optional<UpdateInfo>& info, const std::string& current,
                                      const std::string& prefix);

// The job's log: one line per call, "%Y-%m-%d %H:%M:%S " + message + CR LF.
// A log above _LOG_MAX_BYTES is moved to ".1" at construction. Every error is
// ignored.
class _Log {
 public:
  explicit _Log(const std::string& folder);
  void operator()(const std::string& msg) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each step that may take long is given the seconds it may take: what is left
// of the pass (> 0).
using FetchFn = std::function<std::optional<UpdateInfo>(const std::string& url, double limit_s)>;
// Throws DownloadError on any failure.
using DownloadFn = std::function<void(const std::string& url, const std::string& dest, const std::string& sha256,
                                      double limit_s)>;
using LaunchFn = std::function<int(const std::string& path, double limit_s)>;
using StreamingFn = std::function<bool()>;

// dpkg -i `path`, waited for up to `limit_s`, with a fixed environment: 0 when
// dpkg exited 0, else its status (-1 when it could not run or was cut).
int _launch_installer(const std::string& path, double limit_s = JOB_LIMIT);

// One pass, within JOB_LIMIT on `clock` (null: the system clock): a step
// that would begin once the time is over is not begun, and the pass ends with
// that step's failure. Empty collaborators take their defaults; an empty
// `folder` means "_update" in the program's folder. Failures it does not
// expect (a work folder that cannot be made or is not root's own) throw.
int run(const std::string& current_version, const std::string& folder = {}, FetchFn fetch = {},
        DownloadFn download = {}, Signer signer = {}, LaunchFn launch = {}, StreamingFn streaming = {},
        aio::Clock* clock = nullptr);

// The process entry of --system-update: run(APP_VERSION); 1 when a failure escapes.
int main();

}  // namespace qh::update
