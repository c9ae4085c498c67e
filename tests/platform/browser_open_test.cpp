// The default-browser opener: xdg-open from the tool table, given the address
// as one argument, detached, and judged by its exit or by still running after
// the wait, on a fake clock.
#include "platform/browser_open.hpp"

#include "aio/task.hpp"
#include "support/files.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace qh::platform {
namespace {

// Holds "&", a blank and a quote: a shell would split or run it.
const std::string kUrl = "https://login.example/slobs/login?a=1&b c&x='$(touch /tmp/qh-pwned)'";

class BrowserOpenerTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  asio::io_context ctx_;
  aio::FakeClock clock_;

  // A fake xdg-open that records its arguments, its session and its open
  // descriptors, then runs `tail`.
  void fake_xdg_open(const std::string& tail) {
    support::write_file(dir_.file("xdg-open"),
                        "#!/bin/sh\n"
                        "echo \"$#\" > '" + dir_.file("argc") + "'\n"
                        "printf '%s' \"$1\" > '" + dir_.file("argv1") + "'\n"
                        "ps -o sid= -p $$ | tr -d ' ' > '" + dir_.file("sid") + "'\n"
                        // What ls inherits, listed by ls itself into a file: the shell's
                        // own list changes while it runs (the ends of a pipe, saved
                        // descriptors).
                        "ls /proc/self/fd > '" + dir_.file("fds") + "'\n"
                        "echo $$ > '" + dir_.file("pid.tmp") + "'; mv '" + dir_.file("pid.tmp") + "' '" +
                        dir_.file("pid") + "'\n" + tail + "\n");
    ::chmod(dir_.file("xdg-open").c_str(), 0755);
  }

  // Opens on the loop; the fake clock moves only when `advance_after_start`
  // is set, once the child has started.
  std::optional<bool> open(bool advance_after_start = false) {
    XdgBrowserOpener opener(clock_, ToolTable(dir_.path()));
    std::optional<bool> result;
    auto body = [](XdgBrowserOpener* o, std::optional<bool>* out) -> aio::Awaitable<void> {
      *out = co_await o->open(kUrl);
    };
    aio::Task task = aio::Task::spawn(ctx_.get_executor(), "open", body(&opener, &result));
    if (advance_after_start) {
      EXPECT_TRUE(support::run_until(ctx_, [&] { return support::read_file(dir_.file("pid")).has_value(); }));
      support::poll(ctx_);
      EXPECT_FALSE(task.done()) << "the wait goes on while xdg-open runs";
      support::advance(ctx_, clock_, XdgBrowserOpener::START_WAIT_S, 0.5);
    }
    EXPECT_TRUE(support::run_until(ctx_, [&] { return task.done(); }));
    return result;
  }
};

TEST_F(BrowserOpenerTest, TheVerdictFollowsTheExitOrTheWait) {
  struct Case {
    const char* name;
    std::string tail;  // what the fake xdg-open does after recording
    bool advance;
    bool opened;
  };
  const Case cases[] = {
      {"exits 0", "exit 0", false, true},
      {"exits 3", "exit 3", false, false},
      {"killed", "kill -9 $$", false, false},
      {"still running after the wait", "exec sleep 600", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.file("pid").c_str());
    fake_xdg_open(c.tail);
    EXPECT_EQ(open(c.advance), c.opened);
    EXPECT_EQ(support::read_file(dir_.file("argc")), "1\n") << "the address is one argument";
    EXPECT_EQ(support::read_file(dir_.file("argv1")), kUrl);
    const std::string pid = support::read_file(dir_.file("pid")).value_or("0\n");
    EXPECT_EQ(support::read_file(dir_.file("sid")), pid) << "a session of its own";
    // stdin, stdout, stderr, and the descriptor ls itself reads.
    const std::string fds = support::read_file(dir_.file("fds")).value_or("");
    EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 4) << "nothing inherited: " << fds;
    if (c.advance) ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_FALSE(support::read_file("/tmp/qh-pwned").has_value());
}

TEST_F(BrowserOpenerTest, AProgramThatCannotStartIsNotOpened) {
  EXPECT_EQ(open(), false) << "no xdg-open in the folder";
  support::write_file(dir_.file("xdg-open"), "not a program");
  ::chmod(dir_.file("xdg-open").c_str(), 0644);
  EXPECT_EQ(open(), false) << "not executable";
}

TEST_F(BrowserOpenerTest, TheBlockingFormGivesTheSameVerdict) {
  XdgBrowserOpener opener(clock_, ToolTable(dir_.path()));
  fake_xdg_open("exit 0");
  EXPECT_TRUE(opener.open_blocking(kUrl));
  fake_xdg_open("exit 3");
  EXPECT_FALSE(opener.open_blocking(kUrl));
  EXPECT_EQ(support::read_file(dir_.file("argv1")), kUrl);
}

}  // namespace
}  // namespace qh::platform
