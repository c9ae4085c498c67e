// The window's default size against work areas, the icon's folders, the
// foreground order, the filter of the web view's shutdown warning, and the
// links that may leave for the browser.
#include "aio/log.hpp"
#include "infra/log_ring.hpp"
#include "platform/foreground.hpp"
#include "shell/desktop_app.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace qh::shell {
namespace {

using Size = std::pair<int, int>;

// Calls the shell helpers directly with fixed inputs and checks what they return, which operations
// they run in what order, and what they log. Sizing and icon lookup are calls on DesktopApp, while
// the foreground steps run against RecordingOps in place of a window. The last two tests touch
// state of the whole process: a log sink is added and taken off again, and the link opener is
// swapped and put back.
TEST(WindowSize, DefaultSizeFollowsTheWorkArea) {
  struct Case {
    std::optional<Size> area;
    Size outer;
  };
  // The rows show 80 pixels kept free in each direction and a floor of 816x639 for the outer size.
  // An area of 1366x728 cuts the height to 728 - 80 = 648; 1280x680 would give 600, so the floor
  // of 639 holds. Around 1246x859, one pixel less in the area takes one pixel off the window.
  const std::vector<Case> cases = {
      {std::nullopt, {1166, 779}},    {Size{1920, 1040}, {1166, 779}}, {Size{1366, 728}, {1166, 648}},
      {Size{1280, 680}, {1166, 639}}, {Size{1024, 728}, {944, 648}},   {Size{800, 560}, {816, 639}},
      {Size{1246, 859}, {1166, 779}}, {Size{1245, 859}, {1165, 779}},  {Size{1246, 858}, {1166, 778}},
      {Size{0, 0}, {816, 639}},
  };
  for (const auto& c : cases) {
    const auto [w, h] = DesktopApp::_fit_to_work_area(DEFAULT_CLIENT_WIDTH, DEFAULT_CLIENT_HEIGHT, c.area,
                                                      WINDOW_DECO_W, WINDOW_DECO_H);
    // The function returns a client size, so the decoration is added back before the comparison.
    EXPECT_EQ(Size(w + WINDOW_DECO_W, h + WINDOW_DECO_H), c.outer)
        << (c.area ? std::to_string(c.area->first) + "x" + std::to_string(c.area->second) : "no area");
  }
}

TEST(WindowSize, AWantedSizeIsNeverRaised) {
  // With 16x39 of decoration, the 816x639 floor means a client size of 800x600, more than the
  // 700x500 asked for; even an area of 0x0 must not push the result up to it.
  for (const auto& area : {Size{0, 0}, Size{800, 560}, Size{3840, 2100}}) {
    EXPECT_EQ(DesktopApp::_fit_to_work_area(700, 500, area, 16, 39), Size(700, 500));
  }
}

TEST(WindowSize, WithoutADisplayTheNominalSizeIsKept) {
  // No window facility in this process: the work area is unknown.
  EXPECT_EQ(DesktopApp::_work_area(), std::nullopt);
}

TEST(Icon, FirstFolderWinsAndIcoBeatsPngWithinOne) {
  support::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  for (const auto& d : {a, b, c}) std::filesystem::create_directories(d);
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  touch(a + "/favicon.png");
  touch(a + "/favicon.ico");
  touch(b + "/favicon.svg");
  touch(c + "/favicon.ico");

  EXPECT_EQ(DesktopApp::_find_icon({a, c}), a + "/favicon.ico");
  // Folder order outranks file type: the .svg in b wins although c holds an .ico.
  EXPECT_EQ(DesktopApp::_find_icon({b, c}), b + "/favicon.svg");
  EXPECT_EQ(DesktopApp::_find_icon({dir.file("none"), c}), c + "/favicon.ico");
  EXPECT_EQ(DesktopApp::_find_icon({dir.file("none"), dir.path()}), std::nullopt);
  EXPECT_EQ(DesktopApp::_find_icon({}), std::nullopt);
}

// Records the window operations in their order.
struct RecordingOps final : platform::ForegroundOps {
  std::vector<std::string> calls;
  std::string fail_on;
  // Records before it throws, so a refused step still appears in calls.
  void note(const std::string& what) {
    calls.push_back(what);
    if (what == fail_on) throw std::runtime_error(what + " refused");
  }
  void deiconify() override { note("deiconify"); }
  void show() override { note("show"); }
  void raise() override { note("raise"); }
  void set_startup_id(const std::string& token) override { note("startup_id:" + token); }
  void present() override { note("present"); }
  void set_urgency_hint() override { note("urgency"); }
};

TEST(Foreground, StepsRunInOrderWhateverEachGives) {
  RecordingOps plain;
  platform::force_foreground(plain, std::nullopt);
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"deiconify", "show", "raise", "present", "urgency"}));

  RecordingOps token;
  platform::force_foreground(token, std::string("tok-1"));
  EXPECT_EQ(token.calls,
            (std::vector<std::string>{"deiconify", "show", "raise", "startup_id:tok-1", "present", "urgency"}));

  RecordingOps refused;
  refused.fail_on = "raise";
  // The refusal reaches the caller only after the remaining steps have run: present and urgency
  // follow the failed raise.
  EXPECT_THROW(platform::force_foreground(refused, std::nullopt), std::runtime_error);
  EXPECT_EQ(refused.calls, (std::vector<std::string>{"deiconify", "show", "raise", "present", "urgency"}));
}

