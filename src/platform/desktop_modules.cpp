/*
 * Loads the window and tray modules with dlopen. Each loader goes through its steps once per
 * process: open the file, look up the functions, then call the module's own open function, which
 * must return 1. Later calls get the stored result, success or not, whatever folder they name. The
 * window loader also records how far it got, for window_module_absence().
 */
#include "platform/desktop_modules.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qh::platform {

namespace {

void* open_module(const std::string& dir, const char* file) {
  const std::string path = dir + "/" + file;
  // RTLD_NOW makes an unresolved function fail here and not at a later call; RTLD_LOCAL keeps the
  // module's symbols from libraries loaded after it.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// The null test matters: glibc takes a null handle for RTLD_DEFAULT and would search the whole
// program.
void* module_symbol(void* handle, const char* name) { return handle ? ::dlsym(handle, name) : nullptr; }

std::string module_dir() {
  char buf[PATH_MAX];
  if (!::realpath("/proc/self/exe", buf)) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
  std::string path(buf);
  return path.substr(0, path.rfind('/'));
}

namespace {

// Reads `loaded` until load_window_module() has first run, so it tells something only after that.
std::atomic<WindowModuleAbsence> window_absence{WindowModuleAbsence::loaded};

}  // namespace

WindowModuleAbsence window_module_absence() { return window_absence.load(); }

std::optional<WindowModule> load_window_module(const std::string& dir) {
  static std::once_flag once;
  static std::optional<WindowModule> loaded;
  std::call_once(once, [&] {
    // GTK would try the X server named by DISPLAY, or Wayland: without either
    // there is no display to open, and no reason to load the module.
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // The reason is set ahead of each step, so that an early return leaves the right one behind.
    window_absence = WindowModuleAbsence::no_display;
    if ((!x || !*x) && (!wayland || !*wayland)) return;
    window_absence = WindowModuleAbsence::module_unusable;
    void* handle = open_module(dir, WINDOW_MODULE_FILE);
    if (!handle) return;
    auto open = reinterpret_cast<qh_window_open_fn>(::dlsym(handle, "qh_window_open"));
    WindowModule m;
    m.handle = handle;
    m.message_box_fn = reinterpret_cast<qh_window_message_box_fn>(::dlsym(handle, "qh_window_message_box"));
    m.end_message_boxes_fn =
        reinterpret_cast<qh_window_end_message_boxes_fn>(::dlsym(handle, "qh_window_end_message_boxes"));
    m.work_area_fn = reinterpret_cast<qh_window_work_area_fn>(::dlsym(handle, "qh_window_work_area"));
    m.force_foreground_fn =
        reinterpret_cast<qh_window_force_foreground_fn>(::dlsym(handle, "qh_window_force_foreground"));
    // The module stays loaded to the end of the process: GTK cannot be unloaded.
    if (!open || !m.message_box_fn || !m.end_message_boxes_fn || !m.work_area_fn || !m.force_foreground_fn) return;
    window_absence = WindowModuleAbsence::display_refused;
    if (open() != 1) return;
    window_absence = WindowModuleAbsence::loaded;
    loaded = m;
  });
  return loaded;
}

std::optional<TrayModule> load_tray_module(const std::string& dir) {
  static std::once_flag once;
  static std::optional<TrayModule> loaded;
  std::call_once(once, [&] {
    void* handle = open_module(dir, TRAY_MODULE_FILE);
    if (!handle) return;
    TrayModule m;
    m.handle = handle;
    m.open_fn = reinterpret_cast<qh_tray_open_fn>(::dlsym(handle, "qh_tray_open"));
    // No reason is kept for the tray: an absent file, a missing function and a refusal all give
    // nullopt.
    if (!m.open_fn || m.open_fn() != 1) return;
    loaded = m;
  });
  return loaded;
}

}  // namespace qh::platform
