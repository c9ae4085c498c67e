// The streaming-software endpoints and the encoder's pages on the fake clock:
// which status polls record a page, the freshness windows, the grace windows
// that decide when a known page counts as removed, the choice's POST, and a
// detection that fails inside.
#include "software/streaming_software.hpp"

#include "support/controller_fixture.hpp"
#include "support/controller_probe.hpp"
#include "support/ffmpeg.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_test_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qh {
namespace {

using software::SoftwareWatcher;

// Most tests here call the controller's handlers directly, without a server, and time moves only
// through sleeper_.advance. Those that need HTTP, its origin check or its error answers call
// serve() after build().
class StreamingSoftwareTest : public support::ControllerFixture {
 protected:
  // A controller on the fake clock, built over a settings document.
  void build(const Json& settings = Json::object()) {
    std::filesystem::create_directories(dir_.file("Quillhaven"));
    // Written before make(), because the controller takes its choice and its page marks from this
    // file when it is constructed.
    support::write_file(settings_path(), settings.dump());
    // One fake clock fills all four roles, so a single advance moves every window together.
    make({.monotonic = &sleeper_, .hires = &sleeper_, .wall = &sleeper_, .sleeper = &sleeper_});
    SoftwareWatcher::Readers readers;
    readers.service = [this](const std::filesystem::path& p, int port) {
      // Both switches are looked at on each read, so a test can set them after build(). With hold_
      // null, the read goes straight through.
      if (reader_throws_) throw std::runtime_error("reader failed");
      if (hold_) hold_->hold();
      return software::read_service(p, port);
    };
    // Replaces the controller's own watcher with one that looks in the temporary folder. It shares
    // the fake clock, so the ten-second process list ages together with the page windows.
    c().setup_inspection().watcher() = SoftwareWatcher(
        dir_.path(), [this] { return sleeper_.monotonic(); },
        [this] {
          ++lists_;
          return procs_;
        },
        std::move(readers));
    // From here on a settings file can only come from a later save, which is what written() relies
    // on.
    std::filesystem::remove(settings_path());  // what the construction wrote
  }
  // OBS Studio set to stream to our ingest.
  void obs_fixture() {
    const std::string profile = dir_.file("obs-studio/basic/profiles/Main");
    std::filesystem::create_directories(profile);
    support::write_file(dir_.file("obs-studio/user.ini"), "[Basic]\nProfile=Stream\nProfileDir=Main\n");
    // Uses the port the ingest really has, since a service counts as configured only if its server
    // points at our own port.
    support::write_file(
        profile + "/service.json",
        Json{{"settings", {{"server", "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live"}}}}.dump());
  }
  std::string settings_path() const { return dir_.file("Quillhaven/quillhaven_config.json"); }
  // The settings file as the last write left it (null: no write since it was removed).
  Json written() {
    // Saves may still be under way when a handler has returned; reading before they are done could
    // miss the file.
    support::ControllerProbe::settings_saves(c()).wait_idle();
    const auto text = support::read_file(settings_path());
    Json doc = text ? Json::parse(*text) : Json(nullptr);
    // Each call uses up what it found, so a second call answers null unless something was saved in
    // between.
    std::filesystem::remove(settings_path());
    return doc;
  }

