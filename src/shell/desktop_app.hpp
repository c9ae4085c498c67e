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
#include "aio/errors.hpp"
#include "aio/shared_slot.hpp"
#include "controller/ingest_unavailable.hpp"
#include "platform/desktop_modules.hpp"
#include "platform/tcp_listeners.hpp"
#include "update/pending_update.hpp"
#include "update/updater_task.hpp"
#include "update/version.hpp"

#include <spdlog/details/log_msg.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace qh {
class StreamController;
namespace aio {
class Clock;
}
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

// The updater jobs (--system-update, --register-updater-task): their exit codes.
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
// The program is ending: an open message box returns as if closed, and a
// later one returns at once (nothing waits for the user any more). Any thread.
void end_message_boxes();

// --- single instance and show requests --------------------------------------

// The settings folder (made 0700 when missing) + LOCK_FILE_NAME. When the
// folder cannot be made, or something else than a folder stands there,
// raises a std::system_error that names the folder and the reason.
std::string get_lock_file_path();
// True when this process now holds the lock; false when another instance
// does. When the folder cannot be had (see get_lock_file_path) or the file
// cannot be opened, locked or written, raises a std::system_error that names
// the settings folder and the reason, and leaves no lock file behind.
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
// Serves the show socket's requests as wait_show_requests does, on a thread
// of its own, from its construction to its stop: the listener of a run that
// has no window, whose `on_request` drops them. Its stop wakes the thread at
// once and joins it; a request being read then is given at most the read's
// own time limit. Raises a std::system_error when the thread cannot be had.
class ShowRequestListener {
 public:
  ShowRequestListener(const ShowEvent& handle, std::function<void(std::optional<std::string>)> on_request);
  // stop().
  ~ShowRequestListener();
  ShowRequestListener(const ShowRequestListener&) = delete;
  ShowRequestListener& operator=(const ShowRequestListener&) = delete;
  // Once is enough; later calls do nothing.
  void stop();

 private:
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The shared state of the unit (main thread only).
extern int _lock_file;
extern std::optional<ShowEvent> _show_event;
extern std::optional<bool> _power_throttling_disabled;

// --- the web-port check -----------------------------------------------------

bool is_port_available(int port, const std::string& host = "127.0.0.1");
// The program that holds a port: the one lookup of the web port's check and
// of the controller's ingest start.
using platform::find_port_owner;
using platform::PortOwner;
// "fr" or "en", from the settings key "language". Never fails.
std::string _startup_language();
std::string port_conflict_message(int port, std::optional<int> pid, const std::string& name);
// Why the server could not run on `port`, in words for the user: the
// conflict message when the port is taken, else the port and the reason.
std::string server_failure_message(int port, const std::exception_ptr& failure);
// Why the controller's start could not listen for the broadcasting software,
// in words for the user and in the language of the settings: the port's
// holder when it is taken, else the port and the reason; what follows for the
// stream, and what to do.
std::string ingest_failure_message(const IngestUnavailable& failure);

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
  // Runs in the server-only mode between the session's watch's stop and the
  // console's start, which takes the signals from there on.
  std::function<void()> hand_over;
  // Stands in for the pause of a show-request wait after an accept that
  // failed (no free descriptor); the next try follows its return.
  std::function<void()> accept_pause;
  // Runs on the UI thread as soon as the start has published the tray item
  // (tray_icon set), before it looks for an exit already under way.
  std::function<void()> tray_published;
};
void set_shell_seams(ShellSeams seams);
const ShellSeams& shell_seams();

// Links that leave the local UI: http and https addresses are handed to the
// default-browser opener, which plugs in here; any other scheme is refused.
// Never fails: a refusal or a failure is one WARNING line.
std::function<void(const std::string&)>& external_link_opener();
void open_external_link(const std::string& url);

// --- the desktop application ------------------------------------------------

class DesktopApp;
// Fills the operations on processes, the status route, the controller's stop
// and the process's end with the real ones.
void install_process_ops(DesktopApp& app);
// Blocks the signals that end the session in the calling thread and in every
// thread it starts later; the session's watch takes them on a thread of its own.
void block_session_signals();
// Lets them reach the calling thread again (a start without the watch).
void unblock_session_signals();

