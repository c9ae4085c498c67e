// The window module: GTK 3 (and, for the desktop window, WebKitGTK), loaded at
// run time by the program when a display is there. Exports C entry points
// only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"
#include "platform/foreground.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

class GtkForegroundOps final : public qh::platform::ForegroundOps {
 public:
  explicit GtkForegroundOps(GtkWindow* w) : w_(w) {}
  void deiconify() override { gtk_window_deiconify(w_); }
  void show() override { gtk_widget_show(GTK_WIDGET(w_)); }
  void raise() override {
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_))) gdk_window_raise(g);
  }
  void set_startup_id(const std::string& token) override { gtk_window_set_startup_id(w_, token.c_str()); }
  void present() override { gtk_window_present_with_time(w_, GDK_CURRENT_TIME); }
  void set_urgency_hint() override { gtk_window_set_urgency_hint(w_, TRUE); }

 private:
  GtkWindow* w_;
};

using Callbacks = qh_window_callbacks;

// The page's script bridge as qh_window_set_bridge gave it.
struct Bridge {
  void* ctx = nullptr;
  std::string global;
  std::vector<std::string> operations;
  void (*on_call)(void*, const char*, const char*, void*, qh_window_answer_fn) = nullptr;
};

struct DesktopWindow {
  Callbacks cb{};
  std::string origin;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::optional<Bridge> bridge;
};

DesktopWindow* g_window = nullptr;
// The message boxes waiting for the user (UI thread), and whether the
// program's end has closed them for good (any thread).
std::vector<GtkWidget*> g_open_boxes;
std::atomic<bool> g_boxes_ended{false};
std::optional<Bridge> g_bridge;  // for the next window
void (*g_display_lost)() = nullptr;
Display* g_display = nullptr;

// True for the address itself or anything below it, never for a longer port.
bool same_origin(const std::string& origin, const char* uri) {
  if (!uri) return false;
  const size_t n = origin.size();
  if (std::strncmp(uri, origin.c_str(), n) != 0) return false;
  const char next = uri[n];
  return next == '\0' || next == '/' || next == '?' || next == '#';
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  return w->cb.on_close(w->cb.ctx) ? FALSE : TRUE;  // TRUE keeps the window
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED) w->cb.on_loaded(w->cb.ctx);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool local = same_origin(w->origin, uri);
  if (local && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // One window, on the local UI only: the rest goes to the default browser
  // when the user asked for it, and nowhere otherwise.
  webkit_policy_decision_ignore(decision);
  if (!local && uri && !webkit_navigation_action_is_redirect(action) &&
      webkit_navigation_action_is_user_gesture(action)) {
    w->cb.on_external(w->cb.ctx, uri);
  }
  return TRUE;
}

// --- the page's script bridge ---------------------------------------------------
//
// The page's object lives in the page's own script world and holds no way to
// the shell; it hands each call, as DOM events carrying JSON text, to a relay
// in an isolated world of its own, the only world where the message handler
// exists. Both scripts are injected at document start into the top frame of
// the local origin only: frames and pages of any other origin see neither the
// object nor the handler, and the handler refuses any call while the view
// shows another origin.
constexpr const char* kBridgeWorld = "quillhaven-bridge";
constexpr const char* kBridgeHandler = "quillhaven";
constexpr const char* kCallEvent = "quillhaven-bridge-call";
constexpr const char* kReplyEvent = "quillhaven-bridge-reply";

// `text` as a JavaScript string literal.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// `text` with each "@NAME@" of `values` replaced.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "@" + name + "@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The page's world: the object, whose functions send call events and settle
// with the reply events that carry their id.
constexpr const char* kPageScript = R"JS((function () {
'use strict';
if (window.top !== window || location.origin !== @ORIGIN@) return;
var CALL = @CALL@, REPLY = @REPLY@;
var parse = JSON.parse, stringify = JSON.stringify, doc = document;
var pending = new Map(), next = 0;
doc.addEventListener(REPLY, function (event) {
  var m;
  try { m = parse(event.detail); } catch (e) { return; }
  var p = m && pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (!m.ok) { p.reject(new Error(String(m.error))); return; }
  try { p.resolve(parse(m.value)); } catch (e) { p.reject(e); }
});
function call(operation, args) {
  return new Promise(function (resolve, reject) {
    var id = ++next;
    var detail = stringify({id: id, operation: operation, arguments: args});
    pending.set(id, {resolve: resolve, reject: reject});
    doc.dispatchEvent(new CustomEvent(CALL, {detail: detail}));
  });
}
var api = {};
@NAMES@.forEach(function (name) {
  api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
});
Object.defineProperty(window, @GLOBAL@,
    {value: Object.freeze(api), enumerable: false, configurable: false, writable: false});
})();
)JS";

