// The delay routes through a real HTTP client against run_server (the guarded
// HTTP server): POST "/api/set_delay" and "/api/skip_to_live", GET and POST
// "/api/instant_delay", a delay chosen with no publisher across a stop and a
// start, and the same POSTs from another site refused.
#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace qh {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Test input for the cut: 64 filler bytes of 0x17 marked as a keyframe. The tests that enqueue it
// depend on the flag, since an armed skip to live waits for a keyframe.
Packet keyframe() {
  Packet p;
  p.data = std::make_shared<const Bytes>(64, 0x17);
  p.keyframe = true;
  return p;
}

// Tests arrange the controller's inner state through ControllerProbe, act over HTTP, then check
// both the answer and the inner state. A test has to call serve_controller() before it touches c()
// or sends a request.
class DelayRoutesTest : public support::ControllerFixture {
 protected:
  // A controller whose buffers run on the fake clock without dispatch threads,
  // served with its HTTP server and started.
  void serve_controller() {
    ControllerSeams seams;
    seams.hires = &clock_;
    // No thread drains the buffers behind the test's back, and no test here moves the clock, so
    // what a buffer does comes from the test's own calls.
    seams.buffer_dispatch_threads = false;
    // The seams are handed over when the controller is built, so they must be filled in before
    // this call.
    make(std::move(seams));
    serve();
  }

  // A publisher's stream running with the delay `delay_ms` in force.
  BufferPtr delayed_stream(const StreamId& id, int64_t delay_ms) {
    // The delay is set before the buffer is created because a new buffer takes the delay in force
    // at that moment. A buffer made first would miss it.
    support::ControllerProbe::connected(c()) = true;
    support::ControllerProbe::delay_ms(c()) = delay_ms;
    support::ControllerProbe::mode(c()) = delay_ms > 0 ? DelayMode::delayed : DelayMode::live;
    auto buffer = c()._get_or_create_stream_buffer(id);
    // A skip can be armed on a started buffer but not on a stopped one, so the tests that expect
    // "pending" need this call.
    buffer->start();
    support::attach_connected_relay(c(), id);  // a target for the header resends
    return buffer;
  }

  // Without extra headers no Origin is sent, and the guard lets such a request through. The guard
  // test passes an Origin to get the other outcome.
  support::HttpResponse post(const std::string& target, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({.method = "POST", .target = target, .headers = std::move(headers), .body = body});
  }
  static Json json(const support::HttpResponse& res) { return Json::parse(res.body()); }

  std::string settings_path() const { return dir_.path() + "/Quillhaven/quillhaven_config.json"; }
  // Takes the delay mutex for this one query, so the result is a snapshot and the caller must not
  // already hold that mutex.
  bool pending_skip() {
    std::lock_guard lock(support::ControllerProbe::delay_mu(c()));
    return c()._any_pending_live();
  }

  aio::FakeClock clock_{1000.0};
};

// The DelaySelection of a request, in its key order.
Json selection(int64_t delay, int64_t requested, bool clamped, bool pending, int64_t target, const char* mode) {
  // `delay` is the request after clamping and `target` is the delay still in force. They differ
  // while a skip is pending: asking for 0 with 30 s running gives delay 0 and target 30000. The
  // maximum is fixed at 300000, so this helper fits only a controller with the default 300 s
  // capacity.
  return Json{{"success", true},    {"delay_ms", delay},  {"requested_delay_ms", requested}, {"max_delay_ms", 300000},
              {"clamped", clamped}, {"pending", pending}, {"target_delay_ms", target},       {"mode", mode}};
}

