/*
 * Thin forwarding layer that lets the desktop shell drive the controller through free functions.
 * The shell builds a controller first, then passes it to the run function and to the accessors,
 * which hold no state of their own and hand each call on to the controller or the console entry.
 */
#include "controller/desktop_link.hpp"

#include "controller/server.hpp"

#include <utility>

namespace qh::desktop_link {

std::shared_ptr<StreamController> make_desktop_controller(aio::Executor ex, int web_port) {
  ControllerConfig config;
  config.bind_host = "127.0.0.1";
  config.web_port = web_port;
  config.ingest_port = 1935;
  config.buffer_seconds = MAX_DELAY_S;
  return std::make_shared<StreamController>(std::move(ex), config);
}

aio::Awaitable<void> run_server(std::shared_ptr<StreamController> controller) {
  // The qh:: prefix picks the controller's function; this namespace has one of the same name.
  return qh::run_server(std::move(controller));
}

aio::Awaitable<void> stop(StreamController& controller) { return controller.stop(); }

// Reads whether the loop is recorded and touches nothing else, so it says nothing of connected
// streams.
bool serving(const StreamController& controller) { return controller._loop().has_value(); }

void console_main(bool silent, std::string_view banner_end) { qh::main(silent, banner_end); }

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
