// The tray module: the StatusNotifier item (libayatana-appindicator3), the
// desktop notifications and the image library (GdkPixbuf), loaded together at
// run time. Exports C entry points only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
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

namespace {

// Copies `text` into the caller's buffer, cut to fit and always terminated.
void put_error(char* error, int error_size, const char* text) {
  if (!error || error_size <= 0) return;
  g_strlcpy(error, text ? text : "unknown error", static_cast<gsize>(error_size));
}

// Cancels `cancel` when `seconds` pass before done() is called: bounds a whole
// exchange with the bus (connection, authentication and call) whatever the
// peer does.
class Deadline {
 public:
  Deadline(GCancellable* cancel, double seconds)
      : thread_([this, cancel, seconds] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
            g_cancellable_cancel(cancel);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

extern "C" {

// One desktop notification (org.freedesktop.Notifications.Notify) on the
// session bus, over a connection of its own that ends with the call: the
// application name "Quillhaven", `title` as summary, `body`, no action and the
// server's default expiry. With `icon` (a file path) the notification carries
// it and the hint "desktop-entry" "quillhaven"; with a null or empty `icon`,
// neither. 0 when the service took it; -1 with the reason in `error` when
// there is no bus or no service, the service refused, or 5 s passed.
__attribute__((visibility("default"))) int qh_tray_notify(const char* title, const char* body, const char* icon,
                                                          char* error, int error_size) {
  GError* err = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  GVariant* reply = nullptr;
  {
    Deadline deadline(cancel, 5.0);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &err);
    if (address) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel, &err);
      g_free(address);
    }
    if (bus) {
      const bool with_icon = icon && *icon;
      gchar* icon_uri = with_icon ? g_filename_to_uri(icon, nullptr, nullptr) : nullptr;
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      if (with_icon) g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillhaven"));
      GVariant* args = g_variant_new("(susssasa{sv}i)", "Quillhaven", 0u,
                                     icon_uri ? icon_uri : (with_icon ? icon : ""), title ? title : "",
                                     body ? body : "", &actions, &hints, -1);
      g_free(icon_uri);
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel, &err);
    }
  }
  const bool sent = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_object_unref(cancel);
  if (!sent) {
    if (err && (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))) {
      put_error(error, error_size, "the notification service did not answer within 5 s");
    } else {
      if (err) g_dbus_error_strip_remote_error(err);
      put_error(error, error_size, err ? err->message : "no session bus");
    }
  }
  if (err) g_error_free(err);
  return sent ? 0 : -1;
}

// Reads the image at `source` and writes it scaled to `size` x `size`, with
// an alpha channel, as PNG to `out_path`. 0 when written; -1 with the reason
// in `error`.
__attribute__((visibility("default"))) int qh_tray_scale_png(const char* source, const char* out_path, int size,
                                                             char* error, int error_size) {
  GError* err = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(source, &err);
  GdkPixbuf* scaled = nullptr;
  GdkPixbuf* rgba = nullptr;
  bool saved = false;
  if (image) scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
  if (scaled) rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  if (rgba) saved = gdk_pixbuf_save(rgba, out_path, "png", &err, nullptr);
  if (!saved) put_error(error, error_size, err ? err->message : "the image could not be scaled");
  if (err) g_error_free(err);
  if (rgba) g_object_unref(rgba);
  if (scaled) g_object_unref(scaled);
  if (image) g_object_unref(image);
  return saved ? 0 : -1;
}

}  // extern "C"
