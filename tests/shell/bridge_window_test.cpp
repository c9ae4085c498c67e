// The page's script bridge in the desktop window, through the window module
// in-process under an X server of the test's own: the page's object and its
// six functions, their answers and refusals, the calls that run beside the UI
// thread, and the reach of frames and pages of another origin.
#include "shell/desktop_app.hpp"
#include "shell/js_api.hpp"
#include "support/fake_elevation.hpp"
#include "support/files.hpp"
#include "support/gtk_pump.hpp"
#include "support/lsan_desktop.hpp"
#include "support/net.hpp"
#include "support/page_origin.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

// The window module's isolated world, where its relay and message handler live.
constexpr const char* kBridgeWorld = "quillhaven-bridge";

bool pump_until(const std::function<bool()>& done, double limit_s = 20.0) {
  return support::pump_gtk_until(done, limit_s);
}

// The fixture page: reports the bridge's keys at load, calls an operation on
// request and reports "<tag> ok <JSON>" or "<tag> err <message>", sends raw
// call events, adds a frame, and can keep a timer reporting.
std::string fixture_page() {
  return R"(<html><body><script>
function report(text) { fetch('/report?' + encodeURIComponent(text), {cache: 'no-store'}); }
var B = window.quillhavenDesktop;
report('keys ' + (B ? Object.keys(B).join(',') : 'none'));
window.qhCall = function (tag, op, args) {
  try {
    B[op].apply(null, args).then(function (v) { report(tag + ' ok ' + JSON.stringify(v)); },
                                 function (e) { report(tag + ' err ' + e.message); });
  } catch (e) { report(tag + ' throw ' + e.message); }
};
window.qhRaw = function (tag, op, args) {
  var id = 1000000 + Math.floor(Math.random() * 1000000);
  document.addEventListener('quillhaven-bridge-reply', function (event) {
    var m = JSON.parse(event.detail);
    if (m.id === id) report(tag + (m.ok ? ' ok ' + m.value : ' err ' + m.error));
  });
  document.dispatchEvent(new CustomEvent('quillhaven-bridge-call',
      {detail: JSON.stringify({id: id, operation: op, arguments: args})}));
};
window.qhFrame = function (url) {
  var frame = document.createElement('iframe');
  frame.src = url;
  document.body.appendChild(frame);
};
var ticks = 0;
window.qhTick = function () { setInterval(function () { report('tick ' + (++ticks)); }, 50); };
</script></body></html>)";
}

// A page of the other origin, in a frame of the fixture page or forced into
// the window: what it can see of the bridge, and a call event it sends.
const char* const kForeignPage = R"(<html><body><script>
var r = [];
r.push('own=' + typeof window.quillhavenDesktop);
r.push('handler=' + typeof (window.webkit && window.webkit.messageHandlers &&
                            window.webkit.messageHandlers.quillhaven));
try { r.push('top=' + typeof top.quillhavenDesktop); } catch (e) { r.push('top=' + e.name); }
try {
  top.document.dispatchEvent(new CustomEvent('quillhaven-bridge-call', {detail: '{}'}));
  r.push('topdoc=reached');
} catch (e) { r.push('topdoc=' + e.name); }
document.dispatchEvent(new CustomEvent('quillhaven-bridge-call',
    {detail: JSON.stringify({id: 1, operation: 'set_startup_enabled', arguments: [true]})}));
fetch('/report?' + encodeURIComponent((window.top === window ? 'page ' : 'frame ') + r.join(' ')));
</script></body></html>)";

