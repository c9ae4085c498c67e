// The desktop shell's part of the self-update: the install mode it stores in
// the controller, the update on offer and its dismissal, and the restart
// blockers against real processes, real sockets and ffmpeg.
#include "controller/server.hpp"
#include "shell/desktop_app.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_obs.hpp"
#include "support/ffmpeg.hpp"
#include "support/install_tree.hpp"
#include "support/scoped_env.hpp"
#include "update/system_updater.hpp"
#include "update/updater.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::ControllerProbe;

// The fixture redirects XDG_CONFIG_HOME into the test's own directory and offers two ways to read
// the controller's JSON: get() through the base fixture's call(), and curl_get() over a real HTTP
// connection. Tests call make() and then serve() before using either.
class UpdateShell : public support::ControllerFixture {
 protected:
  void SetUp() override {
    // The base set-up runs first because the path on the next line is built from dir_, which
    // belongs to the base fixture.
    ControllerFixture::SetUp();
    env_.emplace(support::ScopedEnv::Vars{{"XDG_CONFIG_HOME", dir_.file("xdg")}});
  }
  void TearDown() override {
    // The reverse order of SetUp: the environment override stays in force until the base tear-down
    // has finished.
    ControllerFixture::TearDown();
    env_.reset();
  }
  Json get(const std::string& target) {
    auto res = call({.method = "GET", .target = target});
    // EXPECT rather than ASSERT, since the helper has to return a value: a status other than 200
    // is recorded as a failure and the body is still parsed.
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Json::parse(res.body());
  }
  // The body of a GET through curl, while the test's loop serves it.
  Json curl_get(const std::string& target) {
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port()) + target;
    // curl runs on a second thread because this one must keep running ctx_ to answer it; waiting
    // for curl here directly would leave the request unserved. The URL is captured by value, so
    // the task doesn't depend on this function's local.
    auto answer = std::async(std::launch::async, [url] {
      std::string out;
      const int status = support::run_command({"curl", "-sS", "--max-time", "20", url}, &out, 30.0);
      return std::make_pair(status, out);
    });
    // The zero-second wait only polls the future, so the loop goes on serving between checks. If
    // the 30 seconds run out, answer.get() below still waits for the task, which ends by curl's
    // own limit of 20 seconds.
    EXPECT_TRUE(support::run_until(
        ctx_, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30.0));
    const auto [status, out] = answer.get();
    EXPECT_EQ(status, 0) << out;
    return Json::parse(out);
  }
  // Optional so that the override can start in SetUp, once dir_ can be used, and end at a chosen
  // point in TearDown.
  std::optional<support::ScopedEnv> env_;
};

update::UpdateInfo offer() {
  update::UpdateInfo info;
  info.version = "2.1.0";
  info.installer_url = "https://download.example/Quillhaven-Setup-2.1.0.deb";
  // 64 characters, the length of a SHA-256 digest in hex. The test of the status answer's keys
  // compares this value and the other five fields literally, so a change here must be repeated
  // there.
  info.sha256 = std::string(64, 'a');
  info.release_notes = "notes";
  info.release_notes_fr = "notes fr";
  info.release_notes_en = "notes en";
  return info;
}

// --- install mode ---------------------------------------------------------------

