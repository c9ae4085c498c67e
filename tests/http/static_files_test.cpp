// File answers: confinement, content types, validators, conditional requests and
// byte ranges, checked on the answer itself; then a large file and a range of it
// through the server, sent from the file.
#include "http/http_server.hpp"
#include "http/static_files.hpp"

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qh::http {
namespace {

// The bytes a file answer would send.
std::string body_of(const Response& res) {
  // Answers without an open file, such as the refusals, keep their bytes in `body`.
  if (!res.file) return res.body;
  std::string out(res.file->length, '\0');
  // pread takes the offset as an argument and leaves the descriptor's position alone, so a test
  // may call this several times on one answer and get the same bytes.
  const ssize_t n = ::pread(res.file->fd, out.data(), out.size(), static_cast<off_t>(res.file->offset));
  // A failed read returns -1 and gives an empty string; a short one is cut to what arrived, so
  // padding zeros never reach a comparison.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Names are compared exactly, case included, and the first match wins. A missing header reads as
// "", which the range cases use to expect no Content-Range.
std::string header(const Response& res, std::string_view name) {
  for (const auto& [key, value] : res.headers) {
    if (key == name) return value;
  }
  return {};
}

// Serves `root`, a folder inside the temporary one, so that outside.txt lies exactly one level
// above it and a path or link that climbs out would find a real file.
class FileAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder() + "/sub");
    support::write_file(folder() + "/page.html", "0123456789abcdefghij");  // 20 bytes
    support::write_file(folder() + "/sub/a.txt", "inner");
    support::write_file(dir.file("outside.txt"), "OUTSIDE");
  }
  std::string folder() const { return dir.file("root"); }
  // Calls file_answer directly, without a server. The path goes in twice, as the argument and
  // inside the request, and keeps an embedded NUL because its length travels with it.
  Response get(std::string_view path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = "GET";
    req.path = std::string(path);
    req.headers = std::move(headers);
    return file_answer(folder(), path, req);
  }

  // gtest builds a new fixture for each test and runs SetUp again, so page.html has its 20 bytes
  // back even after a test that rewrites it.
  support::TempDir dir;
};

TEST_F(FileAnswerTest, ContentTypeFollowsTheExtension) {
  // Only the last dot of the last path part counts, in any letter case: "dir.v2/a.css" is CSS and
  // "a.JS" is JavaScript. A name with no dot, or with only a leading one like ".html", has no
  // extension and falls back to octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"dir.v2/a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.map", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.wasm", "application/wasm"},
      {"a.exe", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".html", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST_F(FileAnswerTest, HttpDatesRoundTripAndOtherFormsAreRefused) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The same moment in the older RFC 850 form: refused for its form, not for its value.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date("yesterday"), std::nullopt);
  EXPECT_EQ(parse_http_date(""), std::nullopt);
}

