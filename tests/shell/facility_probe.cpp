// Loads the desktop modules found beside this program, as the program's own
// start does, and prints which facilities were recorded.
#include "shell/desktop_app.hpp"

#include <cstdio>

int main() {
  qh::shell::load_facilities(qh::platform::module_dir());
  const auto& f = qh::shell::facilities();
  std::printf("window=%d tray=%d\n", f.window ? 1 : 0, f.tray ? 1 : 0);
  return 0;
}
