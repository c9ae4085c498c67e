// The update manifest: version rules, the offer's fields and variants, and its
// fetch from a local fake of the download host.
#include "update/updater.hpp"

#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qh::update {
namespace {

using spdlog::level::debug;
using support::FakeHttpsService;

// Two tables cover the accepted and rejected texts, and the failing text is streamed into each
// message because every row shares the same line. The comparison at the end checks ordering, which
// check_for_update relies on to decide whether an offer is newer.
TEST(ParseVersion, ReadsNumericTriples) {
  struct Case {
    std::string text;
    Version want;
  };
  // Parts left out count as zero, so "3" reads as {3, 0, 0}. Leading zeros, surrounding spaces and
  // a plus sign are accepted. Nothing after the third part is examined, which is why "4.2.12.beta"
  // still gives {4, 2, 12}.
  for (const Case& c : std::vector<Case>{{"3.4.0", {3, 4, 0}},
                                         {"3", {3, 0, 0}},
                                         {"3.4", {3, 4, 0}},
                                         {"04.002.0010", {4, 2, 10}},
                                         {"4.2.12.9", {4, 2, 12}},
                                         {"4.2.12.beta", {4, 2, 12}},
                                         {"4.2.13\n", {4, 2, 13}},
                                         {" 4. +2 .7 ", {4, 2, 7}}}) {
    EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  }
  // A bad part among the first three fails the whole text: "4.2.x" throws although "beta" passed
  // above in fourth place. An empty text throws too, rather than reading as 0.0.0.
  for (const std::string bad : {"", "4..1", "4.2.x", "4.2.1-beta", "abc", "4.-"}) {
    EXPECT_THROW(parse_version(bad), std::invalid_argument) << bad;
  }
  // Parts compare as numbers. As plain text "4.10.0" would sort before "4.9.9", because '1' comes
  // before '9'.
  EXPECT_GT(parse_version("4.10.0"), parse_version("4.9.9"));
}

TEST(ParseManifestData, RequiredKeysInOrderAndValuesAsGiven) {
  struct Case {
    Json data;
    std::string missing;
  };
  // The second row lacks both installer_url and sha256 but must name installer_url, so it fixes
  // the order in which the keys are checked as well as their presence.
  for (const Case& c : std::vector<Case>{{Json{{"installer_url", "u"}, {"sha256", "h"}}, "version"},
                                         {Json{{"version", "5"}}, "installer_url"},
                                         {Json{{"version", "5"}, {"installer_url", "u"}}, "sha256"}}) {
    try {
      // Passing false settles the choice of installer up front, so the result does not depend on a
      // runtime folder on the machine running the test.
      _parse_manifest_data(c.data, false);
      // Reached only when the call returned normally; without it a row that raised nothing would
      // pass unnoticed.
      ADD_FAILURE() << "no error for " << c.data.dump();
    } catch (const ManifestError& e) {
      // The whole message is compared, since the fetch tests below expect the same words in the
      // debug line.
      EXPECT_EQ(std::string(e.what()), "Missing required field '" + c.missing + "' in manifest");
    }
  }
  // Present counts, whatever the value.
  EXPECT_NO_THROW(
      _parse_manifest_data(Json{{"version", nullptr}, {"installer_url", nullptr}, {"sha256", "AB"}}, false));
  EXPECT_THROW(_parse_manifest_data(Json::array({1, 2}), false), ManifestError);

  // Only the digest is altered, to lower case. The spaces in the version and the capitals in the
  // URL must survive, and notes that are not given become empty strings instead of borrowing the
  // French text.
  const UpdateInfo info = _parse_manifest_data(Json{{"version", " 4.3 "},
                                                    {"installer_url", "https://dl.example/Setup.EXE"},
                                                    {"sha256", "ABCDEF01"},
                                                    {"release_notes_fr", "Notes FR"}},
                                               false);
  EXPECT_EQ(info.version, " 4.3 ");
  EXPECT_EQ(info.installer_url, "https://dl.example/Setup.EXE");
  EXPECT_EQ(info.sha256, "abcdef01");
  EXPECT_EQ(info.release_notes, "");
  EXPECT_EQ(info.release_notes_fr, "Notes FR");
  EXPECT_EQ(info.release_notes_en, "");
  // The chosen digest must be text.
  EXPECT_THROW(_parse_manifest_data(Json{{"version", "5"}, {"installer_url", "u"}, {"sha256", 5}}, false),
               UpdateTypeError);
}

TEST(ParseManifestData, VariantPairOnlyForThePrivateRuntimeBuild) {
  support::TempDir dir;
  const std::string with_runtime = dir.file("with");
  std::filesystem::create_directories(with_runtime + "/webview2");
  // An empty file is enough, because the choice rests on the file being there and not on its
  // content.
  support::write_file(with_runtime + "/webview2/msedgewebview2.exe", "");
  // Here the executable's name belongs to a folder, so a check that merely asks whether the path
  // exists would wrongly pick the variant.
  const std::string folder_named_exe = dir.file("folder");
  std::filesystem::create_directories(folder_named_exe + "/webview2/msedgewebview2.exe");
  const std::string without = dir.file("without");
  std::filesystem::create_directories(without);

  const Json base{{"version", "5"}, {"installer_url", "normal"}, {"sha256", "AA"}};
  // Works on a copy of base, so keys added for one row cannot leak into the next.
  auto with = [&](Json extra) {
    Json d = base;
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  };
  const Json both = with({{"installer_url_webview2", "variant"}, {"sha256_webview2", "BB"}});
  struct Case {
    std::string name;
    Json data;
    // With nullopt the decision comes from looking for the runtime under app_dir; true or false
    // overrides what is on disk.
    std::optional<bool> bundled;
    std::optional<std::string> app_dir;
    std::string url, digest;
  };
  // The variant's URL and digest are taken together or not at all. With only the variant URL
  // present the result is "normal" with "aa", never "variant" with "aa", which would pair one
  // installer with the other's digest. Empty, null and non-text values count as not given. The
  // last row shows the flag winning over the disk: its folder has no runtime, yet the variant is
  // chosen.
  for (const Case& c : std::vector<Case>{
           {"both keys, runtime present", both, std::nullopt, with_runtime, "variant", "bb"},
           {"both keys, no runtime folder", both, std::nullopt, without, "normal", "aa"},
           {"both keys, the runtime file is a folder", both, std::nullopt, folder_named_exe, "normal", "aa"},
           {"only the url", with({{"installer_url_webview2", "variant"}}), std::nullopt, with_runtime, "normal", "aa"},
           {"an empty digest", with({{"installer_url_webview2", "variant"}, {"sha256_webview2", ""}}), std::nullopt,
            with_runtime, "normal", "aa"},
           {"a null url", with({{"installer_url_webview2", nullptr}, {"sha256_webview2", "BB"}}), std::nullopt,
            with_runtime, "normal", "aa"},
           {"a zero digest", with({{"installer_url_webview2", "variant"}, {"sha256_webview2", 0}}), std::nullopt,
            with_runtime, "normal", "aa"},
           {"bundled without variant keys", base, true, std::nullopt, "normal", "aa"},
           {"not bundled with both keys", both, false, with_runtime, "normal", "aa"},
           {"bundled with both keys", both, true, without, "variant", "bb"},
       }) {
    SCOPED_TRACE(c.name);
    const UpdateInfo info = _parse_manifest_data(c.data, c.bundled, c.app_dir);
    EXPECT_EQ(info.installer_url, c.url);
    EXPECT_EQ(info.sha256, c.digest);
  }
  // The result is the runtime's folder, not the executable inside it.
  EXPECT_EQ(bundled_webview2_dir(with_runtime), with_runtime + "/webview2");
  EXPECT_EQ(bundled_webview2_dir(without), std::nullopt);
  EXPECT_EQ(bundled_webview2_dir(), std::nullopt) << "no Linux build carries the runtime";
}

// Runs the real client against a fake HTTPS service on one io_context. Each test scripts an answer
// with serve() and passes the URL it returns to fetch() or check(), which drive the coroutine and
// hand back its result. The order of the members matters: svc_ needs ctx_ and ca_, client_ needs
// ca_, and no_proxy_ comes first so that it is in place before the client is built and is
// destroyed last.
class ManifestFetchTest : public ::testing::Test {
 protected:
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  asio::io_context ctx_;
  support::TestCa ca_;
  FakeHttpsService svc_{ctx_.get_executor(), ca_};
  infra::HttpsClient client_{support::client_context_trusting(ca_)};
  support::LogCapture logs_;

