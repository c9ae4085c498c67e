// The per-user install of an update package.
#include "update/package_swap.hpp"

#include "aio/errors.hpp"
#include "update/updater_task.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

namespace qh::update {

namespace fs = std::filesystem;

namespace {

// A record larger than this is no record of ours.
constexpr std::uintmax_t kRecordMaxBytes = 4 * 1024 * 1024;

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

// Every path under `folder`, relative, folders ending in "/", symlinks not
// followed. Throws std::runtime_error when a folder cannot be listed.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(folder).generic_string();
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) rel += "/";
    out.push_back(std::move(rel));
  }
  if (ec) throw std::runtime_error("cannot list " + folder + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// The paths the record in `folder` names, or none when there is no readable
// record (absent, not a regular file, too large, another header).
std::optional<std::set<std::string>> read_record(const std::string& folder) {
  const std::string path = folder + "/" + INSTALL_RECORD_NAME;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kRecordMaxBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != INSTALL_RECORD_HEADER) return std::nullopt;
  std::set<std::string> paths;
  while (std::getline(in, line)) {
    if (!line.empty()) paths.insert(line);
  }
  return paths;
}

void write_record(const std::string& folder, const std::vector<std::string>& paths) {
  std::string text = std::string(INSTALL_RECORD_HEADER) + "\n";
  for (const auto& p : paths) text += p + "\n";
  const std::string path = folder + "/" + INSTALL_RECORD_NAME;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Removes from `folder` the recorded paths, deepest first, then the record
// and the folder itself. A folder that still holds something else stays.
void remove_recorded(const std::string& folder, const std::set<std::string>& recorded) {
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    const std::string path = folder + "/" + *it;
    if (!it->empty() && it->back() == '/') {
      (void)::rmdir(path.c_str());
    } else {
      (void)::unlink(path.c_str());
    }
  }
  (void)::unlink((folder + "/" + INSTALL_RECORD_NAME).c_str());
  (void)::rmdir(folder.c_str());
}

}  // namespace

std::optional<std::string> replace_refusal(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text("cannot look at " + folder);
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  const std::optional<std::set<std::string>> recorded = read_record(folder);
  if (!recorded) return folder + " holds no record of an install by an update";
  try {
    for (const auto& rel : listing(folder)) {
      if (rel != INSTALL_RECORD_NAME && !recorded->contains(rel)) {
        return folder + " holds " + rel + ", which no update brought";
      }
    }
  } catch (const std::exception& e) {
    return aio::describe(e);
  }
  return std::nullopt;
}

void unpack_and_swap(const std::string& package, const std::string& target, const platform::ToolTable& tools,
                     double limit_s) {
  const fs::path target_path = fs::path(target).lexically_normal();
  fs::path parent = target_path.parent_path();
  if (target_path.filename().empty() || parent.empty())
    throw std::runtime_error("no folder to install into: " + target);
  const std::string target_text = target_path.string();
  if (const auto why = replace_refusal(target_text)) throw NotAnInstallation(*why);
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
  const std::vector<std::string> brought = listing(fresh);
  for (const auto& rel : brought) {
    if (rel == INSTALL_RECORD_NAME) throw std::runtime_error(std::string("the package brings ") + rel);
    if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
      throw std::runtime_error("the package holds a file name with a line break");
    }
  }
  write_record(fresh, brought);

  const std::string aside = staging.path + "/previous";
  bool moved_aside = false;
  if (::rename(target_text.c_str(), aside.c_str()) == 0) {
    moved_aside = true;
  } else if (errno != ENOENT) {
    throw std::runtime_error(errno_text("cannot move " + target_text + " aside"));
  }
  std::optional<std::set<std::string>> old_record;
  if (moved_aside) {
    // Asked again now that nothing can add to it at its old place.
    const auto why = replace_refusal(aside);
    if (why) {
      if (::rename(aside.c_str(), target_text.c_str()) != 0) {
        staging.path.clear();
        throw NotAnInstallation(*why + "; it is kept at " + aside);
      }
      throw NotAnInstallation(*why);
    }
    old_record = read_record(aside);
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
  if (old_record) {
    remove_recorded(aside, *old_record);
    // Anything that came into the old folder after the last look stays.
    std::error_code gone;
    if (fs::exists(aside, gone)) {
      fs::remove_all(unpacked, gone);
      staging.path.clear();
    }
  }
  // The staging folder goes with what is left of the attempt.
}

}  // namespace qh::update
