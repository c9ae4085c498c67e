// The detection of the broadcasting software: fixture folders under a
// temporary base folder, a fake clock, a fake process lister and counting
// readers; then one real process in /proc.
#include "platform/process_list.hpp"
#include "software/streaming_software.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace qh::software {
namespace {

// Creates the missing parent folders first, so a test can name a file deep in a fixture tree
// without building the folders itself.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  support::write_file(path.string(), bytes);
}

// Moves a file's modification time on by `ns` nanoseconds.
void touch(const fs::path& path, int64_t ns = 1'000'000'000) {
  // The shift starts from the file's current time. After a rewrite it makes a changed time
  // certain, even where both writes fall into one tick of the file system's clock; a negative `ns`
  // moves the time back.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::nanoseconds(ns));
}

const std::string OUR_SERVICE = R"({"settings": {"server": "rtmp://127.0.0.1:1935/live", "key": "k-123"}})";

// gtest builds a new fixture object for each test, so the folder is empty and the counters are
// zero at its start. Watchers made within one test share the clock, the process set and the
// counters.
class WatcherTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path(); }
  fs::path obs() const { return base() / "obs-studio"; }
  fs::path profile(const std::string& dir = "Main") const { return obs() / "basic" / "profiles" / dir; }

  // OBS Studio with the profile "Stream" (folder Main) streaming to us.
  void full_obs() {
    // The name "Stream" and the folder "Main" differ, so an answer shows which of the two it took:
    // the name is reported, the folder is where the files are read.
    write_file(obs() / "user.ini", "[Basic]\nProfile=Stream\nProfileDir=Main\n");
    write_file(profile() / "service.json", OUR_SERVICE);
    // The canvas key is present but empty, which must answer false; a profile without basic.ini
    // answers null instead.
    write_file(profile() / "basic.ini", "[Stream1]\nEnableMultitrackVideo=true\nMultitrackExtraCanvas=\n");
  }

  // Each call gives a watcher with empty caches that still counts into the same fixture. The
  // lambdas hold `this`, so the watcher must not outlive the test.
  SoftwareWatcher watcher() {
    SoftwareWatcher::Readers readers;
    // Wraps the real reader, so the count is of calls the watcher makes past its cache. The pair
    // becomes a two-element array, name then folder, with null for a part that was not found.
    readers.profile = [this](const fs::path& dir) {
      ++profile_reads_;
      auto [name, folder] = obs_active_profile(dir);
      return Json::array({name ? Json(*name) : Json(nullptr), folder ? Json(folder->string()) : Json(nullptr)});
    };
    readers.service = [this](const fs::path& p, int port) {
      // Counted before the throw, so a failed read is counted too.
      ++service_reads_;
      if (throw_in_reader_) throw std::runtime_error("reader failed");
      return read_service(p, port);
    };
    readers.outputs = [this](const fs::path& p) {
      ++outputs_reads_;
      return read_outputs(p);
    };
    return SoftwareWatcher(
        base(), [this] { return now_; },
        [this] {
          // Counted before the throw as well: a failed listing is one listing. The set is copied
          // at each listing, so a change to procs_ shows only when the watcher lists again.
          ++lists_;
          if (lister_throws_) throw std::runtime_error("no snapshot");
          return procs_;
        },
        std::move(readers));
  }

  support::TempDir dir_;
  double now_ = 0.0;
  std::set<std::string> procs_ = {"obs64.exe", "bash"};
  bool lister_throws_ = false;
  bool throw_in_reader_ = false;
  int lists_ = 0, profile_reads_ = 0, service_reads_ = 0, outputs_reads_ = 0;
};

TEST_F(WatcherTest, OtherReadsNothingAndAnswersTwoKeys) {
  full_obs();
  SoftwareWatcher w = watcher();
  // The fixture is complete here, so the zero reads come from the program's name and not from
  // missing files. "OBS" is refused because the name is compared with its case.
  for (const char* program : {"other", "OBS", ""}) {
    EXPECT_EQ(w.detect(program, 1935), (Json{{"software", program}, {"supported", false}})) << program;
  }
  EXPECT_EQ(lists_ + profile_reads_ + service_reads_ + outputs_reads_, 0);
}

