// The all-users updater job.
#include "update/system_job.hpp"

#include "platform/tools.hpp"
#include "update/download.hpp"
#include "update/system_updater.hpp"
#include "update/version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qh::update {

namespace fs = std::filesystem;

namespace {

// Put around the version by run() to name the download: version 2.1.0 gives
// Quillhaven-Setup-2.1.0.deb. The suffix also serves the sweep of old packages, which compares it
// with lowercased names, so it must stay lower case.
constexpr const char* PACKAGE_PREFIX = "Quillhaven-Setup-";
constexpr const char* PACKAGE_SUFFIX = ".deb";
constexpr const char* STREAMING_LINE = "stream en cours : mise a jour reportee";

std::string quoted_or_none(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : std::string("None");
}

// Only the name is lowercased, so the suffix must come in lower case: "A.DEB" matches ".deb", but
// nothing could match ".DEB". The unsigned char parameter keeps bytes above 127 from reaching
// tolower as negative values, which is undefined.
bool ends_with_lower(std::string name, const std::string& suffix) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The work folder, made 0700 where missing. As root it must be a real folder
// owned by root: nobody else may place a file where the package is checked.
std::string work_folder(const std::string& folder) {
  const std::string path = folder.empty() ? (fs::path(app_dir()) / WORK_FOLDER_NAME).string() : folder;
  std::error_code ec;
  // An error here is dropped on purpose: if the parent is still missing, the mkdir below fails and
  // reports it.
  fs::create_directories(fs::path(path).parent_path(), ec);
  // EEXIST is accepted because the folder lasts from one pass to the next; the checks below then
  // decide whether what exists may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "work folder " + path);
  }
  struct stat st {};
  // lstat does not follow a symlink, so a link to a folder fails the S_ISDIR test instead of
  // passing as its target.
  if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "work folder");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("work folder is not a folder: " + path);
  if (::geteuid() == 0 && st.st_uid != 0) throw std::runtime_error("work folder not owned by root: " + path);
  return path;
}

}  // namespace

std::optional<std::string> acceptable(const std::optional<UpdateInfo>& info, const std::string& current) {
  return acceptable(info, current, _ALLOWED_INSTALLER_PREFIX);
}

// Checks run from the address to the version, and the first failure gives the reason. When none is
// returned, info is present and both installer_url and version are strings, which run() relies on
// when it reads them without further checks.
std::optional<std::string> acceptable(const std::optional<UpdateInfo>& info, const std::string& current,
                                      const std::string& prefix) {
  if (!info) return "manifeste illisible";
  const std::string url = info->installer_url.is_string() ? info->installer_url.get<std::string>() : std::string();
  if (url.compare(0, prefix.size(), prefix) != 0 || url.size() < prefix.size()) {
    return "installateur hors de l'hote autorise";
  }
  // What follows the prefix must be a single name once slashes at both ends are dropped: "/x.deb"
  // passes as "x.deb", while "a/x.deb" is refused. The search for ".." covers the whole address,
  // so "a..b.deb" is refused too.
  std::string rest = url.substr(prefix.size());
  const auto first = rest.find_first_not_of('/');
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos || url.find("..") != std::string::npos) {
    return "chemin d'installateur inattendu";
  }
  if (!info->version.is_string()) return "version illisible";
  const std::string version = info->version.get<std::string>();
  // The version becomes part of a file name in run(), so a separator in it could lead the download
  // out of the work folder.
  if (version.find_first_of("/\\") != std::string::npos) return "version illisible";
  Version offered{}, running{};
  try {
    offered = parse_version(version);
    running = parse_version(current);
  } catch (const std::exception&) {
    return "version illisible";
  }
  // Strictly newer only: an equal or older offer ends here, so a manifest cannot bring about a
  // downgrade.
  if (!(offered > running)) return "deja a jour";
  return std::nullopt;
}

_Log::_Log(const std::string& folder) : path_((fs::path(folder) / JOB_LOG_NAME).string()) {
  struct stat st {};
  // Only a regular file is rotated, and the rename replaces an earlier ".1", so one old log is
  // kept at most. The size is tested only at construction, so a log may pass the limit during a
  // pass.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > _LOG_MAX_BYTES) {
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
}

void _Log::operator()(const std::string& msg) const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {0};
  // If the local time cannot be had, stamp stays empty and the message is written without a date.
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  const std::string line = std::string(stamp) + msg + "\r\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int _launch_installer(const std::string& path, double limit_s) {
  const platform::ToolTable tools;
  const auto r = platform::run_child({tools.path(platform::Tool::dpkg), "-i", path},
                                     {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                      "LANG=C.UTF-8"},
                                     limit_s);
  if (!r.started) return -1;
  // A run that was cut must not count as installed, since run() takes 0 as success; a status of 0
  // therefore becomes -1.
  if (r.timed_out) return r.exit_status == 0 ? -1 : r.exit_status;
  return r.exit_status;
}