  // An empty argument leaves its header out altogether, so the cases test a missing header and not
  // an empty one.
  void poll_status(const std::string& agent, const std::string& referer, const std::string& visibility = "") {
    http::Request req;
    req.method = "GET";
    req.path = "/api/status";
    if (!agent.empty()) req.headers.emplace_back("User-Agent", agent);
    if (!referer.empty()) req.headers.emplace_back("Referer", referer);
    if (!visibility.empty()) req.headers.emplace_back("X-QH-Visibility", visibility);
    c()._note_obs_client(req);
  }
  // A visible page sends no visibility header here, so its absence has to count as visible.
  void poll_page(const std::string& page, bool hidden = false) {
    poll_status(OBS_UA, "http://127.0.0.1:" + std::to_string(web_port()) + "/" + page, hidden ? "hidden" : "");
  }
  // Takes the query without its question mark and runs the handler's coroutine on the test's loop
  // until it has answered.
  Json get(const std::string& query = "") {
    http::Request req;
    req.method = "GET";
    req.path = "/api/streaming_software";
    req.target = req.path + (query.empty() ? "" : "?" + query);
    req.query = query;
    http::Response res;
    // The lambda captures nothing: parameters are copied into the coroutine's frame, captures are
    // not. The pointers stay valid because this function waits for the end.
    await([](StreamController* c, http::Request req, http::Response* out) -> aio::Awaitable<void> {
      *out = co_await c->_api_streaming_software_get(req);
    }(&c(), req, &res));
    EXPECT_EQ(res.status, 200);
    return Json::parse(res.body);
  }
  Json page(const Json& answer, const char* kind) { return answer["sources"][kind]; }
  // The expected state of one page. "now" is a poll within its window, "ever" the mark kept in the
  // settings; in these tests "detected" is true exactly where "ever" is.
  static Json status(bool now, bool ever, bool detected) {
    return {{"now", now}, {"ever", ever}, {"detected", detected}};
  }

  // The part that matters is "OBS/", in capitals; the plain browser's agent in the tests lacks it.
  static constexpr const char* OBS_UA = "Mozilla/5.0 (X11; Linux x86_64) Chrome/103.0 Safari/537.36 OBS/30.0.0";
  // A read that the test holds until it lets it go (or, on a loop that the
  // read would block, until a bound passes, so that such a test fails rather
  // than hangs).
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, released = false;
    // Runs on the thread that reads the file. The wait gives up the mutex, so the test can look at
    // the flags meanwhile, and the predicate also covers a release that came before the wait.
    void hold() {
      std::unique_lock lock(mutex);
      entered = true;
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
      // Also set when the ten seconds ran out. A test that has not called release() yet can tell
      // from this that the read was not held any longer.
      released = true;
    }
    // Reads either flag under the lock, chosen by a pointer to member, since the reading thread
    // may be writing it.
    bool is(bool Hold::*flag) {
      std::lock_guard lock(mutex);
      return this->*flag;
    }
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
  };

  std::set<std::string> procs_ = {"obs64.exe"};
  int lists_ = 0;
  bool reader_throws_ = false;
  std::shared_ptr<Hold> hold_;
};

TEST_F(StreamingSoftwareTest, StatusPollsThatRecordAPage) {
  build();
  const std::string base = "http://127.0.0.1:3000";
  const std::string browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36";
  struct Case {
    std::string agent;
    std::string referer;
    // The query and extra slashes around the name do not matter, so "//stream//" still counts as
    // the overlay, but a further path part as in "/stream/extra" does.
    const char* kind;  // nullptr: nothing recorded
  } cases[] = {
      {OBS_UA, base + "/stream?x=1", "overlay"},
      {OBS_UA, base + "/dock/", "dock"},
      {"Streamlabs Desktop/1.0", base + "//stream//", "overlay"},
      {OBS_UA, base + "/", nullptr},
      {OBS_UA, base + "/widget", nullptr},
      {OBS_UA, base + "/stream/extra", nullptr},
      {OBS_UA, base, nullptr},
      {OBS_UA, "", nullptr},
      {"Mozilla/5.0 obs/30.0.0", base + "/stream", nullptr},  // markers are case-sensitive
      {browser, base + "/stream", nullptr},
      {"", base + "/dock", nullptr},
  };
  // A reference to the controller's live record, so clearing it also makes the controller forget
  // the polls.
  auto& pages = c().setup_inspection().obs_pages();
  for (const auto& k : cases) {
    // Emptied before each case, so the size below tells about this poll alone.
    pages.client_seen.clear();
    poll_status(k.agent, k.referer);
    if (k.kind) {
      EXPECT_EQ(pages.client_seen.size(), 1u) << k.agent << " " << k.referer;
      EXPECT_EQ(pages.client_seen.count(k.kind), 1u) << k.agent << " " << k.referer;
    } else {
      EXPECT_TRUE(pages.client_seen.empty()) << k.agent << " " << k.referer;
    }
  }
}

