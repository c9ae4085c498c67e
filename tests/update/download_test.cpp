// The package download against a local fake of the download host, run from a
// thread that is not the loop's (as the install worker and the all-users job
// do); the update folder; the blocking manifest check.
#include "update/download.hpp"

#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_package.hpp"

#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace qh::update {
namespace {

using support::FakeHttpsService;
using support::sha256_hex;
using Mode = FakeHttpsService::Mode;

// Runs the blocking download and manifest functions on a worker thread while the test thread turns
// the loop that serves the fake host, then checks the result and what is left on disk. A
// successful download leaves the package and its signature side by side; a failed one is expected
// to leave neither. Timing tests pass a tick that runs between loop turns and advances the fake
// clock only once the transfer has reached a known point. The folder and checksum tests need no
// server. Existence is judged on the path itself, so even a dangling symlink counts as present.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Declared first, so the proxy variables are dealt with before anything that may connect is
  // built, and put back after all of it is gone.
  support::ScopedEnv no_proxy_{support::kNoProxyEnv};
  asio::io_context ctx_;
  aio::FakeClock clock_;
  support::TestCa ca_;
  // Built from the loop, the test authority and the clock, so it must stay declared after them; it
  // is also destroyed before them.
  FakeHttpsService svc_{ctx_.get_executor(), ca_, &clock_};
  support::TempDir dir_;
  // The members below are initialised in order: the folder, then this path, then the signature
  // path derived from it.
  const std::string dest_ = dir_.file("Quillhaven-Setup-4.2.13.deb");
  const std::string sig_ = dest_ + ".p7s";
  // Holds control bytes to show that the content is treated as binary. The blank after the last
  // escape also ends it; a hex digit there would be read as part of the escape.
  const std::string body_ = "package bytes \x01\x02\x03 and more";
  const std::string signature_ = "signature bytes";

  // The service is stopped by running its coroutine on the loop, which has to happen while the
  // loop still exists.
  void TearDown() override { support::run(ctx_, svc_.stop()); }

  DownloadOptions options() {
    DownloadOptions o;
    // The client shares the test's clock, so its time limits pass only when a tick advances that
    // clock.
    o.client = infra::HttpsClient(support::client_context_trusting(ca_), &clock_);
    return o;
  }
  // The package at /pkg.deb and its signature beside it.
  std::string serve(FakeHttpsService::Script package, FakeHttpsService::Script signature = {}) {
    // A signature script left at its defaults gets the standard bytes. An empty signature with
    // status 200 therefore cannot be served through this helper.
    if (signature.body.empty() && signature.status == 200) signature.body = signature_;
    svc_.script("/pkg.deb", std::move(package));
    svc_.script("/pkg.deb.p7s", std::move(signature));
    return svc_.url("/pkg.deb");
  }

  // A wrong digest sets mismatch, other download failures do not, and both fill error. With ok
  // false and error empty, the call returned false without throwing.
  struct Outcome {
    bool ok = false;
    bool mismatch = false;
    std::string error;
  };
  // Runs the download on a thread of its own while this thread runs the
  // service's loop and calls `tick` between turns.
  Outcome download(const std::string& url, const std::string& hash, DownloadOptions opts,
                   const std::function<void()>& tick = {}) {
    // The worker writes this without a lock, which is sound because it is read only after the
    // join. The atomic flag, set last, merely tells the loop when to stop turning.
    Outcome out;
    std::atomic<bool> done{false};
    std::stop_source stop;
    // Replaces any token the caller put in the options, so that the rescue below can reach the
    // worker.
    opts.stop = stop.get_token();
    std::thread worker([&] {
      // The digest failure has its own handler, ahead of the general one, so that it keeps its
      // flag. An exception of another type would escape the thread and end the test program.
      try {
        out.ok = download_installer(url, dest_, hash, opts);
      } catch (const HashMismatchError& e) {
        out.mismatch = true;
        out.error = e.what();
      } catch (const DownloadError& e) {
        out.error = e.what();
      }
      done = true;
    });
    const bool finished = support::run_until(
        ctx_,
        [&] {
          // Not called once the worker is done, so a finished download cannot have the clock moved
          // after it.
          if (!done && tick) tick();
          return done.load();
        },
        30.0);
    // The join below would block for ever on a stuck worker. It is asked to stop and the loop runs
    // for up to 10 s more, since the worker may still need the service to answer before it can
    // unwind.
    if (!finished) {
      stop.request_stop();
      support::run_until(ctx_, [&] { return done.load(); }, 10.0);
      ADD_FAILURE() << "the download did not end";
    }
    worker.join();
    return out;
  }
  Outcome download(const std::string& url, const std::string& hash) { return download(url, hash, options()); }
};

