// The window module: GTK 3 (and, for the desktop window, WebKitGTK), loaded at
// run time by the program when a display is there. Exports C entry points
// only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"
#include "platform/foreground.hpp"

#include <gtk/gtk.h>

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

}  // namespace

extern "C" {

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
