// The program as a whole, run as a child: the command line, the updater
// jobs' isolation, a settings folder it cannot use, one instance per user,
// the session's end in the server-only mode, the refusal of a taken web port,
// a taken ingest port, signals ignored from the start, later starts against
// the server-only mode, and a session end while any of the program's boxes is
// up. These runs bind the fixed ports 3000 and 1935.
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/web_clients.hpp"
#include "support/x_windows.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRAM = QH_TEST_PROGRAM;

bool wait_until(const std::function<bool()>& done, double limit_s = 20.0) {
  return support::eventually(done, limit_s, 20);
}

class Program : public ::testing::Test {
 protected:
  Program()
      : env_({{"APPDATA", tmp.file("appdata")},
              {"XDG_CONFIG_HOME", tmp.file("xdg")},
              {"HOME", tmp.file("home")},
              {"DISPLAY", std::nullopt},
              {"WAYLAND_DISPLAY", std::nullopt},
              {"XDG_ACTIVATION_TOKEN", std::nullopt},
              {"DESKTOP_STARTUP_ID", std::nullopt},
              {"LD_DEBUG", std::nullopt},
              {"NO_AT_BRIDGE", "1"},
              {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}}) {
    fs::create_directories(tmp.file("appdata"));
  }
  ~Program() override {
    release_single_instance_lock();
    if (event) ::close(event->fd);
  }

  std::string dir() const { return tmp.file("appdata") + "/Quillhaven"; }
  std::string lock() const { return dir() + "/quillhaven.lock"; }

