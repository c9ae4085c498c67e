// The process entry: the updater jobs' dispatch before anything else, the
// desktop facilities, the command line and the start-up order of the desktop
// program.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/log_filter.hpp"
#include "controller/desktop_link.hpp"
#include "infra/log_ring.hpp"
#include "shell/desktop_app.hpp"
#include "update/system_job.hpp"
#include "update/updater_task.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

namespace qh::shell {

namespace {

auto log() { return log::get(SHELL_LOGGER); }

Facilities& recorded_facilities() {
  static Facilities* f = new Facilities();
  return *f;
}

// The console's line format while the program is not silent.
constexpr const char* CONSOLE_PATTERN = "%Y-%m-%d %H:%M:%S,%e - %n - %* - %v";

}  // namespace

int system_update_main() { return update::main(); }
int register_updater_task_main() { return update::register_main(); }

const Facilities& facilities() { return recorded_facilities(); }

void load_facilities(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto& f = recorded_facilities();
    f.window = platform::load_window_module(dir);
    f.tray = platform::load_tray_module(dir);
    log()->debug("Window facility {}, tray facility {}", f.window ? "available" : "unavailable",
                 f.tray ? "available" : "unavailable");
  });
}

bool WebviewShutdownNoise::filter(spdlog::details::log_msg& record) const {
  if (record.level == spdlog::level::warn &&
      std::string_view(record.payload.data(), record.payload.size()).starts_with(PREFIX)) {
    record.level = spdlog::level::info;
  }
  return true;
}

void attach_webview_shutdown_noise() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::add_filter(WEBVIEW_LOGGER, [noise = WebviewShutdownNoise{}](spdlog::details::log_msg& record) {
      return noise.filter(record);
    });
  });
}

Options parse_args(const std::vector<std::string>& args) {
  Options options;
  CLI::App app{"Quillhaven Desktop Application", "quillhaven"};
  app.add_flag("--minimized", options.minimized, "Start the application minimized to system tray");
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    throw ExitRequest{0};
  } catch (const CLI::ParseError& e) {
    std::fputs(app.help().c_str(), stderr);
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    throw ExitRequest{2};
  }
  return options;
}

void show_message_box(const std::string& text, bool error_icon) {
  try {
    const auto& window = facilities().window;
    if (window && window->message_box(MESSAGE_BOX_TITLE, text, error_icon) == 0) return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    log()->info("{}", text);
  } catch (...) {
  }
}

void end_message_boxes() {
  if (const auto& window = facilities().window) window->end_message_boxes();
}

void main(const std::vector<std::string>& args) {
  // Linux shows no crash dialog that could hold a dying process: there is
  // nothing to switch off before the start.
  const Options options = parse_args(args);

  if (!acquire_single_instance_lock()) {
    if (!SILENT_MODE()) {
      std::puts(SECOND_INSTANCE_TEXT);
      std::fflush(stdout);
    }
    if (options.minimized) return;
    if (signal_running_instance()) return;
    show_message_box(ALREADY_RUNNING_TEXT, false);
    return;
  }
  struct Release {
    ~Release() {
      // The show socket goes first, while the lock still keeps any new first
      // instance from making its own.
      if (_show_event) {
        ::unlink(_show_event->path.c_str());
        ::close(_show_event->fd);
        _show_event.reset();
      }
      release_single_instance_lock();
    }
  } release;

  _show_event = create_show_event();

  if (!SILENT_MODE()) {
    auto console = log::console_sink();
    console->set_formatter(log::make_formatter(CONSOLE_PATTERN));
    console->set_level(spdlog::level::info);
    log::get(ACCESS_LOG_LOGGER)->set_level(spdlog::level::warn);
  }

  const int port = shell_seams().web_port.value_or(WEB_PORT);
  if (!is_port_available(port)) {
    const PortOwner owner = find_port_owner(port);
    const std::string text = port_conflict_message(port, owner.pid, owner.name);
    log()->error("Port {} already in use by {} (pid={}) - refusing to start", port,
                 owner.name.empty() ? "<unknown>" : owner.name,
                 owner.pid ? std::to_string(*owner.pid) : "<unknown>");
    if (!SILENT_MODE()) {
      std::puts(text.c_str());
      std::fflush(stdout);
    }
    show_message_box(text, true);
    return;
  }

  // No scheduler policy slows a program whose window is hidden here: there
  // is nothing to opt out of, and _power_throttling_disabled stays unset.
  auto app = std::make_unique<DesktopApp>(options.minimized);
  // Without a window (the server-only mode) later starts still ask for one:
  // their requests are read and dropped for as long as the run lasts, so
  // that the socket's queue never fills and every later start ends as the
  // first one did.
  std::optional<ShowRequestListener> without_window;
  if (_show_event && !DesktopApp::_desktop_available()) {
    try {
      without_window.emplace(*_show_event, [](const std::optional<std::string>&) {
        log()->info("Show request dropped: the server runs without a window");
      });
    } catch (const std::exception& e) {
      log()->info("Show requests unavailable: {}", aio::describe(e));
    }
  }
  app->run();
  without_window.reset();
  const bool failed = app->_server_failed;
  // Threads of the run may still reach the application until the process ends.
  if (app->_has_threads()) {
    static auto* kept = new std::vector<std::unique_ptr<DesktopApp>>();
    kept->push_back(std::move(app));
  }
  // The server never ran: an escaped error.
  if (failed) throw ExitRequest{1};
}

int process_entry(const std::vector<std::string>& args) {
  // The signals as the process was started with them, before anything can
  // change them: a hang-up or an interrupt ignored from the start (nohup)
  // stays ignored for the life of the process.
  desktop_link::record_start_signals();
  // The updater jobs, decided by the command line alone before anything
  // else: no option parsing, settings, logging, module or thread.
  if (args.size() == 1 && args[0] == SYSTEM_UPDATE_ARG) return system_update_main();
  if (args.size() == 1 && args[0] == REGISTER_UPDATER_TASK_ARG) return register_updater_task_main();
  try {
    // A peer that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (SILENT_MODE()) {
      // Every level reaches the sinks attached later, each with its own threshold.
      log::remove_sink(log::console_sink());
    }
    // Before any thread exists, so that every thread keeps them blocked.
    block_session_signals();
    load_facilities(platform::module_dir());
    attach_webview_shutdown_noise();
    // From here to the end one thread takes them: an end closes whatever box
    // is up, and each box's caller ends the start with the code of its case.
    std::optional<SessionEndWatch> session_end;
    try {
      session_end.emplace();
    } catch (const std::exception& e) {
      log()->warn("Session-ending handlers unavailable: {}", aio::describe(e));
      unblock_session_signals();  // a signal then ends the process by itself
    }
    main(args);
    return 0;
  } catch (const ExitRequest& request) {
    return request.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillhaven: %s\n", aio::describe(e).c_str());
    return 1;
  }
}

int process_entry(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return process_entry(args);
}

}  // namespace qh::shell
