#pragma once
// What the desktop shell asks of the controller, without the controller's own
// header: the shell builds the desktop's controller, serves and stops it, runs
// the console entry, and reads and writes the few fields it shares with the
// page. Each call is the controller's method or function of that name
// (defined in entry.cpp), so its threads and errors are the controller's.
//
//   auto c = desktop_link::make_desktop_controller(loop->get_executor(), port);
//   aio::Task run = aio::Task::spawn(ex, "run_server", desktop_link::run_server(c));
#include "aio/types.hpp"
#include "controller/ingest_unavailable.hpp"
#include "update/pending_update.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

class StreamController;

namespace desktop_link {

// The desktop program's controller on `ex`: the web port `web_port` and the
// ingest port 1935 on 127.0.0.1, the buffer as long as the largest delay.
std::shared_ptr<StreamController> make_desktop_controller(aio::Executor ex, int web_port);
// run_server: the HTTP server and the controller on the current loop until
// cancelled; a start without the ingest is told to `on_ingest_unavailable`
// and the run goes on.
aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller, IngestNotice on_ingest_unavailable = {});
// The controller's stop (on its loop).
aio::Awaitable<void> stop(StreamController& controller);
// Whether the controller has recorded its loop, that is, serves (any thread).
bool serving(const StreamController& controller);
// The console entry (main) with its banner's end and the notice of a start
// without the ingest. SIGINT, SIGTERM and SIGHUP end its run (not one that
// was ignored at the start, see ignored_at_start): it lets them through to
// the calling thread once its handling is in place, so that one that comes
// while the caller still blocks them reaches that handling.
void console_main(bool silent, std::string_view banner_end, IngestNotice on_ingest_unavailable = {});

// SIGHUP and SIGINT as the process was started with them: one that was
// ignored then (nohup; a background job of a script without job control)
// stays ignored for the whole life of the process. Neither the console's
// handling nor the desktop's watch of the session's end blocks, waits on or
// catches it. SIGTERM is always taken. The dispositions are read once, at
// the first call of either function, which the program's entry makes before
// anything else; any thread.
void record_start_signals();
bool ignored_at_start(int signal);
// The signals that end a run, the console's or the desktop session's:
// SIGINT, SIGTERM and SIGHUP, less those ignored at the start.
std::vector<int> ending_signals();

// The fields shared with the shell's threads (any thread).
bool connected(const StreamController& controller);
bool auto_update_boot(const StreamController& controller);
// The page's language: "en", "fr" or none.
std::optional<std::string> ui_language(const StreamController& controller);
std::shared_ptr<const update::PendingUpdate> pending_update(const StreamController& controller);
void set_pending_update(StreamController& controller, std::shared_ptr<const update::PendingUpdate> record);
void set_install_mode(StreamController& controller, update::InstallMode mode);

}  // namespace desktop_link
}  // namespace qh
