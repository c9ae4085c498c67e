// The update notifications: their texts in the page's language, and the
// desktop notifications sent through the real tray module to a fake
// notification service on the test's own session bus, on the fake clock.
#include "controller/server.hpp"
#include "shell/desktop_app.hpp"
#include "support/controller_fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::ControllerProbe;

// The test's session bus with the fake service on it, the private runtime
// folder and the tray module: one set for the whole binary, since the runtime
// folder is chosen once per process.
struct Desktop {
  support::TempDir dir;
  std::optional<support::ScopedEnv> env;
  support::Process daemon;
  support::Process service;
  std::string records = dir.file("notify.jsonl");
  std::string control = dir.file("control");
};
Desktop* desktop = nullptr;

class Notify : public support::ControllerFixture {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop();
    const std::string bus = desktop->dir.file("bus");
    fs::create_directories(desktop->dir.file("run"));
    ::chmod(desktop->dir.file("run").c_str(), 0700);
    // No display: the window module stays unloaded; the tray module loads.
    desktop->env.emplace(support::ScopedEnv::Vars{{"DISPLAY", std::nullopt},
                                                  {"WAYLAND_DISPLAY", std::nullopt},
                                                  {"XDG_RUNTIME_DIR", desktop->dir.file("run")},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}});
    load_facilities(fs::path(QH_TEST_PROGRAM).parent_path().string());
    desktop->daemon =
        support::Process::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus});
    ASSERT_TRUE(support::eventually([&] { return fs::exists(bus); }, 10.0));
    desktop->service = support::Process::start({"/usr/bin/python3", std::string(QH_TEST_SUPPORT_DIR) +
                                                                         "/fake_notifications.py",
                                                desktop->records, desktop->control},
                                               "", desktop->dir.file("service.err"));
    ASSERT_TRUE(support::eventually([&] { return fs::exists(desktop->records + ".ready"); }, 15.0))
        << support::read_file(desktop->dir.file("service.err")).value_or("");
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  void SetUp() override {
    ControllerFixture::SetUp();
    ASSERT_TRUE(facilities().tray) << "the tray module beside the program";
    fs::remove(desktop->records);
    support::write_file(desktop->control, "0");
    fs::remove(icon_file());
    DesktopApp::_forget_balloon_icon();
    fs::create_directories(app_dir());
    save_image(tray_image(), 22, false, [](int, int) { return 0x0000FFFFu; });
    app_.waits = &waits_;
    app_._update_seams.program_path = [this] { return app_dir() + "/quillhaven"; };
    app_._tray_image_file = tray_image();
    app_.ops.send_notification = DesktopApp::_tray_notification_sender(*facilities().tray);
    app_.ops.tray_visible = [this] {
      ++polls_;
      return visible_from_ && waits_.now() >= *visible_from_;
    };
    app_.tray_icon = &item_;
  }

  std::string app_dir() const { return dir_.file("app"); }
  std::string tray_image() const { return dir_.file("tray.png"); }
  static std::string icon_file() { return desktop->dir.file("run") + "/quillhaven/quillhaven-notify.png"; }
  static std::string uri(const std::string& path) { return "file://" + path; }

  // A `size` square image whose pixel (x, y) is rgba(x, y), with or without
  // an alpha channel.
  static void save_image(const std::string& path, int size, bool alpha, const std::function<uint32_t(int, int)>& rgba) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, size, size);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const int n = gdk_pixbuf_get_n_channels(p);
    guchar* px = gdk_pixbuf_get_pixels(p);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const uint32_t v = rgba(x, y);
        guchar* at = px + y * stride + x * n;
        at[0] = v >> 24;
        at[1] = (v >> 16) & 0xFF;
        at[2] = (v >> 8) & 0xFF;
        if (alpha) at[3] = v & 0xFF;
      }
    }
    ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr)) << path;
    g_object_unref(p);
  }
  // The source logo: four quadrants, red, green, blue and white, no alpha.
  void save_favicon() {
    save_image(app_dir() + "/favicon.png", 128, false, [](int x, int y) {
      static const uint32_t quadrant[] = {0xFF0000FFu, 0x00FF00FFu, 0x0000FFFFu, 0xFFFFFFFFu};
      return quadrant[(x >= 64 ? 1 : 0) + (y >= 64 ? 2 : 0)];
    });
  }

  // The Notify calls the service has seen, in order.
  static std::vector<nlohmann::json> calls() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(support::read_file(desktop->records).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Runs _notify on a thread of its own and moves the fake clock by one poll
  // each time it sleeps, until it returns: the fake seconds it took.
  double notify(const std::string& title, const std::string& message) {
    std::atomic<bool> done{false};
    const double start = waits_.now();
    // Taken before the worker starts: its first look may come before this
    // thread runs again.
    int seen = polls_;
    std::thread worker([&] {
      app_._notify(title, message);
      done = true;
    });
    while (!done) {
      // Asleep after a poll since the last move, or finished.
      if (!support::eventually([&] { return done || (polls_ > seen && waits_.waiting() > 0); }, 30.0)) {
        ADD_FAILURE() << "no look at the item after a poll interval";
        waits_.advance(1e6);  // lets it end
        break;
      }
      if (done) break;
      seen = polls_;
      waits_.advance(DesktopApp::_NOTIFY_POLL_S);
    }
    worker.join();
    return waits_.now() - start;
  }

  ShellWaits waits_{true};
  DesktopApp app_;
  int item_ = 0;  // stands for the tray item
  std::atomic<int> polls_{0};
  std::optional<double> visible_from_ = waits_.now();
};

