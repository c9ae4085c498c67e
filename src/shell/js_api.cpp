// The page's script bridge: the table of the six operations, their argument
// checks and JSON results, a thread per call, and the hand-over to the window
// module.
#include "shell/js_api.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "platform/desktop_modules.hpp"
#include "shell/desktop_app.hpp"
#include "update/updater_task.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qh::shell {

namespace {

// Lets the page run one of six named operations with a JSON argument list and get JSON text or an
// error message back. install() gives the window module the names and one callback; the callback
// enters dispatch(), which starts a thread that goes through call() to the table entry and then to
// the member function. Most of those just forward to DesktopApp. The module's context and the
// spawned threads hold a plain pointer to this object, so it has to outlive both.
auto log() { return log::get(SHELL_LOGGER); }

using Json = nlohmann::json;

// The argument list of an operation that takes none.
void no_arguments(const Json& arguments) {
  // `[]` passes; `[1]`, `{}` and `null` are refused.
  if (!arguments.is_array() || !arguments.empty()) throw std::invalid_argument(INVALID_ARGUMENT_TEXT);
}

std::string json_null() { return "null"; }
std::string json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// find(), call() and install() all read this one table, so an operation is added here alone. The
// array size must match the entries: a slot left over would hold a null name and a null function.
const std::array<JsApi::Operation, 6> JsApi::OPERATIONS = {{
    {"get_startup_enabled",
     [](JsApi& api, const Json& arguments) {
       no_arguments(arguments);
       return json_bool(api.get_startup_enabled());
     }},
    {"set_startup_enabled",
     [](JsApi& api, const Json& arguments) {
       // No conversion takes place: `[true]` passes, while `[1]`, `["true"]` and `[]` are refused.
       if (!arguments.is_array() || arguments.size() != 1 || !arguments[0].is_boolean()) {
         throw std::invalid_argument(INVALID_ARGUMENT_TEXT);
       }
       api.set_startup_enabled(arguments[0].get<bool>());
       return json_null();
     }},
    {"install_update",
     [](JsApi& api, const Json& arguments) {
       no_arguments(arguments);
       api.install_update();
       return json_null();
     }},
    {"ensure_update_task",
     [](JsApi& api, const Json& arguments) {
       no_arguments(arguments);
       return api.ensure_update_task().dump();
     }},
    {"dismiss_update",
     [](JsApi& api, const Json& arguments) {
       no_arguments(arguments);
       api.dismiss_update();
       return json_null();
     }},
    {"request_quit",
     [](JsApi& api, const Json& arguments) {
       no_arguments(arguments);
       api.request_quit();
       return json_null();
     }},
}};

const JsApi::Operation* JsApi::find(std::string_view name) {
  for (const auto& op : OPERATIONS) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// The name is checked before the arguments, so an unknown name with broken arguments is reported
// as an unknown operation.
std::string JsApi::call(std::string_view name, std::string_view arguments) {
  const Operation* op = find(name);
  if (!op) throw std::invalid_argument(UNKNOWN_OPERATION_TEXT);
  // Text that is not JSON is no argument list either.
  Json parsed = Json::parse(arguments, nullptr, false);
  // The parser is told not to throw and marks bad text as discarded instead. Empty text is bad
  // text too: a call without arguments must send `[]`.
  if (parsed.is_discarded()) throw std::invalid_argument(INVALID_ARGUMENT_TEXT);
  return op->run(*this, parsed);
}

void JsApi::dispatch(std::string_view name, std::string_view arguments, Reply reply) {
  try {
    if (!find(name)) {
      reply(false, UNKNOWN_OPERATION_TEXT);
      return;
    }
    // The views may end with the caller's buffers, so the thread gets its own strings. `reply` is
    // copied rather than moved, because the handler below still needs it when no thread can be
    // started.
    _app._spawn([this, name = std::string(name), arguments = std::string(arguments), reply] {
      bool ok = false;
      std::string text;
      try {
        text = call(name, arguments);
        ok = true;
      } catch (const std::exception& e) {
        text = aio::describe(e);
      } catch (...) {
        text = "unknown error";
      }
      // Outside the try, so an error thrown while replying cannot lead to a second answer for the
      // same call.
      reply(ok, text);
    });
  } catch (const std::exception& e) {
    // No thread for the call: the page still gets its answer.
    try {
      reply(false, aio::describe(e));
    } catch (...) {
    }
  } catch (...) {
  }
}

bool JsApi::install(const platform::WindowModule& window_module) {
  auto set_bridge = reinterpret_cast<qh_window_set_bridge_fn>(window_module.symbol("qh_window_set_bridge"));
  // Without the symbol nothing is registered.
  if (!set_bridge) return false;
  std::vector<const char*> names;
  // data() serves as a C string here, which holds because each name views a whole string literal
  // and is followed by its terminating zero.
  for (const auto& op : OPERATIONS) names.push_back(op.name.data());
  const qh_window_bridge bridge{
      this, BRIDGE_GLOBAL, names.data(), static_cast<int>(names.size()),
      [](void* ctx, const char* operation, const char* arguments, void* handle, qh_window_answer_fn answer) {
        // Null becomes empty text and fails by the normal route: an empty name is an unknown
        // operation, empty arguments are invalid. The answer may be called from the operation's
        // thread, not just from the one that made the call.
        static_cast<JsApi*>(ctx)->dispatch(
            operation ? operation : "", arguments ? arguments : "",
            [handle, answer](bool ok, const std::string& text) { answer(handle, ok ? 1 : 0, text.c_str()); });
      }};
  set_bridge(&bridge);
  return true;
}

// --- the operations ---------------------------------------------------------------

bool JsApi::get_startup_enabled() {
  // The entry itself is the truth, not the settings key.
  try {
    // symlink_status looks at the link itself, so an entry that is a dangling link still counts as
    // enabled.
    return std::filesystem::exists(std::filesystem::symlink_status(autostart_entry_path()));
  } catch (const std::exception& e) {
    log()->error("Startup check failed: {}", aio::describe(e));
    return false;
  }
}

void JsApi::set_startup_enabled(bool enabled) { _app.set_startup_enabled(enabled); }

void JsApi::install_update() { _app._handle_install_update(false); }

nlohmann::ordered_json JsApi::ensure_update_task() {
  const update::InstallMode mode = _app._install_mode();
  // Only "uac" asks for a registration; the other modes are returned as they are.
  if (mode != "uac") return {{"mode", mode}, {"elevation", "none"}};
  const bool granted =
      _app._task_registration_seam ? _app._task_registration_seam() : update::request_task_registration();
  // Read again because the registration may have changed the mode. The controller gets the fresh
  // value after a refusal too.
  update::InstallMode fresh = _app._install_mode();
  if (const std::shared_ptr<StreamController> c = _app.controller) desktop_link::set_install_mode(*c, fresh);
  return {{"mode", std::move(fresh)}, {"elevation", granted ? "granted" : "refused"}};
}

void JsApi::dismiss_update() { _app._handle_dismiss_update(); }

void JsApi::request_quit() { _app._exit_app(); }

}  // namespace qh::shell
