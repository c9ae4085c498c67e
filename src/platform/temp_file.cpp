/*
 * Makes temporary files that have no name left once they are handed out. The folder is checked for
 * owner and mode before use, and an empty folder name stands for failure between the functions.
 */
#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qh::platform {

namespace {

// lstat does not follow a link, so a link to a good folder is refused too. Mode 0700 passes; 0750
// leaves 050 under the mask and fails.
bool is_private_folder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string private_temp_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/' && is_private_folder(run)) {
    return run;
  }
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') base = tmp;
  std::string folder = base + "/quillhaven-" + std::to_string(geteuid());
  // An existing folder is no error here; the check below decides whether it may be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return is_private_folder(folder) ? folder : std::string();
}

int create_unlinked_temp_file(const std::string& prefix, const std::string& folder) {
  std::string dir = folder.empty() ? private_temp_folder() : folder;
  if (dir.empty()) {
    errno = EACCES;
    return -1;
  }
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name.data());
  return fd;
}

}  // namespace qh::platform