TEST_F(Notify, TextsFollowTheControllersLanguage) {
  const auto fr_start = DesktopApp::NoticeText{"Mise à jour de Quillhaven", "Installation de la version 4.2.13 en cours..."};
  const auto fr_done = DesktopApp::NoticeText{"Quillhaven mis à jour", "La version 4.2.13 est installée."};
  const auto en_start = DesktopApp::NoticeText{"Updating Quillhaven", "Installing version 4.2.13..."};
  const auto en_done = DesktopApp::NoticeText{"Quillhaven updated", "Version 4.2.13 is installed."};
  struct Case {
    const char* name;
    std::optional<Json> language;  // absent: no controller
    const char* ui;
  };
  const std::vector<Case> cases = {
      {"en", Json("en"), "en"}, {"fr", Json("fr"), "fr"}, {"null", Json(nullptr), "fr"},
      {"de", Json("de"), "fr"}, {"no controller", std::nullopt, "fr"},
  };
  make();
  for (const auto& c : cases) {
    DesktopApp app;
    if (c.language) {
      ControllerProbe::language(this->c()) = language_from(*c.language);
      app.controller = controller_;
    }
    EXPECT_EQ(app._ui_language(), c.ui) << c.name;
    const bool en = std::string(c.ui) == "en";
    const auto start = app._update_start_texts("4.2.13");
    const auto done = app._update_done_texts("4.2.13");
    EXPECT_EQ(start.title, en ? en_start.title : fr_start.title) << c.name;
    EXPECT_EQ(start.message, en ? en_start.message : fr_start.message) << c.name;
    EXPECT_EQ(done.title, en ? en_done.title : fr_done.title) << c.name;
    EXPECT_EQ(done.message, en ? en_done.message : fr_done.message) << c.name;
  }
}

