/*
 * Checks how the environment and the program's own location decide the proxy and the front-end
 * folder, and how loosely typed counters become integers. The first tests alter process-wide
 * state, namely environment variables and the working folder, so they depend on running one after
 * another. packaged_build() picks the expected folder where the two kinds of build differ. The
 * conversion test reads the captured log as well as the result, because a coerced or rejected
 * value must leave exactly one DEBUG line.
 */
#include "infra/runtime_helpers.hpp"

#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// POSIX leaves it to the program to declare this null-terminated array of "NAME=value" strings.
extern char** environ;

namespace qh {
namespace {

namespace fs = std::filesystem;

// Removes every *_proxy variable (any case), then sets the given ones.
void set_proxy_env(const std::vector<std::pair<const char*, const char*>>& vars) {
  // Names are copied first and unset after the walk, because unsetenv may shift the entries of
  // environ while the loop still steps through them.
  std::vector<std::string> names;
  for (char** env = environ; *env; ++env) {
    std::string entry(*env);
    std::string name = entry.substr(0, entry.find('='));
    std::string lower = name;
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The length test comes first so that the unsigned subtraction cannot wrap. The name is stored
    // in its own spelling, since unsetenv is case-sensitive, and NO_PROXY matches too.
    if (lower.size() >= 6 && lower.substr(lower.size() - 6) == "_proxy") names.push_back(name);
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
}

TEST(SystemHttpsProxy, ComesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"upper case https", {{"HTTPS_PROXY", "http://corp:3128"}}, "http://corp:3128"},
      {"https before http", {{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}}, "http://s:2"},
      {"only http", {{"HTTP_PROXY", "http://h:8080"}}, "http://h:8080"},
      {"empty https is no entry", {{"https_proxy", ""}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1"},
      {"lower case wins", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "http://lower:2"},
      {"mixed case name", {{"Https_Proxy", "http://m:3"}}, "http://m:3"},
      {"no_proxy alone", {{"NO_PROXY", "localhost"}}, std::nullopt},
      {"other schemes only", {{"ftp_proxy", "http://f:21"}, {"all_proxy", "socks5://a:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    set_proxy_env(c.env);
    EXPECT_EQ(_system_https_proxy(), c.expected) << c.name;
  }
  // Later tests in this process then start without any proxy variable.
  set_proxy_env({});
}

TEST(StaticDir, NeverFollowsTheWorkingFolder) {
  // With the override unset, only the build kind and the program's location can decide the folder.
  support::ScopedEnv env({{FRONTEND_DIR_ENV, std::nullopt}});
  support::TempDir planted;
  std::ofstream(planted.file("index.html")) << "<html>not ours</html>";
  const fs::path before = fs::current_path();
  fs::current_path(planted.path());
  const std::string dir = get_static_dir();
  // Restored before any check, so that later relative paths resolve as they did before the test.
  fs::current_path(before);

  EXPECT_NE(fs::path(dir), fs::path(planted.path()));
  // On Linux /proc/self/exe is a link to the running binary; canonical() resolves it to the real
  // path.
  EXPECT_EQ(fs::path(executable_dir()), fs::canonical("/proc/self/exe").parent_path());
  if (packaged_build()) {
    EXPECT_EQ(dir, packaged_static_dir(executable_dir()));
  } else {
    EXPECT_EQ(dir, std::string(QH_SOURCE_DIR) + "/web");  // never the source tree itself
  }
  EXPECT_EQ(_stats_sending_allowed(), packaged_build());
}

// A development run may be pointed at a fixture front-end by an absolute path;
// a relative or empty one never leads to the working folder.
TEST(StaticDir, ADevelopmentRunTakesAnAbsoluteFolderFromTheEnvironment) {
  support::TempDir fixture;
  // The folder expected whenever the environment value is ignored.
  const std::string own =
      packaged_build() ? packaged_static_dir(executable_dir()) : std::string(QH_SOURCE_DIR) + "/web";
  // Prefixing "./" gives a path that contains the whole absolute one, as in ".//tmp/x", but is
  // still relative. A packaged build ignores even the absolute value.
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, own},
      {fixture.path(), packaged_build() ? own : fixture.path()},
      {"web", own},
      {"./" + fixture.path(), own},
      {"", own},
  };
  for (const auto& c : cases) {
    support::ScopedEnv env({{FRONTEND_DIR_ENV, c.value}});
    EXPECT_EQ(get_static_dir(), c.expected) << c.value.value_or("(unset)");
  }
}

// A packaged program serves its own front-end folder, "web" beside it, and
// only when that holds "index.html": never the folder it was started from,
// whatever else that holds.
TEST(StaticDir, APackagedProgramTakesOnlyItsOwnFrontEndFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // made under the program's folder
    bool served;
  } cases[] = {
      {"a folder of the user's files", {"quillhaven", "index.html", "notes.txt", ".ssh/id_ed25519"}, false},
      {"a front-end folder without index.html", {"quillhaven", "index.html", "web/app.js"}, false},
      {"an index.html that is a folder", {"quillhaven", "web/index.html/x"}, false},
      {"the package's front-end", {"quillhaven", "notes.txt", "web/index.html", "web/.hidden/x"}, true},
  };
  for (const auto& c : cases) {
    support::TempDir program;
    for (const auto& name : c.files) {
      // Making each file's parent is also what turns "web/index.html/x" into a folder named
      // index.html.
      fs::create_directories(fs::path(program.file(name)).parent_path());
      std::ofstream(program.file(name)) << "x";
    }
    // An empty string is the answer for "no front-end here".
    EXPECT_EQ(packaged_static_dir(program.path()), c.served ? program.file("web") : std::string()) << c.what;
  }
}

TEST(SafeIntConversion, ConvertsCountersAndLogsAtDebugOnly) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json value;
    int64_t expected;
    const char* line;  // DEBUG line expected, or nullptr for none
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut towards zero, so -12.7 gives -12 and not -13. Text may have white space
  // around it and one sign, then only digits. NaN, the infinities and 1e300 do not fit int64_t,
  // and a plain cast of them would be undefined behaviour, so they fall back to 0.
  const Case cases[] = {
      {7, 7, nullptr},
      {true, 1, nullptr},
      {Json(uint64_t{1} << 40), int64_t{1} << 40, nullptr},
      {12.7, 12, "Coerced relay.packets_sent stat to int: raw=12.7 (type=float), coerced=12"},
      {-12.7, -12, "Coerced relay.packets_sent stat to int: raw=-12.7 (type=float), coerced=-12"},
      {"42", 42, "Coerced relay.packets_sent stat to int: raw=42 (type=str), coerced=42"},
      {" -7\n", -7, "coerced=-7"},
      {"+5", 5, "coerced=5"},
      {"abc", 0, "Unexpected relay.packets_sent stat value: abc (type=str), defaulting to 0"},
      {nullptr, 0, "Unexpected relay.packets_sent stat value: None (type=NoneType), defaulting to 0"},
      {Json::array({1}), 0, "stat value: [1] (type=list), defaulting to 0"},
      {"4.5", 0, "stat value: 4.5 (type=str)"},
      {"1 2", 0, "stat value: 1 2 (type=str)"},
      {"+-1", 0, "stat value: +-1 (type=str)"},
      {"", 0, "stat value:  (type=str)"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "stat value: nan (type=float)"},
      {inf, 0, "stat value: inf (type=float)"},
      {-inf, 0, "stat value: -inf (type=float)"},
      {1e300, 0, "stat value: 1e+300 (type=float)"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the line count below to that row alone.
    support::LogCapture logs;
    EXPECT_EQ(_safe_int_conversion(c.value, "relay.packets_sent"), c.expected) << c.value.dump();
    const auto lines = logs.lines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << logs.dump();
      // Rows without a line must stop here, as the search below needs a non-null string.
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << lines[0].text;
  }
}

}  // namespace
}  // namespace qh