TEST_F(DownloadTest, CompleteDownloadsPass) {
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
  };
  // In the redirect row the signature is served under both the old and the new address with the
  // same bytes, so the row does not settle which of the two is asked for.
  for (const Case& c : std::vector<Case>{
           {"with a length", {.body = body_}},
           {"without a length", {.body = body_, .no_length = true}},
           {"after an https redirect", {.status = 302, .headers = {{"Location", "/moved.deb"}}}},
       }) {
    SCOPED_TRACE(c.name);
    svc_.script("/moved.deb", {.body = body_});
    svc_.script("/moved.deb.p7s", {.body = signature_});
    // An older file at the destination is replaced.
    support::write_file(dest_, "an older, longer file standing at the destination");
    const Outcome out = download(serve(c.script), sha256_hex(body_));
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(support::read_file(dest_), body_);
    EXPECT_EQ(support::read_file(sig_), signature_);
    EXPECT_EQ(support::mode_of(dest_), 0600);
    EXPECT_EQ(support::mode_of(sig_), 0600);
  }
  const auto requests = svc_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("User-Agent"), "Quillhaven/updater");
}

// Every digest that is not the file's own (the expected text is only
// lower-cased) fails with both files deleted.
TEST_F(DownloadTest, DigestIsCheckedOnTheWrittenFile) {
  const std::string good = sha256_hex(body_);
  std::string upper = good;
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
    std::string hash;
    bool ok;
  };
  // Capitals pass, but blanks are not trimmed and an empty digest never means "skip the check".
  // The last row announces the full length and sends 10 bytes; it has to end as a digest mismatch,
  // not as a network error.
  for (const Case& c : std::vector<Case>{
           {"in capitals", {.body = body_}, upper, true},
           {"with a leading blank", {.body = body_}, " " + good, false},
           {"with a trailing blank", {.body = body_}, good + " ", false},
           {"too short", {.body = body_}, good.substr(1), false},
           {"empty", {.body = body_}, "", false},
           {"an empty body with the empty digest", {.body = ""}, sha256_hex(""), true},
           {"an empty body with another digest", {.body = ""}, good, false},
           {"a body that stops early", {.body = body_.substr(0, 10), .announced_length = body_.size()}, good, false},
       }) {
    SCOPED_TRACE(c.name);
    const Outcome out = download(serve(c.script), c.hash);
    EXPECT_EQ(out.ok, c.ok) << out.error;
    if (c.ok) {
      EXPECT_EQ(support::read_file(dest_), c.script.body);
    } else {
      EXPECT_TRUE(out.mismatch) << out.error;
      // The three escaped bytes are the UTF-8 form of a long dash.
      EXPECT_EQ(out.error, "SHA-256 verification failed \xE2\x80\x94 file deleted");
      EXPECT_FALSE(exists(dest_));
      EXPECT_FALSE(exists(sig_));
    }
  }
}

