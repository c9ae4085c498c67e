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

// Whether a name under /proc is decimal digits only: a process's folder, or an
// entry of its descriptor folder.
bool is_decimal_name(const char* name);

// Every process of /proc (or of `proc_root`, for tests), in the order of the
// folder. A process that ends or denies access while it is read is left out.
std::vector<ProcessEntry> process_table(const std::string& proc_root = "/proc");

// One row of the process tree: pid, parent pid and the executable's name.
struct ProcessRow {
  int pid = 0;
  int parent_pid = 0;
  // The base name of the /proc/<pid>/exe link's target, as its bytes stand;
  // the stat file's command field when the link cannot be read.
  std::string name;
};

// One row per /proc/<pid>/stat (or under `proc_root`), in the order of the
// folder; no process is opened. A process that vanishes between the listing
// and its stat is left out. An unreadable folder gives an empty list; a
// failure while a row is read (a stat that cannot be parsed) is raised.
std::vector<ProcessRow> process_rows(const std::string& proc_root = "/proc");

// The base name of /proc/<pid>/exe's target, or "" when it cannot be read
// (pid 0 or less, a vanished process, one of another user).
std::string process_exe_name(int pid, const std::string& proc_root = "/proc");

// The names of the running executables, ASCII lower-cased: for each process
// the base name of its argv[0] and its comm name. Duplicates collapse.
std::set<std::string> process_names(const std::string& proc_root = "/proc");

}  // namespace qh::platform
