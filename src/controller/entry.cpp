// The entry points: run_server (the HTTP server and the controller together on
// one event loop), StreamController::run (the HTTP application alone), the
// console entry main, and the desktop shell's narrow way in to them
// (controller/desktop_link.hpp).
#include "controller/server.hpp"

#include "controller/desktop_link.hpp"

#include "aio/sync.hpp"
#include "http/http_server.hpp"
#include "platform/fd_limit.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace qh {

namespace {

// run_server's wait, repeated without end.
constexpr double RUN_SERVER_WAIT_S = 3600.0;
// The console's log line format.
constexpr const char* CONSOLE_PATTERN = "%Y-%m-%d %H:%M:%S,%e - %n - %* - %v";
// The signals that end a run (the console's, the desktop's session).
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// SIGHUP and SIGINT when the process started with them ignored (see
// desktop_link::ignored_at_start), read once.
const sigset_t& ignored_at_start_set() {
  static const sigset_t recorded = [] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGHUP, SIGINT}) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          current.sa_handler == SIG_IGN) {
        sigaddset(&set, signal);
      }
    }
    return set;
  }();
  return recorded;
}

// The HTTP server's connections: at most this many, and at most a quarter of
// the process's descriptors, so that whatever the HTTP clients do, the rest
// stays for the ingest, the relays, the settings files and the outside services.
constexpr uint64_t HTTP_MAX_CONNECTIONS = 256;
constexpr uint64_t HTTP_MIN_CONNECTIONS = 4;

http::HttpServer::Options http_options() {
  http::HttpServer::Options options;
  options.max_connections = HTTP_MAX_CONNECTIONS;
  if (const auto limit = platform::descriptor_limit()) {
    options.max_connections = std::clamp(limit->soft / 4, HTTP_MIN_CONNECTIONS, HTTP_MAX_CONNECTIONS);
  }
  return options;
}

// Stops the controller (when asked), ends the update check the requests share,
// then closes the HTTP server; a failure
// of the stop is passed on once the server is closed too.
aio::Awaitable<void> clean_up(std::shared_ptr<StreamController> controller, std::shared_ptr<http::HttpServer> server,
                              bool stop_controller) {
  std::exception_ptr stop_failure;
  if (stop_controller) {
    try {
      co_await controller->stop();
    } catch (...) {
      stop_failure = std::current_exception();
    }
  }
  // A manual update check still in flight ends, so that the requests waiting
  // for it answer within the server's grace period.
  co_await controller->update_state().manual_check().end();
  co_await server->stop();
  if (stop_failure) std::rethrow_exception(stop_failure);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void print_banner(std::string_view end) {
  constexpr int inner = 62;  // the box is 64 columns wide
  auto border = [&](std::string_view left, std::string_view right) {
    return std::string(left) + repeat("═", inner) + std::string(right) + "\n";
  };
  auto text = [&](std::string_view line, int indent) {
    const int pad = inner - indent - static_cast<int>(line.size());
    return "║" + std::string(indent, ' ') + std::string(line) + std::string(pad > 0 ? pad : 0, ' ') + "║\n";
  };
  std::string out = "\n";
  out += border("╔", "╗");
  out += text("Quillhaven Server", 20);
  out += border("╠", "╣");
  out += text("HTTP Server:  http://127.0.0.1:3000", 2);
  out += text("RTMP Server:  rtmp://127.0.0.1:1935/live", 2);
  out += text("", 2);
  out += text("Open http://127.0.0.1:3000 in your browser", 2);
  out += text("Configure OBS to stream to: rtmp://127.0.0.1:1935/live", 2);
  out += border("╚", "╝");
  out += end;
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller, IngestNotice on_ingest_unavailable) {
  StreamController& c = *controller;
  // 1. The guard, once: a second run on the same controller adds no second one.
  if (c._origin_check_enabled && !c._web_app->has_middleware("_origin_check")) {
    c._web_app->middlewares.push_back(c._build_origin_middleware());
  }
  // 2-4. A port that cannot be bound fails here, with nothing open.
  const aio::Executor ex = co_await asio::this_coro::executor;
  auto server = http::HttpServer::create(ex, c._web_app, http_options());
  server->listen(c.bind_host, static_cast<uint16_t>(c.web_port));
  server_log()->info("HTTP server started on http://{}:{}", c.bind_host, c.web_port);

  // 5. The controller starts once the HTTP server answers. A failure (or an
  // interrupt) here leaves nothing behind: what start began is stopped and the
  // HTTP server closed before the failure goes on. An ingest that cannot
  // listen has started nothing: the HTTP server serves on, so that the page
  // can say why and a later start can try again.
  std::exception_ptr failure;
  try {
    co_await c.start();
  } catch (const IngestUnavailable& e) {
    if (on_ingest_unavailable) on_ingest_unavailable(e);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await clean_up(controller, server, c._running.load());
    std::rethrow_exception(failure);
  }

  // 6. Serve until cancelled.
  try {
    for (;;) co_await aio::sleep(RUN_SERVER_WAIT_S);
  } catch (const aio::Cancelled&) {
  } catch (...) {
    failure = std::current_exception();
  }

  // 7. The controller stops, then the HTTP server closes; a cancellation ends
  // the run normally, any other failure goes on.
  co_await clean_up(controller, server, true);
  if (failure) std::rethrow_exception(failure);
}

void StreamController::run() {
  if (_origin_check_enabled) _web_app->middlewares.push_back(_build_origin_middleware());
  // The controller's own loop, run on this thread.
  auto& ctx = static_cast<asio::io_context&>(asio::query(_ex, asio::execution::context));
  asio::signal_set signals(ctx, SIGTERM);
  if (!desktop_link::ignored_at_start(SIGINT)) signals.add(SIGINT);
  bool interrupted = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) interrupted = true;
  });
  auto server = http::HttpServer::create(_ex, _web_app, http_options());
  server->listen(bind_host, static_cast<uint16_t>(web_port));
  server_log()->info("Serving on http://{}:{} (press Ctrl+C to quit)", bind_host, web_port);
  while (!interrupted && !ctx.stopped()) ctx.run_one();
  if (ctx.stopped()) ctx.restart();
  signals.cancel();
  aio::Task closing = aio::Task::spawn(_ex, "http-clean-up", server->stop());
  while (!closing.done() && !ctx.stopped()) ctx.run_one();
}