// Covers the failures that come before any digest check, which is why mismatch must stay false.
// They must still clear away both files, including when only the signature is at fault.
TEST_F(DownloadTest, FailuresDeleteBothFiles) {
  const std::string hash = sha256_hex(body_);
  const std::string http_url = "http://127.0.0.1:" + std::to_string(svc_.port()) + "/pkg.deb";
  struct Case {
    std::string name;
    FakeHttpsService::Script package, signature;
    std::string prefix;
    // Only the row for an oversized body lowers this, to one byte less than the body, so that the
    // smallest possible excess is what fails.
    size_t max_bytes = MAX_PACKAGE_BYTES;
  };
  // The prefix tells two groups apart. "Download failed" goes with a refused status, a redirect
  // that leaves https or a port nobody listens on; "Download error" goes with a connection closed
  // without an answer or a body beyond its bound.
  for (const Case& c : std::vector<Case>{
           {"the package is missing", {.status = 404, .body = "no"}, {}, "Download failed: "},
           {"the signature is missing", {.body = body_}, {.status = 404, .body = "no"}, "Download failed: "},
           {"a server error", {.status = 500}, {}, "Download failed: "},
           {"a redirect to http", {.status = 302, .headers = {{"Location", http_url}}}, {}, "Download failed: "},
           {"closed without an answer", {.mode = Mode::close}, {}, "Download error: "},
           {"a body over the bound", {.body = body_}, {}, "Download error: ", body_.size() - 1},
           {"a signature over its bound",
            {.body = body_},
            {.body = std::string(MAX_SIGNATURE_BYTES + 1, 's')},
            "Download error: "},
       }) {
    SCOPED_TRACE(c.name);
    // Old files stand at both paths beforehand, so their absence afterwards proves deletion and
    // not merely that nothing was written.
    support::write_file(dest_, "old");
    support::write_file(sig_, "old");
    DownloadOptions opts = options();
    opts.max_bytes = c.max_bytes;
    const Outcome out = download(serve(c.package, c.signature), hash, opts);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.mismatch);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(out.error.rfind(c.prefix, 0), 0u) << out.error;
    EXPECT_FALSE(exists(dest_));
    EXPECT_FALSE(exists(sig_));
  }
  // Seven rows and seven requests: a failed package is not fetched again. A new row changes this
  // figure.
  EXPECT_EQ(svc_.count("/pkg.deb"), 7u);
  // Nothing listens on the port: no answer at all.
  const Outcome out = download("https://127.0.0.1:" + std::to_string(support::free_port()) + "/pkg.deb", hash);
  EXPECT_EQ(out.error.rfind("Download failed: ", 0), 0u) << out.error;
}

// The download must fail without writing through the link. The link itself is removed, which the
// check can see because it does not follow links.
TEST_F(DownloadTest, SymlinkAtTheDestinationIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  support::write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, dest_);
  const Outcome out = download(serve({.body = body_}), sha256_hex(body_));
  EXPECT_EQ(out.error.rfind("Download error: ", 0), 0u) << out.error;
  EXPECT_EQ(support::read_file(victim), "keep me");
  EXPECT_FALSE(exists(dest_));
}

// The time limit is per network wait, on the client's clock.
TEST_F(DownloadTest, HeldReadTimesOutButASteadyTrickleGoesThrough) {
  // Held: no answer after the request.
  bool checked_before = false;
  // Adds up the fake time spent, to prove that the download did not give up before its limit.
  double moved = 0;
  const Outcome held = download(serve({.mode = Mode::hold}), sha256_hex(body_), options(), [&] {
    // Waits until the request has arrived and something sleeps on the clock. Time advanced earlier
    // would pass before the wait under test had begun.
    if (svc_.count("/pkg.deb") == 0 || clock_.sleepers() == 0) return;
    if (!checked_before) {
      // The first step stops half a second short of the limit; later ones add a quarter of a
      // second each, so a limit that is too short ends the download with moved still below
      // TIMEOUT.
      clock_.advance(TIMEOUT - 0.5);
      moved += TIMEOUT - 0.5;
      checked_before = true;
      return;
    }
    clock_.advance(0.25);
    moved += 0.25;
  });
  EXPECT_EQ(held.error.rfind("Download error: ", 0), 0u) << held.error;
  EXPECT_GE(moved, TIMEOUT);
  EXPECT_FALSE(exists(dest_));
  // The held answer is let go so that the service has nothing left waiting before the next part.
  svc_.release("/pkg.deb");

  // A trickle: one byte every 4 s, 20 s in all, every read well within its limit.
  const std::string slow = "12345";
  svc_.script("/slow.deb", {.mode = Mode::trickle, .body = slow, .trickle_interval = 4.0});
  svc_.script("/slow.deb.p7s", {.body = signature_});
  size_t sent = 0;
  const Outcome trickle = download(svc_.url("/slow.deb"), sha256_hex(slow), options(), [&] {
    if (svc_.count("/slow.deb") == 0 || sent == slow.size()) return;
    // The size of the file on disk acts as the acknowledgement: the clock moves 4 s only when all
    // bytes sent so far have been written and something sleeps again. This needs the download to
    // write what it receives at once, since bytes kept in a buffer would stall the test.
    auto now = support::read_file(dest_);
    if (!now || now->size() != sent || clock_.sleepers() == 0) return;
    clock_.advance(4.0);
    ++sent;
  });
  EXPECT_TRUE(trickle.ok) << trickle.error;
  EXPECT_EQ(support::read_file(dest_), slow);
}