  struct Child {
    support::Process process;
    std::string out_path, err_path;
    std::string out() const { return support::read_file(out_path).value_or(""); }
    std::string err() const { return support::read_file(err_path).value_or(""); }
  };
  // `ignored`: SIGHUP or SIGINT or both, which the program is then started
  // with ignored (set so just before the program runs, as nohup and a
  // script's background job have it), the other one at its default.
  Child start(const std::vector<std::string>& args, const support::ScopedEnv::Vars& vars = {},
              const std::vector<int>& ignored = {}) {
    support::ScopedEnv extra(vars);
    std::vector<std::string> argv{PROGRAM};
    if (!ignored.empty()) {
      std::string names;
      for (const int sig : ignored) names += std::string(names.empty() ? "" : ",") + ::sigabbrev_np(sig);
      argv = {"env", "--default-signal=HUP,INT", "--ignore-signal=" + names, PROGRAM};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string id = std::to_string(runs_++);
    Child c{{}, tmp.file("out" + id), tmp.file("err" + id)};
    c.process = support::Process::start(argv, c.out_path, c.err_path);
    return c;
  }
  // Runs to its end; the exit code.
  int run(Child& c, double limit_s = 20.0) {
    const auto code = c.process.wait(limit_s);
    EXPECT_TRUE(code) << "did not end: " << c.err();
    return code.value_or(-1);
  }
  std::string lock_pid() const { return support::read_file(lock()).value_or(""); }

  support::TempDir tmp;
  support::ScopedEnv env_;
  std::optional<ShowEvent> event;
  int runs_ = 0;
};

TEST_F(Program, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool lock;  // the program ran and held the lock
    std::string stdout_has, stderr_has;
  };
  const std::vector<Case> cases = {
      {{}, 0, true, "", ""},
      {{"--minimized"}, 0, true, "", ""},
      {{"--system-update"}, 2, false, "", ""},
      {{"--register-updater-task"}, 1, false, "", ""},
      {{"--system-update", "x"}, 2, false, "", "Usage"},
      {{"--System-Update"}, 2, false, "", "Usage"},
      {{"-h"}, 0, false, "Start the application minimized to system tray", ""},
      {{"--help"}, 0, false, "Quillhaven Desktop Application", ""},
      {{"--bogus"}, 2, false, "", "Usage"},
      {{"--minimized", "--bogus"}, 2, false, "", "Usage"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto child = start(c.args);
    if (c.lock) {
      EXPECT_TRUE(wait_until([&] { return lock_pid() == std::to_string(child.process.pid()); })) << name;
      EXPECT_TRUE(support::wait_for_port(3000, 20.0)) << name;
      child.process.signal(SIGTERM);
    }
    EXPECT_EQ(run(child), c.code) << name << "\n" << child.err();
    EXPECT_FALSE(fs::exists(lock())) << name;
    if (!c.lock) EXPECT_FALSE(fs::exists(dir())) << name << ": the settings folder was made";
    EXPECT_NE(child.out().find(c.stdout_has), std::string::npos) << name << "\n" << child.out();
    EXPECT_NE(child.err().find(c.stderr_has), std::string::npos) << name << "\n" << child.err();
    fs::remove_all(dir());
  }
}

TEST_F(Program, UpdaterJobsLoadNeitherModuleAndTouchNothing) {
  // The job finds no manifest at the build's loopback address (2); the build
  // folder is no installation for all users, so nothing is registered (1).
  const std::string job_log = (fs::path(PROGRAM).parent_path() / "_update" / "system-update.log").string();
  fs::remove(job_log);
  for (auto [job, code] : {std::pair{"--system-update", 2}, std::pair{"--register-updater-task", 1}}) {
    auto child = start({job}, {{"LD_DEBUG", "files"}, {"https_proxy", "http://127.0.0.1:9"}});
    EXPECT_EQ(run(child), code) << job;
    const std::string trace = child.err();
    EXPECT_NE(trace.find("file="), std::string::npos) << "no loader trace";
    EXPECT_EQ(trace.find("quillhaven-window"), std::string::npos) << job;
    EXPECT_EQ(trace.find("quillhaven-tray"), std::string::npos) << job;
    EXPECT_EQ(trace.find("libgtk"), std::string::npos) << job;
    EXPECT_TRUE(fs::is_empty(tmp.file("appdata"))) << job;
    EXPECT_FALSE(fs::exists(tmp.file("xdg"))) << job;
  }
  const std::string log_text = support::read_file(job_log).value_or("");
  EXPECT_TRUE(log_text.ends_with(" refus : manifeste illisible\r\n")) << log_text;
  EXPECT_EQ(log_text.find('\n'), log_text.size() - 1) << "one line only";
  fs::remove_all(fs::path(job_log).parent_path());
  // The same trace names the tray module in a desktop start: the check sees loads.
  auto child = start({"--minimized"}, {{"LD_DEBUG", "files"}});
  EXPECT_TRUE(wait_until([&] { return fs::exists(lock()); }));
  EXPECT_TRUE(support::wait_for_port(3000, 20.0));  // serving: SIGTERM ends it in order
  child.process.signal(SIGTERM);
  EXPECT_EQ(run(child), 0);
  EXPECT_NE(child.err().find("quillhaven-tray.so"), std::string::npos);
}

// Something else than a folder where the settings folder goes, or where its
// parent goes (~/.config a file): the start says which folder and why, ends
// with code 1 and serves nothing.
TEST_F(Program, ASettingsFolderThatCannotBeMadeEndsTheStartWithCode1) {
  struct Case {
    std::string what;
    support::ScopedEnv::Vars vars;
    std::string file;    // the regular file in the way
    std::string folder;  // the settings folder
  };
  const std::string home = tmp.file("home");
  const std::vector<Case> cases = {
      {"a file where the folder goes", {}, dir(), dir()},
      {"~/.config a file",
       {{"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}},
       home + "/.config",
       home + "/.config/Quillhaven"},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(c.file).parent_path());
    support::write_file(c.file, "a file in the way");
    auto child = start({"--minimized"}, c.vars);
    EXPECT_EQ(run(child), 1) << c.what;
    const std::string err = child.err();
    EXPECT_NE(err.find("quillhaven: cannot use the settings folder " + c.folder + ": Not a directory\n"),
              std::string::npos)
        << c.what << "\n"
        << err;
    EXPECT_EQ(child.out().find("already running"), std::string::npos) << c.what << "\n" << child.out();
    EXPECT_FALSE(support::accepts_connections(3000)) << c.what;
    fs::remove(c.file);
  }
}

// A settings folder the start cannot make or write to: the start says which
// folder and why, ends with code 1 and leaves no lock file (each case runs in
// a mount namespace of its own, where the lock file is looked for at the end).
TEST_F(Program, ASettingsFolderThatCannotBeWrittenEndsTheStartWithCode1) {
  if (support::run_command({"unshare", "-m", "true"}) != 0) GTEST_SKIP() << "no mount namespace here";
  struct Case {
    std::string what, mount, reason;
  };
  const std::string appdata = tmp.file("appdata");
  const std::vector<Case> cases = {
      {"read-only", "mkdir -p '" + dir() + "' && mount --bind -o ro '" + appdata + "' '" + appdata + "'",
       "Read-only file system"},
      {"cannot be made", "mount --bind -o ro '" + appdata + "' '" + appdata + "'", "Read-only file system"},
      {"full",
       "mount -t tmpfs -o size=4k tmpfs '" + appdata + "' && { head -c 8192 /dev/zero > '" + appdata +
           "/fill'; true; } 2>/dev/null",
       "No space left on device"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());  // made by the row before
    const std::string script =
        c.mount + " || exit 99; \"$0\"; code=$?; [ -e '" + lock() + "' ] && echo 'lock file left' >&2; exit $code";
    Child child{{}, tmp.file("out-" + c.what), tmp.file("err-" + c.what)};
    child.process =
        support::Process::start({"unshare", "-m", "sh", "-c", script, PROGRAM}, child.out_path, child.err_path);
    EXPECT_EQ(run(child), 1) << c.what << "\n" << child.err();
    const std::string err = child.err();
    EXPECT_NE(err.find("quillhaven: cannot use the settings folder " + dir() + ": " + c.reason), std::string::npos)
        << c.what << "\n"
        << err;
    EXPECT_EQ(err.find("lock file left"), std::string::npos) << c.what;
    EXPECT_EQ(child.out().find("already running"), std::string::npos) << c.what << "\n" << child.out();
    EXPECT_EQ(err.find("already running"), std::string::npos) << c.what;
  }
}

TEST_F(Program, TheCoreBinaryLinksNoToolkit) {
  std::string out;
  ASSERT_EQ(support::run_command({"readelf", "-d", PROGRAM}, &out), 0);
  EXPECT_NE(out.find("NEEDED"), std::string::npos);
  for (const char* lib : {"gtk", "gdk", "webkit", "indicator", "pixbuf"}) {
    EXPECT_EQ(out.find(lib), std::string::npos) << lib << "\n" << out;
  }
}

TEST_F(Program, TwoStartsAtOnceGiveOneInstance) {
  auto a = start({"--minimized"});
  auto b = start({"--minimized"});
  Child* winner = nullptr;
  Child* loser = nullptr;
  ASSERT_TRUE(wait_until([&] {
    if (!a.process.running()) winner = &b, loser = &a;
    if (!b.process.running()) winner = &a, loser = &b;
    return winner != nullptr;
  }));
  EXPECT_EQ(run(*loser), 0);
  EXPECT_NE(loser->out().find(SECOND_INSTANCE_TEXT), std::string::npos) << loser->out();
  EXPECT_TRUE(winner->process.running());
  EXPECT_TRUE(wait_until([&] { return lock_pid() == std::to_string(winner->process.pid()); }));
  EXPECT_TRUE(support::wait_for_port(3000, 20.0));
  winner->process.signal(SIGTERM);
  EXPECT_EQ(run(*winner), 0);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(Program, AKilledHoldersLockIsTakenOver) {
  auto first = start({"--minimized"});
  ASSERT_TRUE(wait_until([&] { return lock_pid() == std::to_string(first.process.pid()); }));
  ASSERT_TRUE(support::wait_for_port(3000, 20.0));
  const int old = first.process.pid();
  first.process.signal(SIGKILL);
  run(first);
  EXPECT_EQ(lock_pid(), std::to_string(old));  // left behind
  auto next = start({});
  EXPECT_TRUE(wait_until([&] { return lock_pid() == std::to_string(next.process.pid()); }));
  ASSERT_TRUE(support::wait_for_port(3000, 20.0));
  next.process.signal(SIGTERM);
  EXPECT_EQ(run(next), 0);
  EXPECT_FALSE(fs::exists(lock()));
}

// The server-only mode (no display, or one that cannot be opened): each
// signal that ends the session ends the program in order, the controller and
// the HTTP server stopped, with code 0 and neither the lock file nor the show
// socket left behind.
TEST_F(Program, EachSessionEndStopsTheServerOnlyModeInOrder) {
  const std::string socket = dir() + "/" + SHOW_SOCKET_NAME;
  for (const auto& display : std::vector<std::optional<std::string>>{std::nullopt, ":97"}) {
    for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
      SCOPED_TRACE(display.value_or("no display") + ", SIG" + ::sigabbrev_np(sig));
      auto child = start({}, {{"DISPLAY", display}});
      ASSERT_TRUE(wait_until([&] { return lock_pid() == std::to_string(child.process.pid()); })) << child.err();
      ASSERT_TRUE(support::wait_for_port(3000, 20.0)) << child.err();
      ASSERT_TRUE(support::wait_for_port(1935, 20.0)) << child.err();
      EXPECT_TRUE(fs::exists(socket));
      child.process.signal(sig);
      EXPECT_EQ(run(child), 0) << child.err();
      const std::string out = child.out();
      const std::string err = child.err();
      EXPECT_NE(out.find(": running the server only.\n"), std::string::npos) << out;
      EXPECT_NE(err.find("RTMP server stopped"), std::string::npos) << err;
      EXPECT_NE(err.find("Quillhaven server stopped"), std::string::npos) << err;
      const size_t said = out.find("\nShutting down...\n");
      EXPECT_NE(said, std::string::npos) << out;
      EXPECT_EQ(out.rfind("Shutting down"), said + 1) << "said once\n" << out;
      EXPECT_FALSE(fs::exists(lock()));
      EXPECT_FALSE(fs::exists(socket));
    }
  }
}

// A signal that comes as the start hands the signals over from the session's
// watch to the console (the watch stopped, the console not yet started)
// reaches the console, which ends the program in order: code 0, neither the
// lock file (3) nor the show socket (4) left, "Shutting down..." said once
// (5). Each row runs in a child of its own.
TEST_F(Program, ASignalAtTheHandOverToTheConsoleEndsTheProgramInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    EXPECT_EXIT(
        {
          const std::string out = tmp.file("stdout");
          std::fflush(stdout);
          ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDOUT_FILENO);
          set_shell_seams({.hand_over = [sig] { ::kill(::getpid(), sig); }});
          const int code = process_entry(std::vector<std::string>{});
          std::fflush(stdout);
          if (fs::exists(lock())) std::_Exit(3);
          if (fs::exists(dir() + "/" + SHOW_SOCKET_NAME)) std::_Exit(4);
          const std::string said = support::read_file(out).value_or("");
          const size_t at = said.find("\nShutting down...\n");
          if (at == std::string::npos || said.rfind("Shutting down") != at + 1) std::_Exit(5);
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// This test process stands for the running instance.
class RunningInstance : public Program {
 protected:
  void become_first(bool with_socket = true) {
    ASSERT_TRUE(acquire_single_instance_lock());
    if (with_socket) {
      event = create_show_event();
      ASSERT_TRUE(event);
    }
  }
  // The requests served within a short wait.
  std::vector<std::optional<std::string>> served() {
    std::vector<std::optional<std::string>> seen;
    int rounds = 0;
    wait_show_requests(
        *event, [&](std::optional<std::string> t) { seen.push_back(std::move(t)); }, [&] { return rounds++ > 0; }, 300);
    return seen;
  }
};

TEST_F(RunningInstance, ASecondStartAsksForTheWindowWithItsToken) {
  become_first();
  struct Case {
    std::optional<std::string> token, expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"a1B2:c3", "a1B2:c3"},
                                         {std::string("bad\x01token"), std::nullopt},
                                         {std::string(300, 't'), std::nullopt}}) {
    auto second = start({}, {{"XDG_ACTIVATION_TOKEN", c.token}});
    EXPECT_EQ(run(second), 0);
    EXPECT_NE(second.out().find(SECOND_INSTANCE_TEXT), std::string::npos);
    EXPECT_EQ(second.err().find("already running.\n\nCheck"), std::string::npos) << second.err();
    const auto seen = served();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected);
  }
}

TEST_F(RunningInstance, AMinimizedSecondStartEndsSilently) {
  become_first();
  auto second = start({"--minimized"});
  EXPECT_EQ(run(second), 0);
  EXPECT_TRUE(served().empty());
}

TEST_F(RunningInstance, WithoutAShowSocketTheMessageGoesToStderr) {
  become_first(false);
  auto second = start({});
  EXPECT_EQ(run(second), 0);
  EXPECT_NE(second.err().find(ALREADY_RUNNING_TEXT), std::string::npos) << second.err();
}

// A listener of the test on 127.0.0.1:port (3000 unless told), until freed.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit HeldPort(uint16_t port = 3000) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  void free() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { free(); }
};

