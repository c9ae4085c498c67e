// DesktopApp: the shell's settings keys, the start with the desktop session,
// the window's default size, icon, foreground and work area, and the run.
#include "shell/desktop_app.hpp"

#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/runtime_helpers.hpp"
#include "infra/settings_file.hpp"
#include "platform/fd.hpp"
#include "platform/process_list.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qh::shell {

namespace {

auto log() { return log::get(SHELL_LOGGER); }

// Allocated once and not deleted, so the seams can still be used while static objects are being
// destroyed at exit.
ShellSeams& seams() {
  static ShellSeams* s = new ShellSeams();
  return *s;
}

// An empty HOME counts as unset and falls through to the user database.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("the home folder cannot be found");
}

std::string executable_path() {
  if (seams().exe_path) return *seams().exe_path;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "/proc/self/exe");
  return path.string();
}

// Reads errno, so it has to be reached before another call can overwrite the failure's code.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Writes `text` as `path` in one step: a temporary file in the same folder,
// synced, mode 0644, renamed over the old one.
void replace_file(const std::string& path, const std::string& text) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::filesystem::create_directories(dir);
  // mkostemp fills in the X's in place, so from here on name is the real file that the cleanup and
  // the rename work on.
  std::string name = path + ".XXXXXX";
  platform::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot create a temporary file in " + dir);
  bool renamed = false;
  // Removes the temporary file on each throw below; it holds references, so it sees the final
  // state of renamed.
  struct Cleanup {
    const std::string& name;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{name, renamed};
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part: if 60 of 100 bytes go out, the next round starts at offset 60
    // with 40 left.
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write " + name);
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600. Mode and content are settled before the rename, so a
  // reader of path meets either the old file or the finished one.
  if (::fchmod(fd.get(), 0644) != 0) throw_errno("cannot set the mode of " + name);
  if (::fsync(fd.get()) != 0) throw_errno("cannot sync " + name);
  if (fd.close() != 0) throw_errno("cannot close " + name);
  if (::rename(name.c_str(), path.c_str()) != 0) throw_errno("cannot rename " + name + " to " + path);
  renamed = true;
}

}  // namespace

// Replaces the seams without a lock, so it belongs before other threads that read them.
void set_shell_seams(ShellSeams s) { seams() = std::move(s); }
const ShellSeams& shell_seams() { return seams(); }

bool IS_FROZEN() { return packaged_build(); }
bool SILENT_MODE() { return IS_FROZEN(); }

// --- the autostart entry ---------------------------------------------------

std::string autostart_entry_path() {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    base = home_folder() + "/.config";
  }
  return base + "/autostart/quillhaven.desktop";
}

std::string autostart_entry_text(const std::string& exe) {
  // A newline would end the Exec line and let the rest of the path read as further keys. The
  // unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and be
  // refused.
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) throw std::invalid_argument("the executable's path holds a control character");
  }
  // One quoted argument: '"', '`', '$' and '\' escaped by a backslash...
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --minimized";
  // ...then the value escaped as a string value, and '%' kept from reading as
  // a field code.
  std::string value;
  // This has to run after the quoting, since it doubles the backslashes added there too. A '$' in
  // the path becomes \$ and then \\$; a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return "[Desktop Entry]\nType=Application\nName=Quillhaven\nExec=" + value + "\n";
}

// --- DesktopApp ---------------------------------------------------------------

DesktopApp::DesktopApp(bool start_minimized)
    : _start_minimized(start_minimized),
      _launched_at_boot(start_minimized),
      _launch_time(aio::SystemClock().monotonic()) {
  waits = &_own_waits;
  install_process_ops(*this);
  _load_config();
}

// The mode is set just for a folder made here; an existing one keeps its own. A failure to create
// it throws, and both callers call this outside their try blocks.
std::string DesktopApp::_get_config_path() {
  const std::string dir = settings_dir();
  if (!std::filesystem::is_directory(dir)) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  return dir + "/" + CONFIG_FILE;
}

void DesktopApp::_load_config() {
  const std::string path = _get_config_path();
  try {
    const SettingsDocument doc = read_settings_file(path);
    const auto it = doc.find("startup_enabled");
    // Stricter than the settings readers: a stored 1 or a non-empty text does not count, only a
    // boolean true.
    _startup_enabled = it != doc.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception& e) {
    log()->error("Failed to load config: {}", aio::describe(e));
  }
  // Works in one direction: an entry left behind while the setting is off is removed, but a
  // missing entry is not made again while it is on.
  if (!_startup_enabled && _check_startup_shortcut_exists()) {
    log()->info("Cleaning up stale startup shortcut");
    _configure_startup(false);
  }
}

void DesktopApp::_save_config() { _save_config_key("startup_enabled", _startup_enabled.load()); }

void DesktopApp::_save_config_key(const std::string& key, const nlohmann::ordered_json& value) {
  const std::string path = _get_config_path();
  try {
    // Changes this one key inside the update, leaving the document's other keys as they are.
    update_settings_file(path, [&](SettingsDocument& doc) { doc[key] = value; });
  } catch (const std::exception& e) {
    log()->error("Failed to save config key {}: {}", key, aio::describe(e));
  }
}

void DesktopApp::set_startup_enabled(bool enabled) {
  // Holds flag, saved key and autostart entry together, so two calls at once cannot leave the file
  // saying on and the entry gone. A failed save is logged, not thrown, and the entry is still
  // configured.
  std::lock_guard lock(_startup_mu);
  _startup_enabled = enabled;
  _save_config();
  _configure_startup(enabled);
}

