#pragma once
// An all-users installation (a root-owned tree; the tests that use it run as
// root) with a fake pkexec and a fake systemctl: pkexec "registers" the
// updater task unless its exit status says no, after which systemctl reports
// the unit loaded. While the file "hold" exists pkexec waits, as a prompt that
// nobody answers.
//
//   support::FakeElevation fake;
//   fake.attach(app, /*frozen=*/true, fake.exe);   // "uac" until pkexec accepts
//   fake.set_pkexec_status("126");                 // the prompt declined
#include "shell/desktop_app.hpp"
#include "support/files.hpp"
#include "support/install_tree.hpp"
#include "update/updater_task.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace qh::support {

struct FakeElevation {
  InstallTree tree;
  TempDir tools;
  std::string exe = tree.at("opt/quillhaven/quillhaven");

  FakeElevation() {
    auto script = [&](const char* name, const std::string& body) {
      write_file(tools.file(name), "#!/bin/sh\nd=$(dirname \"$0\")\n" + body);
      ::chmod(tools.file(name).c_str(), 0755);
    };
    script("systemctl", "[ \"$1\" = show ] && cat \"$d/loadstate\" 2>/dev/null; exit 0\n");
    script("pkexec",
           "echo called >> \"$d/pkexec.calls\"\n"
           "while [ -e \"$d/hold\" ]; do sleep 0.02; done\n"
           "rc=$(cat \"$d/pkexec.rc\" 2>/dev/null || echo 0)\n"
           "[ \"$rc\" = 0 ] && echo loaded > \"$d/loadstate\"\n"
           "exit \"$rc\"\n");
  }
  update::UpdaterTask task() const { return update::UpdaterTask(tree.root(), platform::ToolTable(tools.path())); }
  // The application's install mode and elevation request go through the fakes.
  void attach(shell::DesktopApp& app, bool frozen, const std::string& program) const {
    app._update_seams.frozen = [frozen] { return frozen; };
    app._update_seams.program_path = [program] { return program; };
    app._update_seams.root_prefix = tree.root();
    app._update_seams.task_installed = [this] { return task().task_installed(); };
    app._task_registration_seam = [this] { return task().request_task_registration(exe); };
  }
  void set_pkexec_status(const std::string& status) const { write_file(tools.file("pkexec.rc"), status); }
  // Unregisters the task.
  void forget_task() const { ::unlink(tools.file("loadstate").c_str()); }
  void hold(bool on) const {
    if (on) {
      write_file(tools.file("hold"), "");
    } else {
      ::unlink(tools.file("hold").c_str());
    }
  }
  int pkexec_calls() const {
    const std::string calls = read_file(tools.file("pkexec.calls")).value_or("");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
};

}  // namespace qh::support
