// One instance per user: an flock'ed lock file in the settings folder, and a
// Unix socket beside it through which later starts ask for the window.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/settings_file.hpp"
#include "platform/fd.hpp"
#include "shell/desktop_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qh::shell {

int _lock_file = -1;
std::optional<ShowEvent> _show_event;
std::optional<bool> _power_throttling_disabled;

namespace {

auto log() { return log::get(SHELL_LOGGER); }

// The path the lock was taken on, for the release.
std::string& held_lock_path() {
  static std::string* path = new std::string();
  return *path;
}

constexpr size_t MAX_TOKEN_BYTES = 255;
// How long a show request may take to arrive whole once accepted.
constexpr int REQUEST_READ_MS = 250;
// How long a start keeps trying while the running instance's queue is full.
constexpr int SIGNAL_RETRY_MS = 1000;
constexpr int SIGNAL_RETRY_STEP_MS = 50;
// How long a wait pauses after an accept that failed (no free descriptor,
// above all) before it tries again: the request stays queued, and keeps the
// socket readable, until one frees.
constexpr int ACCEPT_PAUSE_MS = 100;

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string show_socket_path() { return settings_dir() + "/" + SHOW_SOCKET_NAME; }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// One accepted request: '\1' then the optional token, then the end. Returns
// whether it was a request, and the token when it holds a valid one.
bool read_request(int fd, std::optional<std::string>& token) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_READ_MS);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[MAX_TOKEN_BYTES + 2];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > MAX_TOKEN_BYTES + 1) break;
  }
  if (data.empty() || data[0] != '\1') return false;
  const std::string_view rest = std::string_view(data).substr(1);
  token = valid_token(rest) ? std::optional<std::string>(rest) : std::nullopt;
  return true;
}

using OnRequest = std::function<void(std::optional<std::string>)>;

// Takes every request waiting on the socket, or those that come before
// `stopping` (when given) is set: whether one of them was a request of this
// user, and the last valid token among them. `failure` is the error of an
// accept that failed with a request still queued (EMFILE, ENFILE above all),
// else 0.
bool take_requests(const ShowEvent& handle, const std::atomic<bool>* stopping, std::optional<std::string>& token,
                   int& failure) {
  const uid_t self = ::getuid();
  bool requested = false;
  failure = 0;
  while (!stopping || !stopping->load()) {
    platform::Fd peer(::accept4(handle.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.get() < 0) {
      // None pending, or one that went before it was taken: the wait goes on.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) failure = errno;
      break;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != self) continue;
    std::optional<std::string> t;
    if (read_request(peer.get(), t)) {
      requested = true;
      if (t) token = std::move(t);
    }
  }
  return requested;
}

// The pause after a failed accept: ACCEPT_PAUSE_MS, or less when the round
// is shorter; a wake (a stop) ends it early.
void pause_after_failed_accept(int poll_ms, int wake_fd) {
  if (shell_seams().accept_pause) return shell_seams().accept_pause();
  pollfd p{wake_fd, POLLIN, 0};
  (void)::poll(&p, wake_fd >= 0 ? 1 : 0, poll_ms >= 0 ? std::min(poll_ms, ACCEPT_PAUSE_MS) : ACCEPT_PAUSE_MS);
}

// Serves requests until `should_stop` gives true, asking it once a round:
// a round ends after at most `poll_ms` (-1: no limit), or once `wake_fd` (-1:
// none) is readable. `stopping`, when given, also ends the taking of requests
// between two of them.
void serve_requests(const ShowEvent& handle, const OnRequest& on_request, const std::function<bool()>& should_stop,
                    int poll_ms, int wake_fd = -1, const std::atomic<bool>* stopping = nullptr) {
  bool failing = false;  // accepts fail since the last line: it is written once
  while (!should_stop()) {
    pollfd p[2] = {{handle.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, poll_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "show request wait");
    if ((p[0].revents & POLLIN) == 0) continue;
    std::optional<std::string> token;
    int failure = 0;
    if (take_requests(handle, stopping, token, failure)) {
      try {
        on_request(token);
      } catch (const std::exception& e) {
        log()->error("show request failed\n{}", aio::describe(e));
      } catch (...) {
        log()->error("show request failed");
      }
    }
    if (!failure) {
      failing = false;
      continue;
    }
    if (!failing) {
      log()->warn("A show request cannot be taken now ({}): trying again every {} ms", std::strerror(failure),
                  ACCEPT_PAUSE_MS);
    }
    failing = true;
    pause_after_failed_accept(poll_ms, wake_fd);
  }
}

// The settings folder cannot serve this start: `error` says why. One text
// for every way, the folder named.
std::system_error unusable(int error) {
  return std::system_error(error, std::generic_category(), "cannot use the settings folder " + settings_dir());
}

}  // namespace

std::string get_lock_file_path() {
  const std::string dir = settings_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw unusable(ENOTDIR);  // a file where the folder goes
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw unusable(ec.value());
    ::chmod(dir.c_str(), 0700);
  }
  return dir + "/" + LOCK_FILE_NAME;
}