// Each body against a publisher whose stream runs with 30 s in force.
TEST_F(DelayRoutesTest, SetDelayTable) {
  serve_controller();
  struct Case {
    std::string body;
    int status;
    Json answer;
    // Rows that leave this out expect no clamping warning.
    size_t warnings = 0;
  };
  const Json number = {{"success", false}, {"error", "delay_ms must be a number"}};
  const Json finite = {{"success", false}, {"error", "delay_ms must be finite"}};
  const Json invalid = {{"success", false}, {"error", "Invalid JSON"}};
  // Against the 30 s in force, a longer delay answers building_delay and a shorter one delayed.
  // 400000 is clamped to 300000; -5 is clamped to 0 and so becomes a pending skip; 1500.9 is cut
  // to 1500 in both fields; 1e30 does not fit an int64, so the requested value saturates at its
  // maximum. An absent delay_ms counts as 0, but an explicit null is refused. NaN and the
  // infinities parse, although standard JSON lacks them, and are refused for not being finite
  // rather than as invalid JSON.
  const Case cases[] = {
      {R"({"delay_ms": 20000})", 200, selection(20000, 20000, false, false, 20000, "delayed")},
      {R"({"delay_ms": 400000})", 200, selection(300000, 400000, true, false, 300000, "building_delay"), 1},
      {R"({"delay_ms": -5})", 200, selection(0, -5, true, true, 30000, "delayed"), 1},
      {R"({"delay_ms": 1500.9})", 200, selection(1500, 1500, false, false, 1500, "delayed")},
      {R"({"delay_ms": 1e30})", 200,
       selection(300000, std::numeric_limits<int64_t>::max(), true, false, 300000, "building_delay"), 1},
      {R"({})", 200, selection(0, 0, false, true, 30000, "delayed")},
      {R"({"delay_ms": true})", 400, number},
      {R"({"delay_ms": "20"})", 400, number},
      {R"({"delay_ms": null})", 400, number},
      {R"({"delay_ms": NaN})", 400, finite},
      {R"({"delay_ms": Infinity})", 400, finite},
      {R"({"delay_ms": -Infinity})", 400, finite},
      {"", 400, invalid},
      {"abc", 400, invalid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Without this, delayed_stream() would get back the previous row's buffer with that row's
    // delay instead of a fresh one at 30 s.
    support::ControllerProbe::stream_buffers(c()).clear();
    delayed_stream("stream_1", 30000);
    // Capturing starts after the stream is set up, so the refusal rows can demand that no line at
    // all was logged.
    support::LogCapture logs;

    const auto res = post("/api/set_delay", tc.body);

    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(json(res), tc.answer);
    EXPECT_EQ(logs.count(warn, "Délai demandé"), tc.warnings) << logs.dump();
    // The full text is checked for clamping to the upper limit, as in 400000 to 300000. The -5 row
    // warns too, but its pending answer keeps it out of this branch.
    if (tc.warnings == 1 && !tc.answer["pending"].get<bool>()) {
      EXPECT_EQ(logs.count(warn, fmt::format("Délai demandé {}ms hors limites — ramené à 300000ms (capacité du "
                                             "buffer : 300000ms)",
                                             tc.answer["requested_delay_ms"].get<int64_t>())),
                1u);
    }
    if (tc.status != 200) {  // refusals change nothing and log nothing
      EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);
      EXPECT_FALSE(pending_skip());
      EXPECT_TRUE(logs.lines().empty()) << logs.dump();
    } else {
      EXPECT_EQ(pending_skip(), tc.answer["pending"].get<bool>());
      // A change of the requested delay resends the headers; an armed skip waits for its cut.
      const size_t resends = logs.count(info, "Sequence headers resent after delay change to ");
      EXPECT_EQ(resends, tc.answer["pending"].get<bool>() ? 0u : 1u);
    }
    // The {} and -5 rows leave a skip armed. It is cancelled after the checks, so that any line
    // this logs cannot upset the counts above.
    c()._cancel_pending_skip();
  }
}

// The body is valid JSON but an array, so there is no delay_ms to look up. It gets the same 400 as
// unparseable text, and the delay keeps its initial 0.
TEST_F(DelayRoutesTest, ABodyThatIsNoObjectIsRefusedLikeInvalidJson) {
  serve_controller();
  support::LogCapture logs;
  const auto res = post("/api/set_delay", "[1, 2]");
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(json(res), Json({{"success", false}, {"error", "Invalid JSON"}}));
  EXPECT_EQ(logs.count(err, ""), 0u) << logs.dump();
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
}

