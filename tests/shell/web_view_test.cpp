// The desktop window's web view, through the window module in-process under an
// X server of the test's own: it stays on its origin, hands a link the user
// follows to the opener once, refuses a redirect to another origin, and runs
// the page's hook with its answer or its error.
#include "shell/desktop_app.hpp"
#include "support/gtk_pump.hpp"
#include "support/lsan_desktop.hpp"
#include "support/net.hpp"
#include "support/page_origin.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

using Origin = support::PageOrigin;

struct Seen {
  int loads = 0;
  std::vector<std::string> external;
};

bool pump_until(const std::function<bool()>& done, double limit_s = 20.0) {
  return support::pump_gtk_until(done, limit_s);
}

TEST(WebView, StaysOnItsOriginAndHandsUserLinksToTheOpener) {
  support::Xvfb x("1280x1024x24");
  support::TempDir tmp;
  support::ScopedEnv env({{"DISPLAY", x.display()},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"NO_AT_BRIDGE", "1"},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus")},
                          {"HOME", tmp.file("home")},
                          {"XDG_CACHE_HOME", tmp.file("cache")},
                          {"XDG_DATA_HOME", tmp.file("data")}});
  Origin other("<html><body>other</body></html>");
  Origin local("<html><body><a id='out' href='" + other.url() +
                   "/x'>out</a><script>document.getElementById('out').focus();"
                   "window.__qhSetBackground = function (b) { window.__seen = b; return 'ok'; };</script></body></html>",
               other.url() + "/redirected");
  const auto module = platform::load_window_module(fs::path(QH_TEST_PROGRAM).parent_path().string());
  ASSERT_TRUE(module);
  using create_fn = void* (*)(const char*, const char*, const char*, int, int, int, int, int, int,
                              const qh_window_callbacks*);
  using eval_fn = void (*)(const char*, void (*)(void*, const char*), void*);
  auto create = reinterpret_cast<create_fn>(module->symbol("qh_window_create"));
  auto eval = reinterpret_cast<eval_fn>(module->symbol("qh_window_eval"));
  auto destroy = reinterpret_cast<void (*)(void*)>(module->symbol("qh_window_destroy"));
  ASSERT_TRUE(create && eval && destroy);

  Seen seen;
  const qh_window_callbacks callbacks{
      &seen, [](void*) { return 0; }, [](void* ctx) { ++static_cast<Seen*>(ctx)->loads; },
      [](void* ctx, const char* url) { static_cast<Seen*>(ctx)->external.emplace_back(url); }};
  void* window = create("Quillhaven test", (local.url() + "/").c_str(), local.url().c_str(), 800, 600, 800, 600, 0, 0,
                        &callbacks);
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return seen.loads == 1; }));

  struct Answer {
    bool done = false;
    std::string error;
  };
  auto run = [&](const std::string& script) {
    Answer answer;
    eval(
        script.c_str(),
        [](void* ctx, const char* error) {
          auto* a = static_cast<Answer*>(ctx);
          a->done = true;
          if (error) a->error = error;
        },
        &answer);
    EXPECT_TRUE(pump_until([&] { return answer.done; }));
    return answer;
  };
  // The hook, and a script that fails.
  EXPECT_EQ(run("window.__qhSetBackground && window.__qhSetBackground(true)").error, "");
  EXPECT_NE(run("no_such_function()").error, "");

  // A link the user follows: to the opener once; the window stays.
  support::XKeys keys(x.display());
  keys.press({"Return"});
  ASSERT_TRUE(pump_until([&] { return !seen.external.empty(); }));
  EXPECT_EQ(seen.external, std::vector<std::string>{other.url() + "/x"});
  // The page's own navigation to the other origin and a redirect there:
  // refused, not opened. (A script the program runs counts as the user's, so
  // the page starts them on its own timers, long after the key press.)
  run("setTimeout(function () { location.href = '" + other.url() + "/scripted'; }, 1500)");
  pump_until([&] { return false; }, 2.5);
  run("setTimeout(function () { location.href = '/redirect'; }, 100)");
  EXPECT_TRUE(pump_until([&] { return local.paths().size() >= 2; }, 5.0));
  pump_until([&] { return false; }, 1.0);
  EXPECT_TRUE(other.paths().empty()) << ::testing::PrintToString(other.paths());
  EXPECT_EQ(seen.external.size(), 1u) << ::testing::PrintToString(seen.external);
  EXPECT_EQ(run("location.origin").error, "");
  destroy(window);
}

}  // namespace
}  // namespace qh::shell
