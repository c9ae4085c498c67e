// The desktop facilities under an X server of the test's own: which load,
// the work area, bringing a window forward, and the tray item's start with an
// exit that begins around it.
#include "shell/desktop_app.hpp"
#include "shell/join_on_fake_clock.hpp"
#include "support/eventually.hpp"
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
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define QH_LEAK_CHECK 1
#endif
#endif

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
// The session bus is the suite's own from the start (the process connects to
// one bus for its life): a test that needs it starts its daemon there.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new support::Xvfb("1366x768x24");
    dir = new support::TempDir();
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus()).c_str(), 1);
    load_facilities(MODULES);
  }
  static void TearDownTestSuite() {
    delete x;  // stopped and reaped; GTK makes no further call
    x = nullptr;
    delete dir;
    dir = nullptr;
  }
  ~Desktop() override { set_shell_seams({}); }
  static std::string bus() { return dir->file("bus"); }
  static inline support::Xvfb* x = nullptr;
  static inline support::TempDir* dir = nullptr;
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

// The tray module's stops of an item it has already released, as GLib
// reports them while this lives (from any thread): such a stop's first call,
// on the item's released indicator, fails the library's check. (Other reports
// are not the stop's: the library's own, of an item released while it still
// connects to the bus, come and go with the timing.)
class StopsOfAReleasedItem {
 public:
  StopsOfAReleasedItem() : old_(g_log_set_default_handler(&StopsOfAReleasedItem::on_log, this)) {}
  ~StopsOfAReleasedItem() { g_log_set_default_handler(old_, nullptr); }
  StopsOfAReleasedItem(const StopsOfAReleasedItem&) = delete;
  StopsOfAReleasedItem& operator=(const StopsOfAReleasedItem&) = delete;
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    if ((level & G_LOG_LEVEL_CRITICAL) && std::string_view(message).starts_with("app_indicator_set_status:")) {
      auto* c = static_cast<StopsOfAReleasedItem*>(self);
      std::lock_guard lock(c->mu_);
      c->text_ += std::string(domain ? domain : "") + ": " + message + "\n";
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc old_;
  std::mutex mu_;
  std::string text_;
};

// The tray module keeps each item's record, and its menu's entries, for the
// life of the process, past the item's stop (the item's state stays readable
// then): what the calling thread allocates while this lives is not reported.
class ModuleKeepsItsItem {
 public:
#ifdef QH_LEAK_CHECK
  ModuleKeepsItsItem() { __lsan_disable(); }
  ~ModuleKeepsItsItem() { __lsan_enable(); }
#else
  ModuleKeepsItsItem() = default;
#endif
  ModuleKeepsItsItem(const ModuleKeepsItsItem&) = delete;
  ModuleKeepsItsItem& operator=(const ModuleKeepsItsItem&) = delete;
};

// The tray item's start through the real modules, with a tray host on the
// suite's bus, and an exit that begins before the item is made, as the item
// is published (the start held there by its seam while the exit runs on a
// thread of its own), or once the start is done. Each way the item is
// stopped, and once: an exit that sees the item finds its stop in place; the
// start stops an item that an exit before it could not see; when the exit and
// the start both see the other, one stop reaches the UI thread (a second
// would be the module's stop of an item it has already released).
TEST_F(Desktop, TheTrayItemStopsOnceWhereverTheExitBegins) {
  ASSERT_TRUE(facilities().window);
  ASSERT_TRUE(facilities().tray);
  support::TempDir tmp;
  fs::create_directories(tmp.file("run"));
  ::chmod(tmp.file("run").c_str(), 0700);
  support::ScopedEnv env({{"APPDATA", tmp.file("appdata")},
                          {"XDG_CONFIG_HOME", tmp.file("xdg")},
                          {"HOME", tmp.file("home")},
                          {"XDG_RUNTIME_DIR", tmp.file("run")}});
  support::Process daemon =
      support::Process::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus()});
  ASSERT_TRUE(support::eventually([&] { return fs::exists(bus()); }, 10.0));
  const std::string item = tmp.file("item.json");
  support::Process watcher = support::Process::start(
      {"/usr/bin/python3", std::string(QH_TEST_SUPPORT_DIR) + "/fake_sni_watcher.py", item, tmp.file("click")}, "",
      tmp.file("watcher.err"));
  ASSERT_TRUE(support::eventually([&] { return fs::exists(item + ".ready"); }, 15.0))
      << support::read_file(tmp.file("watcher.err")).value_or("");

  enum class Exit { before_the_item, as_it_is_published, after_the_start };
  const std::vector<std::pair<std::string, Exit>> rows = {
      {"an exit before the item is made", Exit::before_the_item},
      {"an exit as the item is published", Exit::as_it_is_published},
      {"an exit after the start", Exit::after_the_start},
  };
  for (const auto& [what, when] : rows) {
    ShellWaits clock(true);
    auto app = std::make_unique<DesktopApp>(false);
    app->waits = &clock;
    app->ops.exit_process = [](int) {};
    const auto stopped = [&] {
      std::lock_guard lock(app->_tray_mu);
      return app->_tray_stopped;
    };
    StopsOfAReleasedItem second_stops;
    std::optional<bool> stopped_by_the_exit;
    set_shell_seams({.tray_published = [&, when = when] {
      if (when != Exit::as_it_is_published) return;
      std::thread exiting([&] { app->_exit_app(); });
      exiting.join();
      stopped_by_the_exit = stopped();
    }});
    if (when == Exit::before_the_item) app->_exit_app();
    {
      [[maybe_unused]] ModuleKeepsItsItem kept;
      app->_init_tray();
    }
    set_shell_seams({});
    if (when == Exit::after_the_start) app->_exit_app();
    EXPECT_TRUE(app->tray_icon.load()) << what << ": no tray item was made";
    if (when == Exit::as_it_is_published) EXPECT_EQ(stopped_by_the_exit, true) << what << ": the exit found no stop";
    EXPECT_TRUE(stopped()) << what << ": the item was never stopped";
    // The stops posted to the UI thread run.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    EXPECT_EQ(second_stops.text(), "") << what;

    // The application's threads (the tray's own, the exit's watchdog) end on
    // the fake clock, whatever the row found.
    join_threads_on_fake_clock(*app, clock, 1e9);
  }
}

}  // namespace
}  // namespace qh::shell