std::string own_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST_F(Program, ATakenWebPortRefusesTheStartAndNamesTheHolder) {
  HeldPort taken;
  fs::create_directories(dir());
  for (const auto& [language, first_line] : std::vector<std::pair<std::string, std::string>>{
           {"fr-CA", "Le port 3000 est déjà utilisé par «\u00a0" + own_name() + "\u00a0» (PID " +
                         std::to_string(::getpid()) + ")."},
           {"en", "Port 3000 is already in use by \"" + own_name() + "\" (PID " + std::to_string(::getpid()) + ")."}}) {
    support::write_file(dir() + "/quillhaven_config.json", R"({"language": ")" + language + R"("})");
    auto child = start({"--minimized"});
    EXPECT_EQ(run(child), 0);
    const std::string err = child.err();
    EXPECT_NE(err.find(first_line), std::string::npos) << err;
    EXPECT_NE(child.out().find(first_line), std::string::npos) << child.out();
    EXPECT_NE(err.find("Port 3000 already in use by " + own_name() + " (pid=" + std::to_string(::getpid()) +
                       ") - refusing to start"),
              std::string::npos)
        << err;
    EXPECT_EQ(child.out().find("RTMP Server"), std::string::npos);
    EXPECT_EQ(err.find("RTMP server started"), std::string::npos);  // 1935 never bound
    EXPECT_FALSE(fs::exists(lock()));
  }
}

