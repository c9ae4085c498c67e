#pragma once
// The tests' lookups of other clients' windows on an X display:
//   support::XWindows xw(x.display());
//   for (auto w : xw.titled("Quillhaven")) xw.ask_to_close(w);
// Over XCB, where the error of a request is a value: a window that another
// client destroys between the list and the read is simply absent. (Xlib's
// default error handler would end the whole test process with exit().)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qh::support {

class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool ok() const { return ok_; }
  // The top-level windows (children of the root) whose WM_NAME is `title`.
  std::vector<uint32_t> titled(const std::string& title);
  // The window's map state (0 unmapped, 1 unviewable, 2 viewable: Xlib's
  // IsUnmapped, IsUnviewable, IsViewable); nullopt once it is gone.
  std::optional<int> map_state(uint32_t window);
  // Asks the window to close, as a window manager's close does
  // (WM_PROTOCOLS / WM_DELETE_WINDOW), and waits until the server has it.
  void ask_to_close(uint32_t window);

 private:
  uint32_t atom(const std::string& name);
  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0;
  bool ok_ = false;
};

}  // namespace qh::support
