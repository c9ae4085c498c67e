// The package download, its digest and the update folder.
#include "update/download.hpp"

#include "aio/log.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace qh::update {

namespace {

// Fetches an update package and its signature into files, compares the package's SHA-256 with the
// announced one, and looks after the folder they are kept in. Both transfers run one after the
// other against a single deadline, each with its own size bound. A failure in either transfer or
// in the digest check deletes both files before the exception leaves. The signature is only stored
// here, not verified; the digest covers the package alone.
log::Logger logger() { return log::get("updater"); }

const char* const kHashMismatch = "SHA-256 verification failed \xE2\x80\x94 file deleted";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// One file of the download: `url` into `path`, at most `limit` bytes, by the
// monotonic time `deadline` of the client's clock when there is one.
void fetch_to_file(const DownloadOptions& options, const std::string& url, const std::string& path, size_t limit,
                   std::optional<double> deadline) {
  // What is left of the shared deadline becomes this request's own limit: with 600 seconds in
  // total and 580 spent on the package, the signature gets 20. Zero is what a request without a
  // deadline carries, so a deadline already used up has to throw rather than be passed on.
  double total = 0;
  if (deadline) {
    total = *deadline - options.client.clock().monotonic();
    if (!(total > 0)) throw DownloadError("Download failed: the time for the download ran out before " + url);
  }
  // Never through a link planted at the destination.
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The mode given to open counts only for a file it creates; the fchmod below also narrows one
  // left by an earlier attempt.
  if (fd.get() < 0) throw DownloadError("Download error: " + path + ": " + os_error(errno));
  ::fchmod(fd.get(), 0600);

  infra::HttpsRequest req;
  req.url = url;
  req.headers = {{"User-Agent", UPDATER_USER_AGENT}};
  req.use_proxy = options.use_proxy;
  req.step_timeout = TIMEOUT;
  req.total_timeout = total;
  req.max_redirects = MAX_DOWNLOAD_REDIRECTS;
  req.body_limit = limit;
  req.short_body_ends = true;  // the digest refuses what is missing
  const int out = fd.get();
  // A write may take fewer bytes than asked, so the loop drops what was written and goes on with
  // the rest; an interrupted write is simply repeated. The descriptor stays owned by fd, which
  // outlives the blocking request.
  req.body_sink = [out](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(out, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
  const infra::HttpsResult res = options.client.request_blocking(std::move(req), options.stop);
  if (!res.ok()) {
    throw DownloadError((res.sent ? "Download error: " : "Download failed: ") + res.error);
  }
  // A completed exchange can still carry an error status, so this is tested apart from ok().
  if (res.status < 200 || res.status > 299) {
    throw DownloadError("Download failed: HTTP Error " + std::to_string(res.status));
  }
  // Closed by hand because some file systems report a failed write only at close, which a
  // destructor could not pass on.
  if (fd.close() != 0) throw DownloadError("Download error: " + path + ": " + os_error(errno));
}

}  // namespace

bool download_installer(const std::string& url, const std::string& dest_path, const std::string& expected_hash,
                        const DownloadOptions& options) {
  const std::string sig_path = dest_path + SIGNATURE_SUFFIX;
  // Fixed once, before the first transfer, so that both files draw on the same time.
  const std::optional<double> deadline =
      options.total_limit > 0 ? std::optional(options.client.clock().monotonic() + options.total_limit)
                              : std::nullopt;
  try {
    fetch_to_file(options, url, dest_path, options.max_bytes, deadline);
    fetch_to_file(options, url + SIGNATURE_SUFFIX, sig_path, MAX_SIGNATURE_BYTES, deadline);
  } catch (...) {
    // Both paths are removed whichever transfer failed; unlinking a file that was never made does
    // no harm.
    _cleanup(dest_path);
    _cleanup(sig_path);
    throw;
  }
  if (!verify_sha256(dest_path, expected_hash)) {
    _cleanup(dest_path);
    _cleanup(sig_path);
    throw HashMismatchError(kHashMismatch);
  }
  return true;
}

bool verify_sha256(const std::string& file_path, const std::string& expected_hex) {
  std::string expected = expected_hex;
  // The digest below is built in lower case. The unsigned char parameter matters, since tolower is
  // undefined for negative values.
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  platform::Fd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
  // Read in pieces, so memory use does not grow with the package.
  std::vector<unsigned char> buf(CHUNK_SIZE);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return false;
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives "a", then "f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex == expected;
}

void _cleanup(const std::string& path) { ::unlink(path.c_str()); }

std::string get_update_dir() {
  std::string base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative value is passed over, as it would depend on the working directory.
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home && home[0] ? home : "";
    // An unset or empty HOME falls back to the user's entry in the password database.
    if (home_dir.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    base = home_dir + "/.cache";
  }
  // Each missing folder of the path is made private to the user.
  const std::filesystem::path full = std::filesystem::path(base) / "Quillhaven" / "updates";
  std::filesystem::path walk;
  // The pieces of an absolute path start with "/", so walk becomes "/", "/home" and so on down to
  // "updates". Folders that exist answer EEXIST and keep their mode.
  for (const auto& piece : full) {
    walk /= piece;
    if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + walk.string());
    }
  }
  // EEXIST is also the answer when a plain file has the name, so the end result is checked.
  if (!std::filesystem::is_directory(full)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot create " + full.string());
  }
  return full.string();
}

void cleanup_old_installers() {
  try {
    const std::string dir = get_update_dir();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      // is_regular_file follows links, so a link to a file would pass it; the second test leaves
      // links in place.
      if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
      const std::string name = it->path().filename().string();
      if (::unlink(it->path().c_str()) == 0) logger()->info("Cleaned up old installer: {}", name);
    }
  } catch (...) {
    // Nothing to report: the next download overwrites what stayed.
  }
}

}  // namespace qh::update
