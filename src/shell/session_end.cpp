// The session's end: the signals that end it, blocked in every thread while
// the watch runs and taken by its thread through a signalfd (until the
// hand-over to the console, which lets them through), and what each end does to
// the message boxes and the application that runs. A hang-up or an interrupt
// that the process was started with ignored (nohup) ends nothing: it is left
// out, neither blocked nor read, and stays ignored.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "platform/fd.hpp"
#include "shell/desktop_app.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qh::shell {

namespace {

auto log() { return log::get(SHELL_LOGGER); }

sigset_t session_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : desktop_link::ending_signals()) sigaddset(&set, signal);
  return set;
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

std::atomic<SessionEndWatch*> g_watch{nullptr};

}  // namespace

void block_session_signals() {
  const sigset_t set = session_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_session_signals() {
  const sigset_t set = session_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SessionEndWatch::SessionEndWatch() {
  const sigset_t set = session_signals();
  platform::Fd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  platform::Fd wakes(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakes.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  SessionEndWatch* none = nullptr;
  if (!g_watch.compare_exchange_strong(none, this)) throw std::logic_error("a second watch of the session's end");
  signal_fd_ = signals.release();
  wake_fd_ = wakes.release();
  try {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (...) {
        log()->error("The watch of the session's end stopped: {}", aio::describe(std::current_exception()));
      }
    });
  } catch (...) {
    g_watch = nullptr;
    ::close(signal_fd_);
    ::close(wake_fd_);
    throw;
  }
}

SessionEndWatch::~SessionEndWatch() {
  stop();
  ::close(signal_fd_);
  ::close(wake_fd_);
  SessionEndWatch* self = this;
  g_watch.compare_exchange_strong(self, nullptr);
}

SessionEndWatch* SessionEndWatch::current() { return g_watch.load(); }

void SessionEndWatch::handle(const void* owner, Handling handling) {
  {
    std::lock_guard lock(mu_);
    owner_ = owner;
    handling_ = std::move(handling);
  }
  wake();  // an end that came before goes to it now
}

void SessionEndWatch::forget(const void* owner) {
  std::unique_lock lock(mu_);
  if (owner_ != owner) return;
  calls_.wait(lock, [this] { return !calling_; });
  owner_ = nullptr;
  handling_ = nullptr;
  left_ = true;
}

std::optional<std::string> SessionEndWatch::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void SessionEndWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // An end that no handling had: the start ends by itself (a box closed,
  // the server-only mode before it serves), and this is its one line.
  std::optional<std::string> untold;
  {
    std::lock_guard lock(mu_);
    if (waiting_ && !waiting_told_) untold = waiting_;
    waiting_told_ = true;
  }
  if (untold) log()->info("Session ending ({}), ending at once", *untold);
}

void SessionEndWatch::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void SessionEndWatch::run() {
  for (;;) {
    pollfd p[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log()->error("The watch of the session's end stopped: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    std::optional<std::string> fresh;
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        fresh = signal_name(static_cast<int>(info.ssi_signo));
      }
    }
    Handling handling;
    std::string name;
    bool stopping = false;
    bool tell = false;
    {
      std::lock_guard lock(mu_);
      // A signal read is an end even when the watch is being stopped: the
      // one who stops it finds it in ended(), as the signal is gone.
      if (fresh) {
        if (!ended_) ended_ = fresh;
        waiting_ = fresh;
        waiting_told_ = false;
      }
      stopping = stopping_;
      if (!stopping && waiting_ && handling_) {
        handling = handling_;
        name = *std::exchange(waiting_, std::nullopt);
        calling_ = true;
      } else if (fresh && left_) {
        // The application has gone and none comes: the end is told now. Until
        // one is handed in, the first one handed in tells it as it takes it,
        // or stop() does.
        tell = true;
        waiting_told_ = true;
      }
    }
    if (tell) log()->info("Session ending ({}), ending at once", *fresh);
    if (stopping) return;
    if (handling) {
      // The application marks its exit begun before any box returns, so that
      // the one who waited on the box finds the exit under way.
      try {
        handling(name);
      } catch (...) {
        log()->error("Session-ending handling failed: {}", aio::describe(std::current_exception()));
      }
      {
        std::lock_guard lock(mu_);
        calling_ = false;
      }
      calls_.notify_all();
    }
    if (fresh) end_message_boxes();
  }
}

}  // namespace qh::shell
