// An install's error in a real desktop window: the window module's web view,
// under an X server of the test's own, shows a page whose showUpdateError
// reports its argument to the page's origin; a package signed by a foreign CA
// makes the page report the download-failed text.
#include "shell/desktop_app.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/gtk_pump.hpp"
#include "support/loop_fixture.hpp"
#include "support/lsan_desktop.hpp"
#include "support/net.hpp"
#include "support/page_origin.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_package.hpp"
#include "support/xvfb.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

// Scripts from the install worker, run on this (the UI) thread.
struct ScriptQueue {
  std::mutex mu;
  std::deque<std::pair<std::string, std::promise<std::string>>> waiting;
};

TEST(UpdateErrorWindow, ARefusedSignerReachesThePagesShowUpdateError) {
  support::Xvfb x("1024x768x24");
  support::TempDir tmp;
  support::ScopedEnv::Vars vars = support::kNoProxyEnv;
  vars.insert(vars.end(), {{"DISPLAY", x.display()},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"NO_AT_BRIDGE", "1"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.file("no-bus")},
                           {"HOME", tmp.file("home")},
                           {"APPDATA", tmp.file("appdata")},
                           {"XDG_CONFIG_HOME", tmp.file("config")},
                           {"XDG_CACHE_HOME", tmp.file("cache")},
                           {"XDG_DATA_HOME", tmp.file("data")}});
  support::ScopedEnv env(vars);

  support::PageOrigin page(
      "<html><body><script>window.showUpdateError = function (text) {"
      " fetch('/report?' + encodeURIComponent(text)); };</script></body></html>");
  const auto module = platform::load_window_module(fs::path(QH_TEST_PROGRAM).parent_path().string());
  ASSERT_TRUE(module);
  using create_fn =
      void* (*)(const char*, const char*, const char*, int, int, int, int, int, int, const qh_window_callbacks*);
  using eval_fn = void (*)(const char*, void (*)(void*, const char*), void*);
  auto create = reinterpret_cast<create_fn>(module->symbol("qh_window_create"));
  auto eval = reinterpret_cast<eval_fn>(module->symbol("qh_window_eval"));
  auto destroy = reinterpret_cast<void (*)(void*)>(module->symbol("qh_window_destroy"));
  ASSERT_TRUE(create && eval && destroy);
  int loads = 0;
  const qh_window_callbacks callbacks{&loads, [](void*) { return 0; }, [](void* ctx) { ++*static_cast<int*>(ctx); },
                                      [](void*, const char*) {}};
  void* window =
      create("Quillhaven test", (page.url() + "/").c_str(), page.url().c_str(), 800, 600, 800, 600, 0, 0, &callbacks);
  ASSERT_TRUE(window);

  asio::io_context ctx;
  support::TestCa ca;
  support::FakeHttpsService host(ctx.get_executor(), ca);
  ScriptQueue scripts;
  std::atomic<int> answered{0};
  // One thread serves the window, the host and the worker's scripts.
  const auto pump_until = [&](const std::function<bool()>& done, double limit_s) {
    return support::pump_gtk_until(done, limit_s, [&] {
      support::poll(ctx);
      std::deque<std::pair<std::string, std::promise<std::string>>> batch;
      {
        std::lock_guard lock(scripts.mu);
        batch.swap(scripts.waiting);
      }
      for (auto& [script, answer] : batch) {
        auto* held = new std::promise<std::string>(std::move(answer));
        eval(
            script.c_str(),
            [](void* ctx, const char* error) {
              std::unique_ptr<std::promise<std::string>> a(static_cast<std::promise<std::string>*>(ctx));
              a->set_value(error ? error : "");
            },
            held);
      }
    });
  };
  ASSERT_TRUE(pump_until([&] { return loads == 1; }, 30.0));

  support::TempDir files;
  const std::string deb = files.file("p.deb");
  support::build_test_package(deb, "4.2.13");
  const auto& certs = ca.code_signing();
  support::sign_file(deb, certs.other_ca_signer.cert, certs.other_ca_signer.key, deb + ".p7s");
  const std::string body = support::read_file(deb).value_or("");
  host.script("/Quillhaven-Setup-4.2.13.deb", {.body = body});
  host.script("/Quillhaven-Setup-4.2.13.deb.p7s", {.body = support::read_file(deb + ".p7s").value_or("")});

  {
    ShellWaits waits(true);
    DesktopApp app;
    app.waits = &waits;
    app.window = window;
    app.ops.run_script = [&](const std::string& script) {
      std::future<std::string> answer;
      {
        std::lock_guard lock(scripts.mu);
        scripts.waiting.emplace_back(script, std::promise<std::string>());
        answer = scripts.waiting.back().second.get_future();
      }
      const std::string error = answer.get();
      ++answered;
      if (!error.empty()) throw std::runtime_error(error);
    };
    app._update_seams.frozen = [] { return true; };
    app._update_seams.program_path = [&] { return tmp.file("prog/quillhaven"); };
    app._update_seams.stream_in_progress = [] { return false; };
    app._install_seams.tls = support::client_context_trusting(ca);
    app._install_seams.installer_prefix = host.url("/");
    app._install_seams.signer_root_pem = ca.ca_pem();
    app._install_seams.exit_app = [] { ADD_FAILURE() << "the program exits"; };
    update::UpdateInfo info;
    info.version = "4.2.13";
    info.installer_url = host.url("/Quillhaven-Setup-4.2.13.deb");
    info.sha256 = support::sha256_hex(body);
    app.set_pending_update(std::make_shared<const update::UpdateInfo>(info));

    app._handle_install_update(false);
    EXPECT_TRUE(pump_until([&] { return !page.reports().empty(); }, 60.0));
    EXPECT_EQ(page.reports(), std::vector<std::string>{"Le telechargement a echoue. Verifie ta connexion."});
    EXPECT_TRUE(pump_until([&] { return answered.load() == 1; }, 10.0));
    EXPECT_FALSE(app._install_started.load());
    app._join_threads();
  }
  destroy(window);
  pump_until([] { return false; }, 0.2);
  support::run(ctx, host.stop());
}

}  // namespace
}  // namespace qh::shell