// The top-level window titled `title`, once there is one.
std::optional<uint32_t> window_titled(support::XWindows& client, const std::string& title) {
  const auto found = client.titled(title);
  return found.empty() ? std::nullopt : std::optional<uint32_t>(found.front());
}

TEST_F(Program, UnderADisplayTheRefusalWaitsForItsBox) {
  support::Xvfb x;
  support::ScopedEnv display({{"DISPLAY", x.display()}});
  support::XWindows client(x.display());
  ASSERT_TRUE(client.ok());
  HeldPort taken;
  auto child = start({});
  std::optional<uint32_t> box;
  ASSERT_TRUE(wait_until([&] { return (box = window_titled(client, MESSAGE_BOX_TITLE)).has_value(); })) << child.err();
  // While the box is open the instance holds the lock and its show socket.
  EXPECT_TRUE(child.process.running());
  auto second = start({});
  EXPECT_EQ(run(second), 0);
  EXPECT_EQ(second.err().find("already running.\n\nCheck"), std::string::npos) << second.err();
  EXPECT_TRUE(child.process.running());
  client.ask_to_close(*box);
  EXPECT_EQ(run(child), 0);
  EXPECT_NE(child.out().find("Port 3000 is already in use by"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(RunningInstance, UnderADisplayTheAlreadyRunningBoxWaitsForTheUser) {
  support::Xvfb x;
  support::ScopedEnv display({{"DISPLAY", x.display()}});
  support::XWindows client(x.display());
  ASSERT_TRUE(client.ok());
  become_first(false);
  auto second = start({});
  std::optional<uint32_t> box;
  ASSERT_TRUE(wait_until([&] { return (box = window_titled(client, MESSAGE_BOX_TITLE)).has_value(); })) << second.err();
  EXPECT_TRUE(second.process.running());
  client.ask_to_close(*box);
  EXPECT_EQ(run(second), 0);
  EXPECT_EQ(second.err().find(ALREADY_RUNNING_TEXT), std::string::npos);  // shown in the box instead
}

// What a desktop run under the test's display needs besides it: no session
// bus of the developer's, and the web view's known sanitizer noise away.
support::ScopedEnv::Vars desktop_vars(const support::Xvfb& x) {
  return {{"DISPLAY", x.display()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillhaven-test-bus"},
          {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" QH_TEST_SUPPORT_DIR "/ubsan_webkit.supp"}};
}

support::CurlResult api(const std::string& method, const std::string& path) {
  return support::Curl().run({.method = method, .url = "http://127.0.0.1:3000" + path, .timeout_s = 10.0});
}

// Another program on the ingest port at the start: the user is told in plain
// words (a box under a display, the line on stderr without one), the program
// runs on with the controller stopped, and a start once the port is free
// takes it. An end while the box is up is the orderly one.
TEST_F(Program, ATakenIngestPortIsToldAndAStartTakesItOnceFree) {
  for (const bool display : {false, true}) {
    const std::string road = display ? "display" : "console";
    std::optional<support::Xvfb> x;
    support::ScopedEnv::Vars vars;
    if (display) vars = desktop_vars(x.emplace());
    support::ScopedEnv env(vars);
    HeldPort taken(1935);
    auto child = start({});
    const std::string plain = "Port 1935 is already in use by \"" + own_name() + "\" (PID " +
                              std::to_string(::getpid()) + ").\n\nQuillhaven receives your broadcasting software's";
    ASSERT_TRUE(wait_until([&] { return child.err().find(plain) != std::string::npos; })) << road << child.err();
    EXPECT_NE(child.err().find(" - ERROR - RTMP server error: Address already in use: port 1935 held by " + own_name() +
                               " (pid=" + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << road << child.err();
    std::optional<support::XWindows> client;
    if (display) {
      client.emplace(x->display());
      ASSERT_TRUE(wait_until([&] { return window_titled(*client, MESSAGE_BOX_TITLE).has_value(); }))
          << road << child.err();
    }
    ASSERT_TRUE(support::wait_for_port(3000, 20.0)) << road;
    EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/status").body)["is_running"], false) << road;
    EXPECT_EQ(api("POST", "/api/start").status, 500) << road;
    taken.free();
    const auto started = api("POST", "/api/start");
    EXPECT_EQ(started.status, 200) << road << started.body;
    EXPECT_TRUE(support::wait_for_port(1935, 20.0)) << road;
    EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/status").body)["is_running"], true) << road;
    // The box is still up under a display: the end closes it.
    if (display) EXPECT_TRUE(window_titled(*client, MESSAGE_BOX_TITLE).has_value()) << road;
    EXPECT_TRUE(child.process.running()) << road << child.err();
    child.process.signal(SIGTERM);
    EXPECT_EQ(run(child), 0) << road << child.err();
    EXPECT_EQ(child.err().find("Exit watchdog"), std::string::npos) << road << child.err();
    EXPECT_NE(child.err().find("Quillhaven server stopped"), std::string::npos) << road << child.err();
    EXPECT_FALSE(fs::exists(lock())) << road;
  }
}

// Whether a signal sent to process `pid` now is dropped by the kernel at
// once: ignored, and not blocked by the main thread, which a signal sent to
// the process is tried on first.
bool dropped_at_once(int pid, int sig) {
  std::istringstream status(support::read_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
  bool ignored = false;
  bool blocked = true;
  for (std::string line; std::getline(status, line);) {
    const auto has_it = [&] { return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0; };
    if (line.starts_with("SigIgn:")) ignored = has_it();
    if (line.starts_with("SigBlk:")) blocked = has_it();
  }
  return ignored && !blocked;
}

// A hang-up or an interrupt that the program was started with ignored (nohup,
// a background job of a script) stays ignored in every mode: the kernel drops
// it, the program serves on, and a signal that was not ignored then ends it
// in order, with code 0 and neither the lock file nor the show socket left.
TEST_F(Program, AHangUpOrInterruptIgnoredAtTheStartLeavesTheProgramServing) {
  struct Case {
    std::string what;
    bool desktop;
    std::optional<std::string> display;
    std::vector<int> ignored;
    int end;
  };
  const std::vector<Case> cases = {
      {"no display, both ignored", false, std::nullopt, {SIGHUP, SIGINT}, SIGTERM},
      {"no display, nohup", false, std::nullopt, {SIGHUP}, SIGINT},
      {"no display, a script's background job", false, std::nullopt, {SIGINT}, SIGHUP},
      {"a display that cannot be opened, both ignored", false, ":97", {SIGHUP, SIGINT}, SIGTERM},
      {"the desktop, both ignored", true, std::nullopt, {SIGHUP, SIGINT}, SIGTERM},
  };
  const std::string socket = dir() + "/" + SHOW_SOCKET_NAME;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<support::Xvfb> x;
    support::ScopedEnv::Vars vars{{"DISPLAY", c.display}};
    if (c.desktop) vars = desktop_vars(x.emplace());
    auto child = start({}, vars, c.ignored);
    const int pid = child.process.pid();
    ASSERT_TRUE(wait_until([&] { return lock_pid() == std::to_string(pid); })) << child.err();
    ASSERT_TRUE(support::wait_for_port(3000, 20.0)) << child.err();
    ASSERT_TRUE(support::wait_for_port(1935, 20.0)) << child.err();
    EXPECT_TRUE(fs::exists(socket));
    // A thread being started blocks every signal for a moment: the state that
    // lasts is the one looked for.
    const auto all_dropped = [&] {
      return std::all_of(c.ignored.begin(), c.ignored.end(), [&](int sig) { return dropped_at_once(pid, sig); });
    };
    EXPECT_TRUE(wait_until(all_dropped));
    for (const int sig : c.ignored) {
      child.process.signal(sig);
      child.process.signal(sig);  // a closed terminal sends its hang-up twice
    }
    EXPECT_TRUE(child.process.running());
    if (child.process.running()) EXPECT_TRUE(wait_until(all_dropped));
    EXPECT_TRUE(support::accepts_connections(3000));
    EXPECT_TRUE(support::accepts_connections(1935));
    child.process.signal(c.end);
    EXPECT_EQ(run(child), 0) << child.err();
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_FALSE(fs::exists(socket));
    const std::string out = child.out();
    const std::string err = child.err();
    EXPECT_NE(err.find("Quillhaven server stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find("Exit watchdog"), std::string::npos) << err;
    for (const int sig : c.ignored) {
      EXPECT_EQ(err.find(std::string("ending (SIG") + ::sigabbrev_np(sig) + ")"), std::string::npos) << err;
    }
    if (c.desktop) {
      EXPECT_NE(err.find("Windows session ending (SIGTERM), initiating shutdown"), std::string::npos) << err;
    } else {
      const size_t said = out.find("\nShutting down...\n");
      EXPECT_NE(said, std::string::npos) << out;
      EXPECT_EQ(out.rfind("Shutting down"), said + 1) << "said once\n" << out;
    }
  }
}

// In the server-only mode no window is shown, yet every later start asks for
// it: each request is read and dropped, so that the twentieth later start
// ends as the first one did (its one line, code 0), however many came before.
// Each start comes once the request of the one before was read.
TEST_F(Program, EveryLaterStartAgainstTheServerOnlyModeEndsAsTheFirst) {
  auto first = start({});
  ASSERT_TRUE(wait_until([&] { return lock_pid() == std::to_string(first.process.pid()); })) << first.err();
  ASSERT_TRUE(support::wait_for_port(3000, 20.0)) << first.err();
  const std::string dropped = "Show request dropped: the server runs without a window";
  const auto drops = [&] {
    const std::string err = first.err();
    size_t n = 0;
    for (size_t at = err.find(dropped); at != std::string::npos; at = err.find(dropped, at + 1)) ++n;
    return n;
  };
  std::optional<std::pair<std::string, std::string>> as_first;  // its stdout and stderr
  bool each_read = true;
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE("later start " + std::to_string(i + 1));
    auto later = start({});
    EXPECT_EQ(run(later), 0);
    if (!as_first) {
      as_first.emplace(later.out(), later.err());
      EXPECT_EQ(as_first->first, std::string(SECOND_INSTANCE_TEXT) + "\n");
      EXPECT_EQ(as_first->second.find(ALREADY_RUNNING_TEXT), std::string::npos) << as_first->second;
    } else {
      EXPECT_EQ(later.out(), as_first->first);
      EXPECT_EQ(later.err(), as_first->second);
    }
    if (each_read) each_read = wait_until([&] { return drops() == i + 1; });
  }
  EXPECT_TRUE(each_read) << first.err();
  EXPECT_TRUE(first.process.running());
  first.process.signal(SIGTERM);
  EXPECT_EQ(run(first), 0) << first.err();
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(dir() + "/" + SHOW_SOCKET_NAME));
}

// A session end while any box of the program is up (the other instance's, a
// web port taken at the start, taken between the check and the bind, a taken
// ingest port) closes the box and ends the program at once, by an exit with
// the code of that case, and leaves neither the lock file nor the show socket
// behind; the lock of the other instance stays as it was.
TEST_F(RunningInstance, ASessionEndWhileABoxIsUpEndsTheProgramAtOnceWithTheCodeOfItsCase) {
  support::Xvfb x;
  support::ScopedEnv env(desktop_vars(x));
  support::XWindows client(x.display());
  ASSERT_TRUE(client.ok());
  enum class Box { another_instance, web_port_at_start, web_port_at_bind, ingest_port };
  struct Case {
    std::string what;
    Box box;
    int code;
  };
  const std::vector<Case> cases = {
      {"another instance runs", Box::another_instance, 0},
      {"port 3000 taken at the start", Box::web_port_at_start, 0},
      {"port 3000 taken between the check and the bind", Box::web_port_at_bind, 1},
      {"port 1935 taken", Box::ingest_port, 0},
  };
  const std::string socket = dir() + "/" + SHOW_SOCKET_NAME;
  const std::string gate = tmp.file("bind-gate");
  for (const Case& c : cases) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
      const std::string row = c.what + ", SIG" + ::sigabbrev_np(sig);
      SCOPED_TRACE(row);
      // The box of the row before has gone with its program.
      ASSERT_TRUE(wait_until([&] { return !window_titled(client, MESSAGE_BOX_TITLE); }));
      std::optional<HeldPort> taken;
      if (c.box == Box::another_instance) become_first(false);
      if (c.box == Box::web_port_at_start) taken.emplace(3000);
      if (c.box == Box::ingest_port) taken.emplace(1935);
      const bool gated_bind = c.box == Box::web_port_at_bind;
      support::ScopedEnv gated({{"QH_TEST_BIND_GATE", gated_bind ? std::optional<std::string>(gate) : std::nullopt}});
      auto child = start({});
      if (gated_bind) {
        ASSERT_TRUE(wait_until([&] { return fs::exists(gate); })) << child.err();
        taken.emplace(3000);
        fs::remove(gate);
      }
      ASSERT_TRUE(wait_until([&] { return window_titled(client, MESSAGE_BOX_TITLE).has_value(); })) << child.err();
      const bool own_lock = c.box != Box::another_instance;
      if (own_lock) {
        EXPECT_EQ(lock_pid(), std::to_string(child.process.pid()));
        EXPECT_TRUE(fs::exists(socket));
      }
      child.process.signal(sig);
      // An exit of its own, not the exit watchdog's.
      EXPECT_EQ(run(child), c.code) << child.err();
      const std::string err = child.err();
      EXPECT_EQ(err.find("Exit watchdog"), std::string::npos) << err;
      if (own_lock) {
        EXPECT_FALSE(fs::exists(lock()));
        EXPECT_FALSE(fs::exists(socket));
      } else {
        EXPECT_EQ(lock_pid(), std::to_string(::getpid()));
        release_single_instance_lock();
      }
      // Where the application ran, the end went its orderly way.
      if (c.box == Box::web_port_at_bind || c.box == Box::ingest_port) {
        EXPECT_NE(err.find(std::string("Windows session ending (SIG") + ::sigabbrev_np(sig) + "), initiating shutdown"),
                  std::string::npos)
            << err;
      }
    }
  }
}

// Nor does a hang-up or an interrupt ignored from the start close a box: the
// box stays up, and a SIGTERM then ends the program with the code of its case.
TEST_F(RunningInstance, AHangUpOrInterruptIgnoredAtTheStartLeavesABoxUp) {
  support::Xvfb x;
  support::ScopedEnv env(desktop_vars(x));
  support::XWindows client(x.display());
  ASSERT_TRUE(client.ok());
  for (const bool another_instance : {true, false}) {
    SCOPED_TRACE(another_instance ? "another instance runs" : "port 3000 taken at the start");
    ASSERT_TRUE(wait_until([&] { return !window_titled(client, MESSAGE_BOX_TITLE); }));
    std::optional<HeldPort> taken;
    if (another_instance) {
      become_first(false);
    } else {
      taken.emplace(3000);
    }
    auto child = start({}, {}, {SIGHUP, SIGINT});
    ASSERT_TRUE(wait_until([&] { return window_titled(client, MESSAGE_BOX_TITLE).has_value(); })) << child.err();
    const int pid = child.process.pid();
    EXPECT_TRUE(wait_until([&] { return dropped_at_once(pid, SIGHUP) && dropped_at_once(pid, SIGINT); }));
    for (const int sig : {SIGHUP, SIGINT}) child.process.signal(sig);
    EXPECT_TRUE(child.process.running());
    EXPECT_TRUE(window_titled(client, MESSAGE_BOX_TITLE).has_value());
    child.process.signal(SIGTERM);
    EXPECT_EQ(run(child), 0) << child.err();
    EXPECT_EQ(child.err().find("Session ending (SIGHUP)"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("Session ending (SIGINT)"), std::string::npos) << child.err();
    if (another_instance) {
      EXPECT_EQ(lock_pid(), std::to_string(::getpid()));
      release_single_instance_lock();
    } else {
      EXPECT_FALSE(fs::exists(lock()));
    }
  }
}

}  // namespace
}  // namespace qh::shell
