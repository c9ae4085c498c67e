/*
 * Turns the numbered folders of a proc tree into process lists, reading afresh on each call. The
 * table takes its names from comm and cmdline, the rows take theirs from the exe link and the
 * parent from stat, and the name set is folded out of the table. A process can end between two
 * reads, so a file that fails to open or read is an expected result that drops the entry or
 * selects a fallback name.
 */
#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qh::platform {

namespace {

// The whole of a small /proc file, or nothing when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    // Read until end of file, since /proc does not report a useful size in advance. A signal
    // during the read only repeats it, while another error discards what was gathered so that no
    // caller sees half a file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // argv[0] is all we need of cmdline; stop at a few pages.
    if (out.size() >= 16384) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

// The filter for folder listings: "1234" passes, while ".", "self" and the empty string do not.
// Both listing loops rely on it before they hand the name to std::stoi, which throws on text
// without a number.
bool is_decimal_name(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::vector<ProcessEntry> process_table(const std::string& proc_root) {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!is_decimal_name(e->d_name)) continue;
    const std::string base = proc_root + "/" + e->d_name;
    auto comm = read_small(base + "/comm");
    auto cmdline = read_small(base + "/cmdline");
    // Gone, or not ours to read: left out.
    if (!comm || !cmdline) continue;
    ProcessEntry p;
    p.pid = std::stoi(e->d_name);
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    p.comm = std::move(*comm);
    // For "/usr/bin/foo\0-x\0" this gives "/usr/bin/foo", and the name becomes "foo". With an
    // empty cmdline find returns npos, substr yields "", and the entry is kept with an empty name.
    const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    const size_t slash = argv0.rfind('/');
    p.name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    out.push_back(std::move(p));
  }
  return out;
}

std::string process_exe_name(int pid, const std::string& proc_root) {
  if (pid <= 0) return "";
  char target[4096];
  const std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // incomplete and counts as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  std::string path(target, static_cast<size_t>(n));
  // A replaced or deleted executable shows as "<path> (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<ProcessRow> process_rows(const std::string& proc_root) {
  std::vector<ProcessRow> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!is_decimal_name(e->d_name)) continue;
    auto stat = read_small(proc_root + "/" + e->d_name + "/stat");
    if (!stat) continue;  // gone since the listing
    // "pid (comm) state ppid ...": the command may hold blanks and
    // parentheses, so it ends at the last ')'.
    const size_t open = stat->find('(');
    // For "42 (a) b) S 7" the first '(' is at 3 and the last ')' at 8, so the command is "a) b"
    // and the scan behind it finds state S and parent 7.
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      throw std::runtime_error(std::string("unreadable process status of pid ") + e->d_name);
    }
    int state_ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &state_ppid) != 2) {
      throw std::runtime_error(std::string("unreadable process status of pid ") + e->d_name);
    }
    ProcessRow row;
    row.pid = std::stoi(e->d_name);
    row.parent_pid = state_ppid;
    row.name = process_exe_name(row.pid, proc_root);
    if (row.name.empty()) row.name = stat->substr(open + 1, close - open - 1);
    out.push_back(std::move(row));
  }
  return out;
}

std::set<std::string> process_names(const std::string& proc_root) {
  std::set<std::string> names;
  for (auto& p : process_table(proc_root)) {
    for (std::string* s : {&p.name, &p.comm}) {
      if (s->empty()) continue;
      // The cast to unsigned char matters: std::tolower is undefined for negative values, which
      // bytes above 127 would be where char is signed.
      std::ranges::transform(*s, s->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      names.insert(std::move(*s));
    }
  }
  return names;
}

}  // namespace qh::platform
