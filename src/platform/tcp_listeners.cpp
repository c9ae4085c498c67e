#include "platform/tcp_listeners.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace qh::platform {

namespace {

constexpr const char* TCP_LISTEN_STATE = "0A";

// The inodes of the listening rows on `port` of one /proc/net/tcp file.
std::set<std::string> listening_inodes(const std::string& table, int port) {
  std::set<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  if (!std::getline(in, line)) return inodes;  // the header, or nothing
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != TCP_LISTEN_STATE) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (static_cast<int>(local_port) == port && inode != "0") inodes.insert(inode);
  }
  return inodes;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<int> tcp_listener_pid(int port, const std::string& proc_root) {
  try {
    const std::set<std::string> inodes = listening_inodes(proc_root + "/net/tcp", port);
    if (inodes.empty()) return std::nullopt;
    std::set<std::string> wanted;
    for (const auto& inode : inodes) wanted.insert("socket:[" + inode + "]");
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir(proc_root.c_str()), &::closedir);
    if (!procs) return std::nullopt;
    while (const dirent* p = ::readdir(procs.get())) {
      if (!all_digits(p->d_name)) continue;
      const std::string fd_dir = proc_root + "/" + p->d_name + "/fd";
      std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_dir.c_str()), &::closedir);
      if (!fds) continue;  // gone, or not ours to read
      while (const dirent* f = ::readdir(fds.get())) {
        if (!all_digits(f->d_name)) continue;
        char target[128];
        const std::string link = fd_dir + "/" + f->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        if (wanted.contains(std::string(target, static_cast<size_t>(n)))) return std::stoi(p->d_name);
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace qh::platform
