// The readers of the broadcasting software's settings files: the ingest
// address test, the service summary with its flags, the INI rules, the active
// OBS profile (and the profile folder name kept inside "basic/profiles"), the
// output flags, and the size bound of every file read.
#include "software/streaming_software.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

namespace qh::software {
namespace {

using namespace std::string_literals;

// Writes small settings files into a temporary folder and runs the readers on them, checking both
// the values read and what a damaged, missing or oversized file yields. ReaderFiles supplies the
// folder and the helpers that fill it; the address test at the start needs no files. The readers
// report trouble through their results: read_service gives null, _read_ini gives nothing, and
// read_outputs gives an object with null flags. The profile lookup builds on the INI rules and
// adds a fallback between two files and limits on the folder name.
void write_file(const fs::path& path, const std::string& bytes) { support::write_file(path.string(), bytes); }

TEST(IsOurServer, LocalIngestAddressesOnTheIngestPortOnly) {
  struct Case {
    // Nothing at all and an empty text are separate inputs; both are refused.
    std::optional<std::string> server;
    int port;
    bool ours;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live", 1935, true},
      {"rtmp://127.0.0.1:1935/live", 1936, false},
      {"rtmp://localhost/live", 1935, true},  // no port: 1935
      {"rtmp://localhost/live", 1936, false},
      {"rtmp://localhost:0/live", 1935, true},  // port 0: 1935
      {"RTMP://LOCALHOST:1935/live", 1935, true},
      {"rtmp://[::1]:1935/live", 1935, true},
      {"rtmps://[::1]/live/key", 1935, true},
      {"  rtmp://user:pw@127.0.0.1:2000  ", 2000, true},
      {"rtmp://0.0.0.0:1935/live", 1935, false},
      {"http://127.0.0.1:1935/live", 1935, false},
      {"127.0.0.1:1935/live", 1935, false},    // no scheme
      {"rtmp://[::1:1935/live", 1935, false},  // unclosed "["
      {"rtmp://127.0.0.1:abc/live", 1935, false},
      {"rtmp://127.0.0.1:65536/live", 1935, false},
      {"rtmp://127.0.0.1:99999999999999999999/live", 1935, false},
      {"rtmp://127.0.0.2:1935/live", 1935, false},
      {"rtmp:///live", 1935, false},
      {"", 1935, false},
      {std::nullopt, 1935, false},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the row, which outlives the call.
    const std::optional<std::string_view> server = c.server ? std::optional<std::string_view>(*c.server) : std::nullopt;
    EXPECT_EQ(is_our_server(server, c.port), c.ours) << c.server.value_or("(null)") << " port " << c.port;
  }
}

// gtest builds a new fixture object for each test, so files do not carry over between tests.
// Within one test they do: the tables write the same name again for each row and rely on the new
// content replacing the old.
class ReaderFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    // Lets a name contain subfolders, and does nothing when the folder already exists.
    fs::create_directories(fs::path(path).parent_path());
    support::write_file(path, bytes);
    return path;
  }
  // Wraps the settings in a whole service file and reads it back from disk, so the rows also pass
  // through the file reading and parsing.
  Json service(const Json& settings, int port = 1935) {
    return read_service(file("service.json", Json{{"type", "rtmp_custom"}, {"settings", settings}}.dump()), port);
  }
  support::TempDir dir_;
};

TEST_F(ReaderFiles, ServiceSummaryPointsHereFromAnyTextMemberButTheKey) {
  const std::string ours = "rtmp://127.0.0.1:1935/live";
  // The prefix has 19 characters, so 481 more make the 500 that the table's row speaks of.
  const std::string long_server = "rtmp://far.example/" + std::string(481, 'x');
  struct Case {
    const char* what;
    // Every direct text member except "key" is tested, and an unusable address does not end the
    // search: the row with ports 99999 and abc still finds the good one under "url". Lists and
    // objects are not entered.
    Json settings;
    bool points_here;
    // Blank once the service points here, even when the match came from another member. Otherwise
    // it is cut to 120 code points: 119 letters and two accented ones make 121, so one accented
    // letter goes. The result is 121 bytes long; a cut at 120 bytes would split a character.
    std::string server;
  } cases[] = {
      {"ours on 1935", {{"server", ours}}, true, ""},
      {"a bad port does not stop the search",
       {{"server", "rtmp://127.0.0.1:99999/live"}, {"backup", "rtmp://127.0.0.1:abc"}, {"url", ours}},
       true,
       ""},
      {"under another member", {{"server", "rtmp://far.example/app"}, {"custom", ours}}, true, ""},
      {"under key only", {{"server", "rtmp://far.example/app"}, {"key", ours}}, false, "rtmp://far.example/app"},
      {"nested values are not looked at", {{"list", Json::array({ours})}, {"obj", {{"server", ours}}}}, false, ""},
      {"500 characters cut to 120", {{"server", long_server}}, false, long_server.substr(0, 120)},
      {"cut by code points",
       {{"server", std::string(119, 'a') + "\xC3\xA9\xC3\xA9"}},
       false,
       std::string(119, 'a') + "\xC3\xA9"},
      {"a number as server", {{"server", 42}}, false, "42"},
      {"false as server", {{"server", false}}, false, ""},
  };
  for (const auto& c : cases) {
    const Json s = service(c.settings);
    // The lookups below need an object, so a null result ends the test here.
    ASSERT_TRUE(s.is_object()) << c.what;
    EXPECT_EQ(s["points_here"], c.points_here) << c.what;
    EXPECT_EQ(s["server"], c.server) << c.what;
  }
  // The same address is not ours for another ingest port, and comes back whole.
  const Json other_port = service({{"server", ours}}, 1936);
  EXPECT_EQ(other_port["points_here"], false);
  EXPECT_EQ(other_port["server"], ours);
}