// One Notify with the large icon: the logo scaled to 64 x 64 with an alpha
// channel, in the private runtime folder.
TEST_F(Notify, AVisibleItemSendsTheNotificationWithTheScaledLogo) {
  save_favicon();
  support::LogCapture logs;
  EXPECT_EQ(notify("Updating Quillhaven", "Installing version 4.2.13..."), 0.0);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["app_name"], "Quillhaven");
  EXPECT_EQ(seen[0]["summary"], "Updating Quillhaven");
  EXPECT_EQ(seen[0]["body"], "Installing version 4.2.13...");
  EXPECT_EQ(seen[0]["actions"], nlohmann::json::array());
  EXPECT_EQ(seen[0]["hints"], nlohmann::json({{"desktop-entry", "quillhaven"}}));
  EXPECT_EQ(seen[0]["expire_timeout"], -1);
  EXPECT_EQ(seen[0]["replaces_id"], 0);
  EXPECT_EQ(seen[0]["app_icon"], uri(icon_file()));
  EXPECT_EQ(logs.lines().size(), 0u) << logs.dump();

  struct stat folder{};
  ASSERT_EQ(::stat(fs::path(icon_file()).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  GdkPixbuf* png = gdk_pixbuf_new_from_file(icon_file().c_str(), nullptr);
  ASSERT_TRUE(png);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 64);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const int stride = gdk_pixbuf_get_rowstride(png);
  const guchar* px = gdk_pixbuf_get_pixels(png);
  auto at = [&](int x, int y) {
    const guchar* p = px + y * stride + x * 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  // Each quadrant of the logo lands in the same quadrant at half the size.
  EXPECT_EQ(at(8, 8), 0xFF0000FFu);
  EXPECT_EQ(at(55, 8), 0x00FF00FFu);
  EXPECT_EQ(at(8, 55), 0x0000FFFFu);
  EXPECT_EQ(at(55, 55), 0xFFFFFFFFu);
  g_object_unref(png);
}

// The item must exist and be visible; it is looked at every 0.25 s for 15 s.
TEST_F(Notify, WaitsUpToFifteenSecondsForAVisibleItem) {
  struct Case {
    const char* name;
    bool item;
    std::optional<double> visible_after;  // fake seconds; absent: never
    bool sent;
  };
  const std::vector<Case> cases = {
      {"visible after 3 s", true, 3.0, true},
      {"visible at the last look, 14.75 s", true, 14.75, true},
      {"visible after the last look", true, 14.8, false},
      {"never visible", true, std::nullopt, false},
      {"visible but no item", false, 0.0, false},
  };
  for (const auto& c : cases) {
    fs::remove(desktop->records);
    app_.tray_icon = c.item ? &item_ : nullptr;
    visible_from_ = c.visible_after ? std::optional<double>(waits_.now() + *c.visible_after) : std::nullopt;
    polls_ = 0;
    support::LogCapture logs;
    double took = 0;
    if (c.item) {
      took = notify("t", "m");
    } else {
      // Nothing to look at: one move of the clock past the whole wait.
      const double start = waits_.now();
      std::thread worker([&] { app_._notify("t", "m"); });
      EXPECT_TRUE(support::eventually([&] { return waits_.waiting() > 0; }, 30.0));
      waits_.advance(DesktopApp::_NOTIFY_WAIT_S);
      worker.join();
      took = waits_.now() - start;
    }
    EXPECT_EQ(calls().size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      // Seen at the first poll at or after the moment it shows.
      EXPECT_GE(took, *c.visible_after) << c.name;
      EXPECT_LT(took, *c.visible_after + DesktopApp::_NOTIFY_POLL_S) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(took, 15.0) << c.name;
      if (c.item) EXPECT_EQ(polls_, 60) << c.name;
    }
    EXPECT_EQ(logs.lines().size(), 0u) << c.name << logs.dump();
  }
}

// A refused notification with the icon falls back on the plain one; when that
// is refused too, one DEBUG line. A service that never answers is given up
// after its time-out, twice; without a session bus, nothing reaches a service.
TEST_F(Notify, RefusalsFallBackOnThePlainNotificationThenOneLine) {
  save_favicon();
  struct Case {
    const char* control;  // of the fake service
    bool bus;
    nlohmann::json first_failed;
    nlohmann::json second_failed;
    const char* debug_text;  // of the one DEBUG line, or null for none
  };
  const std::vector<Case> cases = {
      {"1", true, true, false, nullptr},
      {"2", true, true, true, "Notification impossible\ndesktop notification failed: the test refuses"},
      {"hang", true, "hang", "hang",
       "Notification impossible\ndesktop notification failed: the notification service did not answer within 5 s"},
      {"0", false, nullptr, nullptr, "Notification impossible\ndesktop notification failed: "},
  };
  for (const auto& c : cases) {
    fs::remove(desktop->records);
    support::write_file(desktop->control, c.control);
    std::optional<support::ScopedEnv> no_bus;
    if (!c.bus) no_bus.emplace(support::ScopedEnv::Vars{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("none")}});
    support::LogCapture logs;
    notify("Quillhaven updated", "Version 4.2.13 is installed.");
    const auto seen = calls();
    EXPECT_EQ(logs.lines().size(), c.debug_text ? 1u : 0u) << c.control << logs.dump();
    if (c.debug_text) EXPECT_EQ(logs.count(spdlog::level::debug, c.debug_text), 1u) << c.control << logs.dump();
    if (!c.bus) {
      EXPECT_EQ(seen.size(), 0u);
      continue;
    }
    ASSERT_EQ(seen.size(), 2u) << c.control;
    EXPECT_EQ(seen[0]["failed"], c.first_failed) << c.control;
    EXPECT_EQ(seen[0]["app_icon"], uri(icon_file())) << c.control;
    EXPECT_EQ(seen[1]["failed"], c.second_failed) << c.control;
    EXPECT_EQ(seen[1]["app_name"], "Quillhaven") << c.control;
    EXPECT_EQ(seen[1]["summary"], "Quillhaven updated") << c.control;
    EXPECT_EQ(seen[1]["body"], "Version 4.2.13 is installed.") << c.control;
    EXPECT_EQ(seen[1]["app_icon"], "") << c.control;
    EXPECT_EQ(seen[1]["hints"], nlohmann::json::object()) << c.control;
  }
}