TEST_F(StreamingSoftwareTest, FirstPollEverWritesTheMarkOnce) {
  build();
  support::LogCapture logs;
  poll_page("stream");
  const Json doc = written();
  ASSERT_TRUE(doc.is_object());
  // The record has both pages, though only one has polled.
  EXPECT_EQ(doc["obs_sources_seen"], (Json{{"overlay", true}, {"dock", false}}));
  poll_page("stream");
  poll_page("stream", true);
  EXPECT_TRUE(written().is_null()) << "later polls write nothing";
  poll_page("dock");
  // The overlay's mark is still there although the file was removed in between: the controller
  // saves from memory and does not read the file back.
  EXPECT_EQ(written()["obs_sources_seen"], (Json{{"overlay", true}, {"dock", true}}));
  // Only the settings write speaks, once per write.
  EXPECT_EQ(logs.lines().size(), 2u) << logs.dump();
  EXPECT_EQ(logs.count(spdlog::level::info, "Server config saved"), 2u) << logs.dump();
}

TEST_F(StreamingSoftwareTest, FreshnessWindows) {
  build();
  poll_page("stream");
  poll_page("dock", /*hidden=*/true);
  struct Step {
    double after;
    bool overlay_now;
    bool dock_now;
  } steps[] = {{4.999, true, true}, {5.0, false, true}, {89.999, false, true}, {90.0, false, false}};
  double elapsed = 0;
  for (const auto& s : steps) {
    // Advances by the difference only, so the steps are 4.999, 0.001, 84.999 and 0.001 seconds.
    sleeper_.advance(s.after - elapsed);
    elapsed = s.after;
    const Json answer = get();
    EXPECT_EQ(page(answer, "overlay")["now"], s.overlay_now) << s.after;
    EXPECT_EQ(page(answer, "dock")["now"], s.dock_now) << s.after;
  }
  // A later visible poll of the dock takes the 5 s window again.
  poll_page("dock");
  sleeper_.advance(5.0);
  // Were the earlier hidden state kept, the dock would still be fresh here for another 85 seconds.
  EXPECT_EQ(page(get(), "dock")["now"], false);
}

TEST_F(StreamingSoftwareTest, KnownPagesAreAwaitedForNinetySecondsAfterStart) {
  // Both pages are known from the settings, but neither has polled this controller yet.
  build({{"streaming_software", "obs"}, {"obs_sources_seen", {{"overlay", true}, {"dock", true}}}});
  obs_fixture();
  // Running at the first look: settled once we have watched for 3 s, but
  // both pages are awaited.
  sleeper_.advance(3.0);
  Json answer = get();
  EXPECT_EQ(answer["detection"]["running"], true);
  EXPECT_EQ(answer["detection"]["configured"], true);
  EXPECT_EQ(page(answer, "overlay"), status(false, true, true));
  poll_page("dock");  // the dock shows up once, then stops
  EXPECT_EQ(page(get(), "dock"), status(true, true, true));
  // The clock goes from 3.0 to 89.999, just short of the 90 seconds. The dock polled at 3.0, so
  // its window ended at 8.0.
  sleeper_.advance(86.999);
  answer = get();
  EXPECT_EQ(page(answer, "overlay"), status(false, true, true));
  // A page that polled in this run is never awaited: gone once its window passed.
  EXPECT_EQ(page(answer, "dock"), status(false, false, false));
  // Only the dock's mark is withdrawn; the overlay is still awaited and keeps its own.
  EXPECT_EQ(written()["obs_sources_seen"], (Json{{"overlay", true}, {"dock", false}}));
  get();
  EXPECT_TRUE(written().is_null());
  sleeper_.advance(0.001);  // 90 s after construction
  EXPECT_EQ(page(get(), "overlay"), status(false, false, false));
  EXPECT_EQ(written()["obs_sources_seen"], (Json{{"overlay", false}, {"dock", false}}));
  get();
  EXPECT_TRUE(written().is_null()) << "written once";
}