// The bridge's world: each call event goes to the handler, and its answer
// back as a reply event.
constexpr const char* kRelayScript = R"JS((function () {
'use strict';
if (window.top !== window || location.origin !== @ORIGIN@) return;
var handler = window.webkit.messageHandlers[@HANDLER@];
var REPLY = @REPLY@;
function answer(message) {
  document.dispatchEvent(new CustomEvent(REPLY, {detail: JSON.stringify(message)}));
}
document.addEventListener(@CALL@, function (event) {
  var m;
  try { m = JSON.parse(event.detail); } catch (e) { return; }
  if (!m || typeof m.id !== 'number') return;
  var id = m.id;
  handler.postMessage({operation: m.operation, arguments: m.arguments}).then(
    function (value) { answer({id: id, ok: true, value: value}); },
    function (error) { answer({id: id, ok: false, error: String(error && error.message || error)}); });
});
})();
)JS";

std::string page_script(const Bridge& bridge, const std::string& origin) {
  std::string names = "[";
  for (size_t i = 0; i < bridge.operations.size(); ++i) {
    if (i) names += ",";
    names += js_string(bridge.operations[i]);
  }
  names += "]";
  return fill(kPageScript, {{"ORIGIN", js_string(origin)},
                            {"CALL", js_string(kCallEvent)},
                            {"REPLY", js_string(kReplyEvent)},
                            {"NAMES", names},
                            {"GLOBAL", js_string(bridge.global)}});
}

std::string relay_script(const std::string& origin) {
  return fill(kRelayScript, {{"ORIGIN", js_string(origin)},
                             {"HANDLER", js_string(kBridgeHandler)},
                             {"CALL", js_string(kCallEvent)},
                             {"REPLY", js_string(kReplyEvent)}});
}

// One call's way back to the page.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};
struct Answer {
  PendingReply* pending;
  bool ok;
  std::string text;
};

gboolean answer_on_ui(gpointer data) {
  std::unique_ptr<Answer> a(static_cast<Answer*>(data));
  if (a->ok) {
    JSCValue* value = jsc_value_new_string(a->pending->context, a->text.c_str());
    webkit_script_message_reply_return_value(a->pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(a->pending->reply, a->text.c_str());
  }
  webkit_script_message_reply_unref(a->pending->reply);
  g_object_unref(a->pending->context);
  delete a->pending;
  return G_SOURCE_REMOVE;
}

// Any thread: the reply goes back on the UI thread.
void answer_call(void* reply, int ok, const char* text) {
  g_idle_add_full(G_PRIORITY_DEFAULT, answer_on_ui,
                  new Answer{static_cast<PendingReply*>(reply), ok != 0, text ? text : ""}, nullptr);
}

std::string string_property(JSCValue* object, const char* name, bool* is_string) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  *is_string = value && jsc_value_is_string(value);
  std::string out;
  if (*is_string) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  if (!w->bridge || !same_origin(w->origin, webkit_web_view_get_uri(w->view))) {
    webkit_script_message_reply_return_error_message(reply, "refused: not the local page");
    return TRUE;
  }
  bool named = false;
  std::string operation;
  std::string arguments = "null";
  if (jsc_value_is_object(message)) {
    operation = string_property(message, "operation", &named);
    if (JSCValue* args = jsc_value_object_get_property(message, "arguments")) {
      if (char* json = jsc_value_to_json(args, 0)) {
        arguments = json;
        g_free(json);
      }
      g_object_unref(args);
    }
  }
  if (!named) {
    webkit_script_message_reply_return_error_message(reply, "refused: no operation named");
    return TRUE;
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  w->bridge->on_call(w->bridge->ctx, operation.c_str(), arguments.c_str(), pending, answer_call);
  return TRUE;
}

void install_bridge(DesktopWindow* w, const Bridge& bridge) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(w->view);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_bridge_message), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                              kBridgeWorld)) {
    return;
  }
  w->bridge = bridge;
  // The patterns know no port: the scripts test the whole origin themselves.
  std::string pattern = w->origin;
  if (const size_t host = pattern.find("://"); host != std::string::npos) {
    if (const size_t port = pattern.find(':', host + 3); port != std::string::npos) pattern.resize(port);
  }
  pattern += "/*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  const std::string page = page_script(bridge, w->origin);
  const std::string relay = relay_script(w->origin);
  WebKitUserScript* page_world = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay_world =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(manager, relay_world);
  webkit_user_content_manager_add_script(manager, page_world);
  webkit_user_script_unref(relay_world);
  webkit_user_script_unref(page_world);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  if (g_window == w) g_window = nullptr;
  // The view may outlive its window for a while: no message reaches `w` then.
  if (w->bridge) g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  g_object_unref(w->context);
  delete w;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

int on_x_io_error(Display* display) {
  if (display == g_display && g_display_lost) g_display_lost();
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* qh_window_create(const char* title, const char* url, const char* origin,
                                                              int client_w, int client_h, int min_w, int min_h,
                                                              int hidden, int dev_tools, const Callbacks* cb) {
  auto* w = new DesktopWindow();
  w->cb = *cb;
  w->origin = origin;
  // Private browsing data: nothing of the page's storage reaches the disk.
  w->context = webkit_web_context_new_ephemeral();
  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(w->context));
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), dev_tools ? TRUE : FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), client_w, client_h);
  GdkGeometry hints{};
  hints.min_width = min_w;
  hints.min_height = min_h;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  if (g_bridge) install_bridge(w, *g_bridge);
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!hidden) gtk_widget_show(window);
  webkit_web_view_load_uri(w->view, url);
  g_window = w;
  return window;
}

