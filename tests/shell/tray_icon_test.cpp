// The tray image, through the tray module found beside the program: the icon
// folder's file when the image library reads it as PNG or ICO, else the
// 64 x 64 violet square, written as PNG and read back from that file; one
// image file in the private runtime folder however many starts write it.
#include "shell/desktop_app.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

void save(const std::string& path, const char* type, int size, uint32_t rgba) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(p, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), type, nullptr, nullptr)) << path;
  g_object_unref(p);
}

TEST(TrayIcon, TheFileOrTheVioletSquare) {
  const auto module = platform::load_tray_module(fs::path(QH_TEST_PROGRAM).parent_path().string());
  ASSERT_TRUE(module);
  auto write = reinterpret_cast<int (*)(const char*, const char*)>(module->symbol("qh_tray_write_icon"));
  ASSERT_TRUE(write);

  support::TempDir tmp;
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> make;
    int size;        // of the image written
    uint32_t pixel;  // RGBA of its first pixel
  };
  const uint32_t violet = 0x8B5CF6FFu;
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, 64, violet},
      {"only the SVG icon",
       [](const std::string& f) {
         std::ofstream(f + "/favicon.svg") << "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>";
       },
       64, violet},
      {"a PNG and an ICO: the ICO",
       [](const std::string& f) {
         save(f + "/favicon.png", "png", 16, 0xFF0000FFu);
         save(f + "/favicon.ico", "ico", 32, 0x00FF00FFu);
       },
       32, 0x00FF00FFu},
      {"a PNG alone", [](const std::string& f) { save(f + "/favicon.png", "png", 16, 0xFF0000FFu); }, 16, 0xFF0000FFu},
      {"a damaged PNG", [](const std::string& f) { std::ofstream(f + "/favicon.png") << "\x89PNG\r\n\x1a\nbroken"; },
       64, violet},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = tmp.file("icons" + std::to_string(n));
    const std::string out = tmp.file("out" + std::to_string(n++) + ".png");
    fs::create_directories(folder);
    c.make(folder);
    const auto icon = DesktopApp::_find_icon({folder});
    ASSERT_EQ(write(icon ? icon->c_str() : nullptr, out.c_str()), 0) << c.what;
    GdkPixbuf* back = gdk_pixbuf_new_from_file(out.c_str(), nullptr);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(gdk_pixbuf_get_width(back), c.size) << c.what;
    EXPECT_EQ(gdk_pixbuf_get_height(back), c.size) << c.what;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(back)) << c.what;
    const guchar* px = gdk_pixbuf_get_pixels(back);
    const uint32_t first = (uint32_t{px[0]} << 24) | (uint32_t{px[1]} << 16) | (uint32_t{px[2]} << 8) | px[3];
    EXPECT_EQ(first, c.pixel) << c.what;
    g_object_unref(back);
  }
}

// Each start writes the tray image afresh under one name: runs leave no
// images piling up in the private runtime folder.
TEST(TrayIcon, StartsAfterStartsLeaveOneImage) {
  support::TempDir tmp;
  fs::create_directories(tmp.file("run"));
  ::chmod(tmp.file("run").c_str(), 0700);
  support::ScopedEnv env({{"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"XDG_RUNTIME_DIR", tmp.file("run")},
                          {"APPDATA", tmp.file("appdata")},
                          {"XDG_CONFIG_HOME", tmp.file("xdg")},
                          {"HOME", tmp.file("home")}});
  load_facilities(fs::path(QH_TEST_PROGRAM).parent_path().string());
  ASSERT_TRUE(facilities().tray);
  for (int start = 0; start < 3; ++start) {
    DesktopApp app(false);
    const std::string image = app._create_tray_icon();
    EXPECT_EQ(support::read_file(image).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n") << image;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.file("run") + "/quillhaven")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace qh::shell