TEST_F(StreamingSoftwareTest, StartGraceAfterTheEncoderIsSeenRunning) {
  build({{"streaming_software", "obs"}, {"obs_sources_seen", {{"overlay", true}, {"dock", false}}}});
  obs_fixture();
  procs_.clear();
  // Past the 90 seconds after the start, so that only the encoder's state can still keep the page.
  sleeper_.advance(100.0);
  EXPECT_EQ(page(get(), "overlay"), status(false, true, true)) << "not running: kept";
  procs_ = {"obs"};
  // The empty process list was taken just now and would be reused for ten seconds; fresh=1 drops
  // it, so the encoder is seen at this very moment.
  Json answer = get("fresh=1");  // the encoder starts: 15 s of grace from now
  EXPECT_EQ(answer["detection"]["running"], true);
  EXPECT_EQ(page(answer, "overlay"), status(false, true, true));
  // Counted from the look that first saw the encoder, at 100 seconds: the page is kept at 114.999
  // and gone at 115.
  sleeper_.advance(14.999);
  EXPECT_EQ(page(get(), "overlay"), status(false, true, true));
  EXPECT_TRUE(written().is_null());
  sleeper_.advance(0.001);
  EXPECT_EQ(page(get(), "overlay"), status(false, false, false));
  EXPECT_EQ(written()["obs_sources_seen"], (Json{{"overlay", false}, {"dock", false}}));
}

TEST_F(StreamingSoftwareTest, NoStartGraceWhenRunningAtTheFirstLook) {
  build({{"streaming_software", "obs"}, {"obs_sources_seen", {{"overlay", true}, {"dock", false}}}});
  obs_fixture();
  sleeper_.advance(100.0);
  // The first look already finds the encoder running, so no start was observed and the 15 seconds
  // do not apply. With the 90 seconds over as well, the mark goes at once.
  EXPECT_EQ(page(get(), "overlay"), status(false, false, false));
  EXPECT_EQ(written()["obs_sources_seen"]["overlay"], false);
}

TEST_F(StreamingSoftwareTest, WithoutAProgramOrWithOtherAPageNeverLosesEver) {
  for (const Json& choice : {Json(nullptr), Json("other")}) {
    build({{"streaming_software", choice}, {"obs_sources_seen", {{"overlay", true}, {"dock", true}}}});
    poll_page("dock");
    // Longer than every window in these tests, so a page that could be lost would be lost by now.
    sleeper_.advance(1000.0);
    const Json answer = get();
    EXPECT_EQ(answer["software"], choice);
    // No choice gives no detection at all, while "other" gives the short answer with its two keys.
    const Json detection = choice.is_null() ? Json(nullptr) : Json{{"software", "other"}, {"supported", false}};
    EXPECT_EQ(answer["detection"], detection);
    EXPECT_EQ(page(answer, "overlay"), status(false, true, true)) << choice;
    EXPECT_EQ(page(answer, "dock"), status(false, true, true)) << choice;
    EXPECT_TRUE(written().is_null()) << choice;
    // Not reset between the two rounds, so zero here means that neither choice ever asked for the
    // processes.
    EXPECT_EQ(lists_, 0);
  }
}