// The session's end as the desktop program sees it: one thread that takes the
// signals that end the session (SIGTERM, SIGHUP, SIGINT; blocked in every
// thread while the watch runs), from the process entry's start of the desktop
// program to its end. After the hand-over to the console (the server-only
// mode) the console's own handling takes them; only the show-request listener,
// started before the hand-over, keeps them blocked, so that none reaches it.
// A SIGHUP or SIGINT ignored since the process's start is not one of them
// (desktop_link::ignored_at_start): it stays ignored and ends nothing.
// Each end first reaches the handling of the application that runs, if one
// is handed in, then closes every message box at once: an open box returns as
// if closed, a later one returns without showing. Whoever waited on a box then
// goes its own way out, with the exit code of its case and the lock file and
// show socket released. An end that comes before any handling is handed in
// reaches the first one handed in, at once. Each end writes one INFO line
// that names its signal: the handling's own, or "Session ending (...), ending
// at once" for an end that no handling takes (written by stop() when none was
// handed in, at once when the one handed in has been forgotten).
//
//   SessionEndWatch watch;                       // the process entry
//   SessionEndWatch::current()->handle(this, [this](const std::string& sig) { ... });
class SessionEndWatch {
 public:
  // Gets the signal's name ("SIGTERM"), on the watch's thread.
  using Handling = std::function<void(const std::string& signal)>;
  // Starts taking the signals; one watch at a time in a process. Raises a
  // std::system_error when it cannot.
  SessionEndWatch();
  // stop().
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

  // The watch of the process, or null.
  static SessionEndWatch* current();
  // `handling`, named by `owner`, takes every end from now on in place of the
  // one handed in before.
  void handle(const void* owner, Handling handling);
  // Drops the handling of `owner`, once a call of it under way has returned.
  // Not from the handling itself.
  void forget(const void* owner);
  // The first end's signal, or absent.
  std::optional<std::string> ended() const;
  // Stops taking the signals, which stay blocked, and waits for the thread.
  // A signal the thread read meanwhile is in ended() when it returns; one
  // that comes later stays pending. Once is enough; later calls do nothing.
  void stop();

 private:
  void run();
  void wake();
  mutable std::mutex mu_;
  std::condition_variable calls_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  const void* owner_ = nullptr;  // under mu_, with handling_
  Handling handling_;
  bool calling_ = false;                // under mu_: a call of the handling under way
  bool stopping_ = false;               // under mu_
  std::optional<std::string> ended_;    // under mu_
  std::optional<std::string> waiting_;  // under mu_: an end that no handling has had
  bool waiting_told_ = false;           // under mu_: its INFO line is written
  bool left_ = false;                   // under mu_: a handling was forgotten since it was handed in
  std::thread thread_;
};

// Blocking waits of the shell's own threads, on the monotonic clock or, for
// tests, on a fake one that moves only when advanced. Any thread may call.
class ShellWaits {
 public:
  explicit ShellWaits(bool fake = false);
  double now() const;
  // Waits until ready() gives true or `seconds` have passed; ready()'s last
  // answer. ready() runs under the waits' own lock.
  bool wait_for(const std::function<bool()>& ready, double seconds);
  void sleep(double seconds) {
    wait_for([] { return false; }, seconds);
  }
  // Wakes every wait to test its condition again.
  void notify();
  // Fake clock: moves time forward and wakes the waits.
  void advance(double seconds);
  // The number of waits under way.
  int waiting() const;

 private:
  const bool fake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  double fake_now_ = 1000.0;
  int waiting_ = 0;
};

// The one guard of every callback that runs on the UI thread; see
// DesktopApp::_ui_guard.
inline constexpr const char* UI_EXCEPTION_TEXT = "Unhandled .NET exception on UI thread: ";

class DesktopApp {
 public:
  static constexpr const char* CONFIG_FILE = "quillhaven_config.json";
  static constexpr double _STOP_WAIT_S = 3.0;
  static constexpr double _EXIT_WATCHDOG_S = 8.0;
  static constexpr const char* WEBVIEW_PROCESS_NAME = "WebKitWebProcess";

  explicit DesktopApp(bool start_minimized = false);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Written once by the server thread; every reader accepts null. The
  // controller goes before its loop.
  std::atomic<std::shared_ptr<boost::asio::io_context>> server_loop;
  std::atomic<std::shared_ptr<StreamController>> controller;
  std::atomic<void*> window{nullptr};
  std::atomic<void*> tray_icon{nullptr};

  struct ProcessRow {
    int pid = 0;
    int parent_pid = 0;
    std::string name;
  };

