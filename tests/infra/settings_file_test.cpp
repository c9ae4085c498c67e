/*
 * Exercises reading, replacing and updating the JSON settings file on real files in a temporary
 * folder, then the work queue and the choice of the settings folder. A typical file test writes
 * raw bytes, calls the reader or the writer, and checks the returned document, the bytes on disk,
 * the names left in the folder and the captured log. Hooks stand in for the rename, the sleep and
 * the clock where a test needs a failure or a fixed time. They are process-wide, so the fixture
 * clears them after each test.
 */
#include "infra/settings_file.hpp"
#include "infra/work_queue.hpp"

#include "support/log_capture.hpp"
#include "support/net.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace qh {
namespace {

namespace fs = std::filesystem;
using Json = SettingsDocument;
using spdlog::level::err;
using spdlog::level::warn;

// Binary mode keeps "\r\n" and NUL bytes exactly as given. The stream closes on return, so the
// bytes are in the file before the caller goes on.
void write_raw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives nullopt and an empty one gives "", so comparisons can tell
// the two apart.
std::optional<std::string> read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// stat() follows symbolic links, so for a link this is the target's mode. The mask drops the file
// type and keeps the permission and special bits, which lets a test compare with 0600 exactly. On
// failure the zeroed struct yields 0, after the failure is recorded.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so the folder and the log capture start empty
// every time.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The hooks hold lambdas that refer to a test's local variables; left installed, a later test
  // would call into variables that no longer exist.
  void TearDown() override { set_settings_file_hooks({}); }

  // Names of the files in the folder, other than the settings file.
  std::vector<std::string> others() const {
    // Directory order is unspecified, so whole lists are compared only where one name at most is
    // expected.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename() != "quillhaven_config.json") names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> quarantined() const {
    // The name ends in eight digits, six digits and, when that name was taken, a counter such as
    // "-2". regex_match must cover the whole name, so anything after the counter is a mismatch.
    static const std::regex pattern(R"(quillhaven_config\.json\.corrupt-\d{8}-\d{6}(-\d+)?)");
    std::vector<std::string> names;
    for (const auto& n : others()) {
      if (std::regex_match(n, pattern)) names.push_back(n);
    }
    return names;
  }

  // Must stay declared before path, whose initializer uses it; members are initialized in
  // declaration order.
  support::TempDir dir;
  std::string path = dir.file("quillhaven_config.json");
  support::LogCapture logs;
};