// The large icon is tried once per run: what the first notification finds
// holds for the second, whatever happens to the files in between.
TEST_F(Notify, TheLargeIconIsTriedOncePerRun) {
  struct Case {
    const char* name;
    std::function<void()> make;  // the program folder before the first notification
    bool large;
    bool debug_line;
  };
  const std::vector<Case> cases = {
      {"no favicon.png", [] {}, false, false},
      {"favicon.png", [this] { save_favicon(); }, true, false},
      {"a damaged favicon.png",
       [this] { support::write_file(app_dir() + "/favicon.png", "\x89PNG\r\n\x1a\nbroken"); }, false, true},
  };
  for (const auto& c : cases) {
    fs::remove(desktop->records);
    fs::remove(icon_file());
    fs::remove(app_dir() + "/favicon.png");
    DesktopApp::_forget_balloon_icon();
    c.make();
    support::LogCapture logs;
    notify("first", "m");
    // Between the two: a logo appears, and the written icon is replaced by a
    // marker that a second write would overwrite.
    if (c.large) support::write_file(icon_file(), "marker");
    if (!c.large) save_favicon();
    notify("second", "m");
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    const std::string icon = c.large ? uri(icon_file()) : uri(tray_image());
    for (const auto& call : seen) {
      EXPECT_EQ(call["app_icon"], icon) << c.name;
      EXPECT_EQ(call["hints"], nlohmann::json({{"desktop-entry", "quillhaven"}})) << c.name;
    }
    if (c.large) {
      EXPECT_EQ(support::read_file(icon_file()), "marker") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(icon_file())) << c.name;
      // Nothing of a failed try is left in the folder.
      const fs::path folder = fs::path(icon_file()).parent_path();
      EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << c.name;
    }
    EXPECT_EQ(logs.count(spdlog::level::debug, "Grande icone de notification indisponible"), c.debug_line ? 1u : 0u)
        << c.name << logs.dump();
    EXPECT_EQ(logs.lines().size(), c.debug_line ? 1u : 0u) << c.name << logs.dump();
  }
}

// Two notifications that wait for the item at the same time each send their own.
TEST_F(Notify, TwoWaitingNotificationsEachSendTheirOwn) {
  save_favicon();
  visible_from_ = waits_.now() + 1.0;
  std::thread first([&] { app_._notify("one", "m1"); });
  std::thread second([&] { app_._notify("two", "m2"); });
  ASSERT_TRUE(support::eventually([&] { return waits_.waiting() == 2; }, 30.0));
  waits_.advance(1.0);
  first.join();
  second.join();
  auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> titles;
  for (const auto& call : seen) {
    titles.insert(call["summary"].get<std::string>());
    // One of them may come while the other makes the large icon: it does not
    // wait for it and shows the tray item's image.
    EXPECT_TRUE(call["app_icon"] == uri(icon_file()) || call["app_icon"] == uri(tray_image())) << call.dump();
  }
  EXPECT_EQ(titles, (std::set<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qh::shell
