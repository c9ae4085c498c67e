#pragma once
// An X server of the tests' own, and a client that types on it.
//   support::Xvfb x;                      // a free display, no TCP listener
//   support::ScopedEnv env({{"DISPLAY", x.display()}});
//   support::XKeys keys(x.display());     // XTest key presses
//   keys.press({"Control_L", "F1"});
// The server is owned by its pid and stopped by it.
#include "support/net.hpp"

#include <string>
#include <vector>

struct _XDisplay;

namespace qh::support {

class Xvfb {
 public:
  // Starts Xvfb with -displayfd on a free display, with one screen of
  // `screen` (WIDTHxHEIGHTxDEPTH); throws when it does not come up within a
  // few seconds.
  explicit Xvfb(const std::string& screen = "640x480x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  int pid() const { return process_.pid(); }
  // Kills the server (SIGKILL) and reaps it.
  void kill();

 private:
  TempDir dir_;
  int read_fd_ = -1;
  int keep_fd_ = -1;  // our own writer, so that the pipe never reads as closed
  Process process_;
  std::string display_;
};

// One X client of the display: presses and releases keys through XTest, and
// can hold a key grab of its own (another application's hotkey).
class XKeys {
 public:
  explicit XKeys(const std::string& display);
  ~XKeys();
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;

  // Presses the keys in order, then releases them in reverse order.
  void press(const std::vector<std::string>& keysyms);
  void down(const std::string& keysym);
  void up(const std::string& keysym);
  // Grabs the key with exactly `mods` (X modifier bits) on the root window.
  void grab(const std::string& keysym, unsigned mods);
  // Whether Num Lock is locked on.
  bool num_lock();
  // Waits until the server has handled every request sent so far.
  void sync();

 private:
  unsigned keycode(const std::string& keysym);
  _XDisplay* dpy_ = nullptr;
};

}  // namespace qh::support
