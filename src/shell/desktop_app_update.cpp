// DesktopApp's part of the self-update: the install mode, the update on offer
// and its dismissal, and what keeps the program from closing for an update.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "shell/desktop_app.hpp"
#include "software/streaming_software.hpp"
#include "update/system_updater.hpp"
#include "update/updater.hpp"

namespace qh::shell {

namespace {

// These reasons end up in the log through _abort_if_unsafe; callers otherwise only test whether
// one was returned.
constexpr const char* kStreamRunning = "un flux est en cours";
constexpr const char* kStreamingProgramOpen = "un logiciel de stream est ouvert";
constexpr const char* kProgramsUnknown = "logiciels ouverts inconnus";

}  // namespace

// An unfrozen run is "dev" before any path is looked at. Otherwise the folder holding the program
// decides, and each set seam replaces the real lookup.
update::InstallMode DesktopApp::_install_mode() {
  const bool frozen = _update_seams.frozen ? _update_seams.frozen() : IS_FROZEN();
  if (!frozen) return "dev";
  const std::string exe = _update_seams.program_path ? _update_seams.program_path() : update::program_path();
  const std::string folder = std::filesystem::path(exe).parent_path().string();
  return update::install_mode_for(folder, _update_seams.task_installed, _update_seams.root_prefix);
}

// No failure leaves this function: a mode that cannot be worked out is handed to the controller as
// "user".
void DesktopApp::_store_install_mode(StreamController& target) {
  update::InstallMode mode;
  try {
    mode = _install_mode();
  } catch (const std::exception& e) {
    log::get(SHELL_LOGGER)->debug("install mode unknown ({}): user", aio::describe(e));
    mode = "user";
  } catch (...) {
    mode = "user";
  }
  desktop_link::set_install_mode(target, std::move(mode));
}

// Both copies must go, since _resolve_pending_update falls back to the controller's record when
// _pending_update is empty.
void DesktopApp::_handle_dismiss_update() {
  _pending_update.store(nullptr);
  if (const std::shared_ptr<StreamController> c = controller) desktop_link::set_pending_update(*c, nullptr);
}

// Returns why the program must not close now, or nullopt. With a streaming program open but no
// stream, a requested install gets nullopt, while an automatic one gets kStreamingProgramOpen.
std::optional<std::string> DesktopApp::_restart_blocker(bool auto_install) {
  const std::shared_ptr<StreamController> c = controller;
  if (c && desktop_link::connected(*c)) return kStreamRunning;
  const bool tcp_stream =
      _update_seams.stream_in_progress ? _update_seams.stream_in_progress() : update::stream_in_progress();
  if (tcp_stream) return kStreamRunning;
  if (!auto_install) return std::nullopt;
  try {
    const std::set<std::string> running =
        _update_seams.process_names ? _update_seams.process_names() : software::process_names();
    for (const auto& [kind, names] : software::_PROCESS_NAMES) {
      for (const auto& name : names) {
        if (running.contains(name)) return kStreamingProgramOpen;
      }
    }
  } catch (...) {
    // An unreadable process list blocks an automatic install, as an open streaming program cannot
    // be ruled out.
    return kProgramsUnknown;
  }
  return std::nullopt;
}

}  // namespace qh::shell
