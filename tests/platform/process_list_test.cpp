// The process table read from a /proc tree: argv[0]'s base name and the comm
// name of each process, lower-cased into the set of names; entries that are
// not processes, or whose files cannot be read, are left out.
#include "platform/process_list.hpp"

#include "support/files.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace qh::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ProcessList, NamesFromCmdlineAndComm) {
  support::TempDir proc;
  auto process = [&](const std::string& pid, std::optional<std::string> cmdline, std::optional<std::string> comm) {
    fs::create_directories(proc.file(pid));
    if (cmdline) support::write_file(proc.file(pid + "/cmdline"), *cmdline);
    if (comm) support::write_file(proc.file(pid + "/comm"), *comm);
  };
  process("1", "/usr/bin/OBS\0--startstreaming\0"s, "obs\n");
  process("20", "C:\\Program Files\\obs64.exe\0"s, "obs64.exe\n");
  process("300", ""s, "kworker/0:1\n");  // a kernel thread: comm only
  process("4000", "Streamlabs Desktop\0"s, "Streamlabs Desk\n");
  process("51", std::nullopt, "gone\n");            // ended while read: left out
  process("self", "/bin/ignored\0"s, "ignored\n");  // not a process id
  fs::create_directories(proc.file("6"));           // nothing readable

  std::map<int, std::pair<std::string, std::string>> table;
  for (const auto& p : process_table(proc.path())) table[p.pid] = {p.name, p.comm};
  EXPECT_EQ(table, (std::map<int, std::pair<std::string, std::string>>{
                       {1, {"OBS", "obs"}},
                       {20, {"C:\\Program Files\\obs64.exe", "obs64.exe"}},
                       {300, {"", "kworker/0:1"}},
                       {4000, {"Streamlabs Desktop", "Streamlabs Desk"}},
                   }));
  EXPECT_EQ(process_names(proc.path()),
            (std::set<std::string>{"obs", "c:\\program files\\obs64.exe", "obs64.exe", "kworker/0:1",
                                   "streamlabs desktop", "streamlabs desk"}));
  EXPECT_TRUE(process_table(proc.file("missing")).empty());
}

TEST(ProcessList, TheRealTableHoldsThisProcess) {
  bool self = false;
  for (const auto& p : process_table()) self = self || p.pid == ::getpid();
  EXPECT_TRUE(self);
}

}  // namespace
}  // namespace qh::platform
