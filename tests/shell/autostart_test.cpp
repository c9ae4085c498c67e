// The start with the desktop session: the autostart entry, the settings key,
// and their log lines.
#include "infra/settings_file.hpp"
#include "shell/desktop_app.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

// The Exec value back to its arguments, by the desktop entry rules: the
// string escapes, then the quoting, then "%%".
std::vector<std::string> exec_arguments(const std::string& value) {
  // The entry carries two layers of escaping, so the outer one comes off first. A backslash in a
  // path is four in the file, two after this pass and one after the quoting pass below.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      // An escape other than s, n, t or r gives the escaped character itself, which is how a
      // doubled backslash becomes one. A lone backslash at the very end falls to the else branch
      // and is kept.
      unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // `any` records that an argument has begun. It lets "" count as an empty argument, while a run
  // of spaces adds none.
  bool quoted = false, any = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters; before any other it stays in
      // the argument as it is.
      if (c == '\\' && i + 1 < unescaped.size() && std::string("\"`$\\").find(unescaped[i + 1]) != std::string::npos) {
        cur += unescaped[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  // This runs after the splitting, on finished arguments: "/opt/100%%/quillhaven" becomes
  // "/opt/100%/quillhaven". A single '%' is left alone, so an unescaped one still shows in the
  // comparison.
  for (auto& a : args) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

std::string exec_value(const std::string& entry) {
  // The leading line break ties the match to the start of a line, so a key that merely ends in
  // "Exec=" is not taken.
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  // Six is the length of the searched text, line break included.
  const size_t start = at + 6;
  // With no later line break, find gives npos, and the resulting huge count makes substr take
  // everything to the end.
  return entry.substr(start, entry.find('\n', start) - start);
}

// Points the three variables that decide the folders into a temporary directory, so no test
// touches the real settings or autostart entry. `tmp` must stay declared before `env_`, whose
// initializer uses it.
class Autostart : public ::testing::Test {
 protected:
  Autostart()
      : env_({{"APPDATA", tmp.file("appdata")}, {"XDG_CONFIG_HOME", tmp.file("xdg")}, {"HOME", tmp.file("home")}}) {}
  // The seams are set by a free function and not on an app, so an exe_path left behind would reach
  // the next test.
  ~Autostart() override { set_shell_seams({}); }

  std::string entry() const { return tmp.file("xdg") + "/autostart/quillhaven.desktop"; }
  std::string config() const { return tmp.file("appdata") + "/Quillhaven/quillhaven_config.json"; }
  void put_entry() {
    fs::create_directories(tmp.file("xdg") + "/autostart");
    support::write_file(entry(), "[Desktop Entry]\nType=Application\nName=Old\nExec=old\n");
  }

  support::TempDir tmp;
  support::ScopedEnv env_;
};

TEST_F(Autostart, FirstStartWithNothingThereDoesNothing) {
  // Captures before the app exists, because the lines under test would come from its constructor.
  support::LogCapture logs;
  DesktopApp app;
  EXPECT_FALSE(app.startup_enabled());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(Autostart, AStaleEntryIsRemovedAtStart) {
  // An explicit false and a missing key must both count as off.
  for (const char* settings : {R"({"startup_enabled": false})", "{}"}) {
    // Put back in each round, since the app of the round before has removed it.
    put_entry();
    fs::create_directories(tmp.file("appdata") + "/Quillhaven");
    support::write_file(config(), settings);
    support::LogCapture logs;
    DesktopApp app;
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Cleaning up stale startup shortcut")) << settings;
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Startup shortcut removed")) << settings;
    EXPECT_FALSE(fs::exists(entry())) << settings;
  }
}

TEST_F(Autostart, AnEntryIsKeptWhenTheKeySaysSo) {
  put_entry();
  fs::create_directories(tmp.file("appdata") + "/Quillhaven");
  support::write_file(config(), R"({"startup_enabled": true})");
  DesktopApp app;
  EXPECT_TRUE(app.startup_enabled());
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(Autostart, ToggleOnWritesAValidEntryForAnyPathAndOnlyItsKey) {
  // Each path has one thing that needs care in an Exec value: a space, a quote, a backtick, a
  // dollar sign, a backslash, a percent sign or non-ASCII letters.
  const std::vector<std::string> paths = {
      "/opt/Quill haven/bin/quillhaven", "/opt/a\"b/quillhaven", "/opt/a`b/quillhaven", "/opt/$HOME/quillhaven",
      "/opt/a\\b/quillhaven",            "/opt/100%/quillhaven", "/opt/Ünïcødé Été/quillhaven",
  };
  // The other keys as the settings writer lays them out.
  const SettingsDocument others = SettingsDocument::parse(R"({"language": "fr", "delay": 1.5, "nested": {"a": [1, 2]}})");
  // Written by the same writer that the toggle's result is compared through, so a difference in
  // bytes means a changed key and not another layout.
  write_settings_file(config(), others);
  const std::string before = *support::read_file(config());
  for (const auto& path : paths) {
    set_shell_seams({.exe_path = path});
    DesktopApp app;
    support::LogCapture logs;
    app.set_startup_enabled(true);
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Startup shortcut created: " + entry())) << logs.dump();
    const auto text = support::read_file(entry());
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(support::mode_of(entry()), 0644);
    // Exactly two arguments: a space in the path must not split it, and the flag must stay
    // separate.
    EXPECT_EQ(exec_arguments(exec_value(*text)), (std::vector<std::string>{path, "--minimized"})) << *text;
    std::string out;
    // Needs the desktop-file-validate tool on the machine. The empty output is checked too, so a
    // mere warning fails the test.
    EXPECT_EQ(support::run_command({"desktop-file-validate", entry()}, &out), 0) << path << "\n" << out;
    EXPECT_EQ(out, "") << path;

    auto doc = read_settings_file(config());
    EXPECT_EQ(doc["startup_enabled"], true);
    // Without the key, the file is byte for byte what it was.
    doc.erase("startup_enabled");
    write_settings_file(tmp.file("without_key.json"), doc);
    EXPECT_EQ(support::read_file(tmp.file("without_key.json")), before) << path;
  }
}

TEST_F(Autostart, APathWithALineBreakIsRefusedAndTheKeyStillSaved) {
  // Written out raw, this path would end the Exec line early and add "X-Other=1/quillhaven" as a
  // line of its own.
  set_shell_seams({.exe_path = std::string("/opt/evil\nX-Other=1/quillhaven")});
  DesktopApp app;
  support::LogCapture logs;
  app.set_startup_enabled(true);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to create startup shortcut: ")) << logs.dump();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(read_settings_file(config())["startup_enabled"], true);
}

TEST_F(Autostart, ToggleOffWithoutAnEntryLogsNothing) {
  DesktopApp app;
  support::LogCapture logs;
  // The key is still written as false, although there is no entry to remove and so nothing to log.
  app.set_startup_enabled(false);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  EXPECT_EQ(read_settings_file(config())["startup_enabled"], false);
}

TEST_F(Autostart, AnEntryThatCannotBeDeletedGivesTwoWarnings) {
  // Root may delete anything: the removal runs in a child as user nobody,
  // with the entry's folder closed to it.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Built before the entry is put there; otherwise its cleanup at start would already remove it.
  DesktopApp app;
  put_entry();
  // The way down to the entry is open to the child; its folder is not writable.
  for (const auto& p : {tmp.path(), tmp.file("xdg")}) ::chmod(p.c_str(), 0755);
  ::chmod((tmp.file("xdg") + "/autostart").c_str(), 0555);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Code 10 lies outside the values of `bad`, so a failed switch can be told from a missing
    // warning.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
    support::LogCapture logs;
    app._configure_startup(false);
    // The child's log lines stay in its own memory, so the result travels as exit bits: 1 for the
    // first warning, 2 for the second, 3 for both. _exit skips the destructors, which would
    // otherwise act on the parent's temporary folder.
    int bad = 0;
    if (logs.count(spdlog::level::warn, "Could not remove startup shortcut: ") != 1) bad |= 1;
    if (logs.count(spdlog::level::warn, "Please manually delete: " + entry()) != 1) bad |= 2;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(entry()));
  ::chmod((tmp.file("xdg") + "/autostart").c_str(), 0755);
}

TEST_F(Autostart, OverlappingTogglesEndInTheLaterState) {
  set_shell_seams({.exe_path = std::string("/usr/bin/quillhaven")});
  DesktopApp app;
  for (int round = 0; round < 20; ++round) {
    std::thread on([&] { app.set_startup_enabled(true); });
    std::thread off([&] { app.set_startup_enabled(false); });
    on.join();
    off.join();
    // Either thread may come last, so no fixed state is expected, only that the flag, the entry
    // and the saved key agree.
    const bool state = app.startup_enabled();
    EXPECT_EQ(fs::exists(entry()), state) << round;
    EXPECT_EQ(read_settings_file(config())["startup_enabled"], state) << round;
  }
}

TEST_F(Autostart, AnEmptyAppdataMeansTheXdgFolder) {
  // Laid over the fixture's own setting: the variable exists but is empty, and must count as not
  // set.
  support::ScopedEnv empty({{"APPDATA", ""}});
  DesktopApp app;
  EXPECT_EQ(app._get_config_path(), tmp.file("xdg") + "/Quillhaven/quillhaven_config.json");
  EXPECT_EQ(get_lock_file_path(), tmp.file("xdg") + "/Quillhaven/quillhaven.lock");
  EXPECT_EQ(support::mode_of(tmp.file("xdg") + "/Quillhaven") & 0777, 0700);
}

}  // namespace
}  // namespace qh::shell