TEST_F(StreamingSoftwareTest, FreshOneForgetsTheCaches) {
  build({{"streaming_software", "obs"}});
  obs_fixture();
  support::LogCapture logs;
  struct Step {
    const char* query;
    int lists;
  } steps[] = {{"", 1}, {"", 1}, {"fresh=1", 2}, {"fresh=true", 2}, {"fresh=0&x=1", 2}, {"x=2&fresh=1", 3}};
  for (const auto& s : steps) {
    const Json answer = get(s.query);
    EXPECT_EQ(answer["detection"]["running"], true) << s.query;
    EXPECT_EQ(lists_, s.lists) << s.query;
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(StreamingSoftwareTest, StreamReceivedFollowsTheIngestConnection) {
  build();
  EXPECT_EQ(get()["stream_received"], false);
  // Sets the controller's flag directly; the test below gets the same answer from a real
  // connection.
  support::ControllerProbe::connected(c()) = true;
  EXPECT_EQ(get()["stream_received"], true);
  support::ControllerProbe::connected(c()) = false;
}

// A real publisher on the ingest, on the real clocks.
class StreamReceivedTest : public support::ControllerFixture {};

TEST_F(StreamReceivedTest, TrueWhileFfmpegIsConnected) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
  make();
  serve();
  auto received = [&] {
    return Json::parse(call({.target = "/api/streaming_software"}).body())["stream_received"].get<bool>();
  };
  EXPECT_FALSE(received());
  // Publishes for 30 seconds, longer than the 20 that the wait below allows, so it does not end by
  // itself first.
  auto publisher = support::start_ffmpeg_publisher("rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/key",
                                                   {.seconds = 30});
  // The connection makes progress only while the loop runs, so the test runs it until the flag
  // turns.
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return support::ControllerProbe::connected(c()).load(); }, 20.0));
  EXPECT_TRUE(received());
  // Signal 9 leaves the publisher no chance to say goodbye, so the controller has to notice the
  // closed connection.
  publisher.signal(9);
  publisher.wait(10.0);
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return !support::ControllerProbe::connected(c()).load(); }, 20.0));
  EXPECT_FALSE(received());
}

TEST_F(StreamingSoftwareTest, PostStoresTheChoice) {
  build();
  serve();
  const std::string origin = "http://127.0.0.1:" + std::to_string(web_port());
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"software": "OBS"})", 400, "invalid_software"},
      {R"({"software": 1})", 400, "invalid_software"},
      {R"({})", 400, "invalid_software"},
      {R"(["slobs"])", 400, "invalid_software"},
      {"not json", 400, "invalid_json"},
      {"", 400, "invalid_json"},
      {R"({"software": "slobs"})", 200, ""},
  };
  for (const auto& k : cases) {
    const auto res = call({.method = "POST",
                           .target = "/api/streaming_software",
                           .headers = {{"Origin", origin}, {"Content-Type", "application/json"}},
                           .body = k.body});
    EXPECT_EQ(res.result_int(), k.status) << k.body;
    const Json answer = Json::parse(res.body());
    if (k.error.empty()) {
      EXPECT_EQ(answer, (Json{{"success", true}, {"software", "slobs"}}));
      EXPECT_EQ(written()["streaming_software"], "slobs");
    } else {
      EXPECT_EQ(answer, (Json{{"success", false}, {"error", k.error}})) << k.body;
      // A refused choice must not cause a save either.
      EXPECT_TRUE(written().is_null()) << k.body;
    }
  }
  EXPECT_EQ(support::ControllerProbe::streaming_software(c()), "slobs");
  EXPECT_EQ(Json::parse(call({.target = "/api/streaming_software"}).body())["software"], "slobs");

  // From a foreign origin: refused, nothing changes.
  const auto res = call({.method = "POST",
                         .target = "/api/streaming_software",
                         .headers = {{"Origin", "http://evil.example"}},
                         .body = R"({"software": "obs"})"});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(support::ControllerProbe::streaming_software(c()), "slobs");
  EXPECT_TRUE(written().is_null());
}

