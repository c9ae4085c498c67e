#include "support/net.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qh::support {

namespace {

// The first port the kernel hands out of its own accord (to a bind to port 0,
// and as the local port of every outgoing connection).
uint16_t first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low && low > 11000 && low <= 65535 ? static_cast<uint16_t>(low) : 32768;
}

bool bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Below the kernel's own range: a port that bind(0) found free could be taken
// by the local end of any connection the tests running beside open before the
// caller binds it; one of these only by another test's free_port().
uint16_t free_port() {
  static std::mutex m;
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lock(m);
  std::uniform_int_distribution<unsigned> in_range(10000, first_ephemeral_port() - 1U);
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<uint16_t>(in_range(pick));
    if (bindable(port)) return port;
  }
  throw std::runtime_error("free_port: no free port below the ephemeral range");
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

namespace {

// What a child is started with, made whole by the caller before the fork, so
// that the child itself only runs async-signal-safe calls up to its exec.
struct Launch {
  std::string path;  // argv[0] found in PATH
  std::vector<std::string> argv, env;
  std::string out, err;  // err empty: with out
};

// In a child just forked: its parent-death signal, then its descriptors and
// signal mask, then the program. The signal is SIGKILL, so that whatever way
// the test process ends (a failed assertion, exit(), abort, a signal, ctest's
// time limit), what it started ends with it, whatever the child's own handlers.
[[noreturn]] void become(const Launch& l, pid_t parent, char* const* argv, char* const* envp, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const auto put = [](int target, const char* path, int flags) {
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) return false;
    if (fd != target) {
      if (::dup2(fd, target) < 0) return false;
      ::close(fd);
    }
    return true;
  };
  bool ok = put(0, "/dev/null", O_RDONLY) && put(1, l.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  ok = ok && (l.err.empty() ? ::dup2(1, 2) == 2 : put(2, l.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  // Nothing else of the test process (its listening sockets above all) goes to
  // the child; the report pipe closes itself at the exec.
  if (ok && report > 3 && ::dup2(report, 3) == 3) report = 3;
  if (ok) ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ok ? 0 : errno;
  if (ok) {
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    ::execve(l.path.c_str(), argv, envp);
    error = errno;
  }
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Forks a child of the launch and waits until its program runs; throws when
// it cannot be started.
pid_t fork_launch(const Launch& l) {
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot start " + l.argv[0] + ": no pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    become(l, parent, argv.data(), envp.data(), report[1]);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n = -1;
  if (pid > 0) {
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
  }
  ::close(report[0]);
  if (pid < 0) throw std::runtime_error("cannot start " + l.argv[0] + ": fork failed");
  if (n > 0) {  // the exec (or what comes before it) failed: the child has ended
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + l.argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

// Every child is forked by one thread that lives as long as the test process:
// a parent-death signal follows the thread that forked, not the process, and a
// child forked by a test's own short-lived thread would die with that thread.
class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: exit() leaves its thread parked. A process forked from
    // this one (a test's own child) has no such thread, and makes its own.
    static std::mutex made;
    static Spawner* current = nullptr;
    std::lock_guard lock(made);
    if (!current || current->owner_ != ::getpid()) current = new Spawner;
    return *current;
  }

  pid_t spawn(const Launch& l) {
    std::lock_guard one_at_a_time(call_);
    std::unique_lock lock(m_);
    job_ = &l;
    failure_ = nullptr;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
    if (failure_) std::rethrow_exception(failure_);
    return pid_;
  }

 private:
  Spawner() : owner_(::getpid()) { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ != nullptr; });
      try {
        pid_ = fork_launch(*job_);
      } catch (...) {
        failure_ = std::current_exception();
      }
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex call_, m_;
  std::condition_variable cv_;
  const Launch* job_ = nullptr;
  pid_t pid_ = -1;
  std::exception_ptr failure_;
};

// argv[0] as posix_spawnp finds it: a path as it stands, a name in PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("cannot start " + name + ": not found in PATH");
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const std::string& log_path,
                       const std::string& err_path) {
  if (argv.empty()) throw std::invalid_argument("Process::start: empty argv");
  Launch l{find_program(argv[0]), argv, {}, log_path.empty() ? "/dev/null" : log_path, err_path};
  for (char** e = environ; *e; ++e) l.env.emplace_back(*e);
  Process p;
  p.pid_ = Spawner::get().spawn(l);
  return p;
}

Process Process::fork_child() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  Process p;
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    p.pid_ = 0;
  } else {
    p.pid_ = pid;
  }
  return p;
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait(5.0);
  }
}

bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(double limit_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int run_command(const std::vector<std::string>& argv, std::string* output, double limit_s) {
  TempDir dir;
  std::string log = dir.file("out.txt");
  Process p = Process::start(argv, log);
  auto status = p.wait(limit_s);
  if (!status) {
    p.signal(SIGKILL);
    p.wait(5.0);
  }
  if (output) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
  }
  return status.value_or(-1);
}

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_for_port(uint16_t port, double limit_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qh-test-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qh::support