TEST_F(UpdateShell, InstallModeFollowsTheBuildTheFolderAndTheProbe) {
  if (!support::running_as_root()) GTEST_SKIP() << "the tree must be chowned to root";
  support::InstallTree tree;
  struct Case {
    const char* name;
    bool frozen;
    std::string exe;
    bool task;
    update::InstallMode mode;
    // How many times the task probe is expected to run. A user folder and an unpackaged build
    // expect 0 even though their rows set task to true: the mode must be settled without asking.
    int calls;
  };
  const std::vector<Case> cases = {
      {"root-owned /opt tree, task present", true, tree.at("opt/quillhaven/quillhaven"), true, "system_task", 1},
      {"root-owned /opt tree, task absent", true, tree.at("opt/quillhaven/quillhaven"), false, "uac", 1},
      {"a user folder", true, tree.at("home/user/quillhaven"), true, "user", 0},
      {"not the packaged build", false, tree.at("opt/quillhaven/quillhaven"), true, "dev", 0},
  };
  for (const auto& c : cases) {
    // A new app for each row, so that neither seams nor state carry over. The seams capture the
    // row and the counter by reference, which holds because the app dies in the same iteration.
    DesktopApp app;
    int calls = 0;
    app._update_seams.frozen = [&] { return c.frozen; };
    app._update_seams.program_path = [&] { return c.exe; };
    app._update_seams.root_prefix = tree.root();
    app._update_seams.task_installed = [&] {
      ++calls;
      return c.task;
    };
    EXPECT_EQ(app._install_mode(), c.mode) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  // This test binary is not the packaged build.
  EXPECT_EQ(DesktopApp()._install_mode(), "dev");
}

TEST_F(UpdateShell, TheServerThreadStoresTheModeOrUserWhenItRaises) {
  if (!support::running_as_root()) GTEST_SKIP() << "the tree must be chowned to root";
  support::InstallTree tree;
  make();
  serve();
  // A controller that no shell set reports "dev".
  EXPECT_EQ(get("/api/auto_update")["install_mode"], "dev");

  DesktopApp app;
  app._update_seams.frozen = [] { return true; };
  app._update_seams.program_path = [&] { return tree.at("opt/quillhaven/quillhaven"); };
  app._update_seams.root_prefix = tree.root();
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void, which can't stand in for a probe that answers bool.
  app._update_seams.task_installed = []() -> bool { throw std::runtime_error("probe failed"); };
  // The exception must not escape this call: the mode falls back to "user", checked both on the
  // controller and in the served answer.
  app._store_install_mode(c());
  EXPECT_EQ(c().install_mode(), "user");
  EXPECT_EQ(get("/api/auto_update")["install_mode"], "user");

  // The second store shows that the fallback isn't final: a probe that now succeeds replaces
  // "user" with "system_task".
  app._update_seams.task_installed = [] { return true; };
  app._store_install_mode(c());
  EXPECT_EQ(get("/api/auto_update")["install_mode"], "system_task");
}

// --- the update on offer ------------------------------------------------------------

TEST_F(UpdateShell, DismissalClearsBothRecordsOrOnlyTheShellsWithoutAController) {
  make();
  serve();
  // Kept in a local so that the check after the first dismissal can compare pointers: the
  // controller must still hold this very record, not merely an equal one.
  const auto record = std::make_shared<const update::PendingUpdate>(update::offer_record(offer()));
  c().set_pending_update(record);
  {
    // No controller yet: the shell's record alone.
    DesktopApp app;
    // The shell keeps an UpdateInfo while the controller keeps a PendingUpdate, so the two records
    // are set separately.
    app.set_pending_update(std::make_shared<const update::UpdateInfo>(offer()));
    app._handle_dismiss_update();
    EXPECT_EQ(app.pending_update(), nullptr);
    EXPECT_EQ(c().pending_update(), record);
  }
  DesktopApp app;
  // With the fixture's controller attached, the same dismissal must also clear the record that the
  // block above left in place.
  app.controller = controller_;
  app.set_pending_update(std::make_shared<const update::UpdateInfo>(offer()));
  // Shows that the offer is being served beforehand, so the null after the dismissal is a real
  // change.
  EXPECT_EQ(get("/api/status")["update_available"]["version"], "2.1.0");
  app._handle_dismiss_update();
  EXPECT_EQ(app.pending_update(), nullptr);
  EXPECT_EQ(c().pending_update(), nullptr);
  EXPECT_TRUE(get("/api/status")["update_available"].is_null());
}

TEST_F(UpdateShell, EachFormCarriesExactlyItsKeysOnTheStatusAnswer) {
  make();
  serve();
  c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::offer_record(offer())));
  const Json offered = curl_get("/api/status")["update_available"];
  // The whole object is compared, so an extra key fails the test just as a missing one does.
  EXPECT_EQ(offered, Json({{"version", "2.1.0"},
                           {"installer_url", "https://download.example/Quillhaven-Setup-2.1.0.deb"},
                           {"sha256", std::string(64, 'a')},
                           {"release_notes", "notes"},
                           {"release_notes_fr", "notes fr"},
                           {"release_notes_en", "notes en"}}));
  EXPECT_FALSE(offered.contains("failed_attempt"));

  // Replaces the offer in place, without clearing it first; no key of the offer's own may linger
  // in the next answer.
  c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::failed_attempt_record("2.1.0")));
  const Json failed = curl_get("/api/status")["update_available"];
  EXPECT_EQ(failed, Json({{"version", "2.1.0"}, {"release_notes", ""}, {"failed_attempt", true}}));
  for (const char* key : {"installer_url", "sha256", "release_notes_fr", "release_notes_en"}) {
    EXPECT_FALSE(failed.contains(key)) << key;
  }
}

