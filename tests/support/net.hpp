#pragma once
// Loopback helpers, child processes, descriptor counting.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qh::support {

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel picks local ports from.
uint16_t free_port();

// Number of open file descriptors of this process (from /proc/self/fd).
int open_fd_count();

// A child process started from an argv array (never a shell string). It ends
// with the test process, however that ends (its parent-death signal is SIGKILL),
// and the object's destructor kills and reaps it earlier.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (looked up in PATH). stdout/stderr go to `log_path` when
  // given, else to /dev/null; stderr goes to `err_path` instead when that is
  // given. Throws when the program cannot be run.
  static Process start(const std::vector<std::string>& argv, const std::string& log_path = "",
                       const std::string& err_path = "");
  // Forks this process. The child gets a Process of pid 0 and goes on with the
  // test's code (and ends with _exit); the parent gets the child's.
  static Process fork_child();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();  // kills (SIGKILL) and reaps a child still running
  int pid() const { return pid_; }
  bool running();
  // Sends a signal (SIGTERM by default).
  void signal(int sig = 15);
  // Waits for the exit; returns the exit status (128+signal when killed), or
  // nullopt when it did not end within the limit.
  std::optional<int> wait(double limit_s = 10.0);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end; returns its exit status; output goes to `output`.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr, double limit_s = 60.0);

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool accepts_connections(uint16_t port);
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(uint16_t port, double limit_s = 10.0);

// A fresh temporary folder, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qh::support