  // What the application does to the window, the tray, the page, the
  // processes and the process itself: the window module's operations once
  // run() has made the window, fakes in tests. Each may throw.
  struct Ops {
    std::function<void()> show_window;  // show, then restore from minimized
    std::function<void()> hide_window;
    // Waits for the UI thread.
    std::function<void(bool enabled)> set_rendering;
    // Runs a script in the page and waits for its answer.
    std::function<void(const std::string& script)> run_script;
    // The web view's caches: small in the tray, the default when shown.
    std::function<void(bool background)> set_cache_background;
    // Posted to the UI thread, not waited for.
    std::function<void()> destroy_window;
    std::function<void()> stop_tray;
    std::function<void(const std::optional<std::string>& token)> force_foreground;
    std::function<std::vector<ProcessRow>()> process_table;
    std::function<void()> trim_own_heap;
    // Marks a process's private memory cold: 0, or the error number.
    std::function<int(int pid)> advise_cold;
    // Starts the controller's stop on its loop; `done` runs when it ends.
    std::function<void(std::function<void()> done)> start_controller_stop;
    // Ends the process at once.
    std::function<void(int code)> exit_process;
    // Opens an address in the default web browser.
    std::function<void(const std::string& url)> open_url;
    // Whether the tray item is visible: registered with the desktop's tray
    // host. False without an item.
    std::function<bool()> tray_visible;
    // Sends one desktop notification, with `icon` (a file path) or, when
    // empty, the plain one. Throws when the notification service refuses.
    std::function<void(const std::string& title, const std::string& message, const std::string& icon)>
        send_notification;
  };
  Ops ops;
  ShellWaits* waits = nullptr;  // the real clock unless a test sets one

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

  static std::vector<ProcessRow> _process_table();
  // Brings a GtkWindow forward; failures reach the caller.
  static void _force_foreground(void* gtk_window, const std::optional<std::string>& token = std::nullopt);
  static std::optional<std::pair<int, int>> _work_area();

  // Runs the program until it ends.
  void run();

  // The desktop road (the window facility there) and the console road.
  static bool _desktop_available();
  void _run_desktop();
  void _run_server_only();
  void _install_shutdown_handlers();
  void _init_tray();
  // The tray image written as PNG, TRAY_IMAGE_FILE in the private runtime
  // folder: its path.
  static constexpr const char* TRAY_IMAGE_FILE = "quillhaven-tray.png";
  std::string _create_tray_icon();
  std::mutex _tray_mu;
  std::vector<std::function<void()>> _tray_queue;  // under _tray_mu
  bool _tray_stopped = false;                      // under _tray_mu
  std::atomic<bool> _window_destroyed{false};      // its destruction is posted
  // The server could not run: `text` on stderr; once it had served, also in a
  // box, then the exit.
  void _on_server_failed(const std::string& text);
  // The controller's start could not listen for the broadcasting software:
  // `text` on stderr and in a box; the program runs on.
  void _on_ingest_unavailable(const std::string& text);
  // A thread of the application that shows `text` in an error box on the UI
  // thread, waits for its close, then runs `then`.
  void _box_on_ui(const std::string& text, std::function<void()> then);

  // The server thread, and the start's wait for its word: true once it
  // serves, false when it failed or an exit began. After `timeout` seconds
  // one WARNING line, and the wait goes on.
  void _run_server_async();
  bool _wait_for_server_ready(double timeout = 10.0);
  void _on_loaded();

  // The tray's show, a later start's show request, the window's close.
  void _on_show_window();
  void _on_show_request(std::optional<std::string> token = std::nullopt);
  bool _on_close();

  // Background mode.
  void _enter_background(uint64_t gen);
  void _set_webview_rendering(bool enabled);
  void _notify_background(bool background);
  void _trim_webview_memory();
  std::vector<int> _find_webview2_pids();
  static std::vector<int> _descendants(const std::vector<ProcessRow>& rows, int root, const std::string& name);