TEST_F(UpdateShell, AWriterReplacesTheRecordWhileTheLoopServesStatus) {
  make();
  serve();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The writer cycles through three states by remainder: i = 3 stores an offer, i = 4 a failed
      // attempt, i = 5 nothing. Each store passes a newly built record or null, never an edit of
      // the current one.
      if (i % 3 == 0)
        c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::offer_record(offer())));
      if (i % 3 == 1) {
        c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::failed_attempt_record("2.1.0")));
      }
      if (i % 3 == 2) c().set_pending_update(nullptr);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // The sizes tell the forms apart: an offer has 6 keys and a failed attempt 3, so any other
    // count would mean a mixed record.
    const Json record = get("/api/status")["update_available"];
    // Whole records only: an offer, a failed attempt, or nothing.
    EXPECT_TRUE(record.is_null() || record.size() == 6 || record.size() == 3) << record.dump();
  }
  // The flag has to be set before the join, as the writer's loop has no other end.
  stop.store(true);
  writer.join();
}

// --- restart blockers ---------------------------------------------------------------

constexpr const char* kStream = "un flux est en cours";
constexpr const char* kProgram = "un logiciel de stream est ouvert";
// Expected when the process list can't be read during an automatic install: not knowing blocks the
// restart as a match would.
constexpr const char* kUnknown = "logiciels ouverts inconnus";

TEST_F(UpdateShell, RestartBlockerDecisionTable) {
  make();
  using Names = std::set<std::string>;
  using Lister = std::function<Names()>;
  // The unrelated "bash" shows that one matching name among others is enough.
  const Lister obs_list = [] { return Names{"obs", "bash"}; };
  const Lister slobs_list = [] { return Names{"streamlabs desktop.exe"}; };
  const Lister empty_list = [] { return Names{}; };
  const Lister throwing = []() -> Names { throw std::runtime_error("no list"); };
  struct Case {
    const char* name;
    bool connected;
    bool tcp;
    bool auto_install;
    Lister lister;
    // No value means the restart may go ahead.
    std::optional<std::string> reason;
  };
  // Read the rows in pairs: a stream blocks manual and automatic installs alike, while open
  // programs matter only to automatic ones. In "auto, tcp stream" the lister throws, yet the
  // expected reason is the stream, so the stream check takes precedence over the unknown list.
  const std::vector<Case> cases = {
      {"manual, obs open", false, false, false, obs_list, std::nullopt},
      {"auto, obs open", false, false, true, obs_list, kProgram},
      {"auto, streamlabs open", false, false, true, slobs_list, kProgram},
      {"manual, tcp stream", false, true, false, obs_list, kStream},
      {"auto, tcp stream", false, true, true, throwing, kStream},
      {"auto, controller connected", true, false, true, obs_list, kStream},
      {"manual, controller connected", true, false, false, empty_list, kStream},
      {"auto, lister throws", false, false, true, throwing, kUnknown},
      {"manual, lister throws", false, false, false, throwing, std::nullopt},
      {"auto, empty list", false, false, true, empty_list, std::nullopt},
  };
  for (const auto& c : cases) {
    DesktopApp app;
    app.controller = controller_;
    // The controller is shared by all rows, so each one sets the flag explicitly, true or false.
    ControllerProbe::connected(*controller_).store(c.connected);
    int tcp_calls = 0;
    app._update_seams.stream_in_progress = [&] {
      ++tcp_calls;
      return c.tcp;
    };
    app._update_seams.process_names = c.lister;
    EXPECT_EQ(app._restart_blocker(c.auto_install), c.reason) << c.name;
    // A connected controller answers alone.
    EXPECT_EQ(tcp_calls, c.connected ? 0 : 1) << c.name;
  }
  ControllerProbe::connected(*controller_).store(false);
}

