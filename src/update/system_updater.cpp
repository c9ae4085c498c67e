// Install location, install mode and the stream-in-progress check.
#include "update/system_updater.hpp"

#include "platform/tcp_listeners.hpp"
#include "update/updater_task.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qh::update {

namespace fs = std::filesystem;

namespace {

// The comparison form: absolute, lexically normal, symlinks resolved. Empty
// when the path does not exist or cannot be resolved (a loop, a denied folder).
std::string resolved(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return {};
  return real.lexically_normal().string();
}

// Owned by root, and writable by neither group nor others.
bool root_only(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The real form of the folder that stands for "/": "" for the real root.
std::string prefix_form(const std::string& root_prefix) {
  if (root_prefix.empty()) return {};
  std::string form = resolved(root_prefix);
  if (form.empty()) return {};
  while (form.size() > 1 && form.back() == '/') form.pop_back();
  return form == "/" ? std::string() : form;
}

// `real` (a resolved path) lies under a root, with `real` itself and every
// folder above it up to the prefix (or "/") root-owned and not writable by
// group or others. `folder`: `real` is a folder, so equal to a root counts.
bool all_users_form(const std::string& real, const std::string& root_prefix, bool folder) {
  if (real.empty()) return false;
  if (!root_prefix.empty() && resolved(root_prefix).empty()) return false;
  const std::string prefix = prefix_form(root_prefix);
  const std::string subject = folder && real != "/" ? real + "/" : real;
  bool under = false;
  for (const char* root : ALL_USERS_ROOTS) {
    // Exactly one trailing "/": "/optx/..." is not under "/opt".
    const std::string root_form = prefix + root + "/";
    if (subject.size() > root_form.size() && subject.compare(0, root_form.size(), root_form) == 0) under = true;
    if (folder && subject == root_form) under = true;
  }
  if (!under) return false;
  // The path and each folder above it, up to the prefix (or "/"), inclusive.
  fs::path step(real);
  const fs::path top(prefix.empty() ? "/" : prefix);
  while (true) {
    if (!root_only(step.string())) return false;
    if (step == top || !step.has_relative_path()) break;
    step = step.parent_path();
  }
  return true;
}

// Linux's TCP states ("st", hex) as the state values of a row: established is
// 5; the others take the values of the same states elsewhere, never 5.
int row_state(int kernel_state) {
  switch (kernel_state) {
    case 0x01:
      return _TCP_STATE_ESTABLISHED;
    case 0x02:
      return 3;  // SYN_SENT
    case 0x03:
      return 4;  // SYN_RECV
    case 0x04:
      return 6;  // FIN_WAIT1
    case 0x05:
      return 7;  // FIN_WAIT2
    case 0x06:
      return 11;  // TIME_WAIT
    case 0x07:
      return 1;  // CLOSE
    case 0x08:
      return 8;  // CLOSE_WAIT
    case 0x09:
      return 10;  // LAST_ACK
    case 0x0A:
      return 2;  // LISTEN
    case 0x0B:
      return 9;  // CLOSING
    default:
      return 0;  // NEW_SYN_RECV and anything unknown
  }
}

}  // namespace

std::string program_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self.string();
  const fs::path started(program_invocation_name);
  const fs::path absolute = fs::absolute(started, ec);
  return (ec ? started : absolute).lexically_normal().string();
}

std::string app_dir() { return fs::path(program_path()).parent_path().string(); }

bool is_all_users_install(const std::string& exe, const std::string& root_prefix) {
  try {
    return all_users_form(resolved(exe), root_prefix, false);
  } catch (const std::exception&) {
    return false;
  }
}

bool task_installed() {
  try {
    return UpdaterTask{}.task_installed();
  } catch (const std::exception&) {
    return false;
  }
}

InstallMode install_mode_for(const std::string& app_dir, const std::function<bool()>& probe,
                             const std::string& root_prefix) {
  bool all_users = false;
  try {
    all_users = all_users_form(resolved(app_dir), root_prefix, true);
  } catch (const std::exception&) {
    all_users = false;
  }
  if (!all_users) return "user";
  const bool task = probe ? probe() : task_installed();
  return task ? "system_task" : "uac";
}

std::vector<TcpRow> _tcp_rows(int family, const std::string& proc_root) {
  const std::string table = proc_root + (family == FAMILY_IPV4 ? "/net/tcp" : "/net/tcp6");
  std::vector<TcpRow> rows;
  for (const auto& row : platform::read_tcp_table(table)) rows.emplace_back(row_state(row.state), row.local_port);
  return rows;
}

bool established_on(const std::vector<TcpRow>& rows, int port) {
  for (const auto& [state, local_port] : rows) {
    if (state == _TCP_STATE_ESTABLISHED && local_port == port) return true;
  }
  return false;
}

bool stream_in_progress(int port, const std::string& proc_root) {
  std::vector<TcpRow> rows;
  try {
    rows = _tcp_rows(FAMILY_IPV4, proc_root);
  } catch (const std::exception&) {
    // Postponing an update costs nothing; cutting a live stream costs everything.
    return true;
  }
  try {
    const std::vector<TcpRow> rows6 = _tcp_rows(FAMILY_IPV6, proc_root);
    rows.insert(rows.end(), rows6.begin(), rows6.end());
  } catch (const std::exception&) {
    // An unreadable IPv6 table does not count as a stream.
  }
  return established_on(rows, port);
}

}  // namespace qh::update
