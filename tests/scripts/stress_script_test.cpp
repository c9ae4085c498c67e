// scripts/stress.sh against a small ctest project of its own
// (stress_fixture/): what it counts and prints after each run, its exit
// status, the inputs it refuses, and how a signal stops it. Nothing it starts
// may outlive it: each run of it carries a mark in its environment that every
// process it starts inherits, and the tests look for that mark afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/net.hpp"

namespace fs = std::filesystem;
using qh::support::eventually;
using qh::support::Process;
using qh::support::read_file;
using qh::support::TempDir;

namespace {

const std::string SOURCE = QH_SOURCE_DIR;
const std::string SCRIPT = SOURCE + "/scripts/stress.sh";
const std::string FIXTURE = SOURCE + "/tests/scripts/stress_fixture";

// The first two CPUs this process may run on, as "a,b"; empty with fewer.
std::string two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus.size() == 2 ? std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) : "";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each part found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "\"" << part << "\" not found after what comes before it in:\n" << text;
    at = found + part.size();
  }
}

// A process that is there and not a zombie.
bool alive(int pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

struct Outcome {
  int status = -1;
  std::string out;  // stdout and stderr together
};

class StressScript : public ::testing::Test {
 protected:
  void SetUp() override {
    cpus_ = two_cpus();
    if (cpus_.empty()) GTEST_SKIP() << "the stress script needs two CPUs that this test may run on";
    fs::create_directories(tmp());
    std::string said;
    ASSERT_EQ(qh::support::run_command({"cmake", "-S", FIXTURE, "-B", build()}, &said), 0) << said;
  }

  void TearDown() override {
    if (cpus_.empty()) return;
    EXPECT_TRUE(eventually([&] { return marked().empty(); }, 30.0, 10))
        << marked().size() << " process(es) started by the script outlived it";
    EXPECT_TRUE(fs::is_empty(tmp())) << "the script left its run folder in " << tmp();
  }

  std::string build() const { return dir_.file("build"); }
  std::string tmp() const { return dir_.file("tmp"); }
  std::string calls(const std::string& name) const { return build() + "/calls/" + name; }

  // The command that runs the script (or `make`) in its own session, with the
  // test's temporary folder and mark, out of any make of the suite's own.
  std::vector<std::string> command(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"setsid", "env", "-u", "MAKEFLAGS", "-u", "MAKELEVEL", "-u", "MFLAGS",
                                  "TMPDIR=" + tmp(), "QH_STRESS_TEST_MARK=" + dir_.path()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::vector<std::string> script(const std::string& tests, const std::string& repeat, const std::string& labels = "") {
    return command({"bash", SCRIPT, build(), tests, repeat, cpus_, labels});
  }

  Outcome finish(const std::vector<std::string>& argv) {
    Outcome r;
    r.status = qh::support::run_command(argv, &r.out, 120.0);
    return r;
  }

  Process start(const std::vector<std::string>& argv) { return Process::start(argv, log()); }
  std::string log() const { return dir_.file("script.log"); }

  // The live processes that carry this test's mark.
  std::vector<int> marked() const {
    const std::string mark = "QH_STRESS_TEST_MARK=" + dir_.path();
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      const auto env = read_file("/proc/" + std::string(entry->d_name) + "/environ");
      if (!env || !alive(pid)) continue;
      for (size_t at = 0; at < env->size();) {
        const size_t end = env->find('\0', at);
        if (env->compare(at, (end == std::string::npos ? env->size() : end) - at, mark) == 0) {
          found.push_back(pid);
          break;
        }
        at = end == std::string::npos ? env->size() : end + 1;
      }
    }
    ::closedir(proc);
    return found;
  }

  TempDir dir_;
  std::string cpus_;
};

const char* const EVERY_KIND =
    "^Fx\\.(Passes|Skips|SkipsWith/.*|Fails|FailsEveryOtherRun|FailsThenSkips|Aborts|TimesOut)$";

TEST_F(StressScript, NamesEachFailureAfterItsRunWithItsReasonAndCountsSkipsApart) {
  const Outcome r = finish(script(EVERY_KIND, "2"));
  EXPECT_EQ(r.status, 1) << r.out;

  // Each run's failures come right after it, before the next run.
  expect_in_order(r.out, {"stress: run 1 of 2 done", "==== FAILED: Fx.Fails (run 1: Failed)", "expected 1, got 2",
                          "==== end of Fx.Fails (run 1)", "stress: run 1: 8 test(s), 5 failed, 2 skipped",
                          "stress: run 2 of 2 done", "==== FAILED: Fx.Fails (run 2: Failed)",
                          "stress: run 2: 8 test(s), 3 failed, 3 skipped",
                          "stress: 2 complete runs of 2: 8 tests, 16 test runs, 8 failed, 5 skipped"});
  // ctest's reason beside the test's own output.
  for (const auto& [head, line] : std::vector<std::pair<std::string, std::string>>{
           {"==== FAILED: Fx.Aborts (run 1: Subprocess aborted, Exception)", "about to abort"},
           {"==== FAILED: Fx.TimesOut (run 1: Timeout)", "waiting for ever"},
           {"==== FAILED: Fx.FailsEveryOtherRun (run 1: Failed)", "call 1 fails"},
           {"==== FAILED: Fx.FailsThenSkips (run 1: Failed)", "call 1 fails"},
       }) {
    expect_in_order(r.out, {head, line});
  }
  EXPECT_EQ(count_of(r.out, "FAILED: Fx.FailsEveryOtherRun (run 2"), 0u) << r.out;
  EXPECT_EQ(count_of(r.out, "FAILED: Fx.Skips"), 0u) << r.out;  // the one with a parameter too
  EXPECT_EQ(count_of(r.out, "FAILED: Fx.Passes"), 0u) << r.out;
  // A skip's reason once per test, in the run it first skipped in.
  EXPECT_EQ(count_of(r.out, "no widget on this machine"), 1u) << r.out;
  expect_in_order(r.out, {"stress: run 1 of 2 done", "==== SKIPPED: Fx.Skips (run 1): no widget on this machine",
                          "==== SKIPPED: Fx.SkipsWith/Param  # GetParam() = \"a .. b\" (run 1): no such parameter here",
                          "stress: run 2 of 2 done",
                          "==== SKIPPED: Fx.FailsThenSkips (run 2): skipped after its failure"});

  // The closing counts of each test that failed or skipped; a failure is kept
  // beside a later skip.
  expect_in_order(r.out, {"stress: 2 complete runs of 2", "  Fx.Aborts: 2 runs, 2 failed, 0 skipped",
                          "  Fx.Fails: 2 runs, 2 failed, 0 skipped", "  Fx.FailsEveryOtherRun: 2 runs, 1 failed, 0 skipped",
                          "  Fx.FailsThenSkips: 2 runs, 1 failed, 1 skipped", "  Fx.Skips: 2 runs, 0 failed, 2 skipped",
                          "  Fx.SkipsWith/Param  # GetParam() = \"a .. b\": 2 runs, 0 failed, 2 skipped",
                          "  Fx.TimesOut: 2 runs, 2 failed, 0 skipped"});
  EXPECT_EQ(count_of(r.out, "  Fx.Passes:"), 0u) << r.out;
}

TEST_F(StressScript, SkipsAloneLetTheRunPassAndRepeatIsADecimalNumber) {
  const Outcome r = finish(script("^Fx\\.(Passes|Skips)$", "010"));
  EXPECT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {"stress: 2 test(s) matching \"^Fx\\.(Passes|Skips)$\", 10 run(s)",
                          "==== SKIPPED: Fx.Skips (run 1): no widget on this machine", "stress: run 10 of 10 done",
                          "stress: 10 complete runs of 10: 2 tests, 20 test runs, 0 failed, 10 skipped",
                          "  Fx.Skips: 10 runs, 0 failed, 10 skipped"});
  EXPECT_EQ(count_of(r.out, "no widget on this machine"), 1u) << r.out;
}

