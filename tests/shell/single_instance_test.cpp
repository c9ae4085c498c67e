// One instance per user: the lock file and the show requests of later starts.
#include "aio/log.hpp"
#include "infra/settings_file.hpp"
#include "shell/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance()
      : env_({{"APPDATA", tmp.file("appdata")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_ACTIVATION_TOKEN", std::nullopt},
              {"DESKTOP_STARTUP_ID", std::nullopt}}) {}
  ~SingleInstance() override {
    release_single_instance_lock();
    set_shell_seams({});
    if (event) ::close(event->fd);
  }
  std::string dir() const { return tmp.file("appdata") + "/Quillhaven"; }
  std::string lock() const { return dir() + "/quillhaven.lock"; }
  // Whether someone holds the lock on the file that the path names now.
  bool locked_by_someone() const {
    const int fd = ::open(lock().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // Serves one wait: the requests seen by a listener that stops after it.
  std::vector<std::optional<std::string>> serve_once() {
    std::vector<std::optional<std::string>> seen;
    int rounds = 0;
    wait_show_requests(*event, [&](std::optional<std::string> t) { seen.push_back(std::move(t)); },
                       [&] { return rounds++ > 0; }, 200);
    return seen;
  }

  support::TempDir tmp;
  support::ScopedEnv env_;
  std::optional<ShowEvent> event;
};

TEST_F(SingleInstance, TheLockHoldsThePidAndGoesWithTheRelease) {
  ASSERT_TRUE(acquire_single_instance_lock());
  EXPECT_EQ(support::read_file(lock()), std::to_string(::getpid()));
  EXPECT_EQ(support::mode_of(lock()) & 0777, 0600);
  EXPECT_EQ(support::mode_of(dir()) & 0777, 0700);
  EXPECT_TRUE(locked_by_someone());
  release_single_instance_lock();
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(SingleInstance, AKilledHoldersFileIsReused) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto holder = support::Process::fork_child();  // killed with the test, however it ends
  if (holder.pid() == 0) {
    const char ok = acquire_single_instance_lock() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  EXPECT_FALSE(acquire_single_instance_lock());  // the holder runs
  holder.signal(SIGKILL);
  holder.wait();
  EXPECT_EQ(support::read_file(lock()), std::to_string(holder.pid()));  // left behind
  ASSERT_TRUE(acquire_single_instance_lock());
  EXPECT_EQ(support::read_file(lock()), std::to_string(::getpid()));
}

TEST_F(SingleInstance, AStartThatLocksADeletedFileTriesAgain) {
  // A holder releases (deletes the file, then closes it) between this start's
  // open and its lock: the start then holds a nameless file, sees that, and
  // takes the lock on the file the path names.
  fs::create_directories(dir());
  const int holder = ::open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  int opens = 0;
  set_shell_seams({.after_lock_open = [&] {
    if (opens++ == 0) {
      ::unlink(lock().c_str());
      ::close(holder);
    }
  }});
  ASSERT_TRUE(acquire_single_instance_lock());
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_TRUE(locked_by_someone());  // a third start finds it held
  EXPECT_EQ(support::read_file(lock()), std::to_string(::getpid()));
}

TEST_F(SingleInstance, ALockFolderThatCannotBeMadeRaises) {
  fs::create_directories(tmp.file("appdata"));
  support::write_file(dir(), "a file in the folder's place");
  EXPECT_THROW(acquire_single_instance_lock(), std::exception);
}

TEST_F(SingleInstance, ASignalWithNobodyListeningIsFalse) {
  fs::create_directories(dir());
  EXPECT_FALSE(signal_running_instance());  // no socket at all
  event = create_show_event();
  ASSERT_TRUE(event);
  ::close(event->fd);  // a socket file that nobody listens on any more
  event.reset();
  EXPECT_FALSE(signal_running_instance());
}

TEST_F(SingleInstance, ARequestMadeBeforeTheListenerIsServedByItsFirstWait) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(support::mode_of(event->path) & 0777, 0600);
  ASSERT_TRUE(signal_running_instance());
  const auto seen = serve_once();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::nullopt);
}

TEST_F(SingleInstance, QuickSignalsCountAsOneRequest) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(signal_running_instance());
  EXPECT_EQ(serve_once().size(), 1u);
  EXPECT_EQ(serve_once().size(), 0u);  // nothing left queued
}

TEST_F(SingleInstance, TheActivationTokenIsHandedOverWhenItIsSound) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  struct Case {
    std::optional<std::string> xdg, startup_id, expected;
  };
  const std::vector<Case> cases = {
      {"tok_123:abc", std::nullopt, "tok_123:abc"},
      {std::nullopt, "startup-id-9", "startup-id-9"},
      {std::string("bad\ntoken"), std::nullopt, std::nullopt},
      {std::string(300, 'a'), std::nullopt, std::nullopt},
      {std::string(255, 'b'), std::nullopt, std::string(255, 'b')},
      {std::string("with space"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    support::ScopedEnv token({{"XDG_ACTIVATION_TOKEN", c.xdg}, {"DESKTOP_STARTUP_ID", c.startup_id}});
    ASSERT_TRUE(signal_running_instance());
    const auto seen = serve_once();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected) << c.xdg.value_or("-") << " / " << c.startup_id.value_or("-");
  }
}

TEST_F(SingleInstance, AStopAlreadyAskedReturnsWithoutServing) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  ASSERT_TRUE(signal_running_instance());
  int calls = 0;
  wait_show_requests(*event, [&](auto) { ++calls; }, [] { return true; }, 60000);
  EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstance, AFailingRequestIsLoggedAndTheListenerGoesOn) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  support::LogCapture logs;
  int calls = 0;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(signal_running_instance());
  wait_show_requests(
      *event,
      [&](auto) {
        if (++calls == 1) {
          EXPECT_TRUE(signal_running_instance());
          throw std::runtime_error("no window");
        }
        stop = true;
      },
      [&] { return stop.load(); }, 200);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "show request failed")) << logs.dump();
}