TEST_F(SettingsFileTest, MissingFileGivesEmptyObjectQuietly) {
  EXPECT_EQ(read_settings_file(path), Json::object());
  // A missing parent folder is treated like a missing file: no error and no log line.
  EXPECT_EQ(read_settings_file(dir.file("no/such/folder/x.json")), Json::object());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

TEST_F(SettingsFileTest, WritesTheExactLayoutAndReadsItBack) {
  Json doc = Json::object();
  doc["b"] = 1;
  // Braces whose elements are all pairs starting with a string build an object; {1, 2.5} does not
  // have that shape and becomes an array.
  doc["a"] = {{"x", {1, 2.5}}, {"e", Json::object()}, {"l", Json::array()}};
  // Holds a two-byte and a four-byte UTF-8 character, a quote, a backslash, a slash and control
  // characters. The slash is written as it is, while 0x7f is escaped although JSON does not demand
  // it.
  doc["s"] = "\xC3\xA9\xF0\x9F\x98\x80\"\\/\n\t\x01\x7f";
  doc["f"] = 12.7;
  doc["whole"] = 1.0;
  doc["big"] = 1e16;
  doc["n"] = std::numeric_limits<double>::quiet_NaN();
  doc["i"] = std::numeric_limits<double>::infinity();
  doc["m"] = -std::numeric_limits<double>::infinity();
  doc["t"] = true;
  doc["z"] = nullptr;
  doc["neg"] = -3;
  write_settings_file(path, doc);

  // Lines end in "\r\n" with a two-space indent and no final line break, and empty containers stay
  // on one line. 1.0 keeps its point, which is what makes it read back as a float and not as an
  // integer.
  const std::string expected =
      "{\r\n  \"b\": 1,\r\n  \"a\": {\r\n    \"x\": [\r\n      1,\r\n      2.5\r\n    ],\r\n    \"e\": {},\r\n"
      "    \"l\": []\r\n  },\r\n  \"s\": \"\\u00e9\\ud83d\\ude00\\\"\\\\/\\n\\t\\u0001\\u007f\",\r\n"
      "  \"f\": 12.7,\r\n  \"whole\": 1.0,\r\n  \"big\": 1e+16,\r\n  \"n\": NaN,\r\n  \"i\": Infinity,\r\n"
      "  \"m\": -Infinity,\r\n  \"t\": true,\r\n  \"z\": null,\r\n  \"neg\": -3\r\n}";
  EXPECT_EQ(read_raw(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(others().empty());

  const Json back = read_settings_file(path);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  // The two documents are not compared whole: NaN is unequal to itself, so equality would fail on
  // "n" even after a perfect round trip.
  std::vector<std::string> keys;
  for (const auto& [k, v] : back.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "s", "f", "whole", "big", "n", "i", "m", "t", "z", "neg"}));
  EXPECT_EQ(back["s"], doc["s"]);
  EXPECT_EQ(back["a"], doc["a"]);
  EXPECT_TRUE(back["f"].is_number_float());
  EXPECT_EQ(back["f"].get<double>(), 12.7);
  EXPECT_TRUE(back["whole"].is_number_float());
  EXPECT_TRUE(std::isnan(back["n"].get<double>()));
  EXPECT_EQ(back["i"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(back["m"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(back["neg"].get<int64_t>(), -3);

  write_settings_file(path, Json::object());
  EXPECT_EQ(read_raw(path), "{}");
}

TEST_F(SettingsFileTest, ValueWithoutJsonFormFailsBeforeTouchingTheFile) {
  write_settings_file(path, {{"keep", 1}});
  const auto before = read_raw(path);
  // These bytes are not valid UTF-8, so they cannot be written as JSON text.
  EXPECT_ANY_THROW(write_settings_file(path, {{"bad", "\xFF\xFE"}}));
  // The root must be an object, even though an array is valid JSON.
  EXPECT_THROW(write_settings_file(path, Json::array()), std::invalid_argument);
  // Both failures have to come before the swap, so the old bytes stand and no temporary file is
  // left.
  EXPECT_EQ(read_raw(path), before);
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFileTest, CreatesAMissingFolderPrivately) {
  const std::string nested = dir.file("a/b/quillhaven_config.json");
  write_settings_file(nested, {{"x", 1}});
  EXPECT_EQ(read_settings_file(nested), (Json{{"x", 1}}));
  // Every folder level that the write had to create is private, not just the innermost one.
  EXPECT_EQ(mode_of(dir.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir.file("a/b")), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);
}

TEST_F(SettingsFileTest, IrrecoverableFileIsMovedAsideAndDefaultsApply) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "Expecting value: line 1 column 1 (char 0)"},
      {"array root", "[1, 2]", "racine non-objet"},
      {"not json", "hello", "Expecting value"},
      {"truncated object", "{\"a\": 1,", "Expecting property name"},
      {"nesting without end", std::string(100000, '['), "Nesting too deep"},
      {"escape cut short", R"({"a": "\ud80"})", "Invalid escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Copies moved aside by the previous row are cleared, so that exactly one is expected below.
    for (const auto& n : others()) fs::remove(dir.file(n));
    write_raw(path, c.bytes);

    EXPECT_EQ(read_settings_file(path), Json::object());
    EXPECT_EQ(logs.count(err, "Config corrompue et irrecuperable (" + path + ") : "), 1u) << logs.dump();
    EXPECT_EQ(logs.count(err, c.error), 1u) << logs.dump();
    EXPECT_EQ(logs.count(err, " \u2014 redemarrage sur les valeurs par defaut"), 1u) << logs.dump();
    // The damaged file leaves its name free, so the next read finds no file and stays quiet.
    EXPECT_FALSE(fs::exists(path));
    const auto moved = quarantined();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_raw(dir.file(moved[0])), c.bytes);
  }
}

TEST_F(SettingsFileTest, LeadingObjectIsSalvagedKeptAsideAndWrittenBack) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t extra;  // characters after the object
    size_t keys;
  };
  // The count is in characters after text decoding. In the last row "\r\n" counts as one, the
  // two-byte é as one and the lone "\r" as one, which makes 3. White space before the object is
  // left out, so the third row counts only " xyz", 4. In the first row "c" belongs to the second
  // object and is lost, leaving 2 keys.
  const Case cases[] = {
      {"second object", R"({"a": 1, "b": [2]}{"c": 3})", 8, 2},
      {"NUL bytes", std::string("{\"a\": 1}") + std::string(5, '\0'), 5, 1},
      {"white space before is not counted", "  \r\n\xC2\xA0\t{\"a\": 1} xyz", 4, 1},
      {"a line break counts once", "{\"a\": 1}\r\n\xC3\xA9\r", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    for (const auto& n : others()) fs::remove(dir.file(n));
    write_raw(path, c.bytes);

    // Unlike an irrecoverable file, this one still yields its members, and the whole damaged text
    // is moved aside before they are written back.
    const Json doc = read_settings_file(path);
    EXPECT_EQ(doc["a"], 1);
    EXPECT_EQ(doc.size(), c.keys);
    const std::string line = "Config corrompue (" + path + ") : " + std::to_string(c.extra) +
                             " octets en trop apres un document valide. " + std::to_string(c.keys) +
                             " cle(s) recuperee(s) ; la version abimee est conservee a cote.";
    EXPECT_EQ(logs.count(err, line), 1u) << logs.dump();
    const auto moved = quarantined();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_raw(dir.file(moved[0])), c.bytes);

    // The salvaged members are back in place: the next reader finds them.
    logs.clear();
    EXPECT_EQ(read_settings_file(path), doc);
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  }
}