TEST_F(DelayRoutesTest, ZeroWhileDelayedWaitsForTheCutAndSkipSaysSo) {
  serve_controller();
  auto buffer = delayed_stream("stream_1", 30000);
  support::LogCapture logs;

  // The old delay stays in force until a keyframe allows a clean cut, hence target 30000 and mode
  // delayed beside a requested 0.
  EXPECT_EQ(json(post("/api/set_delay", R"({"delay_ms": 0})")), selection(0, 0, false, true, 30000, "delayed"));
  EXPECT_EQ(logs.count(info, "Skip to live armed on the next keyframe (streams: 1)"), 1u);
  // The skip is already armed by the request above. Asking again reports the wait instead of
  // claiming to be live.
  EXPECT_EQ(json(post("/api/skip_to_live", "")),
            Json({{"success", true}, {"pending", true}, {"message", "Waiting for the next keyframe"}}));

  // The cut happens inside this call, on the test's thread, which is why the next three checks
  // need no waiting. The header resend is work for the loop, so its log line has to be awaited
  // with run_until().
  buffer->enqueue_video(keyframe());  // the cut completes the change
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 0);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::live);
  EXPECT_FALSE(pending_skip());
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return logs.count(info, "Sequence headers resent after skip to live (targets: 1)") == 1; }));
}

TEST_F(DelayRoutesTest, TheDelayInForceChosenWhileASkipIsPendingCancelsItAndResendsNothing) {
  serve_controller();
  auto buffer = delayed_stream("stream_1", 30000);
  // Arms the skip that the next request must cancel. It is an ASSERT because the rest proves
  // nothing if no skip was pending.
  ASSERT_TRUE(json(post("/api/set_delay", R"({"delay_ms": 0})"))["pending"].get<bool>());
  support::LogCapture logs;

  // The delay in force was 30000 all along, so the request withdraws the skip without changing
  // anything for the targets. That is why no headers are resent.
  EXPECT_EQ(json(post("/api/set_delay", R"({"delay_ms": 30000})")),
            selection(30000, 30000, false, false, 30000, "delayed"));
  EXPECT_FALSE(pending_skip());
  EXPECT_EQ(logs.count(info, "Pending skip to live cancelled"), 1u);
  EXPECT_FALSE(logs.contains_text("Sequence headers resent")) << logs.dump();
  buffer->enqueue_video(keyframe());  // disarmed: no cut
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);
}

TEST_F(DelayRoutesTest, SkipWithNothingConnectedGoesLiveAndResendsAlways) {
  serve_controller();
  c()._get_or_create_stream_buffer("stream_1");  // a stopped buffer: nothing to arm a skip on
  support::attach_connected_relay(c(), "stream_1");
  support::LogCapture logs;
  // The second skip changes no delay, yet it resends the headers again, which gives the count of 2
  // below. The body is not JSON and the route does not mind.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json(post("/api/skip_to_live", "ignored")),
              Json({{"success", true}, {"pending", false}, {"message", "Skipped to live"}}));
  }
  EXPECT_EQ(logs.count(info, "Sequence headers resent after skip to live (targets: 1)"), 2u);
  // Going live without a publisher leaves the mode at disconnected, not live.
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::disconnected);
}

// With no publisher the delay is only requested: it holds across a stop and a
// start of the controller, and a stream that comes later is built with it.
TEST_F(DelayRoutesTest, ADelayChosenWithNoPublisherSurvivesStopAndStartAndAppliesToALaterBuffer) {
  serve_controller();
  // With no stream there is nothing to cut or fill, so the request is not pending and the mode
  // stays building_delay.
  EXPECT_EQ(json(post("/api/set_delay", R"({"delay_ms": 30000})")),
            selection(30000, 30000, false, false, 30000, "building_delay"));
  EXPECT_EQ(post("/api/stop", "").result_int(), 200);
  EXPECT_EQ(post("/api/start", "").result_int(), 200);
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::building_delay);
  // The buffer is created only here, after the restart, so its 30000 can come only from the delay
  // the controller kept.
  EXPECT_EQ(c()._get_or_create_stream_buffer("stream_1")->delay_ms(), 30000);
}