  // Stopping is itself a coroutine, so it has to run while ctx_ and svc_ still exist; TearDown
  // comes before the members are destroyed.
  void TearDown() override { support::run(ctx_, svc_.stop()); }

  // Always uses the same path, so a new call decides what the next request gets and the returned
  // URL stays the same throughout a test.
  std::string serve(FakeHttpsService::Script script) {
    svc_.script("/update-manifest.json", std::move(script));
    return svc_.url("/update-manifest.json");
  }
  std::optional<UpdateInfo> fetch(const std::string& url) {
    std::optional<UpdateInfo> out;
    // The lambda captures nothing and takes its values as parameters, which are kept in the
    // coroutine's own frame. The result goes through a pointer to the local `out`, so the
    // coroutine must have finished before support::run returns.
    auto body = [](infra::HttpsClient c, std::string u, std::optional<UpdateInfo>* o) -> aio::Awaitable<void> {
      *o = co_await fetch_manifest(c, u);
    };
    support::run(ctx_, body(client_, url, &out));
    return out;
  }
  std::optional<UpdateInfo> check(const std::string& url, const std::string& current) {
    std::optional<UpdateInfo> out;
    auto body = [](infra::HttpsClient c, std::string u, std::string v,
                   std::optional<UpdateInfo>* o) -> aio::Awaitable<void> { *o = co_await check_for_update(c, u, v); };
    support::run(ctx_, body(client_, url, current, &out));
    return out;
  }
  // Holds just the three required keys, so the version is the only thing that differs between
  // answers.
  static std::string manifest(const std::string& version) {
    return Json{{"version", version}, {"installer_url", "https://dl.example/setup.exe"}, {"sha256", "AB"}}.dump();
  }
};

TEST_F(ManifestFetchTest, NewerOnlyWhenStrictlyGreater) {
  // Short versions are filled with zeros before comparing: "4.3" is 4.3.0 and "5" is 5.0.0, both
  // above 4.2.12.
  for (const std::string v : {"4.2.13", "4.3", "4.10.0", "5"}) {
    auto info = check(serve({.body = manifest(v)}), "4.2.12");
    ASSERT_TRUE(info) << v;
    EXPECT_EQ(info->version, v);
  }
  for (const std::string v : {"4.2.12", "4.2.12.1", "4.2.11", "4.2"}) {
    EXPECT_FALSE(check(serve({.body = manifest(v)}), "4.2.12")) << v;
  }
  EXPECT_EQ(svc_.requests().back().header("User-Agent"), "Quillhaven/updater");
  EXPECT_EQ(svc_.count("/update-manifest.json"), 8u) << "every check reads the manifest afresh";
  EXPECT_FALSE(logs_.contains_text("updater")) << logs_.dump();
  // A failed fetch also gives an absent result but writes a line under "updater". Silence here
  // shows that the refusals above came from comparing versions.
  for (const auto& line : logs_.lines()) EXPECT_NE(line.logger, "updater") << line.text;

  // An unreadable version gives an absent result and a debug line instead of an exception. It
  // comes after the silence check because it does write to the log.
  EXPECT_FALSE(check(serve({.body = manifest("latest")}), "4.2.12"));
  EXPECT_TRUE(logs_.contains(debug, "Version parse error: current=4.2.12 remote=latest")) << logs_.dump();
}

// Every failed fetch is absent with one DEBUG line of the logger "updater", never more.
TEST_F(ManifestFetchTest, FailuresGiveAbsentWithTheirDebugLine) {
  // A valid manifest, so the 404 and 500 rows can fail only because of their status.
  const std::string ok = manifest("5");
  const std::string http_target = "http://127.0.0.1:" + std::to_string(svc_.port()) + "/plain.json";
  // Three prefixes separate the failures: no usable answer from the host, an answer that is not a
  // proper manifest, and everything else.
  const std::string unreachable = "Update manifest URL unreachable: ";
  const std::string unexpected = "Unexpected error fetching manifest";
  const std::string parse_error = "Manifest parse error: ";
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
    std::string line;
  };
  // Similar rows can land in different groups. A missing digest raises ManifestError and is a
  // parse error, while a digest of 7 raises UpdateTypeError and is unexpected. "42" is valid JSON
  // but no object, so it is a parse error as well. The oversized body is a single byte past
  // MAX_MANIFEST_BYTES.
  for (const Case& c : std::vector<Case>{
           {"404", {.status = 404, .body = ok}, unreachable},
           {"500", {.status = 500, .body = ok}, unreachable},
           {"redirect to http", {.status = 302, .headers = {{"Location", http_target}}}, unreachable},
           {"closed without an answer", {.mode = FakeHttpsService::Mode::close}, unexpected},
           {"not JSON", {.body = "<html>maintenance</html>"}, parse_error},
           {"an array", {.body = "[1, 2]"}, parse_error},
           {"a number", {.body = "42"}, parse_error},
           {"a missing digest",
            {.body = R"({"version": "5", "installer_url": "u"})"},
            parse_error + "Missing required field 'sha256' in manifest"},
           {"both installer keys missing",
            {.body = R"({"version": "5"})"},
            parse_error + "Missing required field 'installer_url' in manifest"},
           {"not UTF-8", {.body = "{\"version\": \"5\xff\", \"installer_url\": \"u\", \"sha256\": \"a\"}"}, unexpected},
           {"over the bound", {.body = std::string(MAX_MANIFEST_BYTES + 1, ' ')}, unexpected},
           {"a digest that is not text",
            {.body = R"({"version": "5", "installer_url": "u", "sha256": 7})"},
            unexpected},
       }) {
    SCOPED_TRACE(c.name);
    // Lines of the previous row would otherwise break the count of exactly one.
    logs_.clear();
    EXPECT_FALSE(fetch(serve(c.script)));
    std::vector<support::LogCapture::Line> lines;
    // Lines from other loggers are left out, so the count covers the updater alone.
    for (const auto& line : logs_.lines()) {
      if (line.logger == "updater") lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << logs_.dump();
    EXPECT_EQ(lines[0].level, debug);
    EXPECT_EQ(lines[0].logger, "updater");
    EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << lines[0].text;
    // The line ends with the URL that was asked for, which in the redirect row means the first
    // address and not the http target.
    if (c.line == unreachable) EXPECT_EQ(lines[0].text, unreachable + svc_.url("/update-manifest.json"));
  }

  logs_.clear();
  // Nothing is expected to listen on a free port, so this covers a failed connection, where the
  // rows above all reached the service.
  EXPECT_FALSE(fetch("https://127.0.0.1:" + std::to_string(support::free_port()) + "/update-manifest.json"));
  EXPECT_TRUE(logs_.contains(debug, unreachable)) << logs_.dump();
}

TEST_F(ManifestFetchTest, ByteOrderMarkAndHttpsRedirect) {
  const std::string body = R"({"version": "5.0", "installer_url": "https://dl.example/s.exe", "sha256": "CD",
                               "release_notes": "n", "release_notes_en": "e"})";
  // The moved answer starts with a byte order mark too, so the redirect row covers both at once.
  svc_.script("/moved.json", {.body = "\xEF\xBB\xBF" + body});
  // The mark is the three bytes EF BB BF ahead of the opening brace, and JSON parsing must not
  // trip over them. The relative Location keeps the scheme of the first request, so this redirect
  // stays on https and is followed.
  for (const auto& script :
       std::vector<FakeHttpsService::Script>{{.body = body},
                                             {.body = "\xEF\xBB\xBF" + body},
                                             {.status = 301, .headers = {{"Location", "/moved.json"}}}}) {
    auto info = fetch(serve(script));
    ASSERT_TRUE(info) << logs_.dump();
    EXPECT_EQ(info->version, "5.0");
    EXPECT_EQ(info->sha256, "cd");
    EXPECT_EQ(info->release_notes, "n");
    EXPECT_EQ(info->release_notes_fr, "");
    EXPECT_EQ(info->release_notes_en, "e");
  }
  // Only the last row leads there, so one request proves that the redirect was really followed.
  EXPECT_EQ(svc_.count("/moved.json"), 1u);
}

// A "version" that is not text passes the fetch and reaches the check's caller.
TEST_F(ManifestFetchTest, NonTextVersionReachesTheCaller) {
  const std::string url = serve({.body = R"({"version": 5, "installer_url": "u", "sha256": "a"})"});
  auto info = fetch(url);
  ASSERT_TRUE(info);
  // The version is kept as the JSON value it was, the number 5 and not the text "5".
  EXPECT_EQ(info->version, 5);
  // Unlike "latest", which is text that cannot be parsed, a version of the wrong type is not
  // turned into an absent result; the exception passes through check_for_update.
  EXPECT_THROW(check(url, "4.2.12"), UpdateTypeError);
}

}  // namespace
}  // namespace qh::update
