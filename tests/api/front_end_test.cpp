// The pages and the front-end's static files through curl against run_server on
// free loopback ports, with a copy of the fixture front-end folder: the file
// answers, the confinement to the folder, the folder's failures, the methods
// that the static files leave to 405 and 404, and a packaged run's folder.
#include "infra/runtime_helpers.hpp"

#include "support/controller_fixture.hpp"
#include "support/files.hpp"
#include "support/web_clients.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qh {
namespace {

namespace fs = std::filesystem;
using support::CurlCall;
using support::CurlResult;

// Requests pages and files from a controller whose front-end folder is a private copy, so tests
// can add links, pipes and hidden files or delete pages without touching the source tree. SetUp
// makes the copy, a test arranges the folder, start() builds and serves the controller over it,
// and curl() turns a bare path into a full URL. The marker below is searched for in answer bodies
// wherever a test probes for content that must stay private. Two tests build their controllers
// without start(): the packaged run, and the one where construction has to fail.
constexpr const char* kSecret = "OUTSIDE-SECRET-7f3a";

// Keeps the served folder and a file beside it in one temporary directory, on top of what the base
// fixture provides.
class FrontEndTest : public support::ControllerFixture {
 protected:
  // The outside file lands next to the web folder, so /../web_outside.txt names a file that exists
  // and its 404 comes from the confinement, not from a missing file.
  void SetUp() override {
    ControllerFixture::SetUp();
    fs::copy(std::string(QH_SOURCE_DIR) + "/tests/support/web", folder(), fs::copy_options::recursive);
    fs::copy_file(std::string(QH_SOURCE_DIR) + "/tests/support/web_outside.txt", files_.file("web_outside.txt"));
  }
  std::string folder() const { return files_.file("web"); }
  // Reads from the copy, so expected bytes follow changes a test made there. A missing name throws
  // here rather than comparing against empty text.
  std::string fixture(const std::string& name) const { return support::read_file(folder() + "/" + name).value(); }
  // Changes to the folder that must be in place at construction go before this call. The seam
  // computes the path when it is called.
  void start() {
    ControllerSeams seams;
    seams.static_dir = [this] { return folder(); };
    make(std::move(seams));
    serve();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web_port()) + path; }
  // The caller puts only the path, with its leading slash, into url; the call is taken by value
  // and completed here.
  CurlResult curl(CurlCall call) {
    call.url = url(call.url);
    return support::Curl(support::pump_loop(ctx_)).run(call);
  }

  support::TempDir files_;
};