// The file holds secrets: a damaged one that others could read (made by hand,
// or by an older version) is closed to them as it is moved aside, whoever
// reads it first.
TEST_F(SettingsFileTest, ADamagedCopyKeptAsideIsClosedToOthers) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    mode_t kept;
  };
  const Case cases[] = {
      {"irrecoverable, readable by all", "{\"custom_stream_key\": \"live_1\",", 0644, 0600},
      {"salvaged, writable by all", "{\"custom_stream_key\": \"live_1\"} trailing", 0666, 0600},
      {"irrecoverable, group only", "[1]", 0640, 0600},
      {"already private", "[1]", 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : others()) fs::remove(dir.file(n));
    write_raw(path, c.bytes);
    // chmod sets the mode exactly, whereas the mode given at creation is narrowed by the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    read_settings_file(path);
    const auto moved = quarantined();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_raw(dir.file(moved[0])), c.bytes);
    EXPECT_EQ(mode_of(dir.file(moved[0])), c.kept);
    // Only the salvaged row has a file here again; the irrecoverable ones leave the name empty.
    if (fs::exists(path)) EXPECT_EQ(mode_of(path), 0600u);  // the salvaged members written back
    fs::remove(path);
  }
}

TEST_F(SettingsFileTest, DamagedCopiesWithinOneSecondAreAllKept) {
  const std::time_t when = 1797502500;
  // With the clock held still, every copy gets the same stamp, and only the counter can keep the
  // names apart.
  set_settings_file_hooks({.now = [&] { return when; }});
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The stamp is in local time, so it is worked out with the same clock value and not written as
  // fixed text, which would hold in one time zone only.
  const std::string base = std::string("quillhaven_config.json.corrupt-") + stamp;

  // Another file already holds the second name: it is passed over, not replaced.
  write_raw(dir.file(base + "-1"), "kept");
  // The first copy takes the plain name. The second finds that name and "-1" taken and gets "-2";
  // the third gets "-3".
  const std::string damaged[] = {"first", R"({"a": 1} second)", "third"};
  for (const auto& bytes : damaged) {
    write_raw(path, bytes);
    read_settings_file(path);
    fs::remove(path);  // the salvaged object written back
  }
  EXPECT_EQ(logs.count(warn, "Impossible de mettre la config abimee de cote"), 0u) << logs.dump();
  EXPECT_EQ(read_raw(dir.file(base)), damaged[0]);
  EXPECT_EQ(read_raw(dir.file(base + "-1")), "kept");
  EXPECT_EQ(read_raw(dir.file(base + "-2")), damaged[1]);
  EXPECT_EQ(read_raw(dir.file(base + "-3")), damaged[2]);
  // Three damaged copies and the file that was already there.
  EXPECT_EQ(others().size(), 4u);
}

