#include "support/xvfb.hpp"

// Before Xlib, whose macros (None, Bool, Status) break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace qh::support {

namespace {

// A test client's protocol error fails the test instead of ending the process.
int note_error(Display*, XErrorEvent* event) {
  ADD_FAILURE() << "X error " << static_cast<int>(event->error_code);
  return 0;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
  const std::string fifo = dir_.file("displayfd");
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  read_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  keep_fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Xvfb writes the display number it took to its standard output. Without
  // -noreset the server resets when its last client leaves, and a client that
  // connects meanwhile is refused.
  const std::vector<std::string> argv = {"Xvfb",     "-displayfd", "1", "-nolisten", "tcp",
                                         "-noreset", "-screen",    "0", screen};
  process_ = Process::start(argv, fifo);
  std::string out;
  int starts = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (display_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw std::runtime_error("Xvfb did not start: " + out);
    pollfd pfd{read_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) {
      // A server that ended before it was ready (its keymap compiler can fail
      // on a loaded machine) is started again, twice at most.
      if (!process_.running() && starts < 3) {
        ++starts;
        process_ = Process::start(argv, fifo);
      }
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    // The number is a line of digits of its own, among the server's messages.
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + line;
    }
  }
}

Xvfb::~Xvfb() {
  kill();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (keep_fd_ >= 0) ::close(keep_fd_);
}

void Xvfb::kill() {
  process_.signal(SIGKILL);
  process_.wait(10.0);
}

XKeys::XKeys(const std::string& display) {
  XSetErrorHandler(note_error);
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) throw std::runtime_error("cannot open display " + display);
}

XKeys::~XKeys() {
  if (dpy_) XCloseDisplay(dpy_);
}

unsigned XKeys::keycode(const std::string& keysym) {
  const KeySym sym = XStringToKeysym(keysym.c_str());
  const unsigned code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
  if (code == 0) throw std::runtime_error("no key for " + keysym);
  return code;
}

void XKeys::down(const std::string& keysym) {
  XTestFakeKeyEvent(dpy_, keycode(keysym), True, CurrentTime);
  XFlush(dpy_);
}

void XKeys::up(const std::string& keysym) {
  XTestFakeKeyEvent(dpy_, keycode(keysym), False, CurrentTime);
  XFlush(dpy_);
}

void XKeys::press(const std::vector<std::string>& keysyms) {
  for (const auto& k : keysyms) down(k);
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) up(*it);
  sync();
}

void XKeys::grab(const std::string& keysym, unsigned mods) {
  XGrabKey(dpy_, static_cast<int>(keycode(keysym)), mods, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
  sync();
}

bool XKeys::num_lock() {
  XkbStateRec state{};
  XkbGetState(dpy_, XkbUseCoreKbd, &state);
  const unsigned mask = XkbKeysymToModifiers(dpy_, XStringToKeysym("Num_Lock"));
  return mask != 0 && (state.locked_mods & mask) != 0;
}

void XKeys::sync() { XSync(dpy_, False); }

}  // namespace qh::support
