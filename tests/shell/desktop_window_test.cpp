// The desktop facilities under an X server of the test's own: which load,
// the work area, and bringing a window forward.
#include "shell/desktop_app.hpp"
#include "support/files.hpp"
#include "support/lsan_desktop.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <filesystem>

// GTK keeps its process-wide caches to the end; they are not leaks of ours.
namespace qh::shell {
namespace {

namespace fs = std::filesystem;

const std::string MODULES = fs::path(QH_TEST_PROGRAM).parent_path().string();

// The probe copied into a folder with the chosen modules beside it; its answer.
std::string probe(const std::vector<std::string>& modules, const support::ScopedEnv::Vars& env) {
  support::TempDir dir;
  fs::copy_file(QH_TEST_FACILITY_PROBE, dir.file("probe"));
  fs::permissions(dir.file("probe"), fs::perms::owner_all);
  for (const auto& m : modules) fs::copy_file(MODULES + "/" + m, dir.file(m));
  support::ScopedEnv vars(env);
  std::string out;
  const int code = support::run_command({dir.file("probe")}, &out);
  EXPECT_EQ(code, 0) << out;
  return out;
}

TEST(Facilities, RecordedByWhatLoads) {
  support::Xvfb x;
  const std::vector<std::string> both = {platform::WINDOW_MODULE_FILE, platform::TRAY_MODULE_FILE};
  const support::ScopedEnv::Vars base = {{"WAYLAND_DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"},
                                         {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto with = [&](support::ScopedEnv::Vars more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  EXPECT_EQ(probe(both, with({{"DISPLAY", x.display()}})), "window=1 tray=1\n");
  EXPECT_EQ(probe(both, with({{"DISPLAY", std::nullopt}})), "window=0 tray=1\n");
  EXPECT_EQ(probe(both, with({{"DISPLAY", ":97"}})), "window=0 tray=1\n");  // no server there
  EXPECT_EQ(probe({platform::TRAY_MODULE_FILE}, with({{"DISPLAY", x.display()}})), "window=0 tray=1\n");
  EXPECT_EQ(probe({platform::WINDOW_MODULE_FILE}, with({{"DISPLAY", x.display()}})), "window=1 tray=0\n");
}

// One X server for the in-process cases; GTK opens one display per process.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new support::Xvfb("1366x768x24");
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    load_facilities(MODULES);
  }
  static void TearDownTestSuite() {
    delete x;  // stopped and reaped; GTK makes no further call
    x = nullptr;
  }
  static inline support::Xvfb* x = nullptr;
};

TEST_F(Desktop, TheWorkAreaIsTheScreens) {
  ASSERT_TRUE(facilities().window);
  EXPECT_EQ(DesktopApp::_work_area(), std::make_pair(1366, 768));
  // 1366 x 768 less the allowance and margin: the height shrinks.
  support::TempDir tmp;
  support::ScopedEnv env({{"APPDATA", tmp.path()}, {"XDG_CONFIG_HOME", tmp.file("xdg")}});
  DesktopApp app;
  EXPECT_EQ(app._get_default_window_size(), std::make_pair(1166, 688));
}

void settle() {
  gdk_display_sync(gdk_display_get_default());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST_F(Desktop, AHiddenIconifiedWindowComesForwardAndAsksForAttention) {
  ASSERT_TRUE(facilities().window);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "forward");
  gtk_widget_show(w);
  settle();
  gtk_window_iconify(GTK_WINDOW(w));
  gtk_widget_hide(w);  // no window manager here: hidden stands for minimised
  settle();
  ASSERT_FALSE(gtk_widget_get_mapped(w));

  DesktopApp::_force_foreground(w, std::string("token-7"));
  settle();
  EXPECT_TRUE(gtk_widget_get_mapped(w));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(w));
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(dpy, xid, &attrs));
  EXPECT_EQ(attrs.map_state, IsViewable);
  XWMHints* hints = XGetWMHints(dpy, xid);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & XUrgencyHint);
  XFree(hints);
  gtk_widget_destroy(w);
  settle();
}

}  // namespace
}  // namespace qh::shell
