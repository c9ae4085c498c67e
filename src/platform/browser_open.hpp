#pragma once
// Opening an address in the user's default browser.
//
//   platform::XdgBrowserOpener opener;             // or a fake in tests
//   bool opened = co_await opener.open(url);       // on the event loop
//   bool opened = opener.open_blocking(url);       // on a thread that runs no loop
//
// The address is handed to /usr/bin/xdg-open as one argument (never through a
// shell: an address holds "&"). xdg-open runs detached, in a session of its
// own, with its stdio on /dev/null and nothing else inherited. The browser
// counts as opened when xdg-open exits 0, or is still running START_WAIT_S
// after its start (a browser that it runs in the foreground); not when it
// could not start or exited with another code. The wait never holds the
// event loop.
#include "aio/clock.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "platform/tools.hpp"

#include <string>
#include <vector>

namespace qh::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // True when the browser took the address. Throws nothing but a cancellation.
  virtual aio::Awaitable<bool> open(std::string url) = 0;
};

class XdgBrowserOpener final : public BrowserOpener {
 public:
  static constexpr double START_WAIT_S = 5.0;

  // `clock` bounds the wait; `tools` names xdg-open (tests: a folder of fakes).
  explicit XdgBrowserOpener(aio::Clock& clock = aio::system_clock(), ToolTable tools = {});
  // Stops the reaping of children still running (they run on).
  ~XdgBrowserOpener() override;
  XdgBrowserOpener(const XdgBrowserOpener&) = delete;
  XdgBrowserOpener& operator=(const XdgBrowserOpener&) = delete;

  aio::Awaitable<bool> open(std::string url) override;
  // The same on the calling thread, with START_WAIT_S of real time at most.
  bool open_blocking(const std::string& url);

 private:
  aio::Clock& clock_;
  ToolTable tools_;
  // One task per child still running after the wait: it reaps the child when
  // it ends.
  std::vector<aio::Task> reapers_;
};

}  // namespace qh::platform