// With a bound of the whole (the all-users job's), the same trickle ends
// when the time is spent, each read within its own limit or not.
TEST_F(DownloadTest, ABoundOfTheWholeEndsASteadyTrickle) {
  const std::string slow = "12345";
  svc_.script("/slow.deb", {.mode = Mode::trickle, .body = slow, .trickle_interval = 4.0});
  svc_.script("/slow.deb.p7s", {.body = signature_});
  DownloadOptions opts = options();
  // The pauses end at 4, 8 and 12 s, so the third passes the limit of 10 with bytes still to come,
  // although no single wait exceeds 4 s.
  opts.total_limit = 10.0;
  size_t sent = 0;
  const Outcome cut = download(svc_.url("/slow.deb"), sha256_hex(slow), opts, [&] {
    if (svc_.count("/slow.deb") == 0 || sent == slow.size()) return;
    auto now = support::read_file(dest_);
    if (!now || now->size() != sent || clock_.sleepers() == 0) return;
    clock_.advance(4.0);
    ++sent;
  });
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error.rfind("Download error: ", 0), 0u) << cut.error;
  EXPECT_LT(sent, slow.size());
  EXPECT_FALSE(exists(dest_));
  EXPECT_FALSE(exists(sig_));
  // The signature is fetched after the package, so a package cut off by time must leave it unasked
  // for.
  EXPECT_EQ(svc_.count("/slow.deb.p7s"), 0u);
}

TEST(UpdateFolder, CacheHomeOrHomeAndPrivate) {
  support::TempDir home;
  {
    // nullopt removes the variable, which leaves HOME as the only base.
    support::ScopedEnv env({{"HOME", home.path()}, {"XDG_CACHE_HOME", std::nullopt}});
    EXPECT_EQ(get_update_dir(), home.path() + "/.cache/Quillhaven/updates");
    EXPECT_EQ(support::mode_of(home.path() + "/.cache/Quillhaven/updates"), 0700);
    // The private mode holds for the application's own folder too, not just for the innermost one.
    EXPECT_EQ(support::mode_of(home.path() + "/.cache/Quillhaven"), 0700);
  }
  {
    support::ScopedEnv env({{"HOME", home.path()}, {"XDG_CACHE_HOME", home.file("cache")}});
    EXPECT_EQ(get_update_dir(), home.path() + "/cache/Quillhaven/updates");
  }
  {
    // A relative value is no base folder.
    support::ScopedEnv env({{"HOME", home.path()}, {"XDG_CACHE_HOME", "relative"}});
    EXPECT_EQ(get_update_dir(), home.path() + "/.cache/Quillhaven/updates");
  }
  {
    // A plain file as the base makes creating the folder impossible, and the caller must hear of
    // it through an exception.
    support::write_file(home.file("file"), "");
    support::ScopedEnv env({{"XDG_CACHE_HOME", home.file("file")}});
    EXPECT_THROW(get_update_dir(), std::system_error);
  }
}