TEST_F(FileAnswerTest, ConfinedToTheFolder) {
  // A relative link target is resolved from the link's own folder, so this one leads from `root`
  // to the file beside it.
  ASSERT_EQ(::symlink("../outside.txt", (folder() + "/up_link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), (folder() + "/abs_link").c_str()), 0);
  ASSERT_EQ(::symlink("sub/a.txt", (folder() + "/in_link").c_str()), 0);
  // /proc/self/root is a kernel link to the process's root directory, so this target leaves the
  // folder without any ".." in it.
  ASSERT_EQ(::symlink("/proc/self/root/etc/hostname", (folder() + "/proc_link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder() + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(folder() + "/.git");
  support::write_file(folder() + "/.git/config", "HIDDEN");
  support::write_file(folder() + "/sub/.env", "HIDDEN");
  std::filesystem::create_directories(folder() + "/sub/.cache/x");
  support::write_file(folder() + "/sub/.cache/x/a.txt", "HIDDEN");
  struct Case {
    std::string path;
    int status;
  };
  // 404 covers what is missing, hidden or outside, so the status does not tell these apart; 403 is
  // for things that exist inside but are no regular file. "/sub/.." is 404 although it would end
  // at the folder itself. The NUL case gives its length, 15, because a C string would stop after
  // "/page.html" and name a real file. The two 5000-letter parts exceed Linux's limits for a name
  // and for a path.
  const Case cases[] = {
      {"/page.html", 200},
      {"/sub/a.txt", 200},
      {"/in_link", 200},  // a link that stays inside is followed
      {"/sub/./a.txt", 200},
      {"/../outside.txt", 404},
      {"/sub/../../outside.txt", 404},
      {"/sub/..", 404},
      {"..", 404},
      {"/up_link", 404},
      {"/abs_link", 404},
      {"/proc_link", 404},
      {std::string("/page.html\0.txt", 15), 404},
      {"/missing.js", 404},
      {"/page.html/x", 404},
      {"/" + std::string(5000, 'a') + "/" + std::string(5000, 'b'), 404},
      {"/.git/config", 404},  // hidden files and folders are never served
      {"/.git", 404},
      {"/sub/.env", 404},
      {"/sub/.cache/x/a.txt", 404},
      {"/sub//.env", 404},
      {"/sub/./.env", 404},
      {"/sub", 403},
      {"/sub/", 403},
      {"/", 403},
      {"/fifo", 403},
  };
  for (const auto& [path, status] : cases) {
    const Response res = get(path);
    EXPECT_EQ(res.status, status) << path.substr(0, 60);
    // The marker words are searched for as well as the status, so a refusal that still carried the
    // file's content would fail too.
    EXPECT_EQ(body_of(res).find("OUTSIDE"), std::string::npos) << path.substr(0, 60);
    EXPECT_EQ(body_of(res).find("HIDDEN"), std::string::npos) << path.substr(0, 60);
    if (status != 200) EXPECT_EQ(body_of(res), "") << path.substr(0, 60);
  }
  // A folder that does not exist, or none, serves nothing.
  Request req;
  req.method = "GET";
  EXPECT_EQ(file_answer(dir.file("nowhere"), "page.html", req).status, 404);
  // An empty folder name must not come to mean the working directory or, once joined with a slash,
  // the root of the file system.
  EXPECT_EQ(file_answer("", "page.html", req).status, 404);
}

TEST_F(FileAnswerTest, ValidatorsAnswerNotModified) {
  const Response first = get("/page.html");
  ASSERT_EQ(first.status, 200);
  // The validators are taken from a real answer and sent back as a client would, so the test does
  // not depend on how the tag is built.
  const std::string etag = header(first, "ETag");
  const std::string modified = header(first, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.content_type, "text/html; charset=utf-8");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match is compared weakly, so the W/ prefix makes no difference. For dates, a time at
  // or after the file's own gives 304; http_date(0) is 1 January 1970, before the file was
  // written, so the whole file is sent. A date that cannot be parsed is ignored.
  const Case cases[] = {
      {"same tag", {{"If-None-Match", etag}}, 304},
      {"tag in a list", {{"If-None-Match", "\"x\", " + etag}}, 304},
      {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"same date", {{"If-Modified-Since", modified}}, 304},
      {"later date", {{"If-Modified-Since", http_date(4102444800)}}, 304},
      {"earlier date", {{"If-Modified-Since", http_date(0)}}, 200},
      {"unreadable date", {{"If-Modified-Since", "soon"}}, 200},
      // A tag that does not match wins over a date that would.
      {"other tag, same date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
  };
  for (const auto& c : cases) {
    const Response res = get("/page.html", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // A 304 has no file to send but repeats the tag, so the client can go on using its stored
    // copy.
    if (c.status == 304) {
      EXPECT_FALSE(res.file) << c.name;
      EXPECT_EQ(header(res, "ETag"), etag) << c.name;
    }
  }

  // A change of the file changes its tag.
  support::write_file(folder() + "/page.html", "0123456789abcdefghijK");
  // The new content is one byte longer, so size alone can tell the versions apart when both writes
  // fall into the same clock tick.
  EXPECT_NE(header(get("/page.html"), "ETag"), etag);
}

TEST_F(FileAnswerTest, OneByteRangeIsHonoured) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends are inclusive and counted from 0, so the last byte of 20 is 19. "-3" means the last
  // three: 20 - 3 = 17, hence 17-19. A suffix longer than the file starts at 0, and an end past
  // the file becomes 19. A start of 20 or more, or a suffix of zero bytes, selects nothing and
  // gives 416 with the size. A malformed or reversed range is ignored and the whole file sent.
  const Case cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=-50", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=19-19", 206, "j", "bytes 19-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=25-30", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},
      {"bytes=0-1,5-6", 200, "0123456789abcdefghij", ""},  // several ranges: the whole file
      {"bytes=5-2", 200, "0123456789abcdefghij", ""},
      {"lines=0-1", 200, "0123456789abcdefghij", ""},
      {"bytes=x-1", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    const Response res = get("/page.html", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(body_of(res), c.body) << c.range;
    EXPECT_EQ(header(res, "Content-Range"), c.content_range) << c.range;
  }
}

// Through the server: a file far larger than the stream's buffer, whole, as a
// range and as HEAD, byte for byte.
TEST(StaticFilesServerTest, LargeFilesAreSentFromTheFile) {
  support::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // 7919 % 26 is 15, so each letter is 15 places after the one before and the pattern repeats only
  // every 26 bytes. A lost or doubled block of 64 KiB shifts it by 16 places (65536 % 26) and the
  // comparison fails.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  support::write_file(dir.file("big.bin"), big);

  // The server and the client calls share this context, so the server makes progress only while
  // support::run drives it.
  asio::io_context ctx;
  auto app = std::make_shared<WebApp>();
  app->static_dir = dir.path();
  auto server = HttpServer::create(ctx.get_executor(), app);
  // Port 0 lets the system choose a free port; the calls below ask server->port() for it.
  server->listen("127.0.0.1", 0);
  auto call = [&](support::HttpCall c) {
    support::HttpResponse res;
    // The coroutine captures nothing and gets everything as parameters: those are copied into its
    // frame, while captures would live in the lambda object and dangle if that went first.
    auto body = [](uint16_t port, support::HttpCall c, support::HttpResponse* out) -> aio::Awaitable<void> {
      *out = co_await support::http_request(port, std::move(c));
    };
    support::run(ctx, body(server->port(), std::move(c), &res), 30.0);
    return res;
  };

  auto whole = call({.target = "/big.bin"});
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(support::header_of(whole, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.body(), big);

  // Inclusive ends: 2097151 - 1048576 + 1 = 1048576 bytes, the second MiB of the file.
  auto part = call({.target = "/big.bin", .headers = {{"Range", "bytes=1048576-2097151"}}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), big.substr(1048576, 1048576));

  // HEAD reports the length GET would have, though no body follows.
  auto head = call({.method = "HEAD", .target = "/big.bin"});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(support::header_of(head, "Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(head.body().empty());

  // HEAD and a range, then a whole small file, on one connection: each answer
  // carries exactly its own bytes, so the next one starts where it should.
  support::write_file(dir.file("small.txt"), "tail");
  std::string wire;
  // Works on a bare socket and keeps every byte received, because bytes sent in excess of an
  // answer must show up here.
  auto pipelined = [](uint16_t port, std::string* out) -> aio::Awaitable<void> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // All three requests go out before any answer is read. The "Connection: close" on the last one
    // makes the server end the connection, which is what ends the read loop.
    const std::string requests =
        "HEAD /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=5-9\r\n\r\n"
        "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(requests), asio::use_awaitable);
    char buf[65536];
    for (;;) {
      // as_tuple returns the error instead of throwing it, so the end of the stream is an ordinary
      // way out of the loop.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out->append(buf, n);
      if (ec) break;
    }
  };
  support::run(ctx, pipelined(server->port(), &wire), 30.0);
  const size_t first_end = wire.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << wire.substr(0, 200);
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(wire.rfind("HTTP/1.1 200", 0), 0u) << wire.substr(0, 200);
  const std::string rest = wire.substr(first_end + 4);
  EXPECT_EQ(rest.rfind("HTTP/1.1 206", 0), 0u) << "no body after the HEAD answer: " << rest.substr(0, 80);
  const size_t second_end = rest.find("\r\n\r\n");
  ASSERT_NE(second_end, std::string::npos);
  // Range 5-9 is five bytes. Cutting exactly five after the blank line must land on the next
  // status line; a surplus or missing byte would break the check of `last`.
  EXPECT_EQ(rest.substr(second_end + 4, 5), big.substr(5, 5));
  const std::string last = rest.substr(second_end + 4 + 5);
  EXPECT_EQ(last.rfind("HTTP/1.1 200", 0), 0u) << last.substr(0, 80);
  // Takes everything up to the end of the stream, so extra bytes after the small file fail as
  // well.
  EXPECT_EQ(last.substr(last.find("\r\n\r\n") + 4), "tail");

  // Every other method of a path the static files cover: 405 with Allow.
  auto post = call({.method = "POST", .target = "/big.bin"});
  EXPECT_EQ(post.result_int(), 405);
  EXPECT_EQ(support::header_of(post, "Allow"), "GET,HEAD");

  // stop() is itself a coroutine and needs the context to run it, so it comes before the locals go
  // out of scope.
  support::run(ctx, server->stop(), 10.0);
}

}  // namespace
}  // namespace qh::http
