// DesktopApp at run time: the server thread and the readiness wait, the
// tray's show and the window's close, background mode with its memory trim,
// and the orderly exit with the session's end.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/task.hpp"
#include "controller/desktop_link.hpp"
#include "infra/runtime_helpers.hpp"
#include "platform/browser_open.hpp"
#include "platform/fd.hpp"
#include "shell/desktop_app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qh::shell {

namespace {

auto log() { return log::get(SHELL_LOGGER); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only these reach the browser.
bool is_web_address(const std::string& url) {
  const std::string head = lower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

std::string hook_script(bool background) {
  return std::string("window.__qhSetBackground && window.__qhSetBackground(") + (background ? "true" : "false") + ")";
}

// MADV_COLD over a process's private mappings: 0, or the error number.
int advise_cold(int pid) {
  platform::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return errno;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return ESRCH;
  std::vector<iovec> ranges;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    // Private, readable memory; the kernel's own pages ([vvar], [vdso], [vsyscall]) stay out.
    if (perms[0] != 'r' || perms[3] != 'p' || end <= start || line.find("[v") != std::string::npos) continue;
    ranges.push_back({reinterpret_cast<void*>(start), end - start});
  }
  constexpr size_t batch = 512;
  for (size_t i = 0; i < ranges.size(); i += batch) {
    const size_t count = std::min(batch, ranges.size() - i);
    if (::syscall(SYS_process_madvise, pidfd.get(), ranges.data() + i, count, MADV_COLD, 0u) < 0) return errno;
  }
  return 0;
}

[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(code);
}

// Development builds only: a test holds the server's bind at a gate, so that
// it can take the web port after the start's probe. The server thread makes
// the gate file and waits, at most 30 s, until the test removes it.
void hold_before_bind() {
  const char* gate = packaged_build() ? nullptr : std::getenv("QH_TEST_BIND_GATE");
  if (!gate || gate[0] != '/') return;
  const int fd = ::open(gate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  for (int i = 0; i < 1500 && ::access(gate, F_OK) == 0; ++i) ::usleep(20 * 1000);
}

}  // namespace

// --- waits ------------------------------------------------------------------

ShellWaits::ShellWaits(bool fake) : fake_(fake) {}

double ShellWaits::now() const {
  if (!fake_) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::lock_guard lock(mu_);
  return fake_now_;
}

bool ShellWaits::wait_for(const std::function<bool()>& ready, double seconds) {
  std::unique_lock lock(mu_);
  ++waiting_;
  struct Count {
    int& n;
    ~Count() { --n; }
  } count{waiting_};
  if (!fake_) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(0.0, seconds)));
    return cv_.wait_until(lock, deadline, ready);
  }
  const double deadline = fake_now_ + seconds;
  cv_.notify_all();  // a test waiting for this wait to begin
  return cv_.wait(lock, [&] { return ready() || fake_now_ >= deadline; }), ready();
}

void ShellWaits::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void ShellWaits::advance(double seconds) {
  {
    std::lock_guard lock(mu_);
    fake_now_ += seconds;
  }
  cv_.notify_all();
}

int ShellWaits::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// --- threads ------------------------------------------------------------------

DesktopApp::~DesktopApp() {
  if (auto* watch = SessionEndWatch::current()) watch->forget(this);
  _install_stop.request_stop();
  if (waits) waits->notify();
  _join_threads();
}

void DesktopApp::_spawn(std::function<void()> body) {
  std::lock_guard lock(_threads_mu);
  // Threads that have finished are joined here, so that short-lived ones (one
  // per call of the page) do not pile up over a long run.
  std::erase_if(_threads, [](Spawned& s) {
    if (!s.done->load()) return false;
    s.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    try {
      body();
    } catch (const std::exception& e) {
      log()->error("Unhandled exception in a background thread: {}", aio::describe(e));
    } catch (...) {
      log()->error("Unhandled exception in a background thread");
    }
    done->store(true);
  });
  _threads.push_back({std::move(thread), std::move(done)});
}

