#pragma once
// The kernel's TCP tables in /proc (net/tcp, net/tcp6): the Linux layer of
// the Windows TCP tables. Which process listens on a local IPv4 port, and the
// rows of one table. Keeps no state; any thread may call it.
//
//   if (auto pid = qh::platform::tcp_listener_pid(3000)) name_the_culprit(*pid);
//   const auto owner = qh::platform::find_port_owner(1935);  // who holds a port we could not bind
//   for (const auto& row : qh::platform::read_tcp_table("/proc/net/tcp")) use(row.state, row.local_port);
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh::platform {

// The kernel's TCP states as the tables write them (the "st" column, hex).
inline constexpr int TCP_ESTABLISHED = 0x01;
inline constexpr int TCP_LISTEN = 0x0A;

// One row of a TCP table: the state, the local port (host order) and the
// socket's inode.
struct TcpTableRow {
  int state = 0;
  int local_port = 0;
  unsigned long inode = 0;
};

// A table that cannot be opened, or a row that cannot be parsed.
class TcpTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every row of one table file, in table order. A file holding only its header
// is an empty table. Throws TcpTableError when the file cannot be opened or is
// empty, or when a row is cut, has too few fields or holds a field that is not
// hexadecimal where the kernel writes hex.
std::vector<TcpTableRow> read_tcp_table(const std::string& path);

// The pid of a process holding an IPv4 socket that listens on local port
// `port` (any local address): the rows of <proc_root>/net/tcp in the listening
// state with that port give socket inodes, and the first process in the order
// of <proc_root> with a descriptor "socket:[inode]" is the answer. Absent when
// there is none, when the table cannot be read, or when the holder's
// descriptors may not be read (a process of another user). Never fails.
std::optional<int> tcp_listener_pid(int port, const std::string& proc_root = "/proc");

// The program that holds a local port: the listener's pid (absent when it
// cannot be found, see tcp_listener_pid) and its executable's name (empty when
// it cannot be read). Never fails.
struct PortOwner {
  std::optional<int> pid;
  std::string name;
};
PortOwner find_port_owner(int port, const std::string& proc_root = "/proc");

}  // namespace qh::platform
