// The window module: GTK 3 (and, for the desktop window, WebKitGTK), loaded at
// run time by the program when a display is there. Exports C entry points
// only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"
#include "platform/foreground.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string>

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

struct DesktopWindow {
  Callbacks cb{};
  std::string origin;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
};

DesktopWindow* g_window = nullptr;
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

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  if (g_window == w) g_window = nullptr;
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
  gtk_widget_show(GTK_WIDGET(w->view));
  if (!hidden) gtk_widget_show(window);
  webkit_web_view_load_uri(w->view, url);
  g_window = w;
  return window;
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
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error_icon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text);
  if (!dialog) return -1;
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the destruction reach the X server before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return 0;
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