// The window with the bridge of an application of its own, on a loopback
// origin, with the other origin beside it.
class BridgeWindow : public ::testing::Test {
 protected:
  // GTK keeps the display it first opened: one X server for the whole suite.
  static void SetUpTestSuite() { x_ = new support::Xvfb("1024x768x24"); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    env_.emplace(support::ScopedEnv::Vars{{"DISPLAY", x_->display()},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"NO_AT_BRIDGE", "1"},
                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_.file("no-bus")},
                                          {"HOME", tmp_.file("home")},
                                          {"APPDATA", tmp_.file("appdata")},
                                          {"XDG_CONFIG_HOME", tmp_.file("xdg")},
                                          {"XDG_CACHE_HOME", tmp_.file("cache")},
                                          {"XDG_DATA_HOME", tmp_.file("data")}});
    other_.set_page("/frame", kForeignPage);
    other_.set_page("/foreign", kForeignPage);
    local_.set_page("/", fixture_page());
    module_ = platform::load_window_module(fs::path(QH_TEST_PROGRAM).parent_path().string());
    ASSERT_TRUE(module_);
    auto create = reinterpret_cast<void* (*)(const char*, const char*, const char*, int, int, int, int, int, int,
                                             const qh_window_callbacks*)>(module_->symbol("qh_window_create"));
    eval_ = reinterpret_cast<decltype(eval_)>(module_->symbol("qh_window_eval"));
    destroy_ = reinterpret_cast<void (*)(void*)>(module_->symbol("qh_window_destroy"));
    ASSERT_TRUE(create && eval_ && destroy_);
    app_.emplace();
    api_ = std::make_shared<JsApi>(*app_);
    ASSERT_TRUE(api_->install(*module_));
    callbacks_ = {&loads_, [](void*) { return 0; }, [](void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); },
                  [](void*, const char*) {}};
    window_ = create("Quillhaven test", (local_.url() + "/").c_str(), local_.url().c_str(), 800, 600, 800, 600, 0, 0,
                     &callbacks_);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(pump_until([&] { return loads_ >= 1 && report("keys"); }));
  }
  void TearDown() override {
    if (window_) {
      // Let the calls under way answer before the window goes.
      pump_until([] { return false; }, 0.3);
      destroy_(window_);
      pump_until([] { return false; }, 0.2);
    }
    api_.reset();
    app_.reset();
  }

  // The web view's navigation guard: its one decide-policy handler.
  gulong guard() const {
    return g_signal_handler_find(view(), G_SIGNAL_MATCH_ID, g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                 nullptr, nullptr, nullptr);
  }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_))); }

  // Runs a script in the page's world and waits for it.
  void run(const std::string& script) {
    struct Answer {
      bool done = false;
      std::string error;
    } answer;
    eval_(
        script.c_str(),
        [](void* ctx, const char* error) {
          auto* a = static_cast<Answer*>(ctx);
          a->done = true;
          if (error) a->error = error;
        },
        &answer);
    ASSERT_TRUE(pump_until([&] { return answer.done; }));
    EXPECT_EQ(answer.error, "") << script;
  }
  // The first report of `origin` that begins with `tag` and a space, without it.
  static std::optional<std::string> report_of(support::PageOrigin& origin, const std::string& tag) {
    for (const auto& r : origin.reports()) {
      if (r.rfind(tag + " ", 0) == 0) return r.substr(tag.size() + 1);
    }
    return std::nullopt;
  }
  std::optional<std::string> report(const std::string& tag) { return report_of(local_, tag); }
  // Calls `op` from the page with the JavaScript argument list `args`: its report.
  std::string call(const std::string& tag, const std::string& op, const std::string& args = "[]") {
    run("qhCall('" + tag + "', '" + op + "', " + args + ")");
    EXPECT_TRUE(pump_until([&] { return report(tag).has_value(); })) << tag;
    return report(tag).value_or("(no answer)");
  }
  std::string raw(const std::string& tag, const std::string& op, const std::string& args = "[]") {
    run("qhRaw('" + tag + "', '" + op + "', " + args + ")");
    EXPECT_TRUE(pump_until([&] { return report(tag).has_value(); })) << tag;
    return report(tag).value_or("(no answer)");
  }
  // Posts `message` straight to the message handler from the isolated world:
  // "ok <result>" or "err <message>".
  std::string post_in_bridge_world(const std::string& message) {
    struct Answer {
      bool done = false;
      std::string text;
    } answer;
    const std::string body = "try { return 'ok ' + await window.webkit.messageHandlers.quillhaven.postMessage(" +
                             message + "); } catch (e) { return 'err ' + e.message; }";
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, kBridgeWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            a->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            a->text = std::string("script failed: ") + (error ? error->message : "");
          }
          if (error) g_error_free(error);
          a->done = true;
        },
        &answer);
    EXPECT_TRUE(pump_until([&] { return answer.done; }));
    return answer.text;
  }

  static inline support::Xvfb* x_ = nullptr;
  support::TempDir tmp_;
  std::optional<support::ScopedEnv> env_;
  support::PageOrigin other_{"<html><body>other</body></html>"};
  support::PageOrigin local_{"<html><body>local</body></html>"};
  std::optional<platform::WindowModule> module_;
  void (*eval_)(const char*, void (*)(void*, const char*), void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
  std::optional<DesktopApp> app_;
  std::shared_ptr<JsApi> api_;
  std::atomic<int> loads_{0};
  qh_window_callbacks callbacks_{};
  void* window_ = nullptr;
};

