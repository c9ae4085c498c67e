// The tray module: the StatusNotifier item (libayatana-appindicator3) and the
// image library (GdkPixbuf), loaded together at run time. Exports C entry
// points only (platform/desktop_modules.hpp).
#include "platform/desktop_modules.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>

extern "C" {

__attribute__((visibility("default"))) int qh_tray_open() {
  // Both libraries resolved at load: their types are what the tray needs.
  return app_indicator_get_type() != 0 && gdk_pixbuf_get_type() != 0 ? 1 : 0;
}

}  // extern "C"
