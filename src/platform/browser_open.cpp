#include "platform/browser_open.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/timeout.hpp"
#include "platform/fd.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

extern char** environ;

namespace qh::platform {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("browser");
  return l;
}

// The program's own environment: xdg-open finds the desktop session by it.
std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

DetachedChild start(const ToolTable& tools, const std::string& url) {
  DetachedChild child = spawn_detached({tools.path(Tool::xdg_open), url}, own_environment());
  if (!child.started) logger()->info("navigateur : xdg-open impossible a lancer ({})", child.error);
  return child;
}

// Whether the child's end has been seen, without reaping it.
bool has_ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The child's verdict once it ended.
bool accepted(int pid) {
  const int status = reap_child(pid);
  if (status != 0) logger()->info("navigateur : xdg-open a echoue (code {})", status);
  return status == 0;
}

using Descriptor = asio::posix::stream_descriptor;

aio::Awaitable<void> wait_readable(std::shared_ptr<Descriptor> fd) {
  co_await fd->async_wait(Descriptor::wait_read, asio::use_awaitable);
}

aio::Awaitable<void> reap_later(std::shared_ptr<Descriptor> fd, int pid) {
  co_await wait_readable(fd);
  reap_child(pid);
}

}  // namespace

XdgBrowserOpener::XdgBrowserOpener(aio::Clock& clock, ToolTable tools) : clock_(clock), tools_(std::move(tools)) {}

XdgBrowserOpener::~XdgBrowserOpener() {
  for (auto& task : reapers_) task.cancel();
}

aio::Awaitable<bool> XdgBrowserOpener::open(std::string url) {
  DetachedChild child = start(tools_, url);
  if (!child.started) co_return false;
  if (child.pidfd < 0) {
    // No descriptor for the child's end: looked for every 50 ms of the clock.
    for (double waited = 0; waited < START_WAIT_S && !has_ended(child.pid); waited += 0.05) co_await clock_.sleep(0.05);
    if (!has_ended(child.pid)) co_return true;
    co_return accepted(child.pid);
  }
  auto ex = co_await asio::this_coro::executor;
  auto fd = std::make_shared<Descriptor>(ex, child.pidfd);
  std::erase_if(reapers_, [](const aio::Task& t) { return t.done(); });
  try {
    co_await aio::with_timeout(wait_readable(fd), START_WAIT_S, clock_);
  } catch (const aio::TimeoutError&) {
    // Still running: the browser itself, in the foreground. It is reaped when it ends.
    reapers_.push_back(aio::Task::spawn(ex, "browser-reap", reap_later(fd, child.pid)));
    co_return true;
  } catch (const aio::Cancelled&) {
    reapers_.push_back(aio::Task::spawn(ex, "browser-reap", reap_later(fd, child.pid)));
    throw;
  } catch (const std::exception&) {
    // The descriptor cannot be watched: wait on this thread as a last resort.
  }
  co_return accepted(child.pid);
}

bool XdgBrowserOpener::open_blocking(const std::string& url) {
  DetachedChild child = start(tools_, url);
  if (!child.started) return false;
  Fd pidfd(child.pidfd);
  if (pidfd.get() >= 0) {
    pollfd p{pidfd.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(START_WAIT_S * 1000));
  } else {
    for (int waited_ms = 0; waited_ms < START_WAIT_S * 1000 && !has_ended(child.pid); waited_ms += 50) ::usleep(50 * 1000);
  }
  if (!has_ended(child.pid)) return true;  // left running; reaped at the process's end
  return accepted(child.pid);
}

}  // namespace qh::platform
