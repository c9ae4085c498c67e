#pragma once
// The child programs that the update code and the shell run, each by a fixed
// absolute path (no search path), and the one way they are run.
//
//   platform::ToolTable tools;
//   auto r = platform::run_child({tools.path(platform::Tool::dpkg_deb), "--field", pkg, "Version"},
//                                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, 120.0);
//   if (r.started && !r.timed_out && r.exit_status == 0) use(r.out);
#include <cstddef>
#include <string>
#include <vector>

namespace qh::platform {

enum class Tool { dpkg_deb, dpkg, systemctl, pkexec, flock, sh, xdg_open };

class ToolTable {
 public:
  // The system's programs: /usr/bin/dpkg-deb, /usr/bin/dpkg, /usr/bin/systemctl,
  // /usr/bin/pkexec, /usr/bin/flock, /bin/sh, /usr/bin/xdg-open. Nothing in the
  // environment changes them.
  ToolTable() = default;
  // Tests: every program is looked for in `folder` under its own name.
  explicit ToolTable(std::string folder) : folder_(std::move(folder)) {}

  std::string path(Tool tool) const;

 private:
  std::string folder_;
};

struct ChildResult {
  // False when the program could not be started (missing, not executable):
  // `error` then says why.
  bool started = false;
  // The time limit passed: the child's process group was killed and reaped.
  // A child that may not be killed (it has become another user, as pkexec's
  // job becomes root) is not cut: it is waited for to its end and reported by
  // its own exit status, with this false.
  bool timed_out = false;
  // The exit code, or 128 + the signal that ended the child; -1 when unknown.
  int exit_status = -1;
  std::string out;
  // The child wrote more than the bound: `out` holds the first part only.
  bool out_truncated = false;
  std::string error;
};

// Runs argv[0] (an absolute path) with exactly `argv` and the environment
// `env` ("NAME=value" each, given whole), in a process group of its own, with
// stdin from /dev/null, stdout captured up to `out_limit` bytes, stderr
// discarded, and no other descriptor inherited. After `limit_s` seconds the
// child's process group is killed and the child reaped; when the kill is
// refused (EPERM), the wait goes on until the child ends, so such a child must
// bound itself. Never throws for a failure of the child.
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, double limit_s,
                      size_t out_limit = 64 * 1024);

// A child started and left to run on its own.
struct DetachedChild {
  bool started = false;
  int pid = -1;
  // A descriptor that turns readable when the child has ended (-1 when the
  // system gives none); the caller owns and closes it.
  int pidfd = -1;
  std::string error;
};

// Starts argv[0] (an absolute path) with exactly `argv` and `env`, in a
// session of its own, with stdin, stdout and stderr on /dev/null and no other
// descriptor inherited, and does not wait for it. The caller reaps it with
// reap_child().
DetachedChild spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Reaps an ended child: its exit code, or 128 + the signal that ended it; -1
// when unknown. Blocks while the child runs.
int reap_child(int pid);

}  // namespace qh::platform