// ---- instant delay -----------------------------------------------------------------

TEST_F(DelayRoutesTest, InstantDelayDefaults) {
  serve_controller();
  const auto res = call({.target = "/api/instant_delay"});
  EXPECT_EQ(res.result_int(), 200);
  // The raw text is compared, which also pins the key order and whole-number format. The maximum
  // of 300 is the 300000 ms capacity in seconds.
  EXPECT_EQ(res.body(), R"({"enabled":false,"preload_s":60,"max_preload_s":300})");
}

// Each refused body leaves the record, the settings file and the buffers as they were.
TEST_F(DelayRoutesTest, InstantDelayRefusals) {
  serve_controller();
  // One started and one stopped buffer, because an accepted window reaches both kinds and a
  // refused one must reach neither.
  auto running = delayed_stream("stream_1", 0);
  auto stopped = c()._get_or_create_stream_buffer("stream_2");
  const auto file_before = support::read_file(settings_path());
  // The file must exist before the first request. Otherwise the comparison at the end could pass
  // by matching two failed reads.
  ASSERT_TRUE(file_before);
  const std::string invalid = "Invalid JSON";
  const std::string boolean = "enabled must be a boolean";
  const std::string choices = "preload_s must be one of [30, 60, 120, 180, 240, 300]";
  // Types are strict: 0 and 1 are not booleans, and true or "60" is not a window length. A body
  // with one good and one bad field is refused whole, so "enabled": true beside 45 does not switch
  // the feature on. In the last row the fault in enabled is the one reported.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", invalid},
      {"", invalid},
      {"[1]", invalid},  // JSON but no object: refused as a body this route cannot read
      {"\"x\"", invalid},
      {"3", invalid},
      {"null", invalid},
      {R"({"enabled": "yes"})", boolean},
      {R"({"enabled": 0})", boolean},
      {R"({"enabled": 1})", boolean},
      {R"({"enabled": null})", boolean},
      {R"({"preload_s": 45})", choices},
      {R"({"preload_s": true})", choices},
      {R"({"preload_s": "60"})", choices},
      {R"({"preload_s": NaN})", choices},
      {R"({"enabled": true, "preload_s": 45})", choices},
      {R"({"enabled": "yes", "preload_s": 60})", boolean},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    const auto res = post("/api/instant_delay", body);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(json(res), Json({{"success", false}, {"error", error}}));
  }
  EXPECT_EQ(support::ControllerProbe::instant_delay(c()), InstantDelaySettings{});
  EXPECT_EQ(support::read_file(settings_path()), file_before);
  EXPECT_EQ(running->standby_ms(), 0);
  EXPECT_EQ(stopped->standby_ms(), 0);
}