void DesktopApp::_join_threads() {
  for (;;) {
    std::vector<Spawned> threads;
    {
      std::lock_guard lock(_threads_mu);
      threads.swap(_threads);
    }
    if (threads.empty()) return;
    for (auto& s : threads) {
      if (s.thread.joinable()) s.thread.join();
    }
  }
}

bool DesktopApp::_has_threads() {
  std::lock_guard lock(_threads_mu);
  return std::any_of(_threads.begin(), _threads.end(), [](const Spawned& s) { return !s.done->load(); });
}

void DesktopApp::_ui_exception(const std::string& text) {
  log()->error("{}{}", UI_EXCEPTION_TEXT, text);
  if (_is_quitting || _session_ending) ops.exit_process(0);
}

void DesktopApp::_ui_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> fn) {
  // A wait from the UI thread would wait for itself.
  assert(std::this_thread::get_id() != _ui_thread && "a wait for the UI thread on the UI thread");
  if (std::this_thread::get_id() == _ui_thread) std::abort();
  if (_ui_ended) throw std::runtime_error("the UI thread has ended");
  struct Call {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    std::exception_ptr failure;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  ShellWaits* w = waits;
  post([call, w] {
    try {
      call->fn();
    } catch (...) {
      call->failure = std::current_exception();
    }
    call->done = true;
    w->notify();
  });
  w->wait_for([&] { return call->done.load() || _ui_ended.load(); }, 1e9);
  if (!call->done) throw std::runtime_error("the UI thread has ended");
  if (call->failure) std::rethrow_exception(call->failure);
}

// --- the server thread ----------------------------------------------------------

void DesktopApp::_run_server_async() {
  struct Done {
    DesktopApp& app;
    ~Done() {
      app._server_done = true;
      app.waits->notify();
    }
  } done{*this};
  const int port = shell_seams().web_port.value_or(WEB_PORT);
  std::exception_ptr failure;
  try {
    auto loop = std::make_shared<boost::asio::io_context>();
    server_loop.store(loop);
    auto built = desktop_link::make_desktop_controller(loop->get_executor(), port);
    controller.store(built);
    _store_install_mode(*built);
    hold_before_bind();
    // An exit that began before the loop and the controller were in place
    // had no server to stop: none starts. (One that began after finds both,
    // and stops the server below as it runs.)
    if (_is_quitting) return;
    auto without_ingest = [this](const IngestUnavailable& failure) {
      _ingest_failure_text = ingest_failure_message(failure);
      _ingest_unavailable = true;
    };
    aio::Task run =
        aio::Task::spawn(loop->get_executor(), "run_server", desktop_link::run_server(built, without_ingest));
    while (!run.done() && !loop->stopped()) {
      loop->run_one();
      // run_server starts the controller only once its HTTP server listens:
      // a controller that has recorded its loop is serving, and so is one
      // whose start could not have the ingest port.
      if (!_server_serving && (desktop_link::serving(*built) || _ingest_unavailable)) {
        _server_serving = true;
        waits->notify();
      }
    }
    if (!run.done()) {
      failure = std::make_exception_ptr(std::runtime_error("the server loop was stopped"));
    } else {
      failure = run.exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || _is_quitting) return;
  log()->error("Server error: {}", aio::describe(failure));
  _server_failure_text = server_failure_message(port, failure);
  _server_failed = true;
  _on_server_failed(_server_failure_text);
}

bool DesktopApp::_wait_for_server_ready(double timeout) {
  // Only the server thread's own word counts: an answer on the web port may
  // come from any program that took the port.
  const auto settled = [this] { return _server_serving.load() || _server_done.load() || _is_quitting.load(); };
  if (!waits->wait_for(settled, timeout)) {
    log()->warn("Server did not become ready within {} seconds", timeout);
    waits->wait_for(settled, 1e9);
  }
  return _server_serving && !_is_quitting;
}

void DesktopApp::_on_loaded() {
  // A window that stays hidden (a minimized start, or one closed to the tray
  // before this load finished): the page just loaded learns it.
  if (_start_minimized || _in_tray) {
    const uint64_t gen = _show_gen.load();
    _spawn([this, gen] { _enter_background(gen); });
  }
  if (_start_minimized || _in_tray) return;
  try {
    if (!window.load()) return;
    ops.show_window();
    std::optional<std::string> token;
    {
      std::lock_guard lock(_token_mu);
      token = _last_show_token;
    }
    ops.force_foreground(token);
  } catch (...) {
  }
}

// --- show and close ------------------------------------------------------------

void DesktopApp::_on_show_window() {
  if (!window.load()) return;
  {
    std::lock_guard lock(_background_lock);
    _show_gen = _show_gen + 1;
    _in_tray = false;
    _set_webview_rendering(true);
  }
  try {
    ops.set_cache_background(false);
  } catch (...) {
  }
  try {
    ops.show_window();
  } catch (...) {
  }
  _notify_background(false);
}

void DesktopApp::_on_show_request(std::optional<std::string> token) {
  if (_is_quitting) return;
  _start_minimized = false;
  if (token) {
    std::lock_guard lock(_token_mu);
    _last_show_token = token;
  }
  _on_show_window();
  if (!window.load()) return;
  try {
    ops.force_foreground(token);
  } catch (...) {
  }
}

bool DesktopApp::_on_close() {
  if (_is_quitting || _session_ending) return true;
  if (window.load()) {
    _in_tray = true;
    ops.hide_window();
    const uint64_t gen = _show_gen.load();
    _spawn([this, gen] { _enter_background(gen); });
  }
  return false;
}

// --- background mode -------------------------------------------------------------

void DesktopApp::_enter_background(uint64_t gen) {
  {
    std::lock_guard lock(_background_lock);
    if (gen != _show_gen) return;
    _notify_background(true);
    _set_webview_rendering(false);
  }
  // Nothing is left to collect: memory is freed when it is let go.
  _trim_webview_memory();
}

void DesktopApp::_set_webview_rendering(bool enabled) {
  if (!window.load()) return;
  try {
    ops.set_rendering(enabled);
  } catch (const std::exception& e) {
    log()->debug("Could not toggle WebView2 rendering: {}", aio::describe(e));
  }
}

void DesktopApp::_notify_background(bool background) {
  if (!window.load()) return;
  try {
    ops.run_script(hook_script(background));
  } catch (const std::exception& e) {
    log()->debug("Could not notify the page: {}", aio::describe(e));
  }
}

void DesktopApp::_trim_webview_memory() {
  try {
    ops.trim_own_heap();
  } catch (...) {
  }
  // The web view's own caches shrink in its own process without privilege.
  if (window.load()) {
    try {
      ops.set_cache_background(true);
    } catch (...) {
    }
  }
  for (const int pid : _find_webview2_pids()) {
    try {
      (void)ops.advise_cold(pid);  // refused or gone: skipped
    } catch (...) {
    }
  }
}

std::vector<int> DesktopApp::_find_webview2_pids() {
  try {
    return _descendants(ops.process_table(), static_cast<int>(::getpid()), WEBVIEW_PROCESS_NAME);
  } catch (...) {
    return {};
  }
}

std::vector<int> DesktopApp::_descendants(const std::vector<ProcessRow>& rows, int root, const std::string& name) {
  const std::string wanted = lower(name);
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& row : rows) {
    children[row.parent_pid].push_back(row.pid);
    names[row.pid] = lower(row.name);
  }
  std::set<int> visited;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (const int parent : frontier) {
      const auto it = children.find(parent);
      if (it == children.end()) continue;
      for (const int child : it->second) {
        if (child == root || !visited.insert(child).second) continue;
        next.push_back(child);
      }
    }
    frontier = std::move(next);
  }
  std::vector<int> out;
  for (const int pid : visited) {
    if (!wanted.empty() && names[pid] == wanted) out.push_back(pid);
  }
  return out;  // a set iterates in ascending order
}

