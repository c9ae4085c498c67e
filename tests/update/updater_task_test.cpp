// The updater unit and its rule as files under a temporary root, the probe,
// start and elevation through fake systemctl and pkexec scripts, and the
// relauncher with the real sh and flock.
#include "update/updater_task.hpp"

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/install_tree.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace qh::update {
namespace {

namespace fs = std::filesystem;
using support::InstallTree;
using support::read_file;
using support::write_file;

// The body comes without its interpreter line. The mode is set after the write, because a script
// that is not executable could not be started as a tool.
void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A tool folder: systemctl and pkexec record their arguments (one per line)
// and answer from files of the folder; sh and flock are the real ones.
struct FakeTools {
  // The scripts find this folder again through dirname "$0", so the files a test writes with at()
  // are the ones the scripts read as their answers.
  support::TempDir dir;
  std::string at(const std::string& name) const { return dir.file(name); }
  FakeTools() {
    // Each call appends one line with its arguments joined by spaces, so tests can check the
    // number and order of calls. Without an .rc file, start and daemon-reload exit 0; is-active
    // exits 3 unless the file "active" exists. With "hang" present, show puts a sleep in the
    // background, records its pid and waits for it.
    write_script(at("systemctl"), R"SH(d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/systemctl.calls"
case "$1" in
  show) if [ -e "$d/hang" ]; then sleep 60 & echo $! > "$d/sleeper"; wait; fi
        cat "$d/loadstate" 2>/dev/null; exit 0 ;;
  start) exit "$(cat "$d/start.rc" 2>/dev/null || echo 0)" ;;
  is-active) [ -e "$d/active" ] && exit 0; exit 3 ;;
  daemon-reload) exit "$(cat "$d/reload.rc" 2>/dev/null || echo 0)" ;;
esac
exit 1
)SH");
    // The arguments of the latest call replace the earlier ones, one per line, so a path with
    // spaces that stays on one line was passed as one argument. With "pkexec.loads" present the
    // script also turns the load state to loaded before it exits, as a working registration would.
    write_script(at("pkexec"), R"SH(d=$(dirname "$0")
printf '%s\n' "$@" > "$d/pkexec.args"
[ -e "$d/pkexec.loads" ] && echo loaded > "$d/loadstate"
exit "$(cat "$d/pkexec.rc" 2>/dev/null || echo 0)"
)SH");
    // The table is given this folder alone, so the real tools have to appear in it under their own
    // names.
    fs::create_symlink("/bin/sh", at("sh"));
    fs::create_symlink("/usr/bin/flock", at("flock"));
  }
  platform::ToolTable table() const { return platform::ToolTable(dir.path()); }
  std::string calls() const { return read_file(at("systemctl.calls")).value_or(""); }
};

// A runner that records and starts nothing.
struct SpyRunner {
  // The count is shared by pointer because the runner is handed over by value: each copy adds to
  // the same number, and the test still reads it through its own SpyRunner.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  ChildRunner runner() const {
    return [calls = calls](const auto&, const auto&, double) {
      ++*calls;
      platform::ChildResult r;
      // The answer is a success, so a false result in a test cannot be blamed on a failing child.
      r.started = true;
      r.exit_status = 0;
      return r;
    };
  }
};

// What systemd makes of a quoted ExecStart program: quotes removed, then
// "%%" undone; nothing else ("$" stays as it stands in the program's path).
std::string systemd_unquote(const std::string& word) {
  // The first and last characters are dropped unchecked, so the word must have its quotes at both
  // ends.
  const std::string plain = word.substr(1, word.size() - 2);
  std::string out;
  for (size_t i = 0; i < plain.size(); ++i) {
    out += plain[i];
    // The first percent sign is already copied, so only the second is skipped: "100%% x" becomes
    // "100% x", "%%%%" becomes "%%", and a single "%" stays.
    if (plain[i] == '%' && i + 1 < plain.size() && plain[i + 1] == '%') ++i;
  }
  return out;
}

// systemd's own reading of a unit file, where systemd-analyze is installed:
// its output when it refuses, empty when it accepts, none without the tool.
std::optional<std::string> systemd_verify(const std::string& unit_file) {
  if (!fs::exists("/usr/bin/systemd-analyze")) return std::nullopt;
  std::string out;
  const int rc = support::run_command({"/usr/bin/systemd-analyze", "verify", "--man=no", unit_file}, &out);
  // The status is added so that a refusal that prints nothing still differs from the empty string
  // that means acceptance.
  return rc == 0 ? std::string() : out + " (status " + std::to_string(rc) + ")";
}

