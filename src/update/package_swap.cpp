// The per-user install of an update package.
#include "update/package_swap.hpp"

#include "update/updater_task.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qh::update {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The staging folder and whatever is left in it goes with this object.
struct Staging {
  std::string path;
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

void unpack_and_swap(const std::string& package, const std::string& target, const platform::ToolTable& tools,
                     double limit_s) {
  const fs::path target_path = fs::path(target).lexically_normal();
  fs::path parent = target_path.parent_path();
  if (target_path.filename().empty() || parent.empty())
    throw std::runtime_error("no folder to install into: " + target);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw std::runtime_error("cannot make " + parent.string() + ": " + ec.message());

  Staging staging;
  std::string pattern = (parent / ".quillhaven-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(errno_text("cannot make a folder beside " + target));
  staging.path = pattern;
  const std::string unpacked = staging.path + "/package";

  const platform::ChildResult r =
      platform::run_child({tools.path(platform::Tool::dpkg_deb), "-x", package, unpacked}, task_child_env(), limit_s);
  if (!r.started) throw std::runtime_error("dpkg-deb did not start: " + r.error);
  if (r.timed_out) throw std::runtime_error("dpkg-deb took too long");
  if (r.exit_status != 0) throw std::runtime_error("dpkg-deb failed with status " + std::to_string(r.exit_status));

  const std::string fresh = unpacked + "/" + PACKAGE_PROGRAM_DIR;
  const std::string program = fresh + "/" + PROGRAM_FILE_NAME;
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    throw std::runtime_error(std::string("the package holds no program ") + PACKAGE_PROGRAM_DIR + "/" +
                             PROGRAM_FILE_NAME);
  }

  const std::string target_text = target_path.string();
  const std::string aside = staging.path + "/previous";
  bool moved_aside = false;
  if (::rename(target_text.c_str(), aside.c_str()) == 0) {
    moved_aside = true;
  } else if (errno != ENOENT) {
    throw std::runtime_error(errno_text("cannot move " + target_text + " aside"));
  }
  if (::rename(fresh.c_str(), target_text.c_str()) != 0) {
    const std::string reason = errno_text("cannot put the new folder at " + target_text);
    if (moved_aside && ::rename(aside.c_str(), target_text.c_str()) != 0) {
      // The old folder stays in the staging folder rather than being lost.
      staging.path.clear();
      throw std::runtime_error(reason + "; the previous folder is kept at " + aside);
    }
    throw std::runtime_error(reason);
  }
  // The staging folder goes with the old folder inside it.
}

}  // namespace qh::update