int run(const std::string& current_version, const std::string& folder, FetchFn fetch, DownloadFn download,
        Signer signer, LaunchFn launch, StreamingFn streaming, aio::Clock* clock) {
  aio::Clock& time = clock ? *clock : aio::system_clock();
  // The deadline is taken once from the monotonic clock, so a change of the wall clock neither
  // shortens nor extends the pass.
  const double end = time.monotonic() + JOB_LIMIT;
  const auto left = [&time, end] { return end - time.monotonic(); };
  const std::string work = work_folder(folder);
  const _Log log(work);
  // The seconds a step may take, or none (logged) when the pass has no time left for it.
  const auto time_for = [&](const std::string& step) -> std::optional<double> {
    if (const double seconds = left(); seconds > 0) return seconds;
    log("temps ecoule avant " + step);
    return std::nullopt;
  };
  if (!fetch) {
    fetch = [](const std::string& url, double limit) {
      return fetch_manifest_blocking(infra::HttpsClient{}, url, TIMEOUT, {}, /*use_proxy=*/false, limit);
    };
  }
  if (!download) {
    download = [](const std::string& url, const std::string& dest, const std::string& sha, double limit) {
      DownloadOptions options;
      options.use_proxy = false;
      options.total_limit = limit;
      download_installer(url, dest, sha, options);
    };
  }
  if (!signer) {
    // A Signer receives only a path, so the time limit comes in through left, read anew at each
    // call: with 45 s remaining, the version reader gets 45 s rather than 120.
    signer = [&left](const std::string& path) {
      return PackageSigner(PUBLISHER_ROOT_PEM, platform::ToolTable{}, std::min(SIGNER_TIMEOUT, left()))(path);
    };
  }
  if (!launch) launch = _launch_installer;
  if (!streaming) streaming = [] { return stream_in_progress(INGEST_PORT); };

  const std::optional<UpdateInfo> info = fetch(DEFAULT_MANIFEST_URL, left());
  if (const auto reason = acceptable(info, current_version)) {
    // This text must stay identical to the one acceptable() returns; otherwise an up-to-date
    // program would end with EXIT_BAD_MANIFEST instead of 0.
    if (*reason == "deja a jour") {
      log("rien a faire (" + current_version + ")");
      return EXIT_UP_TO_DATE;
    }
    log("refus : " + *reason);
    return info ? EXIT_BAD_MANIFEST : EXIT_NO_MANIFEST;
  }
  if (streaming()) {
    log(STREAMING_LINE);
    return EXIT_STREAMING;
  }
  const std::string version = info->version.get<std::string>();
  const std::string target = (fs::path(work) / (PACKAGE_PREFIX + version + PACKAGE_SUFFIX)).string();
  // Clears packages and signatures left by earlier passes, including those that ended after the
  // download without cleaning up. The log's name has neither suffix, so it stays.
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (ends_with_lower(name, PACKAGE_SUFFIX) || ends_with_lower(name, SIGNATURE_SUFFIX)) {
      std::error_code ec;
      fs::remove(entry.path(), ec);
    }
  }
  const std::optional<double> download_limit = time_for("le telechargement");
  if (!download_limit) return EXIT_DOWNLOAD;
  try {
    download(info->installer_url.get<std::string>(), target, info->sha256, *download_limit);
  } catch (const DownloadError& e) {
    log(std::string("telechargement refuse : ") + e.what());
    return EXIT_DOWNLOAD;
  }
  if (!time_for("la verification du paquet")) {
    _cleanup(target);
    _cleanup(target + SIGNATURE_SUFFIX);
    return EXIT_SIGNATURE;
  }
  if (!signature_ok(target, version, signer)) {
    // signature_ok() gives only a yes or no, so the signer is asked again for the values to log;
    // its answer no longer affects the refusal.
    const SignerResult seen = signer(target);
    log("installateur refuse : signataire " + quoted_or_none(seen ? std::optional(seen->first) : std::nullopt) +
        ", version " + quoted_or_none(seen ? std::optional(seen->second) : std::nullopt) + " (attendu " + version +
        ")");
    _cleanup(target);
    _cleanup(target + SIGNATURE_SUFFIX);
    return EXIT_SIGNATURE;
  }
  // Asked a second time because a stream may have begun during the download and the check. The
  // package stays in the folder until a later pass sweeps it.
  if (streaming()) {
    log(STREAMING_LINE);
    return EXIT_STREAMING;
  }
  const std::optional<double> install_limit = time_for("l'installation");
  if (!install_limit) return EXIT_INSTALLER;
  log("installation " + current_version + " -> " + version);
  const int code = launch(target, *install_limit);
  if (code == 0) {
    log("installateur lance");
    return EXIT_OK;
  }
  log("installateur non lance, code " + std::to_string(code));
  return EXIT_INSTALLER;
}

int main() {
  try {
    return run(APP_VERSION);
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace qh::update