TEST_F(DelayRoutesTest, InstantDelayAcceptedWindowsReachEveryBuffer) {
  serve_controller();
  auto running = delayed_stream("stream_1", 0);
  auto stopped = c()._get_or_create_stream_buffer("stream_2");
  // Reads the file anew at each call, so the checks see what was saved and not just what the
  // controller holds in memory.
  auto stored = [&] { return Json::parse(*support::read_file(settings_path()))["instant_delay"]; };

  // preload_s is left out, so the default 60 s applies and both buffers get 60 × 1000 = 60000 ms.
  auto res = post("/api/instant_delay", R"({"enabled": true})");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"success":true,"enabled":true,"preload_s":60,"max_preload_s":300})");
  EXPECT_EQ(running->standby_ms(), 60000);
  EXPECT_EQ(stopped->standby_ms(), 60000);
  EXPECT_EQ(stored(), Json({{"enabled", true}, {"preload_s", 60}}));

  // 120.0 equals one of the choices and is accepted, then stored as the integer 120. The empty
  // object after it is a valid request that changes nothing.
  EXPECT_EQ(json(post("/api/instant_delay", R"({"preload_s": 120.0})"))["preload_s"], 120);
  EXPECT_EQ(running->standby_ms(), 120000);
  EXPECT_EQ(json(post("/api/instant_delay", "{}"))["preload_s"], 120);
  EXPECT_EQ(stored(), Json({{"enabled", true}, {"preload_s", 120}}));

  // Set by hand to show that switching the feature off also clears this mark in the session.
  c()._session_for("stream_1").standby_live_gap = true;
  res = post("/api/instant_delay", R"({"enabled": false})");
  // Switching off drops the buffers' window to 0 but keeps the chosen 120 s for the next time it
  // is enabled.
  EXPECT_EQ(json(res), Json({{"success", true}, {"enabled", false}, {"preload_s", 120}, {"max_preload_s", 300}}));
  EXPECT_EQ(running->standby_ms(), 0);
  EXPECT_EQ(stopped->standby_ms(), 0);
  EXPECT_FALSE(c()._session_for("stream_1").standby_live_gap);
}

TEST_F(DelayRoutesTest, InstantDelayWindowIsBoundedByTheCapacity) {
  serve_controller();
  // Lowered before the buffer is created, so that buffer and route work with the same 120 s
  // capacity.
  c().buffer_seconds = 120.0;
  auto buffer = c()._get_or_create_stream_buffer("stream_1");
  support::ControllerProbe::instant_delay(c()).enabled = true;

  // The choice is kept as asked while the window is bounded: min(300, 120) s gives 120000 ms. The
  // answer shows both numbers, so a preload_s above max_preload_s is expected here.
  auto res = json(post("/api/instant_delay", R"({"preload_s": 300})"));
  EXPECT_EQ(res, Json({{"success", true}, {"enabled", true}, {"preload_s", 300}, {"max_preload_s", 120}}));
  EXPECT_EQ(buffer->standby_ms(), 120000);
  EXPECT_EQ(json(call({.target = "/api/instant_delay"}))["max_preload_s"], 120);

  support::ControllerProbe::instant_delay(c()).enabled = false;
  // While the feature is off the choice is still recorded, but no window is applied.
  res = json(post("/api/instant_delay", R"({"preload_s": 300})"));
  EXPECT_EQ(res["preload_s"], 300);
  EXPECT_EQ(buffer->standby_ms(), 0);
}

