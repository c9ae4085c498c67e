#pragma once
// The desktop program: the process entry (the updater jobs' dispatch, the
// desktop facilities, the command line), one instance per user with show
// requests from later starts, the web-port check, and DesktopApp with its
// window services and the start with the desktop session.
//
//   int main(int argc, char** argv) { return qh::shell::process_entry(argc, argv); }
//
// Everything here runs on the main thread before DesktopApp starts threads of
// its own, unless a comment says otherwise.
#include "aio/shared_slot.hpp"
#include "platform/desktop_modules.hpp"
#include "update/pending_update.hpp"
#include "update/version.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {
class StreamController;
namespace update {
struct UpdateInfo;
}
}  // namespace qh

namespace qh::shell {

// --- constants of the unit -------------------------------------------------

inline constexpr const char* APP_VERSION = update::APP_VERSION;
inline constexpr const char* APP_TITLE = "Quillhaven v" QH_APP_VERSION;
inline constexpr int WEB_PORT = 3000;
inline constexpr int DEFAULT_CLIENT_WIDTH = 1150;
inline constexpr int DEFAULT_CLIENT_HEIGHT = 740;
inline constexpr int MIN_CLIENT_WIDTH = 800;
inline constexpr int MIN_CLIENT_HEIGHT = 600;
// The frame allowance added to the client size, and the margin kept free of
// the work area (in total, not per side).
inline constexpr int WINDOW_DECO_W = 16;
inline constexpr int WINDOW_DECO_H = 39;
inline constexpr int WORK_AREA_MARGIN = 80;

// The updater jobs' command lines, compared whole with the arguments.
inline constexpr const char* SYSTEM_UPDATE_ARG = "--system-update";
inline constexpr const char* REGISTER_UPDATER_TASK_ARG = "--register-updater-task";

inline constexpr const char* LOCK_FILE_NAME = "quillhaven.lock";
inline constexpr const char* SHOW_SOCKET_NAME = "show.sock";
inline constexpr const char* ALREADY_RUNNING_TEXT = "Quillhaven is already running.\n\nCheck your system tray.";
inline constexpr const char* SECOND_INSTANCE_TEXT = "Quillhaven is already running. Only one instance is allowed.";
inline constexpr const char* MESSAGE_BOX_TITLE = "Quillhaven";
// The logger under which the window module logs.
inline constexpr const char* WEBVIEW_LOGGER = "webview";
// The shell's own logger.
inline constexpr const char* SHELL_LOGGER = "desktop";

// The deployed build (packaged_build()); the program is then silent on the
// console. Read at each call: no static initialiser runs anything.
bool IS_FROZEN();
bool SILENT_MODE();

// Ends the process with `code` once the caller's clean-up has run: the
// command line's refusal (2) and help (0).
struct ExitRequest {
  int code = 0;
};

// --- the process entry ------------------------------------------------------

// The whole process: the updater dispatch, then the set-up and main().
// Returns the exit code: the job's result, 0 when main returns, 2 for a
// refused command line, 1 for an escaped error (its text on stderr).
int process_entry(int argc, char** argv);
// The same over the arguments after the program's path.
int process_entry(const std::vector<std::string>& args);

// The updater jobs: seams until the updater is built; each ends with 1, as
// when the job's own unit cannot be loaded.
int system_update_main();
int register_updater_task_main();

// The desktop facilities as the set-up recorded them.
struct Facilities {
  std::optional<platform::WindowModule> window;
  // The tray and the image library, recorded together.
  std::optional<platform::TrayModule> tray;
};
const Facilities& facilities();
// Loads the modules from `dir` and records them; once per process.
void load_facilities(const std::string& dir);

// Lowers the window facility's one harmless warning at close to INFO.
class WebviewShutdownNoise {
 public:
  static constexpr std::string_view PREFIX = "Failed to delete user data folder";
  // Never drops a record: always true.
  bool filter(spdlog::details::log_msg& record) const;
};
// Attaches one WebviewShutdownNoise to the "webview" logger.
void attach_webview_shutdown_noise();

struct Options {
  bool minimized = false;
};
// The desktop program's command line (the arguments after the program's
// path). Help throws ExitRequest{0} after printing it; anything else the
// parser refuses prints the usage to stderr and throws ExitRequest{2}.
Options parse_args(const std::vector<std::string>& args);

// The desktop program's start-up order; returns normally for a declined start.
void main(const std::vector<std::string>& args);

// A modal message box on the main thread, or, without the window facility,
// the text on stderr and in the log. A failure to show one is ignored.
void show_message_box(const std::string& text, bool error_icon);

// --- single instance and show requests --------------------------------------

// The settings folder (made 0700 when missing) + LOCK_FILE_NAME. Raises when
// the folder cannot be made.
std::string get_lock_file_path();
// True when this process now holds the lock; false when another does or the
// file cannot be opened, locked or written.
bool acquire_single_instance_lock();
// Deletes the file while the lock is still held, then closes it. Never fails.
void release_single_instance_lock();

// The listening show socket of the first instance (a descriptor), or absent.
struct ShowEvent {
  int fd = -1;
  std::string path;
};
// Binds SHOW_SOCKET_NAME beside the lock file (a stale one is removed first).
// Absent, with an INFO line, when it cannot be made. Never fails.
std::optional<ShowEvent> create_show_event();
// Asks the running instance to show its window, handing over this start's
// activation token. True when the request was written. Never fails.
bool signal_running_instance();
// The token this start may hand over: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID, when printable ASCII of at most 255 bytes.
std::optional<std::string> activation_token();
// Serves show requests until `should_stop` gives true, waking at least every
// `poll_ms`: one call of `on_request` per wake with the last token seen.
void wait_show_requests(const ShowEvent& handle, const std::function<void(std::optional<std::string>)>& on_request,
                        const std::function<bool()>& should_stop, int poll_ms = 500);

// The shared state of the unit (main thread only).
extern int _lock_file;
extern std::optional<ShowEvent> _show_event;
extern std::optional<bool> _power_throttling_disabled;

// --- the web-port check -----------------------------------------------------

bool is_port_available(int port, const std::string& host = "127.0.0.1");
std::optional<int> _tcp_listener_pid(int port);
std::string _process_name(int pid);
struct PortOwner {
  std::optional<int> pid;
  std::string name;
};
PortOwner find_port_owner(int port);
// "fr" or "en", from the settings key "language". Never fails.
std::string _startup_language();
std::string port_conflict_message(int port, std::optional<int> pid, const std::string& name);

// --- the start with the desktop session -------------------------------------

// The autostart entry's path: $XDG_CONFIG_HOME/autostart (absolute values
// only), else ~/.config/autostart, + "quillhaven.desktop".
std::string autostart_entry_path();
// The entry's text for `exe`; raises std::invalid_argument for a path with a
// control character.
std::string autostart_entry_text(const std::string& exe);

// --- test seams -------------------------------------------------------------

struct ShellSeams {
  // The port the start checks in place of WEB_PORT.
  std::optional<int> web_port;
  // Stands in for DesktopApp::run.
  std::function<void(class DesktopApp&)> run;
  // The executable the autostart entry starts, in place of /proc/self/exe.
  std::optional<std::string> exe_path;
  // Runs between the lock file's open and its lock.
  std::function<void()> after_lock_open;
};
void set_shell_seams(ShellSeams seams);
const ShellSeams& shell_seams();

// --- the desktop application ------------------------------------------------

class DesktopApp {
 public:
  static constexpr const char* CONFIG_FILE = "quillhaven_config.json";