TEST_F(ReaderFiles, ServiceFlagsFollowTheirLiteralRules) {
  struct Case {
    Json settings;
    // Needs a text with something other than white space: a blank key and the number 12345 both
    // count as absent.
    bool key_present;
    // Only the JSON value true sets it; the text "true" and the number 1 do not.
    bool bandwidth_test;
    // Anything but text, such as null or a list, becomes an empty name.
    std::string service;
  } cases[] = {
      {{{"key", "live_123"}, {"bwtest", true}, {"service", "Twitch"}}, true, true, "Twitch"},
      {{{"key", "  \t "}, {"bwtest", "true"}}, false, false, ""},
      {{{"key", 12345}, {"bwtest", 1}, {"service", nullptr}}, false, false, ""},
      {{{"bwtest", false}, {"service", Json::array()}}, false, false, ""},
      {Json::object(), false, false, ""},
  };
  for (const auto& c : cases) {
    const Json s = service(c.settings);
    ASSERT_TRUE(s.is_object()) << c.settings.dump();
    EXPECT_EQ(s["key_present"], c.key_present) << c.settings.dump();
    EXPECT_EQ(s["bandwidth_test"], c.bandwidth_test) << c.settings.dump();
    EXPECT_EQ(s["service"], c.service) << c.settings.dump();
    // The key itself never comes back.
    EXPECT_EQ(s.dump().find("live_123"), std::string::npos);
  }
  // Exactly the five keys, in order.
  std::vector<std::string> keys;
  const Json s = service({{"server", "rtmp://x"}});
  // Walks the object in its own order, so this checks the order of the members as well as their
  // number.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "points_here", "server", "key_present", "bandwidth_test"}));
}

