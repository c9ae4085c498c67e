// The tray module: the StatusNotifier item (libayatana-appindicator3) and the
// image library (GdkPixbuf), loaded together at run time. Exports C entry
// points only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstring>
#include <utility>

extern "C" {

__attribute__((visibility("default"))) int qh_tray_open() {
  // Both libraries resolved at load: their types are what the tray needs.
  return app_indicator_get_type() != 0 && gdk_pixbuf_get_type() != 0 ? 1 : 0;
}

}  // extern "C"

namespace {

struct Tray {
  AppIndicator* indicator = nullptr;
  void (*on_item)(void* ctx, int which) = nullptr;
  void* ctx = nullptr;
  std::atomic<int> registered{0};
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<std::pair<Tray*, int>*>(data);
  item->first->on_item(item->first->ctx, item->second);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Tray*>(data)->registered = connected ? 1 : 0;
}

}  // namespace

extern "C" {

// 1 when a StatusNotifierWatcher owns its name on the session bus; no bus is 0.
__attribute__((visibility("default"))) int qh_tray_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return 0;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned ? 1 : 0;
}

// Writes the tray image as PNG to `out_path`: the PNG or ICO file at
// `icon_path` (may be null), else the 64 x 64 violet square. 0 when written.
__attribute__((visibility("default"))) int qh_tray_write_icon(const char* icon_path, const char* out_path) {
  GdkPixbuf* image = nullptr;
  if (icon_path) {
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(icon_path, nullptr, nullptr);
    gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    if (name && (std::strcmp(name, "png") == 0 || std::strcmp(name, "ico") == 0)) {
      image = gdk_pixbuf_new_from_file(icon_path, nullptr);
    }
    g_free(name);
  }
  if (!image) {
    image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    if (!image) return -1;
    gdk_pixbuf_fill(image, 0x8B5CF6FFu);
  }
  const gboolean saved = gdk_pixbuf_save(image, out_path, "png", nullptr, nullptr);
  g_object_unref(image);
  return saved ? 0 : -1;
}

// The item with its menu "Show", a separator, "Quit"; `on_item` gets 0 for
// Show and 1 for Quit, on the UI thread.
__attribute__((visibility("default"))) void* qh_tray_create(const char* id, const char* title, const char* icon_file,
                                                            void (*on_item)(void* ctx, int which), void* ctx) {
  auto* tray = new Tray();
  tray->on_item = on_item;
  tray->ctx = ctx;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  auto* show_item = new std::pair<Tray*, int>(tray, 0);
  auto* quit_item = new std::pair<Tray*, int>(tray, 1);
  g_signal_connect(show, "activate", G_CALLBACK(on_activate), show_item);
  g_signal_connect(quit, "activate", G_CALLBACK(on_activate), quit_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  tray->indicator = app_indicator_new(id, icon_file, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(tray->indicator, title);
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  // A middle click shows the window too.
  app_indicator_set_secondary_activate_target(tray->indicator, show);
  g_signal_connect(tray->indicator, "connection-changed", G_CALLBACK(on_connection_changed), tray);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// On the UI thread: the item made passive and released.
__attribute__((visibility("default"))) void qh_tray_stop(void* handle) {
  auto* tray = static_cast<Tray*>(handle);
  tray->registered = 0;
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray->indicator);
  tray->indicator = nullptr;
}

// 1 while the item is registered with the watcher.
__attribute__((visibility("default"))) int qh_tray_registered(void* handle) {
  return static_cast<Tray*>(handle)->registered.load();
}

}  // extern "C"
