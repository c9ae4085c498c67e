// The desktop program's start-up order, in-process: the lock around the run,
// the show requests of a run without a window, the refusal of a taken web
// port, and the second-instance road.
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

// This process's threads of the given name.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

class StartOrder : public ::testing::Test {
 protected:
  StartOrder()
      : env_({{"APPDATA", tmp.file("appdata")}, {"XDG_CONFIG_HOME", tmp.file("xdg")}, {"HOME", tmp.file("home")}}) {
    // A port of the test's own stands for the web port.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~StartOrder() override {
    set_shell_seams({});
    ::close(fd);
  }
  std::string lock() const { return tmp.file("appdata") + "/Quillhaven/quillhaven.lock"; }
  std::string show_socket() const { return tmp.file("appdata") + "/Quillhaven/show.sock"; }

  support::TempDir tmp;
  support::ScopedEnv env_;
  int fd = -1;
  int port = 0;
};

TEST_F(StartOrder, TheRunHoldsTheLockAndTheShowSocketAndBothGoAfter) {
  ::close(fd);  // the port is free
  fd = -1;
  for (const bool minimized : {false, true}) {
    int runs = 0;
    set_shell_seams({.web_port = port, .run = [&](DesktopApp& app) {
                       ++runs;
                       EXPECT_EQ(app._start_minimized.load(), minimized);
                       EXPECT_EQ(app._launched_at_boot, minimized);
                       EXPECT_EQ(support::read_file(lock()), std::to_string(::getpid()));
                       EXPECT_TRUE(fs::exists(show_socket()));
                       EXPECT_TRUE(signal_running_instance());
                     }});
    main(minimized ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{});
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_FALSE(fs::exists(show_socket()));
  }
}

// Without a window (no display here) the run still has later starts' requests
// read, and dropped: twenty in a row all reach the socket, which holds far
// fewer unread, each one is read before the next comes, and the listener
// goes with the run.
TEST_F(StartOrder, WithoutAWindowEveryShowRequestIsReadAndDropped) {
  ::close(fd);
  fd = -1;
  support::LogCapture logs;
  const std::string dropped = "Show request dropped: the server runs without a window";
  bool each_read = true;
  size_t listeners_in_the_run = 0;
  set_shell_seams({.web_port = port, .run = [&](DesktopApp&) {
                     listeners_in_the_run = threads_named("show-requests");
                     for (size_t i = 0; i < 20; ++i) {
                       EXPECT_TRUE(signal_running_instance()) << "request " << i + 1;
                       if (each_read) {
                         each_read = support::eventually([&] { return logs.count(spdlog::level::info, dropped) == i + 1; },
                                                         20.0);
                       }
                     }
                   }});
  main({});
  EXPECT_TRUE(each_read) << logs.dump();
  EXPECT_EQ(listeners_in_the_run, 1u);
  EXPECT_EQ(threads_named("show-requests"), 0u) << "the listener outlived the run";
  EXPECT_FALSE(fs::exists(show_socket()));
}

TEST_F(StartOrder, ATakenPortEndsTheStartBeforeTheRun) {
  ASSERT_EQ(::listen(fd, 4), 0);
  bool ran = false;
  set_shell_seams({.web_port = port, .run = [&](DesktopApp&) { ran = true; }});
  support::LogCapture logs;
  main({"--minimized"});  // the message is shown all the same
  EXPECT_FALSE(ran);
  const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Port " + std::to_string(port) + " already in use by " + name +
                                                    " (pid=" + std::to_string(::getpid()) + ") - refusing to start"))
      << logs.dump();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Port " + std::to_string(port) + " is already in use by \"" + name))
      << logs.dump();  // the box's text, without a window
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(StartOrder, AnErrorInTheRunStillReleasesTheLock) {
  ::close(fd);
  fd = -1;
  set_shell_seams({.web_port = port, .run = [](DesktopApp&) { throw std::runtime_error("run failed"); }});
  EXPECT_THROW(main({}), std::runtime_error);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(show_socket()));
}

TEST_F(StartOrder, ARefusedCommandLineTakesNoLock) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--minimized", "x"}}) {
    try {
      main(args);
      ADD_FAILURE() << "accepted";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.code, 2);
    }
    EXPECT_FALSE(fs::exists(tmp.file("appdata") + "/Quillhaven"));
  }
  EXPECT_EQ(process_entry(std::vector<std::string>{"--bogus"}), 2);
  EXPECT_EQ(process_entry(std::vector<std::string>{"--register-updater-task"}), 1);
  EXPECT_FALSE(fs::exists(tmp.file("appdata") + "/Quillhaven"));
}

}  // namespace
}  // namespace qh::shell