TEST_F(ReaderFiles, ServiceFileShapes) {
  const std::string ok = R"({"settings": {"server": "rtmp://127.0.0.1:1935/live"}})";
  struct Case {
    const char* what;
    std::string bytes;
    // A leading byte-order mark is skipped. Bad UTF-8 inside one value rejects the whole file, as
    // does a "settings" member that is missing or not an object.
    bool parsed;
  } cases[] = {
      {"plain", ok, true},
      {"with a byte-order mark", "\xEF\xBB\xBF" + ok, true},
      {"an array", "[1, 2]", false},
      {"no settings", R"({"type": "rtmp_common"})", false},
      {"settings not an object", R"({"settings": "rtmp://127.0.0.1"})", false},
      {"invalid JSON", R"({"settings": {)", false},
      {"not UTF-8", "{\"settings\": {\"server\": \"\xFF\"}}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const Json s = read_service(file("service.json", c.bytes), 1935);
    EXPECT_EQ(s.is_object(), c.parsed) << c.what;
    // Shows that the content was really read, not just that an object came back.
    if (c.parsed) EXPECT_EQ(s["points_here"], true) << c.what;
  }
  EXPECT_TRUE(read_service(dir_.file("missing.json"), 1935).is_null());
  EXPECT_TRUE(read_service(dir_.path(), 1935).is_null());  // a folder
}

// One bad line discards the whole file, even when ProfileDir was read before it, as in the row
// with "junk". Repeated keys and sections are no error: the last value wins and the section goes
// on. Indented lines join the value with line breaks; a blank line between them is kept, those at
// the end are dropped.
TEST_F(ReaderFiles, IniRules) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> value;  // [Basic] ProfileDir; nothing: the file counts as absent
  } cases[] = {
      {"plain", "[Basic]\nProfileDir=Main\n", "Main"},
      {"duplicate key keeps the last", "[Basic]\nProfileDir=A\nProfileDir=B\n", "B"},
      {"duplicate section continues", "[Basic]\nProfileDir=A\n[Other]\nx=1\n[Basic]\nProfile=P\n", "A"},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF[Basic]\r\nProfileDir = Main \r\n", "Main"},
      {"colon separator, comments, blanks", "; c\n\n[Basic]\n# c\nProfileDir : Main\n\n", "Main"},
      {"no interpolation", "[Basic]\nProfileDir=%(x)s $HOME\n", "%(x)s $HOME"},
      {"continuation line", "[Basic]\nProfileDir=first\n  second\n\n  third\n\n", "first\nsecond\n\nthird"},
      {"an empty value", "[Basic]\nProfileDir=\n", ""},
      {"key before any section", "ProfileDir=Main\n[Basic]\nProfileDir=Main\n", std::nullopt},
      {"a line that is no key", "[Basic]\nProfileDir=Main\njunk\n", std::nullopt},
      {"an empty key", "[Basic]\n=Main\n", std::nullopt},
      {"an unclosed header", "[Basic\nProfileDir=Main\n", std::nullopt},
      {"not UTF-8", "[Basic]\nProfileDir=\xC3\x28\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ini = _read_ini(file("x.ini", c.bytes));
    // Ends the test on a mismatch, since the lines below read from the result.
    ASSERT_EQ(ini.has_value(), c.value.has_value()) << c.what;
    if (!c.value) continue;
    ASSERT_TRUE(ini->contains("Basic")) << c.what;
    EXPECT_EQ(ini->at("Basic").at("ProfileDir"), *c.value) << c.what;
  }
  // Names keep their case and are looked up exactly.
  const auto ini = _read_ini(file("x.ini", "[Basic]\nprofiledir=Main\n"));
  ASSERT_TRUE(ini);
  // The section exists but holds only "profiledir", so a lookup that ignored case would fail here.
  EXPECT_FALSE(ini->at("Basic").contains("ProfileDir"));
  EXPECT_FALSE(_read_ini(dir_.file("missing.ini")));
  EXPECT_FALSE(_read_ini(dir_.path()));
}

TEST_F(ReaderFiles, FilesAreReadUpToTheirBoundAndALargerOneCountsAsUnreadable) {
  // Sparse files padded with zero bytes after a valid head, up to each size:
  // the bound is judged before the content.
  struct Case {
    uint64_t size;
    bool read;
  } cases[] = {
      {MAX_SETTINGS_FILE_BYTES, true},
      {MAX_SETTINGS_FILE_BYTES + 1, false},
      {uint64_t{1} << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    support::LogCapture logs;
    // A comment line that runs to the end of the file keeps a full-size file valid.
    const std::string ini = file("basic.ini", "[Stream1]\nEnableMultitrackVideo=true\n;");
    const std::string json = file("service.json", R"({"settings": {"server": "rtmp://h/app"}})");
    // Growing the file this way adds the padding without writing it, which keeps the 1 GiB case
    // cheap.
    fs::resize_file(ini, c.size);
    fs::resize_file(json, c.size);
    const Json flags = read_outputs(ini);
    // Null means the setting is unknown, which differs from a false that was read from the file.
    EXPECT_EQ(flags["multitrack"], c.read ? Json(true) : Json(nullptr));
    // Only asked of the oversized files: at the bound itself, the zero bytes after the closing
    // brace would make the JSON invalid anyway.
    if (!c.read) EXPECT_TRUE(read_service(json, 1935).is_null());
    // Two messages, one from each reader. They tie the null results to the size, as damaged
    // content would also give null.
    EXPECT_EQ(logs.count(spdlog::level::info, "Streaming software settings file ignored"), c.read ? 0u : 2u)
        << logs.dump();
  }
}

// user.ini decides when it is readable and names an existing folder; otherwise global.ini gets its
// turn. With ProfileDir=Gone in the first and Other in the second, the result is Other. A missing
// or blank Profile is replaced by the folder name.
TEST_F(ReaderFiles, ActiveProfileFromUserIniThenGlobalIni) {
  const fs::path obs = dir_.file("obs-studio");
  for (const char* p : {"Main", "Other", "Space Name"}) fs::create_directories(obs / "basic" / "profiles" / p);
  // Exists on purpose: three steps up from "profiles" lead to the temporary folder, so
  // "../../../outside" names a real folder. The row therefore tests the rule on names, not a
  // failed lookup.
  fs::create_directories(dir_.file("outside"));
  struct Case {
    const char* what;
    // The NUL row is written with the s suffix, which keeps the full length; converting a plain
    // literal would stop at the zero byte and lose the rest of the name.
    std::optional<std::string> user_ini;
    std::optional<std::string> global_ini;
    std::optional<std::string> name;
    std::optional<std::string> folder;
  } cases[] = {
      {"user.ini", "[Basic]\nProfile=Stream\nProfileDir=Main\n", "[Basic]\nProfileDir=Other\n", "Stream", "Main"},
      {"missing folder falls back", "[Basic]\nProfileDir=Gone\n", "[Basic]\nProfileDir=Other\n", "Other", "Other"},
      {"no Profile: the folder name", std::nullopt, "[Basic]\nProfileDir= Space Name \n", "Space Name", "Space Name"},
      {"blank Profile: the folder name", "[Basic]\nProfile=   \nProfileDir=Main\n", std::nullopt, "Main", "Main"},
      {"no Basic section", "[General]\nProfileDir=Main\n", std::nullopt, std::nullopt, std::nullopt},
      {"damaged user.ini", "ProfileDir=Main\n", "[Basic]\nProfileDir=Other\n", "Other", "Other"},
      {"neither file", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // The folder name must be one component inside "profiles".
      {"parent escape", "[Basic]\nProfileDir=../../../outside\n", std::nullopt, std::nullopt, std::nullopt},
      {"two components", "[Basic]\nProfileDir=Main/../Main\n", std::nullopt, std::nullopt, std::nullopt},
      {"dot", "[Basic]\nProfileDir=.\n", std::nullopt, std::nullopt, std::nullopt},
      {"dot dot", "[Basic]\nProfileDir=..\n", std::nullopt, std::nullopt, std::nullopt},
      {"absolute", "[Basic]\nProfileDir=" + dir_.file("outside") + "\n", std::nullopt, std::nullopt, std::nullopt},
      {"NUL", "[Basic]\nProfileDir=Ma\0in\n"s, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left, or its global.ini could answer for a row that has none.
    // Removing a file that is not there is no error.
    fs::remove(obs / "user.ini");
    fs::remove(obs / "global.ini");
    if (c.user_ini) write_file(obs / "user.ini", *c.user_ini);
    if (c.global_ini) write_file(obs / "global.ini", *c.global_ini);
    const auto [name, folder] = obs_active_profile(obs);
    EXPECT_EQ(name, c.name) << c.what;
    // Name and folder come together or not at all in these rows, so a refused folder must not
    // leave a name behind.
    EXPECT_EQ(folder, c.folder ? std::optional<fs::path>(obs / "basic" / "profiles" / *c.folder) : std::nullopt)
        << c.what;
  }
  // A profile folder that is a link out of "profiles" names no profile.
  fs::create_directory_symlink(dir_.file("outside"), obs / "basic" / "profiles" / "linked");
  // "linked" is a single component and leads to an existing folder, so only following the link
  // shows that it ends outside.
  write_file(obs / "user.ini", "[Basic]\nProfileDir=linked\n");
  // Leaves no second file to fall back on, whatever the last row of the table wrote.
  fs::remove(obs / "global.ini");
  EXPECT_EQ(obs_active_profile(obs).second, std::nullopt);
}

TEST_F(ReaderFiles, OutputFlags) {
  struct Case {
    std::string bytes;
    // Three states: true for the text "true" in any case with blanks trimmed, false for other
    // values such as 1 or yes, and null when the key or its section is missing or the file is
    // damaged.
    Json multitrack;
    // Any text that is not blank turns it on, so "Vertical" gives true; a present but blank value
    // gives false, and a missing key null.
    Json extra_canvas;
  } cases[] = {
      {"[Stream1]\nEnableMultitrackVideo= TRUE \nMultitrackExtraCanvas=Vertical\n", true, true},
      {"[Stream1]\nEnableMultitrackVideo=1\nMultitrackExtraCanvas=\n", false, false},
      {"[Stream1]\nEnableMultitrackVideo=yes\nMultitrackExtraCanvas=  \n", false, false},
      {"[Stream1]\nOther=1\n", nullptr, nullptr},
      {"[Output]\nEnableMultitrackVideo=true\n", nullptr, nullptr},
      {"[Stream1\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Json flags = read_outputs(file("basic.ini", c.bytes));
    EXPECT_EQ(flags, (Json{{"multitrack", c.multitrack}, {"extra_canvas", c.extra_canvas}})) << c.bytes;
  }
  // A missing file still yields both members, so callers can look them up without testing for null
  // first, unlike with read_service.
  EXPECT_EQ(read_outputs(dir_.file("missing.ini")), (Json{{"multitrack", nullptr}, {"extra_canvas", nullptr}}));
}

}  // namespace
}  // namespace qh::software