// `make stress` hands every value to the script as it was typed: a `$` is not
// expanded by make, a quote does not break the recipe.
TEST_F(StressScript, MakeHandsEachValueOverAsTyped) {
  // make runs in a folder whose scripts/ is the project's and whose build/test
  // is the small project, told that the test build is already made.
  const std::string here = dir_.file("project");
  fs::create_directories(here + "/build");
  fs::create_directory_symlink(SOURCE + "/scripts", here + "/scripts");
  fs::create_directory_symlink(build(), here + "/build/test");
  const std::string tests = "^Fx\\.Passes$|^Fx\\.Skips$|it's";
  const Outcome r = finish(command({"make", "-s", "-f", SOURCE + "/Makefile", "-C", here, "-o", "test-build", "stress",
                                "TESTS=" + tests, "LABELS=quick|x$", "REPEAT=08", "STRESS_CPUS=" + cpus_}));
  EXPECT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {"stress: 2 test(s) matching \"" + tests + "\" labelled \"quick|x$\", 8 run(s), on CPUs " +
                              cpus_,
                          "stress: 8 complete runs of 8: 2 tests, 16 test runs, 0 failed, 8 skipped"});
}

TEST_F(StressScript, RefusesBadInputWithStatusTwoAndStartsNothing) {
  const std::string first = cpus_.substr(0, cpus_.find(','));
  struct Case {
    std::vector<std::string> args;  // after the script's path
    std::string says;
  };
  const std::vector<Case> cases{
      {{build(), "."}, "usage: "},
      {{dir_.file("nowhere"), ".", "1"}, "is no build folder with tests (it holds no CTestTestfile.cmake): `make test-build` makes build/test"},
      {{dir_.path(), ".", "1"}, "is no build folder with tests (it holds no CTestTestfile.cmake): `make test-build` makes build/test"},
      {{build(), ".", "0"}, "REPEAT must be a whole number from 1 to 1000000, not \"0\""},
      {{build(), ".", "1e3"}, "REPEAT must be a whole number from 1 to 1000000, not \"1e3\""},
      {{build(), ".", "-2"}, "REPEAT must be a whole number from 1 to 1000000, not \"-2\""},
      {{build(), ".", "1000001"}, "REPEAT must be a whole number from 1 to 1000000, not \"1000001\""},
      {{build(), ".", "1", first + "," + first}, "two different CPUs are needed, not CPU " + first + " twice"},
      {{build(), ".", "1", first}, "two CPUs are needed, as \"0,1\", not \"" + first + "\""},
      {{build(), ".", "1", first + ",99999"}, "CPU \"99999\" cannot be used here"},
      {{build(), "", "1", cpus_, ""}, "TESTS must name the tests to run"},
      {{build(), "Fx.(Passes", "1", cpus_}, "TESTS \"Fx.(Passes\" is not a regular expression ctest can read: Unmatched"},
      {{build(), ".", "1", cpus_, "*"}, "LABELS \"*\" is not a regular expression ctest can read"},
      {{build(), "NoSuchTest", "1", cpus_}, "no test of " + build() + " matches \"NoSuchTest\""},
      {{build(), ".", "1", cpus_, "nolabel"}, "with a label matching \"nolabel\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"bash", SCRIPT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = finish(command(argv));
    std::string shown;
    for (const auto& a : c.args) shown += " '" + a + "'";
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << shown << "\n" << r.out;
    EXPECT_EQ(r.out.find("stress: run "), std::string::npos) << shown << "\n" << r.out;
    EXPECT_TRUE(fs::is_empty(tmp())) << shown << ": a run folder was made";
  }
  // The usage names every argument.
  const Outcome r = finish(command({"bash", SCRIPT}));
  EXPECT_NE(r.out.find("<build folder> <tests regex> <repeat> [cpus] [labels regex]"), std::string::npos) << r.out;
}

// Run 1 ends with Fx.Fails failed; in run 2, Fx.Fails fails again and then
// Fx.Sleeps sleeps until it is ended: a stop then.
struct Stop {
  int signal;
  bool to_group;  // as a terminal's Ctrl+C reaches the script and what it runs in its group
  int status;
};

void PrintTo(const Stop& s, std::ostream* os) {
  *os << "SIG" << sigabbrev_np(s.signal) << (s.to_group ? " to its group" : " to it alone") << ", status " << s.status;
}

class StressScriptStop : public StressScript, public ::testing::WithParamInterface<Stop> {};

TEST_P(StressScriptStop, EndsTheRunUnderWayAtOnceAndPrintsWhatWasFound) {
  Process p = start(script("^Fx\\.(Fails|Sleeps)$", "3"));
  ASSERT_TRUE(eventually([&] { return fs::exists(calls("sleeping")); }, 60.0, 10)) << *read_file(log());
  const int sleeper = std::stoi(*read_file(calls("sleeping")));
  ::kill(GetParam().to_group ? -p.pid() : p.pid(), GetParam().signal);

  // Had the script waited for the run's end, it would wait for the sleeper's.
  const auto status = p.wait(60.0);
  const std::string out = *read_file(log());
  ASSERT_TRUE(status) << "the script did not end after the signal:\n" << out;
  EXPECT_EQ(*status, GetParam().status) << out;
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }, 30.0, 10)) << "the sleeping test outlived the script";
  expect_in_order(out, {"==== FAILED: Fx.Fails (run 1: Failed)", "stress: run 1: 2 test(s), 1 failed, 0 skipped",
                        std::string("stress: stopped by SIG") + sigabbrev_np(GetParam().signal) + " during run 2 of 3",
                        "stress: 1 complete run of 3: 2 tests, 2 test runs, 1 failed, 0 skipped",
                        "  Fx.Fails: 1 run, 1 failed, 0 skipped",
                        "stress: run 2, stopped before its end, had by then: Fx.Fails failed (Failed)"});
  EXPECT_EQ(count_of(out, "Fx.Sleeps failed"), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StressScriptStop,
                         ::testing::Values(Stop{SIGINT, true, 130}, Stop{SIGINT, false, 130}, Stop{SIGTERM, false, 143},
                                           Stop{SIGHUP, false, 129}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.signal)) +
                                  (info.param.to_group ? "ToItsGroup" : "ToItAlone");
                         });

// A script killed outright leaves no test running and no run folder: what
// TearDown checks.
TEST_F(StressScript, AKilledScriptTakesItsRunWithIt) {
  Process p = start(script("^Fx\\.(Fails|Sleeps)$", "3"));
  ASSERT_TRUE(eventually([&] { return fs::exists(calls("sleeping")); }, 60.0, 10)) << *read_file(log());
  const int sleeper = std::stoi(*read_file(calls("sleeping")));
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait(60.0));
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }, 30.0, 10)) << "the sleeping test outlived the script";
}

}  // namespace
