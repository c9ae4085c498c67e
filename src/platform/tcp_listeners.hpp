#pragma once
// Which process listens on a local IPv4 TCP port, from /proc: the Linux layer
// of the Windows TCP listener table. Keeps no state; any thread may call it.
//
//   if (auto pid = qh::platform::tcp_listener_pid(3000)) name_the_culprit(*pid);
#include <optional>
#include <string>

namespace qh::platform {

// The pid of a process holding an IPv4 socket that listens on local port
// `port` (any local address): the rows of <proc_root>/net/tcp in the listening
// state with that port give socket inodes, and the first process in the order
// of <proc_root> with a descriptor "socket:[inode]" is the answer. Absent when
// there is none, when the table cannot be read, or when the holder's
// descriptors may not be read (a process of another user). Never fails.
std::optional<int> tcp_listener_pid(int port, const std::string& proc_root = "/proc");

}  // namespace qh::platform
