#pragma once
// The process table: the Linux layer of the Windows process snapshot, read
// from /proc. No process is opened or signalled; each one's own files under
// /proc give its names. Keeps no state; any thread may call it.
//
//   for (const auto& p : qh::platform::process_table()) use(p.pid, p.name, p.comm);
//   bool obs = qh::platform::process_names().contains("obs");
#include <set>
#include <string>
#include <vector>

namespace qh::platform {

struct ProcessEntry {
  int pid = 0;
  // The base name of argv[0] (the first NUL-ended field of cmdline); empty
  // for a kernel thread, whose cmdline is empty.
  std::string name;
  // The kernel's short name of the process (comm, at most 15 bytes).
  std::string comm;
};

// Every process of /proc (or of `proc_root`, for tests), in the order of the
// folder. A process that ends or denies access while it is read is left out.
std::vector<ProcessEntry> process_table(const std::string& proc_root = "/proc");

// The names of the running executables, ASCII lower-cased: for each process
// the base name of its argv[0] and its comm name. Duplicates collapse.
std::set<std::string> process_names(const std::string& proc_root = "/proc");

}  // namespace qh::platform
