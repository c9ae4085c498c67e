// DesktopApp's run on the desktop: the server thread, the window with its web
// view on the UI thread (the main thread, in the GTK main loop), the tray
// item, the show-request listener, and the signals and display loss that end
// the session.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "shell/desktop_app.hpp"
#include "shell/js_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace qh::shell {

namespace {

auto log() { return log::get(SHELL_LOGGER); }

// The window module's entry points for the desktop window.
using WindowCallbacks = qh_window_callbacks;
using create_fn = void* (*)(const char*, const char*, const char*, int, int, int, int, int, int,
                            const WindowCallbacks*);
using run_fn = void (*)();
using post_fn = void (*)(void (*)(void*), void*);
using window_fn = void (*)(void*);
using flag_fn = void (*)(int);
using eval_fn = void (*)(const char*, void (*)(void*, const char*), void*);
using watch_fn = int (*)(void (*)());

struct WindowEntry {
  create_fn create = nullptr;
  run_fn run = nullptr;
  post_fn post = nullptr;
  window_fn show = nullptr;
  window_fn hide = nullptr;
  window_fn destroy = nullptr;
  flag_fn set_rendering = nullptr;
  flag_fn set_cache_background = nullptr;
  eval_fn eval = nullptr;
  watch_fn watch_display = nullptr;
};

std::optional<WindowEntry> window_entry() {
  const auto& m = facilities().window;
  if (!m) return std::nullopt;
  WindowEntry e;
  e.create = reinterpret_cast<create_fn>(m->symbol("qh_window_create"));
  e.run = reinterpret_cast<run_fn>(m->symbol("qh_window_run"));
  e.post = reinterpret_cast<post_fn>(m->symbol("qh_window_post"));
  e.show = reinterpret_cast<window_fn>(m->symbol("qh_window_show"));
  e.hide = reinterpret_cast<window_fn>(m->symbol("qh_window_hide"));
  e.destroy = reinterpret_cast<window_fn>(m->symbol("qh_window_destroy"));
  e.set_rendering = reinterpret_cast<flag_fn>(m->symbol("qh_window_set_rendering"));
  e.set_cache_background = reinterpret_cast<flag_fn>(m->symbol("qh_window_set_cache_background"));
  e.eval = reinterpret_cast<eval_fn>(m->symbol("qh_window_eval"));
  e.watch_display = reinterpret_cast<watch_fn>(m->symbol("qh_window_watch_display"));
  if (!e.create || !e.run || !e.post || !e.show || !e.hide || !e.destroy || !e.set_rendering ||
      !e.set_cache_background || !e.eval || !e.watch_display) {
    return std::nullopt;
  }
  return e;
}

// The application the process-wide hooks (signals, the display's loss) reach.
std::atomic<DesktopApp*> g_app{nullptr};

// Runs a posted function on the UI thread, through the one guard.
struct Posted {
  DesktopApp* app;
  std::function<void()> fn;
};
void run_posted(void* data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->app->_ui_guard(0, [&] {
    posted->fn();
    return 0;
  });
}

// A text for the user on stderr, as one line.
void print_for_user(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Marks every open descriptor close-on-exec.
void keep_descriptors_from_children() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(entry.path().filename().string()));
    } catch (...) {
    }
  }
  for (const int fd : fds) {
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

bool DesktopApp::_desktop_available() { return window_entry().has_value(); }

void DesktopApp::_run_server_only() {
  // The console's own handling takes the signals from here on. They stay
  // blocked until it is in place, which lets them through: one that comes
  // meanwhile reaches it. An end the watch took ends the program before it
  // serves.
  if (auto* watch = SessionEndWatch::current()) {
    watch->stop();
    if (watch->ended()) return;
  }
  if (shell_seams().hand_over) shell_seams().hand_over();
  desktop_link::console_main(SILENT_MODE(), "        \n", [](const IngestUnavailable& failure) {
    print_for_user(ingest_failure_message(failure));
  });
  // The server serves until an interrupt ends it; a failure passes to the caller.
  if (!SILENT_MODE()) {
    std::fputs("\nShutting down...\n", stdout);
    std::fflush(stdout);
  }
}

void DesktopApp::_install_shutdown_handlers() {
  try {
    g_app = this;
    // The session's watch takes the signals since the start; from now on an
    // end is this application's orderly exit.
    if (auto* watch = SessionEndWatch::current()) {
      watch->handle(this, [this](const std::string& signal) { on_session_ending(signal); });
    } else {
      log()->warn("Session-ending handlers unavailable: the session's signals are not watched");
    }
    if (auto e = window_entry(); e && e->watch_display([] {
          if (DesktopApp* app = g_app.load()) app->on_session_ended("display connection lost");
        }) != 1) {
      log()->debug("The display's loss ends the session only under X11");
    }
  } catch (const std::exception& e) {
    log()->warn("Session-ending handlers unavailable: {}", aio::describe(e));
  }
}

void DesktopApp::_run_desktop() {
  const WindowEntry e = *window_entry();
  _ui_thread = std::this_thread::get_id();
  auto post = [this, e](std::function<void()> fn) { e.post(run_posted, new Posted{this, std::move(fn)}); };
  // On the UI thread itself a call runs at once; elsewhere it waits for it.
  auto on_ui = [this, post](std::function<void()> fn) {
    if (std::this_thread::get_id() == _ui_thread) return fn();
    _ui_wait(post, std::move(fn));
  };

  _install_shutdown_handlers();
  _spawn([this] { _run_server_async(); });
  if (!_wait_for_server_ready(10)) {
    // No window without this program's own server: the server failed, or an
    // exit began first.
    if (_server_failed) show_message_box(_server_failure_text, true);
    _ui_ended = true;
    waits->notify();
    if (_exit_started) waits->wait_for([this] { return _exit_done.load() && _server_done.load(); }, 1e9);
    return;
  }
  // Without its ingest the program runs on, so that a later start can take
  // the port once it is free: the user learns why no stream comes in.
  if (_ingest_unavailable) _on_ingest_unavailable(_ingest_failure_text);
  _settle_post_update();
  _spawn([this] { _update_check_loop(); });
  _register_notification_identity();
  _init_tray();
  if (_post_update_version) _spawn([this] { _announce_post_update(); });

  const int port = shell_seams().web_port.value_or(WEB_PORT);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const auto [outer_w, outer_h] = _get_default_window_size();

  ops.show_window = [this, e, on_ui] { on_ui([this, e] { e.show(window.load()); }); };
  ops.hide_window = [this, e, on_ui] { on_ui([this, e] { e.hide(window.load()); }); };
  ops.set_rendering = [e, on_ui](bool on) { on_ui([e, on] { e.set_rendering(on ? 1 : 0); }); };
  ops.set_cache_background = [e, on_ui](bool b) { on_ui([e, b] { e.set_cache_background(b ? 1 : 0); }); };
  ops.force_foreground = [this, on_ui](const std::optional<std::string>& token) {
    on_ui([this, token] { _force_foreground(window.load(), token); });
  };
  ops.destroy_window = [this, e, post] {
    void* w = window.load();
    // The exit and the start may both see the other (the window made as the
    // exit began): the window goes once.
    if (!w || _window_destroyed.exchange(true)) return;
    post([e, w] { e.destroy(w); });
  };
  ops.run_script = [this, e, post](const std::string& script) {
    if (std::this_thread::get_id() == _ui_thread) throw std::logic_error("the page answers on this thread");
    struct Answer {
      std::atomic<bool> done{false};
      std::string error;
      ShellWaits* waits;
    };
    auto answer = std::make_shared<Answer>();
    answer->waits = waits;
    post([e, script, answer] {
      auto* held = new std::shared_ptr<Answer>(answer);
      e.eval(
          script.c_str(),
          [](void* ctx, const char* error) {
            std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(ctx));
            if (error) (*a)->error = error;
            (*a)->done = true;
            (*a)->waits->notify();
          },
          held);
    });
    waits->wait_for([&] { return answer->done.load() || _ui_ended.load(); }, 1e9);
    if (!answer->done) throw std::runtime_error("the UI thread has ended");
    if (!answer->error.empty()) throw std::runtime_error(answer->error);
  };

  const WindowCallbacks callbacks{
      this,
      [](void* ctx) {
        auto* app = static_cast<DesktopApp*>(ctx);
        return app->_ui_guard(0, [app] { return app->_on_close() ? 1 : 0; });
      },
      [](void* ctx) {
        auto* app = static_cast<DesktopApp*>(ctx);
        app->_ui_guard(0, [app] {
          app->_on_loaded();
          return 0;
        });
      },
      [](void* ctx, const char* url) {
        auto* app = static_cast<DesktopApp*>(ctx);
        const std::string address = url;
        app->_ui_guard(0, [app, address] {
          app->ops.open_url(address);
          return 0;
        });
      },
  };
  // The page's script bridge, handed to the window made below.
  _js_api = std::make_shared<JsApi>(*this);
  _js_api->install(*facilities().window);
  // The web view's own processes start from here on: none of them inherits
  // the server's listening sockets, which would outlive the program.
  keep_descriptors_from_children();
  window = e.create(APP_TITLE, origin.c_str(), origin.c_str(), outer_w - WINDOW_DECO_W, outer_h - WINDOW_DECO_H,
                    MIN_CLIENT_WIDTH, MIN_CLIENT_HEIGHT, _start_minimized ? 1 : 0, SILENT_MODE() ? 0 : 1, &callbacks);
  // An exit that began before the window existed had no window to destroy:
  // the loop below then ends at once.
  if (_exit_started) ops.destroy_window();

  if (_show_event) {
    const ShowEvent handle = *_show_event;
    _spawn([this, handle] {
      wait_show_requests(
          handle, [this](std::optional<std::string> token) { _on_show_request(std::move(token)); },
          [this] { return _is_quitting.load(); });
    });
  }
  e.run();
  _ui_ended = true;
  waits->notify();
  // The exit that destroyed the window finishes the controller's stop and the
  // server thread before the process ends; the watchdog bounds the wait.
  if (_exit_started) waits->wait_for([this] { return _exit_done.load() && _server_done.load(); }, 1e9);
}