std::string settings_text() {
  return read_file(std::string(std::getenv("APPDATA")) + "/Quillhaven/quillhaven_config.json").value_or("(none)");
}

TEST_F(BridgeWindow, ThePageCallsTheSixOperationsAndOtherOriginsReachNone) {
  EXPECT_EQ(report("keys"),
            "get_startup_enabled,set_startup_enabled,install_update,ensure_update_task,dismiss_update,request_quit");
  const std::string entry = autostart_entry_path();

  // The frame of the other origin (let in past the navigation guard, as only
  // a test can) sees no object, no handler, nothing of the top page; its call
  // event reaches no relay.
  const gulong guard_id = guard();
  g_signal_handler_block(view(), guard_id);
  run("qhFrame('" + other_.url() + "/frame')");
  ASSERT_TRUE(pump_until([&] { return report_of(other_, "frame").has_value(); }));
  EXPECT_EQ(report_of(other_, "frame"), "own=undefined handler=undefined top=SecurityError topdoc=SecurityError");
  g_signal_handler_unblock(view(), guard_id);
  EXPECT_EQ(raw("after-frame", "get_startup_enabled"), "ok false");
  EXPECT_FALSE(fs::exists(entry));

  // The toggle: the entry is the truth, not the key.
  EXPECT_EQ(call("get1", "get_startup_enabled"), "ok false");
  EXPECT_EQ(call("set1", "set_startup_enabled", "[true]"), "ok null");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(call("get2", "get_startup_enabled"), "ok true");
  fs::remove(entry);
  EXPECT_EQ(nlohmann::json::parse(settings_text())["startup_enabled"], true) << settings_text();
  EXPECT_EQ(call("get3", "get_startup_enabled"), "ok false");

  // Arguments the operation does not take: refused, nothing changes.
  const std::string before = settings_text();
  struct Bad {
    const char* tag;
    const char* op;
    const char* args;
  };
  for (const Bad& bad :
       {Bad{"bad-text", "set_startup_enabled", "['yes']"}, Bad{"bad-none", "set_startup_enabled", "[]"},
        Bad{"bad-array", "set_startup_enabled", "[[false]]"},
        Bad{"bad-undefined", "set_startup_enabled", "[undefined]"},
        Bad{"bad-two", "set_startup_enabled", "[false, false]"}, Bad{"bad-extra", "get_startup_enabled", "[1]"}}) {
    EXPECT_EQ(call(bad.tag, bad.op, bad.args), "err invalid argument") << bad.tag;
  }
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(fs::exists(entry));

  // Names outside the table, through the relay and straight to the handler.
  for (const char* name : {"_app", "nothing", "constructor", "__proto__", "toString"}) {
    EXPECT_EQ(raw(std::string("raw-") + name, name, "[true]"), "err unknown operation") << name;
  }
  EXPECT_EQ(post_in_bridge_world("{operation: '_app', arguments: []}"), "err unknown operation");
  EXPECT_EQ(post_in_bridge_world("{arguments: []}").rfind("err refused", 0), 0u);
  EXPECT_EQ(post_in_bridge_world("{operation: 'get_startup_enabled', arguments: []}"), "ok false");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(settings_text(), before);

  // A settings folder that cannot be made: the call fails with the error's
  // text, and the program goes on.
  const std::string folder = std::string(std::getenv("APPDATA")) + "/Quillhaven";
  fs::rename(folder, folder + ".moved");
  write_file(folder, "in the way");
  const std::string failed = call("set-failed", "set_startup_enabled", "[true]");
  EXPECT_EQ(failed.rfind("err ", 0), 0u) << failed;
  EXPECT_NE(failed.find("Quillhaven"), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("get4", "get_startup_enabled"), "ok false");
  fs::remove(folder);
  fs::rename(folder + ".moved", folder);

  // Later and Install.
  update::UpdateInfo info;
  info.version = "9.9.9";
  app_->set_pending_update(std::make_shared<const update::UpdateInfo>(info));
  EXPECT_EQ(call("dismiss", "dismiss_update"), "ok null");
  EXPECT_EQ(app_->pending_update(), nullptr);
  EXPECT_EQ(call("install", "install_update"), "ok null");
}