TEST_F(SettingsFileTest, LoneSurrogateReadsAsReplacementCharacterInItsStringAlone) {
  // U+FFFD in UTF-8, the character that takes the place of half a surrogate pair.
  const std::string replacement = "\xEF\xBF\xBD";
  write_raw(path, R"({"token": "live_1", "name": "x\ud800y", "low": "\uDC00", "two": "\ud800\ud800",)"
                  R"( "high then other": "\ud800\u0041", "pair": "\ud83d\ude00", "escaped": "\\ud800",)"
                  R"( "k\udbff": 1, "n": 5})");
  const Json doc = read_settings_file(path);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  EXPECT_TRUE(others().empty());
  // Keys are repaired like values, and a repaired key keeps its place.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "name", "low", "two", "high then other", "pair", "escaped",
                                            "k" + replacement, "n"}));
  EXPECT_EQ(doc["token"], "live_1");
  EXPECT_EQ(doc["name"], "x" + replacement + "y");
  EXPECT_EQ(doc["low"], replacement);
  EXPECT_EQ(doc["two"], replacement + replacement);
  EXPECT_EQ(doc["high then other"], replacement + "A");
  EXPECT_EQ(doc["pair"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(doc["escaped"], "\\ud800");
  EXPECT_EQ(doc["n"], 5);

  // An update keeps every member; the replaced character is written as such.
  update_settings_file(path, [](Json& d) { d["language"] = "fr"; });
  const auto text = read_raw(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("name": "x\ufffdy")"), std::string::npos) << *text;
  // One more member than before, "language"; nothing was dropped on the way.
  EXPECT_EQ(read_settings_file(path).size(), doc.size() + 1);
}

TEST_F(SettingsFileTest, RepeatedKeyKeepsItsFirstPlaceAtAnySize) {
  write_raw(path, R"({"a": 1, "b": {"x": 1, "y": 2, "x": 3}, "a": [2]})");
  const Json small = read_settings_file(path);
  // The last value wins but the first position stays: "a" becomes [2] and is still ahead of "b",
  // and inside "b" the 3 stands where x first appeared.
  EXPECT_EQ(small.dump(), R"({"a":[2],"b":{"x":3,"y":2}})");

  // A large object, as another program could leave it: read whole, in order.
  constexpr int kMembers = 200000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("\"key_{}\": {}, ", i, i);
  // Repeating key_0 at the end replaces the first value without adding a member, so the size stays
  // at kMembers.
  text += R"("key_0": "last"})";
  write_raw(path, text);
  const Json big = read_settings_file(path);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  ASSERT_EQ(big.size(), size_t(kMembers));
  int i = 0;
  // One flag gathers the outcome, so a wrong order gives one failure and not thousands. Member 0
  // is excused from the value check because its value is now "last".
  bool in_order = true;
  for (const auto& [k, v] : big.items()) {
    in_order = in_order && k == "key_" + std::to_string(i) && (i == 0 || v == i);
    ++i;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(big.front(), "last");
}

TEST_F(SettingsFileTest, FailedMoveAsideLeavesTheDamagedFileInPlace) {
  const std::string bytes = R"({"a": 1} junk)";
  write_raw(path, bytes);
  // The hook returns an errno value, with 0 for success. For other targets it reports success
  // without moving anything, so a write-back attempted here would leave its temporary file for
  // others() to find.
  set_settings_file_hooks({.rename = [](const std::string&, const std::string& to) {
    return to.find(".corrupt-") != std::string::npos ? EACCES : 0;
  }});
  // The caller still gets the salvaged member, although nothing could be saved on disk.
  EXPECT_EQ(read_settings_file(path), (Json{{"a", 1}}));
  EXPECT_EQ(logs.count(warn, "Impossible de mettre la config abimee de cote : "), 1u) << logs.dump();
  // With no copy set aside, this file is the only record of the damaged text, so it must not be
  // overwritten.
  EXPECT_EQ(read_raw(path), bytes);
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFileTest, ByteOrderMarkIsSkipped) {
  // The line break after the object is white space and does not count as extra content, so no
  // salvage takes place.
  write_raw(path, "\xEF\xBB\xBF{\"a\": 1}\r\n");
  EXPECT_EQ(read_settings_file(path), (Json{{"a", 1}}));
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFileTest, UnreadableFileStaysAndIsNeverOverwrittenByAnUpdate) {
  // Bytes that are not UTF-8 make the file unreadable rather than corrupt: it is neither moved
  // aside nor salvaged.
  const std::string bytes = "{\"secret\": \"\xFF\xFE\"}";
  write_raw(path, bytes);

  EXPECT_EQ(read_settings_file(path), Json::object());
  EXPECT_EQ(logs.count(err, "Config illisible (" + path + ") : "), 1u) << logs.dump();
  EXPECT_EQ(read_raw(path), bytes);

  bool mutated = false;
  // A plain read answers with an empty object, but an update built on that would write
  // {"language": "fr"} over the user's data. The update therefore throws before it calls the
  // function.
  EXPECT_THROW(update_settings_file(path,
                                    [&](Json& d) {
                                      mutated = true;
                                      d["language"] = "fr";
                                    }),
               SettingsFileError);
  EXPECT_FALSE(mutated);
  EXPECT_EQ(read_raw(path), bytes);
  EXPECT_TRUE(others().empty());

  // A folder in the file's place is unreadable too.
  const std::string folder = dir.file("folder.json");
  fs::create_directory(folder);
  EXPECT_EQ(read_settings_file(folder), Json::object());
  EXPECT_EQ(logs.count(err, "Config illisible (" + folder + ") : "), 1u) << logs.dump();
  EXPECT_THROW(update_settings_file(folder, [](Json&) {}), SettingsFileError);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SettingsFileTest, ReaderErrorsNeverQuoteTheFile) {
  const std::string secret = "s3cr3tTOKEN";
  // Each row puts the secret beside a different kind of error: a missing comma, a bare word, a
  // missing colon, an unclosed string, an array and an invalid byte. These are places where a
  // parser's message could quote nearby text.
  const std::string damaged[] = {
      "{\"token\": \"" + secret + "\" \"" + secret + "\"}",
      "{\"token\": " + secret + "}",
      "{\"" + secret + "\" " + secret + "}",
      "{\"token\": \"" + secret,
      "[\"" + secret + "\", " + secret + "]",
      "{\"token\": \"" + secret + "\xFF\"}",
  };
  for (const auto& bytes : damaged) {
    write_raw(path, bytes);
    read_settings_file(path);
  }
  // The log is not cleared between rows, so this asks for one line per damaged file.
  EXPECT_EQ(logs.lines().size(), std::size(damaged)) << logs.dump();
  EXPECT_FALSE(logs.contains_text(secret)) << logs.dump();
  // A fragment from the middle also catches a message that quotes only part of the secret.
  EXPECT_FALSE(logs.contains_text("3cr")) << logs.dump();
}

TEST_F(SettingsFileTest, UpdateKeepsOrderAndWritesNothingWhenMutateFails) {
  write_raw(path, "{\"z\": 1, \"a\": 2}");
  // Assigning to an existing key keeps its place, so "z" stays first, and the new "m" goes last.
  update_settings_file(path, [](Json& d) {
    d["m"] = 3;
    d["z"] = 9;
  });
  EXPECT_EQ(read_raw(path), "{\r\n  \"z\": 9,\r\n  \"a\": 2,\r\n  \"m\": 3\r\n}");

  const auto before = read_raw(path);
  // The caller's own exception comes through unchanged, and the half-changed document is dropped
  // with it.
  EXPECT_THROW(update_settings_file(path,
                                    [](Json& d) {
                                      d["lost"] = true;
                                      throw std::runtime_error("no");
                                    }),
               std::runtime_error);
  EXPECT_EQ(read_raw(path), before);
  EXPECT_TRUE(others().empty());
}

// What the hooks saw during one write: the number of rename attempts and the length of each
// requested sleep, in seconds.
struct SwapRecord {
  std::vector<double> sleeps;
  int attempts = 0;
};

TEST_F(SettingsFileTest, BusyTargetIsRetriedWithGrowingSleeps) {
  write_settings_file(path, {{"v", "old"}});
  SwapRecord rec;
  std::string seen_temp;
  set_settings_file_hooks({
      .rename =
          [&](const std::string& from, const std::string& to) {
            ++rec.attempts;
            // The temporary file sits beside the target, private, complete and synced.
            EXPECT_EQ(fs::path(from).parent_path(), fs::path(to).parent_path());
            EXPECT_EQ(mode_of(from), 0600u);
            EXPECT_EQ(read_raw(from), "{\r\n  \"v\": \"new\"\r\n}");
            seen_temp = from;
            // The first five attempts report a busy target; the sixth does the real rename and
            // returns 0, or errno if that fails.
            if (rec.attempts < 6) return EACCES;  // held open for about 250 ms
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
          },
      .sleep = [&](double s) { rec.sleeps.push_back(s); },
  });
  // The sleep hook only records, so the retries take no real time.
  write_settings_file(path, {{"v", "new"}});
  EXPECT_EQ(rec.attempts, 6);
  ASSERT_EQ(rec.sleeps.size(), 5u);
  double total = 0;
  for (size_t i = 0; i < rec.sleeps.size(); ++i) {
    // The waits grow in steps of 0.02 s: 0.02, 0.04, 0.06, 0.08 and 0.10, which add up to 0.3.
    EXPECT_DOUBLE_EQ(rec.sleeps[i], 0.02 * static_cast<double>(i + 1));
    total += rec.sleeps[i];
  }
  EXPECT_NEAR(total, 0.3, 1e-9);
  EXPECT_EQ(read_settings_file(path), (Json{{"v", "new"}}));
  EXPECT_TRUE(seen_temp.find("quillhaven_config.json.tmp") != std::string::npos) << seen_temp;
  // The successful rename used up the temporary file, so only the settings file remains.
  EXPECT_TRUE(others().empty());
}

TEST_F(SettingsFileTest, FailedSwapLeavesTheOldFileWhole) {
  Json big = Json::array();
  // The old document is made much longer than the new one, so that writing over it in place would
  // show as a changed or cut file.
  for (int i = 0; i < 100; ++i) big.push_back(i);
  write_settings_file(path, {{"v", "old"}, {"keep", big}});
  const auto before = read_raw(path);

  struct Case {
    const char* name;
    int error;
    bool through_update;
    int attempts;
    size_t sleeps;
    double slept;
  };
  // Sleeps of 0.02 to 0.20 s add up to 0.02 * 55 = 1.1. There are as many sleeps as attempts, so
  // one follows the tenth failure too. EACCES is the only error of the two that is retried.
  const Case cases[] = {
      {"held for good: ten attempts, 1.1 s of sleeps, then the error", EACCES, false, 10, 10, 1.1},
      {"another error: raised at once, through an update too", EIO, true, 1, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapRecord rec;
    // The rename hook counts the attempt and returns the row's error through a comma expression;
    // nothing is ever moved.
    set_settings_file_hooks({
        .rename = [&](const std::string&, const std::string&) { return ++rec.attempts, c.error; },
        .sleep = [&](double s) { rec.sleeps.push_back(s); },
    });
    try {
      if (c.through_update) {
        update_settings_file(path, [](Json& d) { d["v"] = "new"; });
      } else {
        write_settings_file(path, {{"v", "new"}});
      }
      // Reached only when the call returned normally, which would mean that the error was
      // swallowed.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
    }
    EXPECT_EQ(rec.attempts, c.attempts);
    ASSERT_EQ(rec.sleeps.size(), c.sleeps);
    double total = 0;
    for (double s : rec.sleeps) total += s;
    EXPECT_NEAR(total, c.slept, 1e-9);
    // back() on an empty vector is undefined, and the second row records no sleep.
    if (!rec.sleeps.empty()) {
      EXPECT_DOUBLE_EQ(rec.sleeps.back(), 0.2);
    }
    EXPECT_EQ(read_raw(path), before);
    // A write that gives up also removes its temporary file.
    EXPECT_TRUE(others().empty());
  }
}

TEST_F(SettingsFileTest, ConcurrentUpdatesOfDifferentKeysLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // Reading, changing and writing must act as one step. Otherwise two threads could start
          // from the same document, and the later write would drop the other's key.
          update_settings_file(path, [&](Json& d) { d["key_" + std::to_string(t)] = i; });
          // Readers in between always see a whole document.
          if (!read_settings_file(path).is_object()) ++failures;
        } catch (...) {
          // An exception that left the thread function would end the whole process, so it is
          // counted instead.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const Json doc = read_settings_file(path);
  // One key per thread has to survive, each holding the value of its last round, 39.
  ASSERT_EQ(doc.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(doc["key_" + std::to_string(t)], kRounds - 1);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  EXPECT_TRUE(others().empty());
}

// A settings file kept by a dotfile manager is a (relative) link into its
// own folder: a write replaces the link's target, in the target's folder, and
// the link stays.
TEST_F(SettingsFileTest, LinkedFileIsWrittenThroughToItsTarget) {
  const std::string dotfiles = dir.file("dotfiles");
  fs::create_directory(dotfiles);
  const std::string target = dotfiles + "/quillhaven.json";
  write_raw(target, R"({"v": "old", "keep": 1})");
  // The link text is relative, so it resolves against the link's own folder and not against the
  // working folder.
  fs::create_symlink("dotfiles/quillhaven.json", path);

  update_settings_file(path, [](Json& d) { d["v"] = "new"; });
  // This replaces the whole document, which is why "keep", still present after the first update,
  // is missing from the final text.
  write_settings_file(path, {{"v", "newer"}});
  update_settings_file(path, [](Json& d) { d["w"] = 2; });

  // Renaming a new file onto the link's own name would have replaced the link with a regular file.
  ASSERT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), "dotfiles/quillhaven.json");
  EXPECT_EQ(read_raw(target), "{\r\n  \"v\": \"newer\",\r\n  \"w\": 2\r\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(others(), std::vector<std::string>{"dotfiles"}) << "nothing left beside the link";
  std::vector<std::string> in_dotfiles;
  for (const auto& e : fs::directory_iterator(dotfiles)) in_dotfiles.push_back(e.path().filename().string());
  EXPECT_EQ(in_dotfiles, std::vector<std::string>{"quillhaven.json"}) << "nothing left beside the target";
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// A link that leads nowhere, or to what is not a regular file of this user,
// is never replaced: the write fails, says so at ERROR, and touches nothing.
TEST_F(SettingsFileTest, LinkToAnythingButOurOwnRegularFileIsLeftAlone) {
  // All targets live in one subfolder, so others() shows a single name unless something was left
  // beside the link.
  const std::string elsewhere = dir.file("elsewhere");
  fs::create_directory(elsewhere);
  const std::string folder = elsewhere + "/folder";
  fs::create_directory(folder);
  const std::string fifo = elsewhere + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so the kind of target has
  // to be known before such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string foreign = elsewhere + "/foreign.json";
  write_raw(foreign, R"({"theirs": true})");
  const bool chowned = ::chown(foreign.c_str(), 12345, 12345) == 0;  // needs root

  struct Case {
    const char* what;
    std::string target;
  };
  std::vector<Case> cases = {
      {"a missing target", elsewhere + "/missing.json"},
      {"a folder", folder},
      {"a FIFO", fifo},
  };
  // Without the change of owner the file would be our own regular file, a target that is accepted.
  if (chowned) cases.push_back({"another user's file", foreign});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous row's link itself; what it points to is untouched.
    fs::remove(path);
    fs::create_symlink(c.target, path);
    logs.clear();

    EXPECT_THROW(write_settings_file(path, {{"v", "new"}}), SettingsFileError);
    EXPECT_THROW(update_settings_file(path, [](Json& d) { d["v"] = "new"; }), SettingsFileError);

    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), c.target);
    // At least one, since the write and the update may each report the refusal.
    EXPECT_GE(logs.count(err, "est un lien symbolique vers " + c.target), 1u) << logs.dump();
    EXPECT_EQ(others(), std::vector<std::string>{"elsewhere"});
  }
  EXPECT_FALSE(fs::exists(elsewhere + "/missing.json"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(read_raw(foreign), R"({"theirs": true})");
  std::vector<std::string> in_elsewhere;
  for (const auto& e : fs::directory_iterator(elsewhere)) in_elsewhere.push_back(e.path().filename().string());
  // The folder, the FIFO and foreign.json; the missing target was not created either.
  EXPECT_EQ(in_elsewhere.size(), 3u) << "no temporary file beside a refused target";
}

// A write cut short (a crash, a kill) leaves its temporary file behind; at
// start such leftovers are removed, and nothing else is.
TEST_F(SettingsFileTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  write_settings_file(path, {{"v", 1}});
  // The suffix is exactly six letters or digits, the form that mkstemp gives.
  const std::vector<std::string> leftovers = {"quillhaven_config.json.tmp.AbC123", "quillhaven_config.json.tmp.000000",
                                              "quillhaven_config.json.tmp.zzzzzz"};
  for (const auto& name : leftovers) write_raw(dir.file(name), R"({"v": 0})");
  const std::vector<std::string> kept_files = {
      "quillhaven_config.json.tmp.AbC12",       // five characters
      "quillhaven_config.json.tmp.AbC1234",     // seven
      "quillhaven_config.json.tmp.AbC-12",      // not from the mkstemp alphabet
      "quillhaven_config.json.tmp",             // no suffix
      "quillhaven_config.json.tmp.AbC123.bak",  // something else's name
      "other.json.tmp.AbC123",                  // another file's
      "quillhaven_config.json.corrupt-20260101-120000",
  };
  for (const auto& name : kept_files) write_raw(dir.file(name), "x");
  // "Folder" and "Link00" are both valid six-character suffixes, so the names alone would match;
  // only the kind of entry keeps these two from being removed.
  fs::create_directory(dir.file("quillhaven_config.json.tmp.Folder"));
  fs::create_symlink(dir.file("other.json.tmp.AbC123"), dir.file("quillhaven_config.json.tmp.Link00"));
  const std::string foreign = dir.file("quillhaven_config.json.tmp.Theirs");
  write_raw(foreign, "x");
  const bool chowned = ::chown(foreign.c_str(), 12345, 12345) == 0;

  EXPECT_EQ(remove_stale_settings_temp_files(path), leftovers.size());

  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  for (const auto& name : kept_files) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
  EXPECT_TRUE(fs::is_directory(dir.file("quillhaven_config.json.tmp.Folder")));
  EXPECT_TRUE(fs::is_symlink(dir.file("quillhaven_config.json.tmp.Link00")));
  EXPECT_TRUE(fs::exists(foreign)) << (chowned ? "another user's file" : "");
  EXPECT_EQ(read_settings_file(path), (Json{{"v", 1}}));
  // A second pass finds nothing more to remove, and a folder that does not exist counts as 0
  // rather than as an error.
  EXPECT_EQ(remove_stale_settings_temp_files(path), 0u);
  EXPECT_EQ(remove_stale_settings_temp_files(dir.file("missing/quillhaven_config.json")), 0u);
}

// Through a link, the leftovers of both folders are ours: those beside the
// target (a write goes there) and those beside the link (older writes went there).
TEST_F(SettingsFileTest, LeftoversBesideALinksTargetAreRemovedToo) {
  const std::string dotfiles = dir.file("dotfiles");
  fs::create_directory(dotfiles);
  write_raw(dotfiles + "/quillhaven.json", "{}");
  fs::create_symlink(dotfiles + "/quillhaven.json", path);
  // Beside the target a leftover carries the target's name, and beside the link it carries the
  // link's name; each folder is searched for its own.
  write_raw(dotfiles + "/quillhaven.json.tmp.Ab12Cd", "{}");
  write_raw(dir.file("quillhaven_config.json.tmp.Ab12Cd"), "{}");
  write_raw(dotfiles + "/unrelated.json.tmp.Ab12Cd", "{}");

  EXPECT_EQ(remove_stale_settings_temp_files(path), 2u);
  EXPECT_FALSE(fs::exists(dotfiles + "/quillhaven.json.tmp.Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir.file("quillhaven_config.json.tmp.Ab12Cd")));
  // A well-formed suffix is not enough: the part before it must be the name of the file being
  // written.
  EXPECT_TRUE(fs::exists(dotfiles + "/unrelated.json.tmp.Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(path));
}

// Sets an environment variable for the length of a scope, or unsets it when given a null value,
// and puts the earlier state back at the end. The name is kept as a pointer, so it must outlive
// the object; the tests pass string literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was set but empty is restored as empty, which is not the same as unset.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The queue's thread runs its jobs one at a time in the order pushed, a job
// pushed behind one that waits included; run() waits for its own job and
// raises its failure; destruction runs every job still queued.
TEST(WorkQueue, RunsJobsInOrderAndFinishesThemAll) {
  // These objects are declared outside the block of the queue, so they outlive the thread that
  // uses them.
  std::mutex mu;
  std::vector<int> ran;
  std::vector<bool> failed;
  std::promise<void> release;
  // The first job waits on this, which holds the queue's thread while the next jobs pile up behind
  // it.
  std::shared_future<void> released = release.get_future().share();
  auto record = [&](int n) {
    // The number is captured by value, since the returned job runs after record() has ended.
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  {
    WorkQueue queue("test-queue");
    queue.push([&, released] { released.wait(); }, {});
    for (int n = 1; n <= 3; ++n) {
      // The second argument is called with the outcome of the job: a null exception_ptr means
      // success. An empty one, as in the push above, asks for no report.
      queue.push(record(n), [&](std::exception_ptr e) {
        std::lock_guard lock(mu);
        failed.push_back(e != nullptr);
      });
    }
    release.set_value();
    // The job before it must be released first, or this call would wait for ever behind it.
    EXPECT_THROW(queue.run([] { throw std::runtime_error("disk full"); }), std::runtime_error);
    {
      // The queue's thread still exists here, so the vector is read under the lock.
      std::lock_guard lock(mu);
      EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "run() comes after every job pushed before it";
    }
    // Pushed just before the block ends, so only the queue's destructor makes sure that it has
    // run.
    queue.push(record(4), {});
  }
  // No lock is needed once the queue is gone, as nothing else touches the vectors.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4})) << "the queue finishes its jobs before it goes";
  EXPECT_EQ(failed, (std::vector<bool>{false, false, false}));
}

// The base folder is shared with the broadcasting software's inspection, which
// appends its own folder names.
TEST(SettingsDir, AppDataThenXdgThenHome) {
  // Stays in force for the whole test, while each block below sets the other two variables and
  // restores them at its end.
  EnvVar home("HOME", "/home/someone");
  {
    EnvVar appdata("APPDATA", "/data/roaming");
    EnvVar xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(user_config_base(), "/data/roaming");
    EXPECT_EQ(settings_dir(), "/data/roaming/Quillhaven");
    EXPECT_EQ(settings_file_path(), "/data/roaming/Quillhaven/quillhaven_config.json");
  }
  {
    // An empty value is treated as unset, so the choice falls to the next variable.
    EnvVar appdata("APPDATA", "");
    EnvVar xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(user_config_base(), "/xdg");
    EXPECT_EQ(settings_dir(), "/xdg/Quillhaven");
  }
  {
    EnvVar appdata("APPDATA", nullptr);
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(user_config_base(), "/home/someone/.config");
    EXPECT_EQ(settings_dir(), "/home/someone/.config/Quillhaven");
  }
  {
    EnvVar appdata("APPDATA", nullptr);
    // The XDG convention has relative paths ignored, so this falls back to the folder under HOME.
    EnvVar xdg("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(user_config_base(), "/home/someone/.config");
  }
}

}  // namespace
}  // namespace qh