TEST_F(StreamingSoftwareTest, WhileAFileIsReadTheFeedsAndTheStatusGoOn) {
  build({{"streaming_software", "obs"}});
  obs_fixture();
  // Gives the feed a destination, without which no relay would be there to count the frames.
  support::ControllerProbe::use_custom_rtmp(c()) = true;
  support::ControllerProbe::custom_rtmp_server(c()) = "rtmp://dest.example/app";
  support::ControllerProbe::custom_stream_key(c()) = "dest_key";
  serve();
  // A publisher whose feed has its destination open.
  std::unique_ptr<support::RtmpTestClient> publisher;
  await([](uint16_t port, std::unique_ptr<support::RtmpTestClient>* out) -> aio::Awaitable<void> {
    *out = co_await support::RtmpTestClient::connect(port);
    co_await (*out)->handshake();
    co_await (*out)->publish("live", "obs");
  }(ingest_port(), &publisher));
  // Waits until the one relay is connected, so that frames sent later have somewhere to go.
  ASSERT_TRUE(
      support::run_until(ctx_, [&] { return relays_.made().size() == 1 && relays_.made()[0]->is_connected(); }));
  // Counts only the video among what the first relay has sent on, so other messages cannot pass
  // for frames.
  auto video_sent = [&] {
    size_t n = 0;
    for (const auto& sent : relays_.made()[0]->sent) n += sent.kind == "video";
    return n;
  };

  // Set only now, right before the request, so that the read to be held is the one for this
  // detection.
  hold_ = std::make_shared<Hold>();
  std::optional<support::HttpResponse> detection;
  // Started without waiting for it: await() would not return until the read had been let go.
  // fresh=1 makes sure that the file is really read.
  asio::co_spawn(
      ctx_,
      [](uint16_t port, std::optional<support::HttpResponse>* out) -> aio::Awaitable<void> {
        *out = co_await support::http_request(port, {.target = "/api/streaming_software?fresh=1"});
      }(web_port(), &detection),
      asio::detached);
  // From here the read is known to be under way; checks made earlier could pass before it had
  // begun.
  ASSERT_TRUE(support::run_until(ctx_, [&] { return hold_->is(&Hold::entered); }));

  // The read is held: frames still reach the destination, the status answers.
  const size_t before = video_sent();
  for (uint32_t ts : {0u, 40u, 80u}) {
    await(publisher->send_message(6, 9, 1, ts, Bytes{0x17, 0x01, 0, 0, 0, 0xAA}));
  }
  // Also ends when the hold has run out, so a loop blocked by the read leads to the failing check
  // below and not to a longer wait.
  EXPECT_TRUE(support::run_until(ctx_, [&] { return video_sent() > before || hold_->is(&Hold::released); }));
  EXPECT_GT(video_sent(), before);
  EXPECT_EQ(call({.target = "/api/status"}).result_int(), 200);
  // Still false means that the frames and the status got through while the read was held, and not
  // after its ten seconds.
  EXPECT_FALSE(hold_->is(&Hold::released)) << "the loop waited for the read";
  // The request itself is still open, as it needs the result of the held read.
  EXPECT_FALSE(detection.has_value());

  hold_->release();
  ASSERT_TRUE(support::run_until(ctx_, [&] { return detection.has_value(); }));
  EXPECT_EQ(detection->result_int(), 200);
  // The read then goes on as usual, so having been held does not change the answer.
  EXPECT_EQ(Json::parse(detection->body())["detection"]["configured"], true);
}

TEST_F(StreamingSoftwareTest, AFailingDetectionIsTheServersErrorAndTheLoopGoesOn) {
  build({{"streaming_software", "obs"}});
  obs_fixture();
  serve();
  // The service reader now throws, and the error leaves the watcher's detect; over HTTP it shows
  // as a 500.
  reader_throws_ = true;
  EXPECT_EQ(call({.target = "/api/streaming_software"}).result_int(), 500);
  reader_throws_ = false;
  // The same request works as soon as the reader does, without fresh=1, so the failure was not
  // kept as a result.
  const auto res = call({.target = "/api/streaming_software"});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(Json::parse(res.body())["detection"]["configured"], true);
  EXPECT_EQ(call({.target = "/api/status"}).result_int(), 200);
}

}  // namespace
}  // namespace qh