TEST_F(BridgeWindow, AForeignPageForcedIntoTheWindowHasNoBridgeAndIsRefused) {
  // The navigation guard let go, as only a test can.
  g_signal_handler_block(view(), guard());
  webkit_web_view_load_uri(view(), (other_.url() + "/foreign").c_str());
  ASSERT_TRUE(pump_until([&] { return report_of(other_, "page").has_value(); }))
      << webkit_web_view_get_uri(view()) << " " << ::testing::PrintToString(other_.paths());
  EXPECT_EQ(report_of(other_, "page"), "own=undefined handler=undefined top=undefined topdoc=reached");
  // Even from the bridge's own world, the handler answers no call there.
  for (const char* message :
       {"{operation: 'set_startup_enabled', arguments: [true]}", "{operation: 'get_startup_enabled', arguments: []}"}) {
    EXPECT_EQ(post_in_bridge_world(message), "err refused: not the local page") << message;
  }
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
  EXPECT_FALSE(fs::exists(std::string(std::getenv("APPDATA")) + "/Quillhaven/quillhaven_config.json"));
}

TEST_F(BridgeWindow, RequestQuitStartsTheExitOnceAndBothCallsAnswer) {
  ShellWaits fake(true);
  app_->waits = &fake;
  std::atomic<int> exits{0};
  app_->ops.exit_process = [&](int code) {
    EXPECT_EQ(code, 0);
    ++exits;
  };
  app_->_server_done = true;
  run("qhCall('quit1', 'request_quit', []); qhCall('quit2', 'request_quit', [])");
  ASSERT_TRUE(pump_until([&] { return report("quit1") && report("quit2"); }));
  EXPECT_EQ(report("quit1"), "ok null");
  EXPECT_EQ(report("quit2"), "ok null");
  EXPECT_TRUE(app_->_is_quitting);
  // The watchdog's end, once.
  ASSERT_TRUE(pump_until([&] { return fake.waiting() == 1; }));
  fake.advance(DesktopApp::_EXIT_WATCHDOG_S);
  ASSERT_TRUE(pump_until([&] { return exits == 1; }));
  app_->_join_threads();
  EXPECT_EQ(exits, 1);
}

TEST_F(BridgeWindow, EnsureUpdateTaskAnswersEachModeAndNeverHoldsTheUiThread) {
  if (!support::running_as_root()) GTEST_SKIP() << "the installation tree must be chowned to root";
  support::FakeElevation fake;
  struct Case {
    const char* tag;
    bool frozen;
    std::string program;
    const char* pkexec_rc;
    const char* answer;
    int pkexec_calls;
  };
  const std::vector<Case> cases = {
      {"user", true, fake.tree.at("home/user/quillhaven"), "0", R"({"mode":"user","elevation":"none"})", 0},
      {"dev", false, fake.exe, "0", R"({"mode":"dev","elevation":"none"})", 0},
      {"refused", true, fake.exe, "126", R"({"mode":"uac","elevation":"refused"})", 1},
      {"granted", true, fake.exe, "0", R"({"mode":"system_task","elevation":"granted"})", 2},
  };
  for (const auto& c : cases) {
    fake.attach(*app_, c.frozen, c.program);
    fake.set_pkexec_status(c.pkexec_rc);
    EXPECT_EQ(call(c.tag, "ensure_update_task"), std::string("ok ") + c.answer) << c.tag;
    EXPECT_EQ(fake.pkexec_calls(), c.pkexec_calls) << c.tag;
  }

  // While the elevation is held, other calls answer and the page's own timer
  // goes on.
  fake.forget_task();
  fake.hold(true);
  run("qhCall('held', 'ensure_update_task', [])");
  ASSERT_TRUE(pump_until([&] { return fake.pkexec_calls() == 3; }));
  EXPECT_EQ(call("beside", "get_startup_enabled"), "ok false");
  run("qhTick()");
  auto ticks = [&] {
    const auto all = local_.reports();
    return std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.rfind("tick ", 0) == 0; });
  };
  EXPECT_TRUE(pump_until([&] { return ticks() >= 5; }));
  EXPECT_FALSE(report("held").has_value());
  fake.hold(false);
  ASSERT_TRUE(pump_until([&] { return report("held").has_value(); }));
  EXPECT_EQ(report("held"), R"(ok {"mode":"system_task","elevation":"granted"})");
}

}  // namespace
}  // namespace qh::shell
