/*
 * Finds the process behind a listening IPv4 port by joining two views of /proc: the TCP table
 * gives the inodes of the listening sockets, and the descriptor links of the processes are
 * compared with them. read_tcp_table is strict and throws at the first bad row. tcp_listener_pid
 * turns such an exception into an absent answer, and find_port_owner asks for a name only once it
 * has a pid.
 */
#include "platform/tcp_listeners.hpp"

#include "platform/process_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace qh::platform {

namespace {

// The digit bound also keeps the sum from overflowing: four digits give at most 65535. "0BB8"
// gives 3000. On false, `value` may hold a partial result.
bool hex_field(const std::string& text, size_t max_digits, unsigned long& value) {
  if (text.empty() || text.size() > max_digits) return false;
  value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return true;
}

bool decimal_field(const std::string& text, unsigned long& value) {
  // Any 19-digit number stays below 2^64, so the sum cannot wrap in a 64-bit unsigned long.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

// One row: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
TcpTableRow parse_row(const std::string& line) {
  std::istringstream fields(line);
  std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
  if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode)) {
    throw TcpTableError("TCP row with too few fields");
  }
  // The local address is hex (8 digits for IPv4, 32 for IPv6), then ":" and the port.
  const size_t colon = local.rfind(':');
  unsigned long port = 0, st = 0, node = 0;
  // The first character that is not hex must be the last colon, which rules out a second colon and
  // stray characters in the address. "0100007F:0BB8" passes with the colon at 8.
  const bool address_ok =
      colon != std::string::npos && colon > 0 && local.find_first_not_of("0123456789ABCDEFabcdef") == colon;
  if (!address_ok || !hex_field(local.substr(colon + 1), 4, port) || !hex_field(state, 2, st) ||
      !decimal_field(inode, node)) {
    throw TcpTableError("TCP row that cannot be parsed");
  }
  return TcpTableRow{static_cast<int>(st), static_cast<int>(port), node};
}

}  // namespace

std::vector<TcpTableRow> read_tcp_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw TcpTableError("TCP table cannot be opened: " + path);
  std::string line;
  if (!std::getline(in, line)) throw TcpTableError("TCP table without its header: " + path);
  std::vector<TcpTableRow> rows;
  while (std::getline(in, line)) rows.push_back(parse_row(line));
  // getline stops the loop at the end of the file and on a read error alike; only the latter sets
  // bad().
  if (in.bad()) throw TcpTableError("TCP table cannot be read: " + path);
  return rows;
}

std::optional<int> tcp_listener_pid(int port, const std::string& proc_root) {
  try {
    // One port can have several listeners, on different local addresses, so their link texts are
    // gathered first and each descriptor is looked up once.
    std::set<std::string> wanted;
    for (const auto& row : read_tcp_table(proc_root + "/net/tcp")) {
      if (row.state == TCP_LISTEN && row.local_port == port && row.inode != 0) {
        wanted.insert("socket:[" + std::to_string(row.inode) + "]");
      }
    }
    if (wanted.empty()) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir(proc_root.c_str()), &::closedir);
    if (!procs) return std::nullopt;
    while (const dirent* p = ::readdir(procs.get())) {
      if (!is_decimal_name(p->d_name)) continue;
      const std::string fd_dir = proc_root + "/" + p->d_name + "/fd";
      std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_dir.c_str()), &::closedir);
      if (!fds) continue;  // gone, or not ours to read
      while (const dirent* f = ::readdir(fds.get())) {
        if (!is_decimal_name(f->d_name)) continue;
        char target[128];
        const std::string link = fd_dir + "/" + f->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator and cuts a long target silently, so a full buffer counts as
        // cut and is skipped.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        if (wanted.contains(std::string(target, static_cast<size_t>(n)))) return std::stoi(p->d_name);
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

PortOwner find_port_owner(int port, const std::string& proc_root) {
  const auto pid = tcp_listener_pid(port, proc_root);
  if (!pid) return {};
  return {pid, process_exe_name(*pid, proc_root)};
}

}  // namespace qh::platform