TEST(WebviewShutdownNoise, LowersOnlyTheWarningThatBeginsWithTheText) {
  attach_webview_shutdown_noise();
  attach_webview_shutdown_noise();  // once per process, however often asked
  auto ring = std::make_shared<RingLogHandler>(100);
  int problems = 0;
  ring->set_on_problem([&](const std::string&) { ++problems; });
  log::add_sink(ring);
  const std::string folder = "/tmp/qh-web-1";
  // Only this record meets all three conditions; the next three each break one: the level, the
  // position of the text, the logger.
  log::get(WEBVIEW_LOGGER)->warn("Failed to delete user data folder {}", folder);
  log::get(WEBVIEW_LOGGER)->error("Failed to delete user data folder {}", folder);
  log::get(WEBVIEW_LOGGER)->warn("Closing: Failed to delete user data folder {}", folder);
  log::get("elsewhere")->warn("Failed to delete user data folder {}", folder);
  // The callback refers to the local counter, so the sink has to leave the log before the test
  // returns.
  log::remove_sink(ring);

  const auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 4u);  // nothing dropped
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" WARNING "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" WARNING "), std::string::npos) << lines[3];
  EXPECT_EQ(problems, 3);  // the lowered one armed nothing
}

// Only web addresses reach the browser: any other scheme would run whatever
// the system ties to it.
TEST(ExternalLinks, OnlyHttpAndHttpsReachTheBrowser) {
  std::vector<std::string> opened;
  auto& opener = external_link_opener();
  // The opener is held by reference, so this replaces it for the whole process. The lambda refers
  // to a local vector and must not outlive the test.
  const auto real = std::exchange(opener, [&](const std::string& url) { opened.push_back(url); });
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a", true},
      {"https://example.com/b?c=d", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"file:///etc/passwd", false},
      {"smb://host/share", false},
      {"steam://run/1", false},
      {"mailto:a@example.com", false},
      {"javascript:alert(1)", false},
      {"httpx://example.com", false},
      {"http:/example.com", false},
      {"", false},
  };
  support::LogCapture logs;
  for (const auto& c : cases) {
    opened.clear();
    open_external_link(c.url);
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
  }
  opener = real;
  // One warning for each of the eight refused rows, the empty address included.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Link not opened"), 8u) << logs.dump();
  // The warning names the scheme alone; the path stays out of the log.
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "(got file:)")) << logs.dump();
  EXPECT_FALSE(logs.contains(spdlog::level::warn, "/etc/passwd")) << logs.dump();
}

}  // namespace
}  // namespace qh::shell
