// The tool table and the child runner: argv only, the environment given
// whole, bounded output, nothing inherited, a bounded life.
#include "platform/tools.hpp"

#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qh::platform {
namespace {

TEST(ToolTable, FixedPathsAndTheTestFolder) {
  const ToolTable system;
  const ToolTable test_folder("/tmp/tools");
  struct Case {
    Tool tool;
    std::string path, name;
  };
  for (const Case& c : std::vector<Case>{{Tool::dpkg_deb, "/usr/bin/dpkg-deb", "dpkg-deb"},
                                         {Tool::dpkg, "/usr/bin/dpkg", "dpkg"},
                                         {Tool::systemctl, "/usr/bin/systemctl", "systemctl"},
                                         {Tool::pkexec, "/usr/bin/pkexec", "pkexec"},
                                         {Tool::flock, "/usr/bin/flock", "flock"},
                                         {Tool::sh, "/bin/sh", "sh"},
                                         {Tool::xdg_open, "/usr/bin/xdg-open", "xdg-open"}}) {
    EXPECT_EQ(system.path(c.tool), c.path);
    EXPECT_EQ(test_folder.path(c.tool), "/tmp/tools/" + c.name);
  }
  // The environment plays no part.
  support::ScopedEnv env({{"PATH", "/tmp/elsewhere"}});
  EXPECT_EQ(ToolTable().path(Tool::dpkg_deb), "/usr/bin/dpkg-deb");
}

TEST(RunChild, ArgvEnvironmentAndOutput) {
  // Arguments reach the child as they stand: no shell reads them.
  const std::string odd = "a b 'q' \"d\" $HOME `id` ; é";
  ChildResult r = run_child({"/usr/bin/printf", "%s|", odd, "", "*"}, {}, 10);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, odd + "||*|");

  // The environment is exactly the one given.
  r = run_child({"/usr/bin/env"}, {"ONLY=this", "LC_ALL=C"}, 10);
  EXPECT_EQ(r.out, "ONLY=this\nLC_ALL=C\n");

  // stderr is discarded; the exit code is reported.
  r = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 10);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.exit_status, 3);

  // The output is bounded.
  r = run_child({"/usr/bin/head", "-c", "100000", "/dev/zero"}, {}, 10, 1000);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(RunChild, InheritsNoDescriptor) {
  support::TempDir dir;
  const int leaked = ::open(dir.file("open").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  ChildResult r = run_child({"/bin/sh", "-c", "ls /proc/$$/fd"}, {}, 10);
  ::close(leaked);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0\n1\n2\n"), std::string::npos) << r.out;
}

TEST(RunChild, FailureToStartIsReported) {
  for (const std::string program : {"/nonexistent/tool", "relative-tool", ""}) {
    ChildResult r = run_child({program}, {}, 10);
    EXPECT_FALSE(r.started) << program;
    EXPECT_FALSE(r.error.empty()) << program;
  }
  support::TempDir dir;
  support::write_file(dir.file("not-executable"), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(run_child({dir.file("not-executable")}, {}, 10).started);
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool gone(int pid) {
  auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

TEST(RunChild, TimeLimitKillsTheWholeGroup) {
  support::TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string script = "sleep 300 & echo $! > " + pid_file + "; echo started; wait";
  ChildResult r = run_child({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, 0.5);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  auto pid_text = support::read_file(pid_file);
  ASSERT_TRUE(pid_text);
  const int grandchild = std::stoi(*pid_text);
  for (int i = 0; i < 200 && !gone(grandchild); ++i) ::usleep(10000);
  EXPECT_TRUE(gone(grandchild)) << "the child's own child still runs";
}

}  // namespace
}  // namespace qh::platform