TEST_F(WatcherTest, FullObsFixture) {
  full_obs();
  support::LogCapture logs;
  SoftwareWatcher w = watcher();
  const Json d = w.detect("obs", 1935);
  // The server in the file is our own ingest, so it is reported as configured and the server is
  // left empty. Comparing the whole object also fails on a key too many.
  EXPECT_EQ(d, (Json{{"software", "obs"},
                     {"supported", true},
                     {"installed", true},
                     {"profile", "Stream"},
                     {"configured", true},
                     {"server", ""},
                     {"service", ""},
                     {"key_present", true},
                     {"bandwidth_test", false},
                     {"multitrack", true},
                     {"extra_canvas", false},
                     {"running", true}}));
  // Searches the whole answer as text, so the stream key is found whichever field it might slip
  // into.
  EXPECT_EQ(d.dump().find("k-123"), std::string::npos);
  // Another ingest port: not configured, the server shown.
  EXPECT_EQ(watcher().detect("obs", 1936)["server"], "rtmp://127.0.0.1:1935/live");
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(WatcherTest, MissingFoldersAndFiles) {
  // "running" is true with nothing installed, because it comes from the process list and not from
  // the folders. The two basic.ini values are null for unknown, not false.
  const Json nothing = {{"software", "obs"},     {"supported", true},       {"installed", false},
                        {"profile", nullptr},    {"configured", false},     {"server", ""},
                        {"service", ""},         {"key_present", false},    {"bandwidth_test", false},
                        {"multitrack", nullptr}, {"extra_canvas", nullptr}, {"running", true}};
  EXPECT_EQ(watcher().detect("obs", 1935), nothing);
  // Installed, no profile that exists.
  write_file(obs() / "user.ini", "[Basic]\nProfileDir=Gone\n");
  Json installed = nothing;
  installed["installed"] = true;
  EXPECT_EQ(watcher().detect("obs", 1935), installed);
  // A profile without its two files.
  fs::create_directories(profile());
  // Without a Profile line the folder's name stands in, hence "Main" below.
  write_file(obs() / "user.ini", "[Basic]\nProfileDir=Main\n");
  installed["profile"] = "Main";
  EXPECT_EQ(watcher().detect("obs", 1935), installed);
}

TEST_F(WatcherTest, ReadersRunAgainOnlyWhenAModificationTimeChanges) {
  full_obs();
  SoftwareWatcher w = watcher();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.detect("obs", 1935)["configured"]);
  EXPECT_EQ(profile_reads_, 1);
  EXPECT_EQ(service_reads_, 1);
  EXPECT_EQ(outputs_reads_, 1);

  // A new time (even one nanosecond, even backwards) is read again.
  write_file(profile() / "service.json", R"({"settings": {"server": "rtmp://far.example/app"}})");
  touch(profile() / "service.json", -1);
  EXPECT_EQ(w.detect("obs", 1935)["server"], "rtmp://far.example/app");
  EXPECT_EQ(service_reads_, 2);
  EXPECT_EQ(outputs_reads_, 1);

  // Deleted: not configured, and its entry is dropped (put back with the
  // same time, it is read again).
  const auto time = fs::last_write_time(profile() / "service.json");
  fs::remove(profile() / "service.json");
  EXPECT_FALSE(w.detect("obs", 1935)["configured"]);
  EXPECT_EQ(service_reads_, 2);
  write_file(profile() / "service.json", OUR_SERVICE);
  // With the old time back, an entry that outlived the deletion would match and the count would
  // stay at 2.
  fs::last_write_time(profile() / "service.json", time);
  EXPECT_TRUE(w.detect("obs", 1935)["configured"]);
  EXPECT_EQ(service_reads_, 3);

  // Invalid JSON is not parsed again until the file changes.
  write_file(profile() / "service.json", "{broken");
  touch(profile() / "service.json");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(w.detect("obs", 1935)["configured"]);
  EXPECT_EQ(service_reads_, 4);
  write_file(profile() / "service.json", OUR_SERVICE);
  // Two seconds, not one: the broken file was written moments ago and moved on by one, so this
  // keeps the two times well apart.
  touch(profile() / "service.json", 2'000'000'000);
  EXPECT_TRUE(w.detect("obs", 1935)["configured"]);
  EXPECT_EQ(service_reads_, 5);

  // forget reads everything again.
  w.forget();
  w.detect("obs", 1935);
  // Each of the three counts goes up by exactly one (1 to 2, 5 to 6, 1 to 2), so forget clears all
  // three kinds of entry.
  EXPECT_EQ(profile_reads_, 2);
  EXPECT_EQ(service_reads_, 6);
  EXPECT_EQ(outputs_reads_, 2);
}

TEST_F(WatcherTest, ObsWithOnlyGlobalIniIsReadAtEveryCall) {
  write_file(obs() / "global.ini", "[Basic]\nProfile=Old\nProfileDir=Main\n");
  write_file(profile() / "service.json", OUR_SERVICE);
  SoftwareWatcher w = watcher();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.detect("obs", 1935)["profile"], "Old");
  EXPECT_EQ(profile_reads_, 3);
  // The service file is cached by its own time, even while the profile is looked up at every call.
  EXPECT_EQ(service_reads_, 1);
  // With a user.ini the profile found is cached by user.ini's time, also
  // when global.ini named it.
  write_file(obs() / "user.ini", "[Basic]\nProfileDir=Gone\n");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(w.detect("obs", 1935)["profile"], "Old");
  EXPECT_EQ(profile_reads_, 3 + 1);
  // A user.ini under which no profile is found is read again at every call.
  fs::remove(obs() / "global.ini");
  // Without a new time the entry stored under user.ini would go on answering "Old", although
  // global.ini is gone.
  touch(obs() / "user.ini");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(w.detect("obs", 1935)["profile"], nullptr);
  EXPECT_EQ(profile_reads_, 4 + 2 + 1);  // the cached read and the direct one, then the direct one
}

TEST_F(WatcherTest, StreamlabsReadsItsSettingsFolder) {
  const fs::path slobs = base() / "slobs-client";
  write_file(slobs / "service.json",
             R"({"settings": {"server": "rtmp://live.example/app", "service": "Twitch", "bwtest": true}})");
  // The section exists but has neither multitrack key, so both values are null.
  write_file(slobs / "basic.ini", "[Stream1]\nOther=1\n");
  procs_ = {"streamlabs desktop.exe"};
  const Json d = watcher().detect("slobs", 1935);
  EXPECT_EQ(d, (Json{{"software", "slobs"},
                     {"supported", true},
                     {"installed", true},
                     {"profile", nullptr},
                     {"configured", false},
                     {"server", "rtmp://live.example/app"},
                     {"service", "Twitch"},
                     {"key_present", false},
                     {"bandwidth_test", true},
                     {"multitrack", nullptr},
                     {"extra_canvas", nullptr},
                     {"running", true}}));
  // The files lie directly in the program's folder, so no profile is looked up.
  EXPECT_EQ(profile_reads_, 0);
}

TEST_F(WatcherTest, ProcessListIsTakenEveryTenSeconds) {
  SoftwareWatcher w = watcher();
  struct Step {
    double at;
    int lists;
  } steps[] = {{0.0, 1}, {9.999, 1}, {10.0, 2}, {15.0, 2}, {20.0, 3}};
  for (const auto& s : steps) {
    now_ = s.at;
    EXPECT_TRUE(w._running("obs"));
    EXPECT_EQ(lists_, s.lists) << "at " << s.at;
  }
  // The clock stays at 20.0, so only forget can cause the fourth listing.
  w.forget();
  EXPECT_TRUE(w._running("obs"));
  EXPECT_EQ(lists_, 4) << "forget lists again at once";
  EXPECT_FALSE(w._running("slobs"));
  EXPECT_FALSE(w._running("other"));
}

TEST_F(WatcherTest, FailedListingCountsAsNotRunningForTenSeconds) {
  SoftwareWatcher w = watcher();
  lister_throws_ = true;
  EXPECT_FALSE(w._running("obs"));
  lister_throws_ = false;
  // The lister works again by now but is not asked: the failure of 0.0 is kept like a list, until
  // 10.0.
  now_ = 9.5;
  EXPECT_FALSE(w._running("obs"));
  EXPECT_EQ(lists_, 1);
  now_ = 10.0;
  EXPECT_TRUE(w._running("obs"));
  EXPECT_EQ(lists_, 2);
}

TEST_F(WatcherTest, ProcessNamesAreComparedLowerCased) {
  struct Case {
    std::set<std::string> procs;
    bool obs;
  } cases[] = {{{"obs64.exe"}, true},         {{"obs"}, true},   {{"OBS64.EXE"}, true}, {{"Obs"}, true},
               {{"obs-browser-page"}, false}, {{"obs64"}, false}};
  for (const auto& c : cases) {
    procs_ = c.procs;
    // A new watcher for each case, since the clock stands still and an old one would answer from
    // the first list.
    EXPECT_EQ(watcher()._running("obs"), c.obs) << *c.procs.begin();
  }
}

TEST_F(WatcherTest, AReaderErrorReachesTheCallerAndStoresNothing) {
  full_obs();
  SoftwareWatcher w = watcher();
  throw_in_reader_ = true;
  // Unlike a failed process listing, which is taken as not running, this exception passes through
  // detect.
  EXPECT_THROW(w.detect("obs", 1935), std::runtime_error);
  throw_in_reader_ = false;
  EXPECT_TRUE(w.detect("obs", 1935)["configured"]);
  // One failed read and one good one: the second call did not find a stored result of the first.
  EXPECT_EQ(service_reads_, 2);
}

TEST_F(WatcherTest, DefaultBaseFolderIsTheUserConfigFolder) {
  full_obs();
  support::ScopedEnv env({{"APPDATA", base().string()}});
  // No readers are given, so the built-in ones read the fixture's files.
  SoftwareWatcher w(
      std::nullopt, [] { return 0.0; }, [] { return std::set<std::string>{}; });
  EXPECT_EQ(w._root("obs"), obs());
  EXPECT_EQ(w._root("slobs"), base() / "slobs-client");
  EXPECT_TRUE(w.detect("obs", 1935)["configured"]);
}

// A real process named "obs" (a copy of sleep) in /proc.
TEST(ProcessNames, ARunningObsProcessIsSeenUntilItEnds) {
  support::TempDir dir;
  const fs::path exe = fs::path(dir.path()) / "obs";
  // The process is listed under the name of its executable file, so the copy must be called "obs".
  // It sleeps for 600 seconds, far longer than the test needs.
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  auto proc = support::Process::start({exe.string(), "600"});
  ASSERT_GT(proc.pid(), 0);
  // posix_spawn returns once the child has exec'd: it is in /proc now.
  bool listed = false;
  // Compares the pid too, so another process named "obs" on the machine cannot satisfy the check.
  for (const auto& p : platform::process_table()) listed = listed || (p.pid == proc.pid() && p.name == "obs");
  EXPECT_TRUE(listed);
  EXPECT_TRUE(process_names().contains("obs"));

  double now = 0.0;
  // Only the clock is replaced; the process list is the real one.
  SoftwareWatcher w(dir.path(), [&] { return now; });
  EXPECT_TRUE(w.detect("obs", 1935)["running"]);
  proc.signal(9);
  // A killed process stays in /proc as a zombie until its parent has waited for it, so the wait
  // must come before the next look.
  ASSERT_TRUE(proc.wait(10.0));
  // The list taken at 0.0 is reused until it is ten seconds old, so the clock has to move before
  // the end can be seen.
  now = 10.0;
  EXPECT_FALSE(w.detect("obs", 1935)["running"]);
}

}  // namespace
}  // namespace qh::software