// --- the exit ----------------------------------------------------------------------

void DesktopApp::_exit_app() {
  {
    std::lock_guard lock(_exit_lock);
    if (_exit_started) return;
    _exit_started = true;
  }
  _is_quitting = true;
  // A box open for the user (the failed start's, above all) holds the main
  // thread: it closes now, so that the program ends as it would once closed.
  end_message_boxes();
  const double started = waits->now();
  if (tray_icon.load()) {
    try {
      ops.stop_tray();
    } catch (...) {
    }
  }
  if (window.load()) {
    try {
      ops.destroy_window();
    } catch (...) {
    }
  }
  try {
    _stop_server();
  } catch (...) {
  }
  if (auto loop = server_loop.load()) {
    try {
      loop->stop();
    } catch (...) {
    }
  }
  _spawn([this, started] { _watchdog(started); });
  _exit_done = true;
  waits->notify();
}

void DesktopApp::_stop_server() {
  auto loop = server_loop.load();
  // A server thread that has ended runs its loop no more: a stop posted
  // there would only be waited for.
  if (!loop || !controller.load() || _server_done) return;
  // A wait from the loop's own thread would wait for itself.
  assert(!loop->get_executor().running_in_this_thread());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ShellWaits* w = waits;
  ops.start_controller_stop([stopped, w] {
    *stopped = true;
    w->notify();
  });
  // A server thread that ends meanwhile (it found the exit under way before
  // it started the server) never runs the stop posted to its loop.
  waits->wait_for([&] { return stopped->load() || _server_done.load(); }, _STOP_WAIT_S);
}

