// DesktopApp's update notifications: desktop notifications sent through the
// tray module while the tray item is visible, with the program's logo scaled
// once per run, and their texts in the page's language.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "platform/temp_file.hpp"
#include "shell/desktop_app.hpp"
#include "update/system_updater.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace qh::shell {

namespace fs = std::filesystem;

namespace {

auto log() { return log::get(SHELL_LOGGER); }

// The large icon: 0 not tried, 1 tried (being made, or unavailable for the
// run), 2 made, its file in balloon_path.
constexpr int kNotTried = 0;
constexpr int kTried = 1;
constexpr int kMade = 2;
std::atomic<int> balloon_state{kNotTried};
// Written once, before balloon_state becomes kMade; read only after.
std::string balloon_path;

using notify_fn = int (*)(const char* title, const char* body, const char* icon, char* error, int error_size);
using scale_fn = int (*)(const char* source, const char* out_path, int size, char* error, int error_size);

// Makes the large icon; the caller has claimed the one try.
std::optional<std::string> make_balloon_icon(const std::string& app_dir) {
  const auto& tray = facilities().tray;
  auto scale = reinterpret_cast<scale_fn>(tray ? tray->symbol("qh_tray_scale_png") : nullptr);
  const std::string source = (fs::path(app_dir) / "favicon.png").string();
  std::error_code ec;
  // No module, no such entry point or no logo file gives nullopt instead of an error, so the
  // notification goes out with the tray image.
  if (!scale || !fs::is_regular_file(source, ec)) return std::nullopt;
  char error[512] = {};
  return DesktopApp::_write_runtime_file(DesktopApp::NOTIFY_ICON_FILE, [&](const std::string& part) {
    if (scale(source.c_str(), part.c_str(), DesktopApp::NOTIFY_ICON_SIZE, error, sizeof error) != 0) {
      throw std::runtime_error(std::string("favicon.png: ") + error);
    }
  });
}

}  // namespace

std::string DesktopApp::private_runtime_dir() {
  // Inside the user's private folder nobody else can plant a file or a link.
  const std::string base = platform::private_temp_folder();
  if (base.empty()) throw std::runtime_error("no private folder of this user");
  const std::string dir = base + "/quillhaven";
  // A folder left by an earlier call gives EEXIST and counts as success; any other error is thrown
  // with its errno.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "private runtime folder");
  }
  return dir;
}

