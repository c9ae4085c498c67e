// The tool table and the child runner: argv only, the environment given
// whole, bounded output, nothing inherited, a bounded life.
#include "platform/tools.hpp"

#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// From here on kill() fails with EPERM in this process, as it does for a
// caller whose child has become root (pkexec's job).
bool refuse_every_kill() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A child that outlives its limit and may not be killed runs to its end: the
// caller learns what it did, not that it was cut.
TEST(RunChild, AChildThatMayNotBeKilledIsReportedByWhatItDid) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (!refuse_every_kill()) ::_exit(2);
    const ChildResult r = run_child({"/bin/sh", "-c", "sleep 1; echo done; exit 4"}, {"PATH=/usr/bin:/bin"}, 0.2);
    const std::string line = std::to_string(r.started) + " " + std::to_string(r.timed_out) + " " +
                             std::to_string(r.exit_status) + " " + r.out;
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the filter could not be set: " << status;
  EXPECT_EQ(got, "1 0 4 done\n");
}

}  // namespace
}  // namespace qh::platform