bool DesktopApp::_check_startup_shortcut_exists() {
  try {
    struct stat st {};
    const std::string path = autostart_entry_path();
    // lstat looks at the link itself, so a dangling symlink counts as present and can be cleaned
    // up. Errors other than a missing path are logged and answered with false.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_errno(path);
  } catch (const std::exception& e) {
    log()->error("Failed to check startup shortcut: {}", aio::describe(e));
    return false;
  }
}

void DesktopApp::_configure_startup(bool enabled) {
  try {
    const std::string path = autostart_entry_path();
    if (enabled) {
      try {
        replace_file(path, autostart_entry_text(executable_path()));
      } catch (const std::exception& e) {
        log()->error("Failed to create startup shortcut: {}", aio::describe(e));
        return;
      }
      log()->info("Startup shortcut created: {}", path);
      return;
    }
    // An entry already gone is no error; like the lstat check, this does not follow a symlink.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return;
    if (::unlink(path.c_str()) != 0) {
      log()->warn("Could not remove startup shortcut: {}", std::strerror(errno));
      log()->warn("Please manually delete: {}", path);
      return;
    }
    log()->info("Startup shortcut removed");
  } catch (const std::exception& e) {
    log()->error("Startup folder configuration error: {}", aio::describe(e));
  }
}

std::pair<int, int> DesktopApp::_fit_to_work_area(int client_w, int client_h, std::optional<std::pair<int, int>> area,
                                                  int deco_w, int deco_h) {
  if (!area) return {client_w, client_h};
  // The minimum outranks the work area, so a very small screen can get a window larger than
  // itself, and the requested size is not enlarged. With 1000 requested and 800 left after
  // decoration and margin, the width is 800, provided the minimum is no higher.
  const int w = std::min(client_w, std::max(MIN_CLIENT_WIDTH, area->first - deco_w - WORK_AREA_MARGIN));
  const int h = std::min(client_h, std::max(MIN_CLIENT_HEIGHT, area->second - deco_h - WORK_AREA_MARGIN));
  return {w, h};
}

std::pair<int, int> DesktopApp::_get_default_window_size() {
  const auto [w, h] =
      _fit_to_work_area(DEFAULT_CLIENT_WIDTH, DEFAULT_CLIENT_HEIGHT, _work_area(), WINDOW_DECO_W, WINDOW_DECO_H);
  // The fit is done on the client size; the decoration is added back, so the caller gets the outer
  // size.
  return {w + WINDOW_DECO_W, h + WINDOW_DECO_H};
}

// Folder order outranks name order: an svg in the first folder wins over an ico in the second. A
// folder that cannot be examined is passed over.
std::optional<std::string> DesktopApp::_find_icon(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    for (const char* name : {"favicon.ico", "favicon.png", "favicon.svg"}) {
      try {
        const std::string candidate = folder + "/" + name;
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
      } catch (...) {
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> DesktopApp::_get_icon_path() {
  std::vector<std::string> folders;
  std::string exe_dir;
  try {
    exe_dir = executable_dir();
  } catch (...) {
  }
  if (IS_FROZEN()) {
    // The executable's real folder holds the shell's program file and is the
    // running executable's folder.
    if (!exe_dir.empty()) {
      folders.push_back(exe_dir);
      folders.push_back(exe_dir);
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) folders.push_back(cwd.string());
  }
  // The parent folder comes last in a packaged build and is the sole candidate otherwise. With no
  // known executable folder it is left out.
  if (!exe_dir.empty()) folders.push_back(std::filesystem::path(exe_dir).parent_path().string());
  return _find_icon(folders);
}

std::vector<DesktopApp::ProcessRow> DesktopApp::_process_table() {
  std::vector<ProcessRow> out;
  for (auto& row : platform::process_rows()) out.push_back({row.pid, row.parent_pid, std::move(row.name)});
  return out;
}

// Throws when the facility is missing, whereas _work_area turns that into an empty result. The
// token's pointer is borrowed from the caller's string, and a missing token is passed as null.
void DesktopApp::_force_foreground(void* gtk_window, const std::optional<std::string>& token) {
  const auto& window = facilities().window;
  if (!window) throw std::runtime_error("the window facility is not available");
  window->force_foreground_fn(gtk_window, token ? token->c_str() : nullptr);
}

std::optional<std::pair<int, int>> DesktopApp::_work_area() {
  try {
    const auto& window = facilities().window;
    if (!window) return std::nullopt;
    int w = 0;
    int h = 0;
    // Any result but 1 counts as no work area, and the default window size is then used unfitted.
    if (window->work_area_fn(&w, &h) != 1) return std::nullopt;
    return std::pair{w, h};
  } catch (...) {
    return std::nullopt;
  }
}

void DesktopApp::run() {
  // A run seam replaces everything below, the display check included.
  if (seams().run) return seams().run(*this);
  if (!_desktop_available()) {
    switch (platform::window_module_absence()) {
      case platform::WindowModuleAbsence::no_display:
        std::puts("No display is available (DISPLAY and WAYLAND_DISPLAY are unset): running the server only.");
        break;
      case platform::WindowModuleAbsence::display_refused:
        std::puts("The display cannot be opened: running the server only.");
        break;
      default:
        std::puts("The desktop window facility is not installed: running the server only.");
    }
    // Stdout is block-buffered when it is a pipe or a file, so without the flush the message could
    // stay unseen while the server runs.
    std::fflush(stdout);
    _run_server_only();
    return;
  }
  _run_desktop();
}

}  // namespace qh::shell
