#pragma once
// A running program named "obs" (a copy of sleep), for the checks that look for
// an open streaming program by process name. Killed and reaped when it goes.
#include "support/files.hpp"
#include "support/net.hpp"

#include <filesystem>

namespace qh::support {

struct FakeObs {
  TempDir dir;
  Process proc;
  FakeObs() {
    const std::filesystem::path exe = std::filesystem::path(dir.path()) / "obs";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    proc = Process::start({exe.string(), "600"});
  }
  ~FakeObs() {
    proc.signal(9);
    proc.wait(10);
  }
};

}  // namespace qh::support