void main(bool silent, std::string_view banner_end, IngestNotice on_ingest_unavailable) {
  ControllerConfig config;
  config.bind_host = "127.0.0.1";
  config.web_port = 3000;
  config.ingest_port = 1935;
  config.buffer_seconds = MAX_DELAY_S;
  run_main(std::move(config), silent, banner_end, std::move(on_ingest_unavailable));
}

void run_main(ControllerConfig config, bool silent, std::string_view banner_end, IngestNotice on_ingest_unavailable) {
  // 1. Standard output and error carry UTF-8 text as they are.
  // 2. Logging: nothing at all when silent; otherwise everything from DEBUG on
  // to the console. The HTTP server writes no line per request.
  struct LoggingBackOn {
    bool silent;
    ~LoggingBackOn() {
      if (silent) log::set_all_off(false);
    }
  } back_on{silent};  // once the loop below is gone
  if (silent) {
    log::set_all_off(true);
  } else {
    auto console = log::console_sink();
    console->set_formatter(log::make_formatter(CONSOLE_PATTERN));
    console->set_level(spdlog::level::debug);
  }

  // Every socket takes a descriptor: the soft limit (often 1,024) goes up to
  // the hard one before anything listens.
  if (const auto before = platform::descriptor_limit()) {
    const auto after = platform::raise_descriptor_limit();
    if (after && after->soft != before->soft) {
      server_log()->debug("Open-descriptor limit raised from {} to {}", before->soft, after->soft);
    } else if (after && after->soft < after->hard) {
      server_log()->info("Open-descriptor limit {} could not be raised to {}", after->soft, after->hard);
    }
  }

  asio::io_context ctx;
  // 3-4.
  auto controller = std::make_shared<StreamController>(ctx.get_executor(), std::move(config));
  // 5.
  if (!silent) print_banner(banner_end);

  // 6-7. run_server is the main task. The first end (Ctrl+C, SIGTERM, or
  // SIGHUP from a closed terminal) cancels it: it then stops the controller
  // and closes the HTTP server. A second SIGINT or SIGTERM while that
  // clean-up still runs ends the process at once; a hang-up never does, as a
  // closed terminal sends it more than once (the shell, then the kernel as
  // the shell exits) and the clean-up is bounded. A signal ignored since the
  // start (nohup) is neither caught nor let through: it stays ignored.
  const std::vector<int> taken = desktop_link::ending_signals();
  asio::signal_set signals(ctx);
  for (const int signal : taken) signals.add(signal);
  aio::Task run =
      aio::Task::spawn(ctx.get_executor(), "run_server", run_server(controller, std::move(on_ingest_unavailable)));
  bool ending = false;
  std::function<void()> await_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (!std::exchange(ending, true)) {
        run.cancel();
        await_signal();
        return;
      }
      if (signal == SIGHUP) {
        await_signal();
        return;
      }
      if (!silent) std::fputs("\nShutting down...\n", stdout);
      std::fflush(stdout);
      log::console_sink()->flush();
      std::_Exit(0);
    });
  };
  await_signal();
  // The handling above takes the signals from here on. A caller that kept
  // them blocked until now (the desktop program's start) has one that came
  // meanwhile delivered to it as they are let through; the caller's mask is
  // back before the handling goes, so that a late one stays pending.
  struct SignalsLetThrough {
    sigset_t before{};
    explicit SignalsLetThrough(const std::vector<int>& signals) {
      sigset_t set;
      sigemptyset(&set);
      for (const int signal : signals) sigaddset(&set, signal);
      ::pthread_sigmask(SIG_UNBLOCK, &set, &before);
    }
    ~SignalsLetThrough() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  } let_through{taken};
  while (!run.done() && !ctx.stopped()) ctx.run_one();
  signals.cancel();
  if (ctx.stopped()) ctx.restart();
  ctx.poll();

  const bool interrupted = run.cancelled();
  const std::exception_ptr failure = interrupted ? nullptr : run.exception();
  // Closing the loop drops whatever is left of it.
  controller.reset();
  if (interrupted) {
    if (!silent) std::fputs("\nShutting down...\n", stdout);
    std::fflush(stdout);
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qh

namespace qh::desktop_link {

std::shared_ptr<StreamController> make_desktop_controller(aio::Executor ex, int web_port) {
  ControllerConfig config;
  config.bind_host = "127.0.0.1";
  config.web_port = web_port;
  config.ingest_port = 1935;
  config.buffer_seconds = MAX_DELAY_S;
  return std::make_shared<StreamController>(std::move(ex), config);
}

aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller, IngestNotice on_ingest_unavailable) {
  return qh::run_server(std::move(controller), std::move(on_ingest_unavailable));
}

aio::Awaitable<void> stop(StreamController& controller) { return controller.stop(); }

bool serving(const StreamController& controller) { return controller._loop().has_value(); }

void console_main(bool silent, std::string_view banner_end, IngestNotice on_ingest_unavailable) {
  qh::main(silent, banner_end, std::move(on_ingest_unavailable));
}

void record_start_signals() { (void)ignored_at_start_set(); }

bool ignored_at_start(int signal) { return sigismember(&ignored_at_start_set(), signal) == 1; }

std::vector<int> ending_signals() {
  std::vector<int> taken;
  for (const int signal : ENDING_SIGNALS) {
    if (!ignored_at_start(signal)) taken.push_back(signal);
  }
  return taken;
}

bool connected(const StreamController& controller) { return controller.connected(); }

bool auto_update_boot(const StreamController& controller) { return controller.auto_update_boot(); }

std::optional<std::string> ui_language(const StreamController& controller) {
  return language_code(controller.ui_language());
}

std::shared_ptr<const update::PendingUpdate> pending_update(const StreamController& controller) {
  return controller.pending_update();
}

void set_pending_update(StreamController& controller, std::shared_ptr<const update::PendingUpdate> record) {
  controller.set_pending_update(std::move(record));
}

void set_install_mode(StreamController& controller, update::InstallMode mode) {
  controller.set_install_mode(std::move(mode));
}

}  // namespace qh::desktop_link
