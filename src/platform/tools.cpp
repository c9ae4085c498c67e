#include "platform/tools.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

namespace qh::platform {

namespace {

const char* system_path(Tool tool) {
  switch (tool) {
    case Tool::dpkg_deb:
      return "/usr/bin/dpkg-deb";
    case Tool::dpkg:
      return "/usr/bin/dpkg";
    case Tool::systemctl:
      return "/usr/bin/systemctl";
    case Tool::pkexec:
      return "/usr/bin/pkexec";
    case Tool::flock:
      return "/usr/bin/flock";
    case Tool::sh:
      return "/bin/sh";
    case Tool::xdg_open:
      return "/usr/bin/xdg-open";
  }
  return "/nonexistent";
}

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Spawned {
  pid_t pid = -1;
  std::string error;  // empty when started
};

// Starts argv[0] (an absolute path) with exactly `env`: stdin on /dev/null,
// stdout on `out_fd` (/dev/null when -1), stderr on /dev/null, no descriptor
// above 2, every signal unblocked and at its default; in a process group of
// its own, or with `own_session` in a session of its own.
Spawned spawn_plain(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                    bool own_session) {
  Spawned out;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    out.error = "not an absolute program path";
    return out;
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  const int rc = ::posix_spawn(&out.pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) out.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  return out;
}

}  // namespace

std::string ToolTable::path(Tool tool) const {
  if (folder_.empty()) return system_path(tool);
  return folder_ + "/" + base_name(system_path(tool));
}

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, double limit_s,
                      size_t out_limit) {
  ChildResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  const Spawned spawned = spawn_plain(argv, env, write_end.get(), false);
  write_end.close();
  if (!spawned.error.empty()) {
    result.error = spawned.error;
    return result;
  }
  const pid_t pid = spawned.pid;
  result.started = true;

  // The child's end, watched together with the output.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           limit_s > 0 ? limit_s : 0.0));
  bool out_open = true;
  bool exited = false;
  // The limit passed and the child could not be killed: it runs as another
  // user (pkexec's job, once it has become root), so it is waited for to its
  // end, which its own bound sets, and reported by its own status.
  bool beyond_limit = false;
  char buf[16 * 1024];
  // The child's end is seen without reaping it, so that its process group
  // stays its own until the end.
  auto has_exited = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  for (;;) {
    if (!exited) exited = has_exited();
    // Once past the limit, a descendant that holds the output open is not waited for.
    if (exited && (!out_open || beyond_limit)) break;
    long long left = -1;  // no limit any more
    if (!beyond_limit) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // Still running at the deadline, or a descendant holds its output
        // open: the whole group goes.
        if (exited || ::kill(-pid, SIGKILL) == 0 || errno != EPERM) {
          result.timed_out = true;
          break;
        }
        beyond_limit = true;
        continue;
      }
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(n);
      fds[n++] = {read_end.get(), POLLIN, 0};
    }
    if (!exited && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd, the child's end is looked for every 50 ms.
    const bool look_again = !exited && pidfd.get() < 0;
    const int wait_ms = static_cast<int>(look_again ? (left < 0 ? 50 : std::min<long long>(left, 50)) : left);
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got > 0) {
        const size_t room = out_limit > result.out.size() ? out_limit - result.out.size() : 0;
        const size_t take = std::min(room, static_cast<size_t>(got));
        result.out.append(buf, take);
        if (take < static_cast<size_t>(got)) result.out_truncated = true;
      } else if (got == 0 || errno != EINTR) {
        out_open = false;
      }
    }
  }
  if (result.timed_out || (!beyond_limit && (!exited || out_open))) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = decode_status(status);
  return result;
}

DetachedChild spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  DetachedChild child;
  const Spawned spawned = spawn_plain(argv, env, -1, true);
  if (!spawned.error.empty()) {
    child.error = spawned.error;
    return child;
  }
  const pid_t pid = spawned.pid;
  child.started = true;
  child.pid = pid;
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
  return child;
}

int reap_child(int pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid ? decode_status(status) : -1;
}

}  // namespace qh::platform