  explicit DesktopApp(bool start_minimized = false);

  std::shared_ptr<StreamController> controller;
  void* window = nullptr;
  void* tray_icon = nullptr;

  // Settings of the shell: single top-level keys of the one settings file.
  std::string _get_config_path();
  void _load_config();
  void _save_config();
  void _save_config_key(const std::string& key, const nlohmann::ordered_json& value);
  void set_startup_enabled(bool enabled);
  bool _check_startup_shortcut_exists();
  void _configure_startup(bool enabled);
  bool startup_enabled() const { return _startup_enabled.load(); }

  // Window geometry and icon.
  static std::pair<int, int> _fit_to_work_area(int client_w, int client_h, std::optional<std::pair<int, int>> area,
                                               int deco_w, int deco_h);
  std::pair<int, int> _get_default_window_size();
  std::optional<std::string> _get_icon_path();
  // The first "favicon.ico", "favicon.png" or "favicon.svg" of the folders,
  // folder by folder.
  static std::optional<std::string> _find_icon(const std::vector<std::string>& folders);

  struct ProcessRow {
    int pid = 0;
    int parent_pid = 0;
    std::string name;
  };
  static std::vector<ProcessRow> _process_table();
  // Brings a GtkWindow forward; failures reach the caller.
  static void _force_foreground(void* gtk_window, const std::optional<std::string>& token = std::nullopt);
  static std::optional<std::pair<int, int>> _work_area();

  // Runs the program until it ends.
  void run();

  // --- self-update (shell/desktop_app_update.cpp) ---------------------------
  // How the running program can update itself: "dev" outside the packaged
  // build, else install_mode_for the executable's folder. Errors of the task
  // probe reach the caller.
  update::InstallMode _install_mode();
  // The server thread's step between building the controller and serving:
  // stores _install_mode() in the controller, or "user" when it raises.
  void _store_install_mode(StreamController& controller);
  // The update that the shell's own check found (any thread).
  std::shared_ptr<const update::UpdateInfo> pending_update() const { return _pending_update.load(); }
  void set_pending_update(std::shared_ptr<const update::UpdateInfo> info) { _pending_update.store(std::move(info)); }
  // The page's dismissal of the offer: clears the shell's record and the
  // controller's, when there is a controller.
  void _handle_dismiss_update();
  // Why the program may not close now ("un flux est en cours", and for an
  // automatic install "un logiciel de stream est ouvert" or "logiciels
  // ouverts inconnus"), or absent.
  std::optional<std::string> _restart_blocker(bool auto_install);
  // Tests: stand-ins for what the update decisions ask of the system; an
  // empty member means the real one.
  struct UpdateSeams {
    std::function<bool()> frozen;
    std::function<std::string()> program_path;
    std::string root_prefix;
    std::function<bool()> task_installed;
    std::function<bool()> stream_in_progress;
    std::function<std::set<std::string>()> process_names;
  };
  UpdateSeams _update_seams;

  std::atomic<bool> _is_quitting{false};
  std::atomic<bool> _install_started{false};
  std::atomic<bool> _session_ending{false};
  std::atomic<bool> _start_minimized{false};
  bool _launched_at_boot = false;
  double _launch_time = 0.0;

 private:
  std::atomic<bool> _startup_enabled{false};
  // Replaced whole; null when nothing is on offer.
  aio::SharedSlot<const update::UpdateInfo> _pending_update;
  // Orders overlapping toggles: the entry ends in the later call's state.
  std::mutex _startup_mu;
};

}  // namespace qh::shell