std::string DesktopApp::_create_tray_icon() {
  const auto& tray = facilities().tray;
  auto write = reinterpret_cast<int (*)(const char*, const char*)>(tray ? tray->symbol("qh_tray_write_icon") : nullptr);
  if (!write) throw std::runtime_error("the image library is not available");
  const auto icon = _get_icon_path();
  // One name, written afresh at each start: runs leave no images behind.
  return _write_runtime_file(TRAY_IMAGE_FILE, [&](const std::string& part) {
    if (write(icon ? icon->c_str() : nullptr, part.c_str()) != 0) {
      throw std::runtime_error("the image library cannot write the tray image");
    }
  });
}

void DesktopApp::_init_tray() {
  const auto& tray = facilities().tray;
  auto present = reinterpret_cast<int (*)()>(tray ? tray->symbol("qh_tray_watcher_present") : nullptr);
  auto create = reinterpret_cast<void* (*)(const char*, const char*, const char*, void (*)(void*, int), void*)>(
      tray ? tray->symbol("qh_tray_create") : nullptr);
  auto stop = reinterpret_cast<void (*)(void*)>(tray ? tray->symbol("qh_tray_stop") : nullptr);
  auto registered = reinterpret_cast<int (*)(void*)>(tray ? tray->symbol("qh_tray_registered") : nullptr);
  if (!present || !create || !stop || !registered) {
    log()->warn("Tray icon facility not available - tray icon disabled");
    return;
  }
  if (!present()) {
    // A desktop without a tray host is a normal set-up here.
    log()->info("Tray icon facility not available - tray icon disabled");
    return;
  }
  std::string image;
  try {
    image = _create_tray_icon();
  } catch (const std::exception&) {
    log()->warn("Could not create tray icon image");
    return;
  }
  // The menu's actions reach the tray thread, which runs them in order.
  _spawn([this] {
    for (;;) {
      std::function<void()> next;
      waits->wait_for(
          [this] {
            std::lock_guard lock(_tray_mu);
            return !_tray_queue.empty() || _tray_stopped;
          },
          1e9);
      {
        std::lock_guard lock(_tray_mu);
        if (_tray_queue.empty()) return;  // stopped
        next = std::move(_tray_queue.front());
        _tray_queue.erase(_tray_queue.begin());
      }
      try {
        next();
      } catch (const std::exception& e) {
        log()->error("Tray action failed: {}", aio::describe(e));
      }
    }
  });
  // The item's state outlives its stop: readable from any thread. Set before
  // tray_icon, which tells the notifications that they are complete.
  ops.tray_visible = [this, registered] {
    void* item = tray_icon.load();
    return item && registered(item) == 1;
  };
  ops.send_notification = _tray_notification_sender(*tray);
  _tray_image_file = image;
  void* item = create(
      "Quillhaven", APP_TITLE, image.c_str(),
      [](void* ctx, int which) {
        auto* app = static_cast<DesktopApp*>(ctx);
        app->_ui_guard(0, [app, which] {
          {
            std::lock_guard lock(app->_tray_mu);
            if (app->_tray_stopped) return 0;
            if (which == 0) {
              app->_tray_queue.push_back([app] { app->_on_show_window(); });
            } else {
              app->_tray_queue.push_back([app] { app->_exit_app(); });
            }
          }
          app->waits->notify();
          return 0;
        });
      },
      this);
  // In place before tray_icon: an exit that sees the item finds its stop.
  ops.stop_tray = [this, stop, item] {
    {
      std::lock_guard lock(_tray_mu);
      if (_tray_stopped) return;  // the exit and the start may both stop it
      _tray_stopped = true;
    }
    waits->notify();
    if (auto e = window_entry()) {
      e->post(run_posted, new Posted{this, [stop, item] { stop(item); }});
    }
  };
  tray_icon = item;
  if (shell_seams().tray_published) shell_seams().tray_published();
  // An exit that began before the item was in place did not stop it.
  if (item && _exit_started) ops.stop_tray();
}

void DesktopApp::_on_server_failed(const std::string& text) {
  print_for_user(text);
  // Before it served, the start is still waiting for it: the start shows the
  // box and ends without a window.
  if (!_server_serving) return;
  _box_on_ui(text, [this] { _exit_app(); });
}

void DesktopApp::_on_ingest_unavailable(const std::string& text) {
  print_for_user(text);
  _box_on_ui(text, [] {});
}

void DesktopApp::_box_on_ui(const std::string& text, std::function<void()> then) {
  _spawn([this, text, then = std::move(then)] {
    if (auto e = window_entry()) {
      try {
        _ui_wait(
            [this, e](std::function<void()> fn) {
              e->post(run_posted, new Posted{this, std::move(fn)});
            },
            [text] { show_message_box(text, true); });
      } catch (...) {
      }
    }
    then();
  });
}

}  // namespace qh::shell