// A save that fails is answered as a failure with its reason, never as a
// success; the values asked for stay in force (the buffers follow them) until
// the next start. The failures are ones that fail for root too.
TEST_F(DelayRoutesTest, InstantDelayAnswersAFailedSave) {
  namespace fs = std::filesystem;
  serve_controller();
  auto buffer = c()._get_or_create_stream_buffer("stream_1");
  const std::string folder = dir_.path() + "/Quillhaven";
  const std::string file = settings_path();
  struct Case {
    const char* what;
    std::function<void()> break_it;
    std::string reason;
  };
  // The lambdas capture `file` and `folder` by reference, so both must outlive this list. An
  // ASSERT inside one leaves just that lambda, not the test.
  const std::vector<Case> cases = {
      {"a folder in the file's place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "cannot be read (Is a directory)"},
      {"a FIFO in the file's place",
       [&] {
         // Opening a FIFO for reading normally waits for a writer, so the save has to recognise it
         // and refuse instead of hanging the request.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "cannot be read (not a regular file"},
      {"the settings folder replaced by a file",
       [&] {
         fs::remove_all(folder);
         support::write_file(folder, "x");
       },
       "cannot create the settings folder"},
      {"a read-only file system",
       [&] { set_settings_file_hooks({.rename = [](const std::string&, const std::string&) { return EROFS; }}); },
       "Read-only file system"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The hooks go first, because the last row's failing rename would also break the
    // _write_settings() below. Removing the folder then undoes an earlier row's damage, including
    // a plain file in its place, and a good file with default values is written.
    set_settings_file_hooks({});
    fs::remove_all(folder);
    support::ControllerProbe::instant_delay(c()) = InstantDelaySettings{};
    c()._write_settings();
    ASSERT_TRUE(fs::is_regular_file(file));
    // Back to 0, so the 30000 found later must come from this row's request.
    buffer->set_standby_ms(0);
    k.break_it();

    const auto res = post("/api/instant_delay", R"({"enabled": true, "preload_s": 30})");
    EXPECT_EQ(res.result_int(), 500);
    const Json body = json(res);
    EXPECT_EQ(body["success"], false);
    const std::string error = body.value("error", "");
    EXPECT_TRUE(error.starts_with("settings not saved: ")) << error;
    EXPECT_NE(error.find(k.reason), std::string::npos) << error;

    // The failed save does not roll anything back: the record, the buffer's window (30 s as 30000
    // ms) and a later GET all show the values asked for.
    EXPECT_EQ(support::ControllerProbe::instant_delay(c()), (InstantDelaySettings{.enabled = true, .preload_s = 30}));
    EXPECT_EQ(buffer->standby_ms(), 30000);
    EXPECT_EQ(json(call({.target = "/api/instant_delay"})),
              Json({{"enabled", true}, {"preload_s", 30}, {"max_preload_s", 300}}));
  }
  // The hooks outlive the request that used them, so the failing rename must be taken out before a
  // save can work again.
  set_settings_file_hooks({});
  fs::remove_all(folder);
  EXPECT_EQ(post("/api/instant_delay", R"({"enabled": false})").result_int(), 200);
  // The request named just enabled. The 30 written here comes from the settings kept in memory
  // after the failed saves, and the save recreated the removed folder.
  EXPECT_EQ(Json::parse(*support::read_file(file))["instant_delay"], Json({{"enabled", false}, {"preload_s", 30}}));
}

// ---- the guard ---------------------------------------------------------------------

TEST_F(DelayRoutesTest, PostsFromAnotherSiteAreRefusedAndChangeNothing) {
  serve_controller();
  auto buffer = delayed_stream("stream_1", 30000);
  const auto file_before = support::read_file(settings_path());
  const std::vector<std::pair<std::string, std::string>> foreign = {{"Origin", "http://evil.example"}};
  // Both outcomes of set_delay are tried: 0 would arm a skip, while 5000 would take effect at
  // once. A leak through the guard would therefore show in either the pending skip or the delay
  // below.
  const std::pair<std::string, std::string> requests[] = {
      {"/api/set_delay", R"({"delay_ms": 0})"},
      {"/api/set_delay", R"({"delay_ms": 5000})"},
      {"/api/skip_to_live", ""},
      {"/api/instant_delay", R"({"enabled": true, "preload_s": 30})"},
  };
  for (const auto& [target, body] : requests) {
    SCOPED_TRACE(target + " " + body);
    const auto res = post(target, body, foreign);
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(json(res), Json({{"error", "forbidden_origin"}}));
  }
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 30000);
  EXPECT_EQ(support::ControllerProbe::mode(c()).load(), DelayMode::delayed);
  EXPECT_FALSE(pending_skip());
  EXPECT_EQ(support::ControllerProbe::instant_delay(c()), InstantDelaySettings{});
  EXPECT_EQ(buffer->standby_ms(), 0);
  EXPECT_EQ(support::read_file(settings_path()), file_before);

  // The same from the UI's own origin goes through.
  const std::string own = "http://127.0.0.1:" + std::to_string(web_port());
  // The same body as the second refused request, now accepted, which shows that the Origin decided
  // the outcome and not the content.
  EXPECT_EQ(post("/api/set_delay", R"({"delay_ms": 5000})", {{"Origin", own}}).result_int(), 200);
  EXPECT_EQ(support::ControllerProbe::delay_ms(c()).load(), 5000);
}

}  // namespace
}  // namespace qh