// The listener of a run without a window serves each request, token and
// all, as it comes, on its own thread; once stopped it takes nothing more:
// a request made then waits in the socket for whoever serves next.
TEST_F(SingleInstance, AListenerServesEachRequestUntilItsStop) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  std::mutex mu;
  std::vector<std::optional<std::string>> seen;
  const auto served = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  ShowRequestListener listener(*event, [&](std::optional<std::string> token) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(token));
  });
  std::vector<std::optional<std::string>> expected;
  for (const std::optional<std::string>& token : {std::optional<std::string>("tok-1"),
                                                  std::optional<std::string>(), std::optional<std::string>("tok-3")}) {
    support::ScopedEnv env({{"XDG_ACTIVATION_TOKEN", token}});
    ASSERT_TRUE(signal_running_instance());
    expected.push_back(token);
    ASSERT_TRUE(support::eventually([&] { return served() == expected; }, 20.0)) << served().size();
  }
  listener.stop();
  listener.stop();  // once is enough
  ASSERT_TRUE(signal_running_instance());
  EXPECT_EQ(serve_once().size(), 1u);
  EXPECT_EQ(served(), expected);
}

// A request that cannot be taken for want of a free descriptor stays queued
// and keeps the socket readable: each wait (the listener of a run without a
// window, and the desktop's own) pauses before every new try instead of
// spinning, says so in one line, and serves the request once one frees.
TEST_F(SingleInstance, AnAcceptWithoutAFreeDescriptorPausesBeforeEachNewTry) {
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, event->path.c_str(), sizeof addr.sun_path - 1);
  for (const bool listener_thread : {true, false}) {
    const char* const name = listener_thread ? "the listener" : "the desktop's wait";
    std::mutex mu;
    std::condition_variable cv;
    int pauses = 0;
    int released = 0;
    const auto release = [&](int n) {
      std::lock_guard lock(mu);
      released = n;
      cv.notify_all();
    };
    const auto paused = [&](int n) {
      return support::eventually([&] {
        std::lock_guard lock(mu);
        return pauses == n;
      });
    };
    set_shell_seams({.accept_pause = [&] {
      std::unique_lock lock(mu);
      const int mine = ++pauses;
      cv.wait(lock, [&] { return released >= mine; });
    }});
    support::LogCapture logs;
    std::atomic<int> served{0};
    const auto on_request = [&](std::optional<std::string>) { ++served; };
    std::atomic<bool> stop{false};
    std::optional<ShowRequestListener> listener;
    std::thread desktop_wait;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // The later start's socket is made before the limit falls to the lowest
    // free descriptor: from then on only the wait's accept needs one.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // However the row ends: the limit back, every pause let go, the wait
    // stopped and joined.
    struct End {
      std::function<void()> run;
      ~End() { run(); }
    } end{[&] {
      ::setrlimit(RLIMIT_NOFILE, &old);
      release(1 << 20);
      if (listener) listener->stop();
      stop = true;
      if (desktop_wait.joinable()) desktop_wait.join();
      ::close(client);
      set_shell_seams({});
    }};
    if (listener_thread) {
      listener.emplace(*event, on_request);
    } else {
      desktop_wait = std::thread([&] { wait_show_requests(*event, on_request, [&] { return stop.load(); }, 200); });
    }
    // One request served first, and one line through the shell's log: the
    // wait runs, and the sanitizers have seen the types of what it does (their
    // first check of a type needs descriptors of their own).
    ASSERT_TRUE(signal_running_instance());
    ASSERT_TRUE(support::eventually([&] { return served == 1; })) << name;
    log::get(SHELL_LOGGER)->warn("before the limit falls");
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    // Nothing of the test's own checks runs under the lowered limit: a
    // failure's message would need descriptors too.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool sent = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::send(client, "\1", 1, MSG_NOSIGNAL) == 1;
    int pauses_seen = 0;
    while (sent && pauses_seen < 4 && paused(pauses_seen + 1)) {
      ++pauses_seen;
      if (pauses_seen < 4) release(pauses_seen);  // the fourth is held until the limit is back
    }
    const int served_then = served;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(sent) << name;
    EXPECT_EQ(pauses_seen, 4) << name << ": a try without a pause before it";
    EXPECT_EQ(served_then, 1) << name;
    EXPECT_EQ(logs.count(spdlog::level::warn, "A show request cannot be taken now (Too many open files)"), 1u)
        << name << "\n" << logs.dump();
    release(1 << 20);
    EXPECT_TRUE(support::eventually([&] { return served == 2; })) << name << ": the queued request was lost";
  }
}

TEST_F(SingleInstance, ARequestFromAnotherUserIsIgnored) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::create_directories(dir());
  event = create_show_event();
  ASSERT_TRUE(event);
  // Opened up so that the other user reaches the socket at all.
  for (const auto& p : {tmp.path(), tmp.file("appdata"), dir()}) ::chmod(p.c_str(), 0755);
  ::chmod(event->path.c_str(), 0666);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
    ::_exit(signal_running_instance() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // its request was written...
  EXPECT_EQ(serve_once().size(), 0u);  // ...and not served
}

TEST_F(SingleInstance, ASocketPathTooLongGivesNoEvent) {
  support::ScopedEnv deep({{"APPDATA", tmp.file(std::string(120, 'd'))}});
  fs::create_directories(settings_dir());
  support::LogCapture logs;
  EXPECT_FALSE(create_show_event().has_value());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Show requests unavailable")) << logs.dump();
}

}  // namespace
}  // namespace qh::shell