bool acquire_single_instance_lock() {
  const std::string path = get_lock_file_path();
  // Anything but another instance's lock is this start's failure: it names the
  // folder and the reason instead of passing for a running instance.
  // A holder deletes the file while it still holds the lock, so a start may
  // lock a file that no longer has this name: it then tries once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw unusable(errno);
    if (shell_seams().after_lock_open) shell_seams().after_lock_open();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      throw unusable(errno);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) throw unusable(errno);
    if (::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    const std::string pid = std::to_string(::getpid());
    const auto written = [&] {
      if (::ftruncate(fd.get(), 0) != 0) return false;
      const ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
      if (n >= 0 && n != static_cast<ssize_t>(pid.size())) errno = ENOSPC;
      return n == static_cast<ssize_t>(pid.size());
    };
    if (!written()) {
      const int error = errno;
      ::unlink(path.c_str());  // deleted while still held, as at the release
      throw unusable(error);
    }
    _lock_file = fd.release();
    held_lock_path() = path;
    return true;
  }
  return false;
}

void release_single_instance_lock() {
  if (_lock_file < 0) return;
  // Deleted while still locked: a start that opened the old file meanwhile
  // finds it nameless once it gets the lock, and tries again.
  ::unlink(held_lock_path().c_str());
  ::close(_lock_file);
  _lock_file = -1;
}

std::optional<ShowEvent> create_show_event() {
  try {
    const std::string path = show_socket_path();
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
      log()->info("Show requests unavailable: socket path too long ({} bytes)", path.size());
      return std::nullopt;
    }
    ::unlink(path.c_str());
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::nullopt;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      log()->info("Show requests unavailable: {}", std::strerror(errno));
      return std::nullopt;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 8) != 0) {
      log()->info("Show requests unavailable: {}", std::strerror(errno));
      return std::nullopt;
    }
    return ShowEvent{fd.release(), path};
  } catch (const std::exception& e) {
    log()->info("Show requests unavailable: {}", aio::describe(e));
    return std::nullopt;
  }
}

std::optional<std::string> activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return valid_token(value) ? std::optional<std::string>(value) : std::nullopt;
  }
  return std::nullopt;
}

bool signal_running_instance() {
  try {
    sockaddr_un addr{};
    if (!fill_address(show_socket_path(), addr)) return false;
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    for (int waited = 0;; waited += SIGNAL_RETRY_STEP_MS) {
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      // A full queue: the instance is busy; anything else: nobody listens.
      if (errno != EAGAIN || waited >= SIGNAL_RETRY_MS) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(SIGNAL_RETRY_STEP_MS));
    }
    std::string request = "\1";
    if (auto token = activation_token()) request += *token;
    return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  } catch (...) {
    return false;
  }
}

void wait_show_requests(const ShowEvent& handle, const OnRequest& on_request, const std::function<bool()>& should_stop,
                        int poll_ms) {
  serve_requests(handle, on_request, should_stop, poll_ms);
}

ShowRequestListener::ShowRequestListener(const ShowEvent& handle, OnRequest on_request) {
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread below reads the descriptor: it is in place before it starts.
  wake_fd_ = wake.get();
  thread_ = std::thread([this, handle, on_request = std::move(on_request)] {
    try {
      serve_requests(handle, on_request, [this] { return stopping_.load(); }, -1, wake_fd_, &stopping_);
    } catch (...) {
      log()->error("The show-request listener stopped: {}", aio::describe(std::current_exception()));
    }
  });
  // Named from here, not from inside: the name is in place once the listener
  // exists, whether or not its thread has run yet.
  pthread_setname_np(thread_.native_handle(), "show-requests");
  (void)wake.release();
}

ShowRequestListener::~ShowRequestListener() {
  stop();
  ::close(wake_fd_);
}

void ShowRequestListener::stop() {
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qh::shell
