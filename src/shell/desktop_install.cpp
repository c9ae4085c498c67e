// DesktopApp's update install: per user or for all users.
#include "shell/desktop_app.hpp"

namespace qh::shell {

void DesktopApp::_handle_install_update(bool) {}

}  // namespace qh::shell