// This is compared byte for byte with the written file, so a change to the rule's text has to be
// made here too. If one condition fails, the function returns nothing and polkit goes on to other
// rules and the action's defaults.
const char* const kRule = R"(// Local active users may start the Quillhaven updater, and do nothing else with it.
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.systemd1.manage-units" &&
        action.lookup("unit") == "quillhaven-updater.service" &&
        action.lookup("verb") == "start" &&
        subject.local && subject.active) {
        return polkit.Result.YES;
    }
});
)";

TEST(UpdaterTaskRegistration, WritesRootOnlyUnitAndRuleAndReloads) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root";
  InstallTree tree;
  FakeTools tools;
  const UpdaterTask task(tree.root(), tools.table());
  ASSERT_TRUE(task.register_task(tree.at("opt/quillhaven/quillhaven")));
  EXPECT_EQ(task.unit_path(), tree.at("etc/systemd/system/quillhaven-updater.service"));
  EXPECT_EQ(task.rule_path(), tree.at("etc/polkit-1/rules.d/50-quillhaven-updater.rules"));
  // The program was passed with the temporary root in front, but the unit must name it as seen
  // from inside that root: <root>/opt/quillhaven/quillhaven becomes /opt/quillhaven/quillhaven.
  const std::string unit =
      "[Unit]\nDescription=Quillhaven updater for all users\n\n[Service]\nType=oneshot\n"
      "ExecStart=\"/opt/quillhaven/quillhaven\" --system-update\nTimeoutStartSec=30min\n";
  // read_file returns an optional, so a missing file fails the comparison and is not taken for an
  // empty one.
  EXPECT_EQ(read_file(task.unit_path()), unit);
  EXPECT_EQ(read_file(task.rule_path()), std::string(kRule));
  for (const auto& file : {task.unit_path(), task.rule_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so none of
    // those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // Comparing the whole record shows that one reload serves both files.
  EXPECT_EQ(tools.calls(), "daemon-reload\n");

  // Again: the same single unit, no temporary file left beside it.
  ASSERT_TRUE(task.register_task(tree.at("opt/quillhaven/quillhaven")));
  EXPECT_EQ(read_file(task.unit_path()), unit);
  for (const auto& folder : {tree.at("etc/systemd/system"), tree.at("etc/polkit-1/rules.d")}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << folder;
  }

  // A failed reload is a failed registration.
  write_file(tools.at("reload.rc"), "1");
  // The same path was registered twice above, so only the changed reload code can turn the result
  // to false.
  EXPECT_FALSE(task.register_task(tree.at("opt/quillhaven/quillhaven")));
}

TEST(UpdaterTaskRegistration, ExecStartNamesAnAwkwardPathAsSystemdRunsIt) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root";
  struct Case {
    std::string rel;   // the program's folder under the root
    std::string word;  // the program as ExecStart writes it
  };
  // A percent sign is doubled because systemd would read it as the start of a specifier. Dollar
  // signs, braces, semicolons, spaces and UTF-8 letters stay as they are inside the quotes.
  const std::vector<Case> cases = {
      {"opt/quillhaven", "\"/opt/quillhaven/quillhaven\""},
      {"opt/quill 100% $HOME", "\"/opt/quill 100%% $HOME/quillhaven\""},
      {"opt/a${B};c \xc3\xbc", "\"/opt/a${B};c \xc3\xbc/quillhaven\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    InstallTree tree;
    FakeTools tools;
    // The modes are set explicitly so that the umask does not decide them; a group-writable
    // program folder would be refused.
    fs::create_directories(tree.at(c.rel));
    ::chmod(tree.at(c.rel).c_str(), 0755);
    write_file(tree.at(c.rel + "/quillhaven"), "#!/bin/sh\n");
    ::chmod(tree.at(c.rel + "/quillhaven").c_str(), 0755);
    const UpdaterTask task(tree.root(), tools.table());
    ASSERT_TRUE(task.register_task(tree.at(c.rel + "/quillhaven")));
    const std::string unit = read_file(task.unit_path()).value_or("");
    const std::string key = "ExecStart=";
    const auto start = unit.find(key) + key.size();
    // The end is found by the argument that follows the program, since the path itself may contain
    // spaces.
    const auto end = unit.find(" --system-update\n", start);
    ASSERT_NE(end, std::string::npos) << unit;
    const std::string word = unit.substr(start, end - start);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(systemd_unquote(word), "/" + c.rel + "/quillhaven");
    // systemd itself reads the same program, found where the tree holds it.
    support::TempDir units;
    // systemd-analyze looks for the program on the real file system, so this unit names the full
    // path under the temporary root. The file carries the unit's own name because systemd takes
    // the unit type from the suffix.
    write_file(units.file(TASK_NAME), unit_text(tree.at(c.rel + "/quillhaven")));
    if (const auto refusal = systemd_verify(units.file(TASK_NAME))) EXPECT_EQ(*refusal, "");
  }
}

TEST(UpdaterTaskRegistration, RefusalsStartNothingAndWriteNothing) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root";
  // A root-only folder `rel` holding the program.
  const auto in_folder = [](const std::string& rel) {
    // The folder name is captured by value because the outer lambda's parameter is gone by the
    // time the case runs.
    return [rel](const InstallTree& t) {
      fs::create_directories(t.at(rel));
      ::chmod(t.at(rel).c_str(), 0755);
      write_file(t.at(rel + "/quillhaven"), "#!/bin/sh\n");
      ::chmod(t.at(rel + "/quillhaven").c_str(), 0755);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const InstallTree&)> change;
    std::string rel;
  };
  // Folder "optx" begins with the letters of "opt", so a comparison of bare prefixes without the
  // slash would wrongly accept it. The other cases lie under opt and are refused for the reason
  // each name gives.
  const std::vector<Case> cases = {
      {"outside the roots", [](const InstallTree&) {}, "optx/q/quillhaven"},
      {"missing", [](const InstallTree&) {}, "opt/quillhaven/missing"},
      {"a folder, not a file", [](const InstallTree&) {}, "opt/quillhaven"},
      {"a group-writable folder", [](const InstallTree& t) { ::chmod(t.at("opt/quillhaven").c_str(), 0775); },
       "opt/quillhaven/quillhaven"},
      {"a folder owned by nobody",
       [](const InstallTree& t) { (void)::chown(t.at("opt/quillhaven").c_str(), support::kNobodyUid, 0); },
       "opt/quillhaven/quillhaven"},
      {"a line break",
       [](const InstallTree& t) {
         // The file exists with mode 0755, which leaves the line break as the reason to refuse.
         // Written into the unit, it would end the ExecStart line and begin another.
         write_file(t.at("opt/quillhaven/quill\nhaven"), "x");
         ::chmod(t.at("opt/quillhaven/quill\nhaven").c_str(), 0755);
       },
       "opt/quillhaven/quill\nhaven"},
      // Paths that systemd refuses to run ("Executable name contains special
      // characters", "String is not UTF-8 clean").
      {"a double quote", in_folder("opt/quill\"haven"), "opt/quill\"haven/quillhaven"},
      {"a single quote", in_folder("opt/quill'haven"), "opt/quill'haven/quillhaven"},
      {"a backslash", in_folder("opt/quill\\haven"), "opt/quill\\haven/quillhaven"},
      {"not UTF-8", in_folder("opt/quill\xffhaven"), "opt/quill\xffhaven/quillhaven"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    c.change(tree);
    SpyRunner spy;
    const UpdaterTask task(tree.root(), platform::ToolTable("/nonexistent"), spy.runner());
    std::string why;
    EXPECT_FALSE(task.register_task(tree.at(c.rel), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(task.request_task_registration(tree.at(c.rel)));
    // The count covers both calls above: neither the reload nor the elevation may be reached with
    // a refused path.
    EXPECT_EQ(*spy.calls, 0);
    // With no etc in the tree, not even the folders for the unit and the rule were made.
    EXPECT_FALSE(fs::exists(tree.at("etc")));
  }
}

TEST(UpdaterTaskProbe, ReadsLoadStateAndStartCode) {
  FakeTools tools;
  const UpdaterTask task("/", tools.table());
  // The fake show exits 0 each time, so the text alone decides. The doubled "loaded" shows that
  // the whole output must match, not just its first line.
  for (auto [state, loaded] :
       {std::pair{"loaded\n", true}, std::pair{"not-found\n", false}, std::pair{"garbage\x01\n", false},
        std::pair{"loaded\nloaded\n", false}, std::pair{"", false}}) {
    write_file(tools.at("loadstate"), state);
    EXPECT_EQ(task.task_installed(), loaded) << state;
  }
  // 61 is the length of the expected line with its newline, so this compares the first of the five
  // probe calls.
  EXPECT_EQ(tools.calls().substr(0, 61), "show --property=LoadState --value quillhaven-updater.service\n");
  for (auto [rc, ok] : {std::pair{"0", true}, std::pair{"1", false}, std::pair{"5", false}}) {
    write_file(tools.at("start.rc"), rc);
    EXPECT_EQ(task.trigger_task(), ok) << rc;
  }
  // With --no-block, systemctl returns once the job is queued; otherwise it would wait for the
  // oneshot unit to finish, which may take up to its 30 minutes.
  EXPECT_NE(tools.calls().find("start --no-block quillhaven-updater.service\n"), std::string::npos);
  // A tool that cannot be started is a plain false.
  EXPECT_FALSE(UpdaterTask("/", platform::ToolTable("/nonexistent")).task_installed());
  EXPECT_FALSE(UpdaterTask("/", platform::ToolTable("/nonexistent")).trigger_task());
}

TEST(UpdaterTaskProbe, AHangingToolIsFalseAndItsGroupIsGone) {
  FakeTools tools;
  // The stored answer is "loaded", so the probe would be true if the script ever got to print it.
  // False has to come from the 0.5 second limit.
  write_file(tools.at("loadstate"), "loaded\n");
  write_file(tools.at("hang"), "");
  TaskLimits limits;
  limits.probe = 0.5;
  const UpdaterTask task("/", tools.table(), {}, limits);
  EXPECT_FALSE(task.task_installed());
  // The sleep is a child of the script, not of the test, so killing the script alone would leave
  // it running. Its recorded pid shows whether the whole group was ended.
  const std::string sleeper = read_file(tools.at("sleeper")).value_or("");
  ASSERT_FALSE(sleeper.empty());
  const std::string pid = sleeper.substr(0, sleeper.find('\n'));
  // Killed: gone, or at most a zombie waiting for its new parent (the kernel
  // ends a killed process a moment after the signal).
  std::string stat;
  EXPECT_TRUE(support::eventually(
      [&] {
        // A missing file reads as empty, which means the process is gone. Otherwise the state
        // letter follows the command name in parentheses, as in "1234 (sleep) Z 1".
        stat = read_file("/proc/" + pid + "/stat").value_or("");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      5.0))
      << stat;
}

TEST(UpdaterTaskElevation, AsksPkexecWithThePathAsOneArgument) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root";
  InstallTree tree;
  // A shell would split this name at the space, expand $HOME and end the command at the semicolon,
  // so the path arrives whole only if no shell reads it.
  const std::string rel = "opt/quill haven $HOME;q";
  fs::create_directories(tree.at(rel));
  ::chmod(tree.at(rel).c_str(), 0755);
  write_file(tree.at(rel + "/quillhaven"), "#!/bin/sh\n");
  ::chmod(tree.at(rel + "/quillhaven").c_str(), 0755);
  const std::string exe = tree.at(rel + "/quillhaven");

  FakeTools tools;
  const UpdaterTask task(tree.root(), tools.table());
  // A user's installation: no call at all.
  EXPECT_FALSE(task.request_task_registration(tree.at("optx/q/quillhaven")));
  EXPECT_FALSE(fs::exists(tools.at("pkexec.args")));

  write_file(tools.at("loadstate"), "not-found\n");
  write_file(tools.at("pkexec.rc"), "126");
  EXPECT_FALSE(task.request_task_registration(exe)) << "refused";
  write_file(tools.at("pkexec.rc"), "0");
  // Exit 0 from pkexec is not enough: the unit must also be loaded afterwards, and here the load
  // state still says not-found.
  EXPECT_FALSE(task.request_task_registration(exe)) << "still not found";
  EXPECT_EQ(read_file(tools.at("pkexec.args")), exe + "\n--register-updater-task\n");
  write_file(tools.at("pkexec.loads"), "");
  EXPECT_TRUE(task.request_task_registration(exe));
}

// --- relauncher ---------------------------------------------------------------

struct Relaunch {
  // The tools must stay the first member, because the two paths below are built from them and
  // members are initialised in order of declaration.
  FakeTools tools;
  std::string program = tools.at("program");
  std::string lock = tools.at("lock");
  Relaunch() {
    // The arguments are written to a temporary name and then renamed, after the environment is
    // stored. Once args.txt exists, both files are therefore complete and can be read at once.
    write_script(program, R"SH(d=$(dirname "$0")
env > "$d/env.txt"
printf '%s\n' "$@" > "$d/args.tmp"
mv "$d/args.tmp" "$d/args.txt"
)SH");
    write_file(lock, "");
  }
  bool started() const { return fs::exists(tools.at("args.txt")); }
  bool wait_started(double limit_s = 20.0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (!started() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return started();
  }
  // The delays are in seconds. The deadline of 60 lies far beyond the waits in these tests, so a
  // start seen in them comes from the lock or the unit becoming free.
  static RelaunchDelays short_delays() {
    RelaunchDelays d;
    d.first = 0.2;
    d.poll = 0.1;
    d.deadline = 60;
    d.last = 0.2;
    return d;
  }
};

TEST(Relauncher, StartsMinimizedOnceTheLockIsFreeWithTheDesktopEnvironment) {
  Relaunch r;
  support::ScopedEnv env({{"DISPLAY", ":77"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/qh-bus"}});
  // A flock lock belongs to the open file description, which a child would share by inheriting the
  // descriptor. Without O_CLOEXEC the relauncher itself could keep the lock held after the close
  // below.
  const int held = ::open(r.lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(spawn_relauncher(r.program, r.lock, Relaunch::short_delays(), r.tools.table()));
  // With 0.2 seconds before the first look and 0.2 before the start, a relauncher that ignored the
  // lock would have started the program after about 0.4 seconds, well inside this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // many looks
  EXPECT_FALSE(r.started()) << "started while the lock was held";
  ::close(held);
  ASSERT_TRUE(r.wait_started());
  EXPECT_EQ(read_file(r.tools.at("args.txt")), "--minimized\n");
  const std::string seen = read_file(r.tools.at("env.txt")).value_or("");
  EXPECT_NE(seen.find("DISPLAY=:77\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/qh-bus\n"), std::string::npos);
  EXPECT_EQ(seen.find("QH_RELAUNCH_"), std::string::npos) << "the script's values leak into the program";
}

TEST(Relauncher, WaitsWhileTheUnitIsActive) {
  Relaunch r;
  // The lock is free in this test, so only the unit's active state can hold the start back.
  // Removing the file later makes is-active exit 3.
  write_file(r.tools.at("active"), "");
  ASSERT_TRUE(spawn_relauncher(r.program, r.lock, Relaunch::short_delays(), r.tools.table()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(r.started()) << "started while the unit was active";
  EXPECT_NE(r.tools.calls().find("is-active --quiet quillhaven-updater.service"), std::string::npos);
  fs::remove(r.tools.at("active"));
  EXPECT_TRUE(r.wait_started());
}

TEST(Relauncher, IdleStartsAfterTheFirstAndLastDelays) {
  Relaunch r;
  RelaunchDelays d = Relaunch::short_delays();
  d.first = 0.4;
  d.last = 0.4;
  // The clock is read before the spawn, so the measured time includes both delays: 0.4 + 0.4
  // seconds gives the lower bound of 800 ms. Being late is limited only by wait_started.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(spawn_relauncher(r.program, r.lock, d, r.tools.table()));
  ASSERT_TRUE(r.wait_started());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(800));
}

TEST(Relauncher, OutlivesTheProcessThatSpawnedIt) {
  Relaunch r;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, so the destructors of its copy of the fixture and the exit
    // handlers of the test program do not run in it. Its exit status carries the result back to
    // the parent.
    const bool ok = spawn_relauncher(r.program, r.lock, Relaunch::short_delays(), r.tools.table());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Reaping the child proves that the spawner has ended before the test waits for the program,
  // which is due about 0.4 seconds after the spawn.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(r.wait_started());
}

}  // namespace
}  // namespace qh::update