// Clearing goes by kind and not by name: the text file goes as well as the old package, while a
// subfolder and its content stay.
TEST(UpdateFolder, CleanupDeletesFilesOnly) {
  support::TempDir home;
  support::ScopedEnv env({{"XDG_CACHE_HOME", home.path()}});
  support::LogCapture logs;
  const std::string folder = home.path() + "/Quillhaven/updates";
  // A missing folder is created; nothing to delete.
  cleanup_old_installers();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(logs.contains_text("Cleaned up"));

  support::write_file(folder + "/Quillhaven-Setup-4.2.12.deb", "a");
  support::write_file(folder + "/notes.txt", "b");
  std::filesystem::create_directories(folder + "/sub");
  support::write_file(folder + "/sub/inner.deb", "c");
  cleanup_old_installers();
  EXPECT_FALSE(exists(folder + "/Quillhaven-Setup-4.2.12.deb"));
  EXPECT_FALSE(exists(folder + "/notes.txt"));
  EXPECT_TRUE(exists(folder + "/sub/inner.deb"));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Cleaned up old installer: Quillhaven-Setup-4.2.12.deb"))
      << logs.dump();
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Cleaned up old installer: notes.txt"));

  // A folder that cannot be made ends the clearing without a word.
  support::ScopedEnv blocked({{"XDG_CACHE_HOME", folder + "/sub/inner.deb"}});
  // The base now points at a plain file, so the folder cannot be made. The exception that
  // get_update_dir throws in that case must not get out of the clearing.
  EXPECT_NO_THROW(cleanup_old_installers());
}

TEST(Sha256, ReadsTheFileInChunks) {
  support::TempDir dir;
  // Three full chunks and 17 bytes more, so the loop has to handle a short last read.
  const std::string big(3 * CHUNK_SIZE + 17, 'x');
  support::write_file(dir.file("big"), big);
  EXPECT_TRUE(verify_sha256(dir.file("big"), sha256_hex(big)));
  // The digest of empty content is used on purpose: if an unreadable file were hashed as if it
  // were empty, these two checks would wrongly pass as a match.
  EXPECT_FALSE(verify_sha256(dir.file("missing"), sha256_hex("")));
  EXPECT_FALSE(verify_sha256(dir.path(), sha256_hex("")));  // a folder cannot be read
}

// The manifest check from a thread that runs no loop.
TEST_F(DownloadTest, BlockingManifestCheck) {
  // The digest is in capitals so that the check at the end can show it is handed back in lower
  // case.
  const std::string manifest = R"({"version": "4.2.13", "installer_url": "https://dl/x.deb", "sha256": "AB"})";
  svc_.script("/moved.json", {.body = manifest});
  struct Case {
    std::string name;
    FakeHttpsService::Script script;
    bool offer;
  };
  // The 404 and 500 rows carry a manifest that would be accepted with status 200, so only the
  // status can be what turns them down. The last row offers the version already installed.
  for (const Case& c : std::vector<Case>{
           {"200", {.body = manifest}, true},
           {"redirect", {.status = 301, .headers = {{"Location", "/moved.json"}}}, true},
           {"404", {.status = 404, .body = manifest}, false},
           {"500", {.status = 500, .body = manifest}, false},
           {"not newer", {.body = R"({"version": "4.2.12", "installer_url": "u", "sha256": "a"})"}, false},
       }) {
    SCOPED_TRACE(c.name);
    svc_.script("/update-manifest.json", c.script);
    std::optional<UpdateInfo> got;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      got = check_for_update_blocking(options().client, svc_.url("/update-manifest.json"), "4.2.12");
      done = true;
    });
    support::run_until(ctx_, [&] { return done.load(); }, 30.0);
    // The join comes before got is read, since the worker writes it without a lock.
    worker.join();
    EXPECT_EQ(got.has_value(), c.offer);
    if (got) EXPECT_EQ(got->sha256, "ab");
  }

  // Held past the limit: a failed fetch.
  support::LogCapture logs;
  svc_.script("/update-manifest.json", {.mode = Mode::hold});
  // Starts out filled, so that finding it empty proves the fetch returned nothing and not that it
  // was never assigned.
  std::optional<UpdateInfo> got = UpdateInfo{};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    got = fetch_manifest_blocking(options().client, svc_.url("/update-manifest.json"));
    done = true;
  });
  support::run_until(
      ctx_,
      [&] {
        // The five rows above made one request each to this path, so a count over 5 means the held
        // one has arrived. Only then does the clock move, half a second a turn, until the limit
        // ends the fetch.
        if (!done && svc_.count("/update-manifest.json") > 5 && clock_.sleepers() > 0) clock_.advance(0.5);
        return done.load();
      },
      30.0);
  worker.join();
  EXPECT_FALSE(got);
  // The failure is reported at debug level, and the caller sees just an empty result.
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Unexpected error fetching manifest")) << logs.dump();
  svc_.release("/update-manifest.json");
}

}  // namespace
}  // namespace qh::update