TEST_F(UpdateShell, RestartBlockerWithoutAControllerAsksTheTables) {
  const std::string header = "  sl  local_address rem_address   st\n";
  const std::string established =
      "   0: 0100007F:078F 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 1 1\n";
  struct Case {
    const char* name;
    // No value means the table file isn't written at all, which is how a row stands for an
    // unreadable table.
    std::optional<std::string> tcp;
    bool auto_install;
    std::optional<std::string> reason;
  };
  // A table that is missing or cut off mid-address counts as a stream in progress, even for a
  // manual install; only a table that can be read and shows no connection lets the restart
  // through.
  const std::vector<Case> cases = {
      {"clean table, manual", header, false, std::nullopt},
      {"clean table, auto", header, true, std::nullopt},
      {"established, manual", header + established, false, kStream},
      {"IPv4 table unreadable, manual", std::nullopt, false, kStream},
      {"IPv4 table unreadable, auto", std::nullopt, true, kStream},
      {"IPv4 table garbled, auto", header + "   0: 0100007F:07", true, kStream},
  };
  for (const auto& c : cases) {
    support::TempDir proc;
    fs::create_directories(proc.file("net"));
    if (c.tcp) support::write_file(proc.file("net/tcp"), *c.tcp);
    DesktopApp app;
    // Runs the real table reader against the temporary directory instead of /proc. No controller
    // is attached, so this answer alone decides about the stream.
    app._update_seams.stream_in_progress = [&] { return update::stream_in_progress(update::INGEST_PORT, proc.path()); };
    app._update_seams.process_names = [] { return std::set<std::string>{}; };
    EXPECT_EQ(app._restart_blocker(c.auto_install), c.reason) << c.name;
  }
}

TEST_F(UpdateShell, RestartBlockerSeesARunningObs) {
  support::FakeObs obs;
  ASSERT_GT(obs.proc.pid(), 0);
  DesktopApp app;
  // Only the stream check is replaced. The process list stays the real one, so the last
  // expectation relies on no other streaming program being open on the machine.
  app._update_seams.stream_in_progress = [] { return false; };
  EXPECT_EQ(app._restart_blocker(false), std::nullopt);
  EXPECT_EQ(app._restart_blocker(true), kProgram);
  obs.proc.signal(9);
  // The wait must come before the next check: a killed child stays in the process table until its
  // parent has reaped it.
  obs.proc.wait(10);
  EXPECT_EQ(app._restart_blocker(true), std::nullopt);
}

// A plain listener on 127.0.0.1:1935: the kernel completes ffmpeg's connection
// whether or not it is accepted.
struct IngestPortHolder {
  // Opened by the member initialiser, before the constructor's body runs, and owned by this object
  // until the destructor closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool bound = false;
  IngestPortHolder() {
    // SO_REUSEADDR lets the bind succeed while connections from an earlier run still linger in
    // TIME_WAIT on this port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(update::INGEST_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only when both steps succeed; listen is skipped if bind fails. The test reads this to
    // skip itself when the port can't be had.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0;
  }
  ~IngestPortHolder() { ::close(fd); }
};

TEST_F(UpdateShell, AnFfmpegPublisherOnTheIngestPortBlocksEveryInstall) {
  if (!support::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is missing";
  IngestPortHolder ingest;
  if (!ingest.bound) GTEST_SKIP() << "port 1935 is taken";
  // The baseline: a socket that merely listens on the port isn't a stream, so a later true must
  // come from the publisher's connection.
  EXPECT_FALSE(update::stream_in_progress());
  // The publisher runs as nobody where the test may say so: whoever owns the
  // connection, it counts.
  std::vector<std::string> argv = support::ffmpeg_media_args({.seconds = 30});
  argv.insert(argv.end(), {"-f", "flv", "rtmp://127.0.0.1:1935/live/key"});
  if (support::running_as_root()) {
    // Inserted at the front so that setpriv drops to user and group 65534 and then runs the ffmpeg
    // command that follows it.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto publisher = support::Process::start(argv);
  // Waits for ffmpeg's connection to be made.
  bool seen = false;
  // Up to 200 polls with 50 ms between them, about 10 seconds, leave ffmpeg time to start and
  // connect.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = update::stream_in_progress();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(seen) << "ffmpeg's connection to 1935 is established";
  DesktopApp app;
  // An empty process list leaves the connection as the only possible reason, so both kinds of
  // install must report the stream.
  app._update_seams.process_names = [] { return std::set<std::string>{}; };
  EXPECT_EQ(app._restart_blocker(false), kStream);
  EXPECT_EQ(app._restart_blocker(true), kStream);
}

}  // namespace
}  // namespace qh::shell
