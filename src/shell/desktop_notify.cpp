// DesktopApp's update notifications: desktop notifications sent while the
// tray item is visible.
#include "shell/desktop_app.hpp"

namespace qh::shell {

std::string DesktopApp::_ui_language() { return "fr"; }

void DesktopApp::_notify(const std::string& title, const std::string& message) {
  try {
    if (ops.tray_visible && ops.tray_visible() && ops.send_notification) ops.send_notification(title, message, "");
  } catch (...) {
  }
}

}  // namespace qh::shell