void DesktopApp::_watchdog(double started) {
  const double deadline = started + _EXIT_WATCHDOG_S;
  if (deadline - waits->now() > 0.2) waits->wait_for([this] { return _server_done.load(); }, deadline - waits->now());
  if (deadline - waits->now() > 0.2) waits->sleep(deadline - waits->now());
  log()->warn("Exit watchdog: shutdown did not complete in time, forcing exit");
  ops.exit_process(0);
}

void DesktopApp::on_session_ending(const std::string& reason) {
  log()->info("Windows session ending ({}), initiating shutdown", reason);
  _session_ending = true;
  _exit_app();
}

void DesktopApp::on_session_ended(const std::string& reason) {
  log()->info("Windows session ended ({}), forcing exit", reason);
  _session_ending = true;
  _is_quitting = true;
  ops.exit_process(0);
}

// --- the real operations that need no window ----------------------------------------

void install_process_ops(DesktopApp& app) {
  auto& o = app.ops;
  o.process_table = [] { return DesktopApp::_process_table(); };
  o.trim_own_heap = [] { ::malloc_trim(0); };
  o.advise_cold = advise_cold;
  o.exit_process = [](int code) { end_process(code); };
  // The opener waits for the browser's start: never on the UI thread.
  o.open_url = [&app](const std::string& url) { app._spawn([url] { open_external_link(url); }); };
  o.start_controller_stop = [&app](std::function<void()> done) {
    auto loop = app.server_loop.load();
    auto c = app.controller.load();
    if (!loop || !c) return;
    boost::asio::post(*loop, [loop, c, done = std::move(done)]() mutable {
      auto stop = [](std::shared_ptr<StreamController> c, std::function<void()> done) -> aio::Awaitable<void> {
        try {
          co_await desktop_link::stop(*c);
        } catch (...) {
        }
        done();
      };
      // The loop's stop ends it with the loop when it overruns.
      (void)aio::Task::spawn(loop->get_executor(), "desktop-stop", stop(c, std::move(done)));
    });
  };
}

std::function<void(const std::string&)>& external_link_opener() {
  static auto* opener = new std::function<void(const std::string&)>([](const std::string& url) {
    static auto* browser = new platform::XdgBrowserOpener();
    if (!browser->open_blocking(url)) log()->warn("Could not open {} in the default browser", url);
  });
  return *opener;
}

void open_external_link(const std::string& url) {
  if (!is_web_address(url)) {
    // file:, smb: or a custom handler would run whatever the system ties to it.
    const size_t colon = url.find(':');
    log()->warn("Link not opened: only http and https addresses go to the browser (got {})",
                colon == std::string::npos || colon > 32 ? "no scheme" : lower(url.substr(0, colon)) + ":");
    return;
  }
  try {
    if (const auto& opener = external_link_opener()) opener(url);
  } catch (const std::exception& e) {
    log()->warn("Could not open {} in the default browser: {}", url, aio::describe(e));
  }
}

}  // namespace qh::shell