__attribute__((visibility("default"))) void qh_window_set_bridge(const qh_window_bridge* bridge) {
  Bridge b;
  b.ctx = bridge->ctx;
  b.global = bridge->global;
  for (int i = 0; i < bridge->operation_count; ++i) b.operations.emplace_back(bridge->operations[i]);
  b.on_call = bridge->on_call;
  g_bridge = std::move(b);
}

__attribute__((visibility("default"))) void qh_window_run() { gtk_main(); }

// Always queued for the UI thread's loop, even before that loop runs: an
// invoke would run the call at once on the calling thread whenever no thread
// holds the main context (before gtk_main, or after it ended).
__attribute__((visibility("default"))) void qh_window_post(void (*fn)(void*), void* data) {
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
    auto* call = static_cast<std::pair<void (*)(void*), void*>*>(d);
    call->first(call->second);
    delete call;
    return G_SOURCE_REMOVE;
  }, new std::pair<void (*)(void*), void*>(fn, data), nullptr);
}

// The calls below run on the UI thread.
__attribute__((visibility("default"))) void qh_window_show(void* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(GTK_WINDOW(window));
}

__attribute__((visibility("default"))) void qh_window_hide(void* window) { gtk_widget_hide(GTK_WIDGET(window)); }

__attribute__((visibility("default"))) void qh_window_set_rendering(int on) {
  if (g_window) gtk_widget_set_visible(GTK_WIDGET(g_window->view), on ? TRUE : FALSE);
}

__attribute__((visibility("default"))) void qh_window_set_cache_background(int background) {
  if (!g_window) return;
  webkit_web_context_set_cache_model(g_window->context, background ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                                                   : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (background) webkit_web_context_clear_cache(g_window->context);
}

// 1 when the cache model is the document viewer's.
__attribute__((visibility("default"))) int qh_window_cache_background() {
  return g_window && webkit_web_context_get_cache_model(g_window->context) == WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
}

// Runs on the UI thread, inside gtk_main. A second call (an exit that began
// while the window was being made destroys it from both sides) only ends the loop.
__attribute__((visibility("default"))) void qh_window_destroy(void* window) {
  if (g_window) {
    g_window = nullptr;
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  gtk_main_quit();
}

// Runs a script in the page; `done` gets null, or the error's text.
__attribute__((visibility("default"))) void qh_window_eval(const char* script, void (*done)(void* ctx, const char* error),
                                                           void* ctx) {
  if (!g_window) {
    done(ctx, "the page is not there");
    return;
  }
  struct Pending {
    void (*done)(void*, const char*);
    void* ctx;
  };
  webkit_web_view_evaluate_javascript(
      g_window->view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        pending->done(pending->ctx, error ? error->message : nullptr);
        if (error) g_error_free(error);
        delete pending;
      },
      new Pending{done, ctx});
}

// Calls `on_lost` when the X connection GTK opened is lost; other
// connections keep their own handling. 0 when GTK does not run on X11.
__attribute__((visibility("default"))) int qh_window_watch_display(void (*on_lost)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  g_display = GDK_DISPLAY_XDISPLAY(display);
  g_display_lost = on_lost;
  XSetIOErrorHandler(on_x_io_error);
  return 1;
}

__attribute__((visibility("default"))) int qh_window_open() {
  // The desktop matches the window, the tray item and the notifications to the
  // program by this name and class.
  g_set_prgname("quillhaven");
  gdk_set_program_class("Quillhaven");
  return gtk_init_check(nullptr, nullptr) ? 1 : 0;
}

__attribute__((visibility("default"))) int qh_window_message_box(const char* title, const char* text,
                                                                  int error_icon) {
  // The end's closer runs only in a loop of this thread: once the flag is
  // seen clear here, a closer queued after it finds this box open below.
  if (g_boxes_ended.load()) return 0;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error_icon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text);
  if (!dialog) return -1;
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_open_boxes.push_back(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(g_open_boxes, dialog);
  gtk_widget_destroy(dialog);
  // Let the destruction reach the X server before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return 0;
}

__attribute__((visibility("default"))) void qh_window_end_message_boxes() {
  g_boxes_ended = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        for (GtkWidget* dialog : std::vector<GtkWidget*>(g_open_boxes)) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

__attribute__((visibility("default"))) int qh_window_work_area(int* width, int* height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  *width = area.width;
  *height = area.height;
  return 1;
}

__attribute__((visibility("default"))) void qh_window_force_foreground(void* gtk_window, const char* token) {
  GtkForegroundOps ops(GTK_WINDOW(gtk_window));
  qh::platform::force_foreground(ops, token ? std::optional<std::string>(token) : std::nullopt);
}

}  // extern "C"