// Writes under a temporary name in the target folder, then renames. Both names share one file
// system, so the rename replaces an old file in one step and a reader of the final name finds the
// old content or the whole new one.
std::string DesktopApp::_write_runtime_file(const std::string& name,
                                            const std::function<void(const std::string& part)>& write) {
  const std::string folder = private_runtime_dir();
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  // "a.png" becomes "a-XXXXXX.png" with a suffix length of 4 for mkstemps. A name without a dot is
  // kept whole, since substr(0, npos) takes everything, and its suffix length is 0.
  std::string part = folder + "/" + name.substr(0, dot) + "-XXXXXX" + extension;
  // mkstemps puts the chosen name into part itself and creates the file; the descriptor is closed
  // because write works by path.
  const int fd = ::mkstemps(part.data(), static_cast<int>(extension.size()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), name);
  ::close(fd);
  const std::string path = folder + "/" + name;
  try {
    write(part);
    if (::rename(part.c_str(), path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path);
  } catch (...) {
    ::unlink(part.c_str());
    // The caller gets the original error, after the partial file is removed.
    throw;
  }
  return path;
}

std::string DesktopApp::_ui_language() {
  // The local shared_ptr keeps the controller alive through the call. Until the server thread has
  // stored one, the texts are French.
  const std::shared_ptr<StreamController> c = controller;
  return c && desktop_link::ui_language(*c) == "en" ? "en" : "fr";
}

DesktopApp::NoticeText DesktopApp::_update_start_texts(const std::string& version) {
  if (_ui_language() == "en") return {"Updating Quillhaven", "Installing version " + version + "..."};
  return {"Mise à jour de Quillhaven", "Installation de la version " + version + " en cours..."};
}

DesktopApp::NoticeText DesktopApp::_update_done_texts(const std::string& version) {
  if (_ui_language() == "en") return {"Quillhaven updated", "Version " + version + " is installed."};
  return {"Quillhaven mis à jour", "La version " + version + " est installée."};
}

// Blocks the calling thread, polling until the tray item is visible; once the deadline passes, the
// notification is dropped without a log line.
void DesktopApp::_notify(const std::string& title, const std::string& message) {
  const double deadline = waits->now() + _NOTIFY_WAIT_S;
  while (waits->now() < deadline) {
    // The item's operations are set before tray_icon: once it is seen, they
    // are complete.
    if (tray_icon.load() && ops.tray_visible && ops.tray_visible()) {
      try {
        _notify_with_icon(title, message);
      } catch (...) {
        // Second try without an icon, in case the icon was the trouble. If the tray module offered
        // no sender, ops.send_notification is empty and both calls throw bad_function_call, which
        // ends in the debug log.
        try {
          ops.send_notification(title, message, "");
        } catch (const std::exception& e) {
          log()->debug("Notification impossible\n{}", aio::describe(e));
        } catch (...) {
          log()->debug("Notification impossible\nunknown error");
        }
      }
      // One round only: the loop waits for the tray item, not for a successful send.
      return;
    }
    waits->sleep(_NOTIFY_POLL_S);
  }
}

void DesktopApp::_notify_with_icon(const std::string& title, const std::string& message) {
  // The logo is looked for beside the program: /opt/app/prog gives /opt/app/favicon.png.
  const std::string exe = _update_seams.program_path ? _update_seams.program_path() : update::program_path();
  const auto large = _balloon_icon(fs::path(exe).parent_path().string());
  ops.send_notification(title, message, large ? *large : _tray_image_file);
}

std::optional<std::string> DesktopApp::_balloon_icon(const std::string& app_dir) {
  int state = kNotTried;
  // The exchange lets one caller through to make the icon. For the others it loads the current
  // value into state, and they do not wait: while the icon is being made they get nullopt.
  if (!balloon_state.compare_exchange_strong(state, kTried, std::memory_order_acq_rel)) {
    if (state == kMade) return balloon_path;
    return std::nullopt;
  }
  try {
    auto path = make_balloon_icon(app_dir);
    // The state stays kTried here and after an exception, so a failure holds until
    // _forget_balloon_icon.
    if (!path) return std::nullopt;
    balloon_path = *path;
    // This release store pairs with the acquire in the failed exchange above: a thread that sees
    // kMade also sees the finished balloon_path.
    balloon_state.store(kMade, std::memory_order_release);
    return path;
  } catch (const std::exception& e) {
    log()->debug("Grande icone de notification indisponible\n{}", aio::describe(e));
  } catch (...) {
    log()->debug("Grande icone de notification indisponible\nunknown error");
  }
  return std::nullopt;
}

// Allows a new try. No lock guards balloon_path, so no other thread may be in _balloon_icon
// meanwhile.
void DesktopApp::_forget_balloon_icon() {
  balloon_path.clear();
  balloon_state.store(kNotTried);
}

std::function<void(const std::string&, const std::string&, const std::string&)> DesktopApp::_tray_notification_sender(
    const platform::TrayModule& tray) {
  auto send = reinterpret_cast<notify_fn>(tray.symbol("qh_tray_notify"));
  if (!send) return {};
  // The lambda holds a bare pointer into the tray module, which must stay loaded as long as the
  // sender is in use.
  return [send](const std::string& title, const std::string& message, const std::string& icon) {
    char error[512] = {};
    // An empty icon path, as in _notify's second try, reaches the module as null.
    if (send(title.c_str(), message.c_str(), icon.empty() ? nullptr : icon.c_str(), error, sizeof error) != 0) {
      throw std::runtime_error(std::string("desktop notification failed: ") + error);
    }
  };
}

}  // namespace qh::shell