TEST_F(FrontEndTest, PagesAndFilesAnswerWithTheirTypeLengthAndValidators) {
  start();
  // file is relative to the folder and gives the expected bytes; type is only the start of the
  // expected Content-Type.
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"/stream", "obs.html", "text/html"},
      {"/dock", "dock.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/app.js?v=2", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
      {"/sub/inner.txt", "sub/inner.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    const std::string bytes = fixture(c.file);
    const CurlResult res = curl({.url = c.path});
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, bytes) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test: "text/html;
    // charset=utf-8" passes for "text/html".
    EXPECT_EQ(res.header("Content-Type").rfind(c.type, 0), 0u) << c.path << ": " << res.header("Content-Type");
    EXPECT_EQ(res.header("Content-Length"), std::to_string(bytes.size())) << c.path;
    EXPECT_FALSE(res.header("Last-Modified").empty()) << c.path;
    EXPECT_FALSE(res.header("ETag").empty()) << c.path;
    EXPECT_FALSE(res.has_header("Cache-Control")) << c.path;

    // HEAD has to announce the length and ETag of the full answer although it carries no body.
    const CurlResult head = curl({.method = "HEAD", .url = c.path});
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size())) << c.path;
    EXPECT_EQ(head.header("ETag"), res.header("ETag")) << c.path;

    // Each validator is sent alone, exactly as the server issued it, so either one has to be
    // enough for a 304.
    for (const auto& validator : {std::pair<std::string, std::string>{"If-None-Match", res.header("ETag")},
                                  {"If-Modified-Since", res.header("Last-Modified")}}) {
      const CurlResult again = curl({.url = c.path, .headers = {validator}});
      EXPECT_EQ(again.status, 304) << c.path << " " << validator.first;
      EXPECT_EQ(again.body, "") << c.path << " " << validator.first;
    }
  }

  const std::string index = fixture("index.html");
  // Both ends of a byte range are inclusive: 0-9 is ten bytes, hence substr(0, 10). For a 200-byte
  // page the Content-Range reads "bytes 0-9/200".
  const CurlResult part = curl({.url = "/", .headers = {{"Range", "bytes=0-9"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, index.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(index.size()));
  const CurlResult beyond =
      curl({.url = "/", .headers = {{"Range", "bytes=" + std::to_string(index.size() + 5) + "-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + std::to_string(index.size()));
}

TEST_F(FrontEndTest, NothingOutsideTheFolderIsServed) {
  const std::string outside = files_.file("web_outside.txt");
  ASSERT_EQ(::symlink(outside.c_str(), (folder() + "/abs_link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../web_outside.txt", (folder() + "/sub/rel_link.txt").c_str()), 0);
  // The target resolves from the link's own directory, so sub/../index.html is the folder's index
  // page and the link stays inside.
  ASSERT_EQ(::symlink("../index.html", (folder() + "/sub/index_link.html").c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // Mode 0600 lets the owner read it, so permissions are not what refuses it.
  ASSERT_EQ(::mkfifo((folder() + "/pipe.js").c_str(), 0600), 0);
  start();
  struct Case {
    std::string path;
    int status;
  };
  // The escaped forms show that confinement applies to the decoded path, in either letter case and
  // with an escaped slash. The %00 path would turn into /index.html if the name were cut at the
  // null byte, so it has to answer 404. A directory answers 403 with or without its trailing
  // slash.
  const Case cases[] = {
      {"/../web_outside.txt", 404},
      {"/%2e%2e/web_outside.txt", 404},
      {"/%2E%2E/web_outside.txt", 404},
      {"/sub/../../web_outside.txt", 404},
      {"/sub/%2e%2e/%2e%2e/web_outside.txt", 404},
      {"/..%2fweb_outside.txt", 404},
      {"/abs_link.txt", 404},
      {"/sub/rel_link.txt", 404},
      {"/index.html%00.txt", 404},
      {"/%00", 404},
      {"/missing.js", 404},
      {"/api/no_such", 404},
      {"/sub", 403},
      {"/sub/", 403},
      {"/pipe.js", 403},  // cannot be read: answered at once, never waited on
      {"/sub/index_link.html", 200},  // a link that stays inside is followed
  };
  for (const auto& [path, status] : cases) {
    // The timeout turns a request stuck on the pipe into a failed check instead of a hanging test.
    const CurlResult res = curl({.url = path, .timeout_s = 10});
    EXPECT_EQ(res.status, status) << path << " " << res.error;
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << path;
  }
}

TEST_F(FrontEndTest, BadRequestTargetsAreRefusedWithoutAByteOfOutsideFiles) {
  start();
  struct Case {
    std::string path;
    int status;
  };
  // The header limit lies between the last two lengths: 9000 characters are refused before any
  // lookup, while 7000 get through. In that last path the first ".." cancels the long segment and
  // the second climbs above the folder, hence 404.
  const Case cases[] = {
      {"/%zz/web_outside.txt", 400},         // malformed escape
      {"/%2", 400},                          // cut escape
      {"/" + std::string(9000, 'a'), 431},   // beyond the header limit
      {"/" + std::string(7000, 'a') + "/../../web_outside.txt", 404},
  };
  for (const auto& [path, status] : cases) {
    const CurlResult res = curl({.url = path});
    // Only the first 40 characters go into the message, since some of these paths are thousands
    // long.
    EXPECT_EQ(res.status, status) << path.substr(0, 40);
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << path.substr(0, 40);
  }
  // An ordinary target with an oversized header value meets the same limit as the long path.
  const CurlResult big_header = curl({.url = "/app.js", .headers = {{"X-Filler", std::string(9000, 'x')}}});
  EXPECT_EQ(big_header.status, 431);
  EXPECT_EQ(curl({.url = "/api/status"}).status, 200) << "the server still answers";
}

TEST_F(FrontEndTest, MethodsThatNoRouteTakesAnswer405AndTheServerOutlivesAStop) {
  start();
  // An unknown path answers 405 to POST, although a GET of it is 404: the method is judged before
  // anything is looked up.
  for (const char* path : {"/api/status", "/api/no_such", "/style.css", "/"}) {
    const CurlResult res = curl({.method = "POST", .url = path, .body = "{}"});
    EXPECT_EQ(res.status, 405) << path;
    const std::string allow = res.header("Allow");
    EXPECT_NE(allow.find("GET"), std::string::npos) << path << ": " << allow;
    EXPECT_NE(allow.find("HEAD"), std::string::npos) << path << ": " << allow;
    EXPECT_EQ(allow.find("POST"), std::string::npos) << path << ": " << allow;
  }
  // The path itself takes POST; GET and HEAD come from the static files and OPTIONS from the
  // cross-origin rules. The text is compared whole, so the order of the names is fixed as well.
  EXPECT_EQ(curl({.method = "DELETE", .url = "/api/set_delay"}).header("Allow"), "GET,HEAD,OPTIONS,POST");

  // Stopping the controller must leave the web server up, otherwise the start request at the end
  // could never arrive. The check is fatal because the loop below means nothing without a
  // successful stop.
  ASSERT_EQ(curl({.method = "POST", .url = "/api/stop", .body = ""}).status, 200);
  for (const char* path : {"/", "/stream", "/dock", "/index.html", "/app.js", "/style.css", "/api/status"}) {
    EXPECT_EQ(curl({.url = path}).status, 200) << path << " after a stop";
  }
  EXPECT_EQ(curl({.method = "POST", .url = "/api/start", .body = ""}).status, 200);
}

TEST_F(FrontEndTest, CrossOriginRulesCoverThePagesAndFiles) {
  start();
  const std::string own = "http://localhost:" + std::to_string(web_port());
  // The missing file is included because a 404 has to carry the cross-origin header too, and its
  // preflight still answers 200.
  for (const char* path : {"/", "/app.js", "/missing.js"}) {
    const CurlResult granted = curl({.url = path, .headers = {{"Origin", own}}});
    EXPECT_EQ(granted.header("Access-Control-Allow-Origin"), own) << path;
    const CurlResult other = curl({.url = path, .headers = {{"Origin", "http://evil.example"}}});
    EXPECT_FALSE(other.has_header("Access-Control-Allow-Origin")) << path;
    // Comparing with the granted answer instead of a fixed 200 lets the same check serve the
    // missing file.
    EXPECT_EQ(other.status, granted.status) << path << ": a reading request is answered for any origin";
    const CurlResult preflight = curl({.method = "OPTIONS",
                                       .url = path,
                                       .headers = {{"Origin", own}, {"Access-Control-Request-Method", "GET"}}});
    EXPECT_EQ(preflight.status, 200) << path;
  }
  const CurlResult file = curl({.url = "/app.js", .headers = {{"Origin", own}}});
  EXPECT_NE(file.header("Access-Control-Expose-Headers").find("ETag"), std::string::npos)
      << file.header("Access-Control-Expose-Headers");
}

TEST_F(FrontEndTest, PagesLookTheFolderUpOnEveryRequest) {
  // Removed before the start, which shows that construction does not depend on the page being
  // there.
  fs::remove(folder() + "/index.html");
  start();
  const CurlResult missing = curl({.url = "/"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(curl({.url = "/api/status"}).status, 200) << "the API still answers";

  // A page that appears later is served at once; one that cannot be read answers 403.
  support::write_file(folder() + "/index.html", "<html>late</html>");
  // No restart lies between writing the file and this request, so a lookup remembered from the
  // earlier 404 would fail here.
  EXPECT_EQ(curl({.url = "/"}).body, "<html>late</html>");
  fs::remove(folder() + "/obs.html");
  // A directory under the page's name cannot be read as a file whoever runs the test, whereas
  // cleared permission bits would not stop root.
  fs::create_directory(folder() + "/obs.html");
  EXPECT_EQ(curl({.url = "/stream"}).status, 403);
}

// A packaged program started from a folder of the user's own files: with no
// front-end of the package's own nothing is served, the pages answer 404 and the
// API as usual; with one, only it, and never a hidden file in it.
TEST_F(FrontEndTest, APackagedRunServesOnlyThePackagesFrontEndAndNoHiddenFile) {
  const std::string program = files_.file("Downloads");
  fs::create_directories(program + "/.ssh");
  // The program's folder gets files with the page names, so a 404 for / proves that this folder is
  // not itself taken for the front-end.
  for (const char* name : {"quillhaven", "index.html", "obs.html", "notes.txt", ".ssh/id_ed25519", ".bashrc"}) {
    support::write_file(program + "/" + name, kSecret);
  }
  // Ends the serving of the previous controller before building the next. The seam works the
  // folder out anew for each controller, so the second start can find the web folder that the
  // first one lacked.
  auto start_packaged = [&] {
    end_serving();
    ControllerSeams seams;
    seams.static_dir = [program] { return packaged_static_dir(program); };
    make(std::move(seams));
    serve();
  };
  struct Case {
    std::string path;
    int status;
  };
  start_packaged();
  const Case without[] = {{"/", 404},         {"/stream", 404},     {"/dock", 404},
                          {"/index.html", 404}, {"/notes.txt", 404}, {"/quillhaven", 404},
                          {"/.ssh/id_ed25519", 404}, {"/.bashrc", 404}, {"/api/status", 200}};
  for (const auto& [path, status] : without) {
    const CurlResult res = curl({.url = path});
    EXPECT_EQ(res.status, status) << path;
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << path;
  }
  EXPECT_EQ(curl({.url = "/"}).body, "");
  EXPECT_EQ(curl({.method = "POST", .url = "/notes.txt", .body = "{}"}).status, 405) << "the methods stay as they are";

  // Copied only after the first round, which needs a program folder without any front-end.
  fs::copy(folder(), program + "/web", fs::copy_options::recursive);
  fs::create_directories(program + "/web/.git");
  support::write_file(program + "/web/.git/config", kSecret);
  // A hidden file inside an ordinary subfolder, next to the hidden folder above: the rule has to
  // hold at any depth of the path.
  support::write_file(program + "/web/sub/.env", kSecret);
  start_packaged();
  // /notes.txt exists beside the web folder but not in it. /%2egit/config decodes to /.git/config,
  // so the hidden-name rule has to look at the decoded path.
  const Case with[] = {{"/", 200},
                       {"/app.js", 200},
                       {"/sub/inner.txt", 200},
                       {"/notes.txt", 404},
                       {"/../notes.txt", 404},
                       {"/../.ssh/id_ed25519", 404},
                       {"/.git/config", 404},
                       {"/%2egit/config", 404},
                       {"/sub/.env", 404}};
  for (const auto& [path, status] : with) {
    const CurlResult res = curl({.url = path});
    EXPECT_EQ(res.status, status) << path;
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << path;
  }
  // Shows which index page was served: the one in the web folder, not the marker file of the same
  // name beside the program.
  EXPECT_EQ(curl({.url = "/"}).body, fixture("index.html"));
}

TEST_F(FrontEndTest, AFolderThatIsNotThereFailsConstructionNamingIt) {
  // One path does not exist and the other is a regular file created by SetUp; neither is usable as
  // a folder.
  for (const std::string& bad : {files_.file("nowhere"), files_.file("web_outside.txt")}) {
    ControllerSeams seams;
    seams.static_dir = [bad] { return bad; };
    try {
      // serve() is never reached: the error has to come out of construction, before a port is
      // opened.
      make(std::move(seams));
      ADD_FAILURE() << "constructed over " << bad;
    } catch (const std::exception& e) {
      // The message has to contain the path, so a user can tell which folder was looked for.
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qh
