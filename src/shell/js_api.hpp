#pragma once
// The page's script bridge: the six desktop operations that the control UI in
// the window reaches as asynchronous functions of one global object, and
// nothing else.
//
//   auto api = std::make_shared<qh::shell::JsApi>(app);
//   api->install(*qh::shell::facilities().window);   // before the window is made
//   // the page: await window.quillhavenDesktop.get_startup_enabled()
//
// The window module relays each call of the local page's top frame to
// dispatch() on the UI thread; the operation runs on a thread of its own and
// its answer goes back to the page as JSON text.
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace qh::platform {
struct WindowModule;
}

namespace qh::shell {

class DesktopApp;

// The global under which the page finds the bridge object.
inline constexpr const char* BRIDGE_GLOBAL = "quillhavenDesktop";
// The error of a call whose arguments the operation does not take.
inline constexpr const char* INVALID_ARGUMENT_TEXT = "invalid argument";
// The error of a call that names no operation of the table.
inline constexpr const char* UNKNOWN_OPERATION_TEXT = "unknown operation";

class JsApi {
 public:
  explicit JsApi(DesktopApp& app) : _app(app) {}
  JsApi(const JsApi&) = delete;
  JsApi& operator=(const JsApi&) = delete;

  // What the page may call: each name with its argument check and its run,
  // which gives the result as JSON text or throws (the page gets the text).
  struct Operation {
    std::string_view name;
    std::string (*run)(JsApi& api, const nlohmann::json& arguments);
  };
  static const std::array<Operation, 6> OPERATIONS;
  static const Operation* find(std::string_view name);

  // The answer of one call: ok with the result as JSON text, or the error's
  // message.
  using Reply = std::function<void(bool ok, const std::string& text)>;
  // A call from the page (UI thread): `arguments` is the JSON text of the
  // argument list. A name outside the table is refused at once; otherwise the
  // operation runs on a new thread of the application, which replies. Returns
  // at once, never throws.
  void dispatch(std::string_view name, std::string_view arguments, Reply reply);
  // The same call run on the calling thread: the result as JSON text; throws
  // with the error's message.
  std::string call(std::string_view name, std::string_view arguments);

  // Hands the bridge to the window module for the window it makes next. The
  // object must outlive that window. False when the module has no bridge.
  bool install(const platform::WindowModule& window_module);

  // The operations.
  bool get_startup_enabled();
  void set_startup_enabled(bool enabled);
  void install_update();
  // {"mode", "elevation"}, in that order.
  nlohmann::ordered_json ensure_update_task();
  void dismiss_update();
  void request_quit();

 private:
  DesktopApp& _app;
};

}  // namespace qh::shell