  // The orderly exit and the session's end.
  void _exit_app();
  void _stop_server();
  void _watchdog(double started);
  void on_session_ending(const std::string& reason);
  void on_session_ended(const std::string& reason);
  // Runs a UI-thread callback: an exception that escapes gives one ERROR
  // line, ends the process while quitting, else yields `neutral`.
  template <class R, class F>
  R _ui_guard(R neutral, F&& callback) {
    try {
      return callback();
    } catch (const std::exception& e) {
      _ui_exception(aio::describe(e));
    } catch (...) {
      _ui_exception("unknown exception");
    }
    return neutral;
  }
  void _ui_exception(const std::string& text);
  // Runs `fn` on the UI thread through `post` and waits for it; its
  // exception comes back here. Refused on the UI thread itself.
  void _ui_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> fn);
  std::thread::id _ui_thread;
  std::atomic<bool> _ui_ended{false};

  // Starts a thread of the application; the destructor joins them all.
  void _spawn(std::function<void()> body);
  void _join_threads();
  bool _has_threads();
  std::atomic<bool> _server_done{false};
  std::atomic<bool> _server_failed{false};
  std::atomic<bool> _server_serving{false};
  // Why the server could not run, in words for the user; written before
  // _server_failed and _server_done are set.
  std::string _server_failure_text;
  // The run's controller start failed because the ingest cannot listen; the
  // server serves all the same. The words for the user are written first.
  std::atomic<bool> _ingest_unavailable{false};
  std::string _ingest_failure_text;
  std::mutex _token_mu;
  std::optional<std::string> _last_show_token;  // under _token_mu
  std::mutex _background_lock;
  std::atomic<uint64_t> _show_gen{0};
  // Closed to the tray and not shown since: a load leaves the window there.
  std::atomic<bool> _in_tray{false};
  std::mutex _exit_lock;
  std::atomic<bool> _exit_started{false};
  std::atomic<bool> _exit_done{false};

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

  // --- update notifications (shell/desktop_notify.cpp) ----------------------
  static constexpr double _NOTIFY_WAIT_S = 15.0;
  static constexpr double _NOTIFY_POLL_S = 0.25;
  static constexpr int NOTIFY_ICON_SIZE = 64;
  static constexpr const char* NOTIFY_ICON_FILE = "quillhaven-notify.png";
  // "en" when the controller's language is "en", else "fr" (no controller,
  // none set).
  std::string _ui_language();
  // The texts of the two update notifications, in the UI language.
  struct NoticeText {
    std::string title;
    std::string message;
  };
  NoticeText _update_start_texts(const std::string& version);
  NoticeText _update_done_texts(const std::string& version);
  // A desktop notification once the tray item exists (tray_icon set) and is
  // visible (ops.tray_visible), looking every 0.25 s on `waits` for up to
  // 15 s; nothing after that. Blocks its caller meanwhile, so callers run it
  // on a thread of their own. Never fails: with the icon, else the plain one,
  // else one DEBUG line.
  void _notify(const std::string& title, const std::string& message);
  // The notification with the large icon, else with the file the tray item
  // shows. An error of the notification service reaches the caller.
  void _notify_with_icon(const std::string& title, const std::string& message);
  // The large icon: "favicon.png" of `app_dir` scaled by the image library to
  // NOTIFY_ICON_SIZE square, written as NOTIFY_ICON_FILE in the private
  // runtime folder. Tried once per process; absent when it cannot be had,
  // then for the rest of the run. A caller that comes while another one makes
  // it gets absent at once. Never fails.
  static std::optional<std::string> _balloon_icon(const std::string& app_dir);
  // Tests: the large icon back to "not tried".
  static void _forget_balloon_icon();
  // Not buildable here: the desktop keeps no per-user register of
  // notification identities, the name and the logo travel in each
  // notification. The start-up step does nothing.
  static void _register_notification_identity() {}
  // The tray module's notification sender, as ops.send_notification; empty
  // when the module lacks it.
  static std::function<void(const std::string&, const std::string&, const std::string&)> _tray_notification_sender(
      const platform::TrayModule& tray);
  // The shell's private runtime folder: "quillhaven" (0700) in the user's
  // private temporary folder, made when missing. Raises when none can be had.
  static std::string private_runtime_dir();
  // Writes the file `name` of that folder through `write`, which fills the
  // path it is given (a fresh file with the same extension) or throws; then
  // renames it to `name`, so that a reader of `name` never sees half a file.
  // Its path.
  static std::string _write_runtime_file(const std::string& name,
                                         const std::function<void(const std::string& part)>& write);
  // The file the tray item shows; written before tray_icon is set.
  std::string _tray_image_file;

  // --- update install (shell/desktop_install.cpp) ---------------------------
  // How long the start notice of an automatic install stays before the exit.
  static constexpr double _UPDATE_NOTICE_LINGER_S = 4.0;
  // The settings keys of an install attempt, read again at the next start.
  static constexpr const char* UPDATE_ATTEMPT_KEY = "last_update_attempt";
  static constexpr const char* UPDATE_AUTO_KEY = "last_update_auto";
  // The page's Install, or the automatic install after a start with the
  // session: at most one at a time. Returns once the worker has started.
  void _handle_install_update(bool auto_install);
  // The update to install: the shell's own, the controller's offer, or a
  // fresh manifest strictly newer than the running version; null otherwise.
  std::shared_ptr<const update::UpdateInfo> _resolve_pending_update();
  // The install worker's body: every failure ends in the page's error.
  void _do_download_and_install(const update::UpdateInfo& info, bool auto_install);
  // The all-users hand-over: "started", "aborted" or "unavailable".
  std::string _start_system_update(const update::UpdateInfo& info, bool auto_install);
  // An installation for all users without a unit that starts: the updater
  // job run as root through pkexec, waited for; the relauncher and the exit
  // once it installed, else its reason in the page. `handed_over`: the
  // attempt is recorded and announced already.
  void _install_as_root(const std::string& version, bool auto_install, bool handed_over);
  // The last-moment check; true when the install gave up.
  bool _abort_if_unsafe(bool auto_install);
  // The start notification, then the linger on the shell's waits.
  void _announce_update_start(const std::string& version);
  // The page's showUpdateError with the text of the UI language.
  void _show_update_error(const std::string& fr, const std::string& en);
  // Runs a script in the page when there is a window; a failure is ignored.
  void _run_page_script(const std::string& script);
  // Tests: stand-ins for the install's peers; an empty member means the real one.
  struct InstallSeams {
    std::string manifest_url;                               // update::DEFAULT_MANIFEST_URL
    std::shared_ptr<boost::asio::ssl::context> tls;         // the shared client context
    std::string installer_prefix;                           // the build's allowed prefix
    std::string signer_root_pem;                            // the build's publisher root
    std::string tool_folder;                                // the system's programs
    std::function<void()> exit_app;                         // _exit_app
    std::function<bool(const std::string& exe)> relaunch;   // update::spawn_relauncher
    std::optional<update::RelaunchDelays> relaunch_delays;  // the relauncher's own
    std::optional<double> elevation_limit;                  // pkexec and the job under it
  };
  InstallSeams _install_seams;
  // Ends the install's waits and transfers when the application goes.
  std::stop_source _install_stop;

  // --- update check and post-update detection (shell/desktop_update_check.cpp)
  // The waits before the start-up schedule's retries, then between re-checks.
  static constexpr std::array<double, 7> _UPDATE_CHECK_RETRY_BACKOFF_S = {2.0, 5.0, 10.0, 30.0, 60.0, 300.0, 900.0};
  static constexpr double _UPDATE_RECHECK_INTERVAL_S = 21600.0;
  // Seconds after the launch within which an automatic install may begin.
  static constexpr double _BOOT_AUTO_UPDATE_WINDOW_S = 1800.0;
  // The update-check thread's body: the failed-attempt detection, a check at
  // once, the start-up retries, the automatic install's one chance, then a
  // check every 6 hours. Its sleeps end early when the program quits.
  void _update_check_loop();
  // 1: an update was found and published; 0: none; -1: the check raised.
  int _check_and_publish_update();
  // Publishes an attempt that never landed and forgets the attempt. Silent.
  void _detect_failed_update_attempt();
  // "auto" or "manual" when the previous run's install landed (its record is
  // then removed), else absent. Only the settings path's failure raises.
  std::optional<std::string> _detect_post_update();
  // The start-up's use of _detect_post_update: a landed update sets
  // _post_update_version, and "manual" clears _start_minimized.
  void _settle_post_update();
  // The update-installed notification for _post_update_version.
  void _announce_post_update();
  bool _auto_update_boot_enabled();
  // Installs an update found just after a start with the session, when
  // nothing holds it back.
  void _maybe_auto_install_at_boot();
  // The version that has just landed; set on the main thread before the
  // announcement thread starts.
  std::optional<std::string> _post_update_version;
  // Tests: stand-ins for the version, the request's clock and the sleeps (the
  // manifest's address and TLS context are the install's, _install_seams).
  struct UpdateCheckSeams {
    std::optional<std::string> app_version;     // in place of APP_VERSION
    aio::Clock* clock = nullptr;                // the request's time limits; null: the real clock
    std::function<void(double seconds)> sleep;  // in place of the sleep on `waits`
    std::function<void()> auto_install;         // in place of _handle_install_update(true)
  };
  UpdateCheckSeams _update_check_seams;
  std::string _app_version() const;
  // Stops the manifest request of the loop's checks at a quit.
  std::stop_token _update_check_stop_token;
  // The program quits, the session ends, or the application goes.
  bool _update_check_stopped() const {
    return _is_quitting.load() || _session_ending.load() || _install_stop.stop_requested();
  }
  void _update_check_sleep(double seconds);

  // --- the page's script bridge (shell/js_api.*) ----------------------------
  // The bridge object that run() makes before the window, kept for the life
  // of the program.
  std::shared_ptr<class JsApi> _js_api;
  // Tests: stands in for update::request_task_registration() when set.
  std::function<bool()> _task_registration_seam;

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
  std::mutex _threads_mu;
  // A thread of the application and whether its body has returned.
  struct Spawned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Spawned> _threads;  // under _threads_mu
  ShellWaits _own_waits;
};

}  // namespace qh::shell
