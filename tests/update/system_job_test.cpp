// The all-users updater job through its collaborators: the scenarios of one
// pass with their exit codes, log lines and what stays in the work folder;
// the offer's acceptance; the log's rotation.
#include "update/system_job.hpp"

#include "platform/tools.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/install_tree.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_package.hpp"
#include "update/download.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace qh::update {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::sha256_hex;
using support::write_file;

const std::string kPrefix = _ALLOWED_INSTALLER_PREFIX;
// The installed version in these passes: an offer of 4.2.12 or below has nothing to install.
constexpr const char* kCurrent = "4.2.12";

// The digest has the length of a SHA-256 in hex but matches no file. That is enough here because
// the fake download ignores the digest it is given.
UpdateInfo offer(const std::string& version, const std::string& url) {
  UpdateInfo info;
  info.version = version;
  info.installer_url = url;
  info.sha256 = std::string(64, 'a');
  return info;
}

// The messages of the log, each line's time stamp and line end checked and cut.
std::vector<std::string> log_lines(const std::string& folder) {
  std::vector<std::string> out;
  // A missing log reads as empty text, which gives no lines and passes the coverage check as 0
  // against 0.
  const std::string text = read_file(folder + "/system-update.log").value_or("");
  static const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ([^\r\n]*)\r\n)");
  auto it = std::sregex_iterator(text.begin(), text.end(), line);
  size_t covered = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[2]);
    // The iterator skips over text that does not match, so the matched lengths are added up. A
    // total equal to the file size proves that there was nothing between, before or after the
    // well-formed lines.
    covered += it->length();
  }
  EXPECT_EQ(covered, text.size()) << "a line without its stamp or CR LF:\n" << text;
  return out;
}

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The prefix also leaves out the rotated copy, whose name ends in ".1".
    if (!name.starts_with("system-update.log")) names.insert(name);
  }
  return names;
}

// The collaborators of one pass, with what they were asked, on a fake clock
// that each step moves by the seconds it takes.
struct Fakes {
  // Empty stands for a manifest that could not be read, which is the state of a fresh Fakes.
  std::optional<UpdateInfo> manifest;
  enum class Download { ok, fails, wrong_hash } download = Download::ok;
  // The default answer fits an offer of 4.3; a case that wants a refusal replaces one half of the
  // pair or the whole.
  SignerResult signed_by = std::pair{std::string(_EXPECTED_SIGNER), std::string("4.3")};
  int launch_code = 0;
  // Answers to the stream checks in the order they are asked, one before the download and one
  // after the verification. Checks past the end of the list answer no, so {true} is enough to stop
  // a pass at the first.
  std::vector<bool> streaming = {false, false};
  // Seconds by which each step moves the fake clock; nothing really waits.
  double fetch_takes = 0, download_takes = 0, sign_takes = 0;

  std::vector<std::string> fetched, downloaded, launched;
  // The seconds given to the manifest, the download and dpkg, in that order.
  std::vector<double> limits;
  // Index of the next answer in streaming. It is not reset, so a second pass needs a Fakes of its
  // own.
  size_t stream_checks = 0;
  std::set<std::string> folder_at_download;
  aio::FakeClock clock;

  int run(const std::string& folder) {
    // Hands the pass one lambda per collaborator: manifest, download, signer, launch and stream
    // check, then the clock. They capture this object by pointer and are used within the call, so
    // the recorded lists can be read as soon as it returns.
    return update::run(
        kCurrent, folder,
        [this](const std::string& url, double limit) {
          fetched.push_back(url);
          limits.push_back(limit);
          clock.advance(fetch_takes);
          return manifest;
        },
        [this, folder](const std::string& url, const std::string& dest, const std::string&, double limit) {
          // Keeps just the file name of the target, because the work folder has a different path
          // in each test.
          downloaded.push_back(url + " -> " + fs::path(dest).filename().string());
          limits.push_back(limit);
          // Taken before this download writes its own files, so it shows what the pass left in the
          // folder from earlier ones.
          folder_at_download = files_in(folder);
          // The clock moves before the outcome is decided, so a failed download costs its time
          // too. The throws come before the writes, so a failure leaves no file of its own behind.
          clock.advance(download_takes);
          if (download == Download::fails) throw DownloadError("Download failed: HTTP 404");
          if (download == Download::wrong_hash) throw HashMismatchError("SHA-256 mismatch");
          write_file(dest, "package");
          // The signature lies beside the package under the same name plus ".p7s".
          write_file(dest + ".p7s", "signature");
        },
        [this](const std::string&) {
          clock.advance(sign_takes);
          return signed_by;
        },
        [this](const std::string& path, double limit) {
          launched.push_back(fs::path(path).filename().string());
          limits.push_back(limit);
          return launch_code;
        },
        [this] { return stream_checks < streaming.size() && streaming[stream_checks++]; }, &clock);
  }
};

TEST(SystemJob, ScenariosOfOnePass) {
  const std::string good = kPrefix + "Quillhaven-Setup-4.3.deb";
  struct Case {
    const char* name;
    std::function<void(Fakes&)> set;
    int code;
    std::vector<std::string> lines;
    std::set<std::string> remains;
    bool downloads;
  };
  // A pass that ends before the package is verified leaves nothing in the folder but the log. Once
  // the package is verified both files stay, even if a stream postpones the installation or the
  // launch fails.
  const std::set<std::string> none;
  const std::set<std::string> package = {"Quillhaven-Setup-4.3.deb", "Quillhaven-Setup-4.3.deb.p7s"};
  const std::vector<Case> cases = {
      {"up to date", [](Fakes& f) { f.manifest = offer("4.2.12", kPrefix + "a.deb"); }, 0,
       {"rien a faire (4.2.12)"}, none, false},
      {"older", [](Fakes& f) { f.manifest = offer("4.2.11", kPrefix + "a.deb"); }, 0, {"rien a faire (4.2.12)"}, none,
       false},
      {"no manifest", [](Fakes&) {}, 2, {"refus : manifeste illisible"}, none, false},
      {"another host", [](Fakes& f) { f.manifest = offer("4.3", "https://elsewhere.example/a.deb"); }, 3,
       {"refus : installateur hors de l'hote autorise"}, none, false},
      {"a sub-path", [](Fakes& f) { f.manifest = offer("4.3", kPrefix + "beta/a.deb"); }, 3,
       {"refus : chemin d'installateur inattendu"}, none, false},
      {"dot-dot", [](Fakes& f) { f.manifest = offer("4.3", kPrefix + "..a.deb"); }, 3,
       {"refus : chemin d'installateur inattendu"}, none, false},
      {"a slash in the version", [](Fakes& f) { f.manifest = offer("4.3/x", kPrefix + "a.deb"); }, 3,
       {"refus : version illisible"}, none, false},
      {"a backslash in the version", [](Fakes& f) { f.manifest = offer("4.3.0\\x", kPrefix + "a.deb"); }, 3,
       {"refus : version illisible"}, none, false},
      {"a stream before the download",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         // The very first check says a stream is running, so the pass ends before it asks for a
         // download.
         f.streaming = {true};
       },
       7, {"stream en cours : mise a jour reportee"}, none, false},
      {"a failed download",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         f.download = Fakes::Download::fails;
       },
       4, {"telechargement refuse : Download failed: HTTP 404"}, none, true},
      {"a wrong digest",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         f.download = Fakes::Download::wrong_hash;
       },
       4, {"telechargement refuse : SHA-256 mismatch"}, none, true},
      {"a wrong signer",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         // The version is the one offered, so the subject alone causes the refusal; the next case
         // swaps the roles.
         f.signed_by = std::pair{std::string("CN=Other"), std::string("4.3")};
       },
       5, {"installateur refuse : signataire 'CN=Other', version '4.3' (attendu 4.3)"}, none, true},
      {"a wrong version",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         f.signed_by = std::pair{std::string(_EXPECTED_SIGNER), std::string("4.2")};
       },
       5, {"installateur refuse : signataire '" + std::string(_EXPECTED_SIGNER) + "', version '4.2' (attendu 4.3)"},
       none, true},
      {"no signature",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         // No signer at all is logged as None without quotes, unlike a wrong value, which is
         // quoted.
         f.signed_by = std::nullopt;
       },
       5, {"installateur refuse : signataire None, version None (attendu 4.3)"}, none, true},
      {"a stream after the verification",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         // The first check lets the download begin and the second stops the pass just before the
         // installation, with the same code and log line as the earlier stop.
         f.streaming = {false, true};
       },
       7, {"stream en cours : mise a jour reportee"}, package, true},
      {"a launch that fails",
       [&](Fakes& f) {
         f.manifest = offer("4.3", good);
         // The line with both versions is written before the launch, so a launch that fails leaves
         // two lines in the log.
         f.launch_code = -1;
       },
       6, {"installation 4.2.12 -> 4.3", "installateur non lance, code -1"}, package, true},
      {"installed", [&](Fakes& f) { f.manifest = offer("4.3", good); }, 0,
       {"installation 4.2.12 -> 4.3", "installateur lance"}, package, true},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    // The subfolder does not exist yet, so the pass has to create it, and the mode check below is
    // about a folder it made itself.
    const std::string work = dir.file("_update");
    Fakes f;
    c.set(f);
    EXPECT_EQ(f.run(work), c.code) << c.name;
    EXPECT_EQ(log_lines(work), c.lines) << c.name;
    EXPECT_EQ(files_in(work), c.remains) << c.name;
    // Each pass asks for the manifest exactly once, even one that goes no further.
    EXPECT_EQ(f.fetched, std::vector<std::string>{DEFAULT_MANIFEST_URL}) << c.name;
    EXPECT_EQ(f.downloaded.size(), c.downloads ? 1u : 0u) << c.name;
    if (c.downloads) EXPECT_EQ(f.downloaded[0], good + " -> Quillhaven-Setup-4.3.deb") << c.name;
    // A launch is expected for code 6, where it was tried and failed, and for code 0 after a
    // download. Code 0 alone is not enough, since an up-to-date pass ends with it too.
    EXPECT_EQ(f.launched.size(), (c.code == 0 && c.downloads) || c.code == 6 ? 1u : 0u) << c.name;
    EXPECT_EQ(support::mode_of(work), 0700) << c.name;
  }
}

// Root's pass ends within its limit however slow each step is: the steps
// share what is left of it, and one that would begin after it is not begun.
TEST(SystemJob, TheWholePassKeepsToItsLimit) {
  const std::set<std::string> none;
  const std::set<std::string> package = {"Quillhaven-Setup-4.3.deb", "Quillhaven-Setup-4.3.deb.p7s"};
  struct Case {
    const char* name;
    double fetch, download, sign;
    int code;
    std::vector<double> limits;
    std::vector<std::string> lines;
    std::set<std::string> remains;
  };
  // The manifest gets the full limit, the download what the manifest left, and dpkg what all three
  // earlier steps left. With 600 seconds spent on the manifest, the other two both get the limit
  // less 600.
  const double all = JOB_LIMIT;
  // Exactly nothing left counts as elapsed. Time running out gives code 4 before the download, 5
  // before the verification and 6 before the installation, the same codes as a failure of the step
  // that could not begin. The case with one second left writes 1 as a literal, so it ties
  // JOB_LIMIT to 1800: 1000 + 700 + 99 is 1799.
  const std::vector<Case> cases = {
      {"quick steps", 0, 0, 0, 0, {all, all, all}, {"installation 4.2.12 -> 4.3", "installateur lance"}, package},
      {"a slow manifest", 600, 0, 0, 0, {all, all - 600, all - 600},
       {"installation 4.2.12 -> 4.3", "installateur lance"}, package},
      {"one second left for dpkg", 1000, 700, 99, 0, {all, all - 1000, 1},
       {"installation 4.2.12 -> 4.3", "installateur lance"}, package},
      {"the manifest takes it all", all, 0, 0, 4, {all}, {"temps ecoule avant le telechargement"}, none},
      {"the download takes the rest", 600, all - 600, 0, 5, {all, all - 600},
       {"temps ecoule avant la verification du paquet"}, none},
      {"the signer takes the rest", 100, 100, all, 6, {all, all - 100}, {"temps ecoule avant l'installation"},
       package},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string work = dir.file("_update");
    Fakes f;
    f.manifest = offer("4.3", kPrefix + "Quillhaven-Setup-4.3.deb");
    f.fetch_takes = c.fetch;
    f.download_takes = c.download;
    f.sign_takes = c.sign;
    EXPECT_EQ(f.run(work), c.code);
    // The length of the list shows how far the pass came, because a step that is not begun records
    // no limit. The signer is passed none, so it has no entry here.
    EXPECT_EQ(f.limits, c.limits);
    EXPECT_EQ(log_lines(work), c.lines);
    EXPECT_EQ(files_in(work), c.remains);
  }
}

TEST(SystemJob, TheNextPassDeletesOldPackagesFirst) {
  support::TempDir dir;
  const std::string work = dir.file("_update");
  Fakes first;
  first.manifest = offer("4.3", kPrefix + "Quillhaven-Setup-4.3.deb");
  // The second check stops this pass after the verification, which leaves a package and its
  // signature in the folder for the next pass to find.
  first.streaming = {false, true};
  ASSERT_EQ(first.run(work), 7);
  // The mixed-case names show that the two endings are matched without regard to case; the text
  // file shows that other files are left alone.
  write_file(work + "/OLD-SETUP.DEB", "x");
  write_file(work + "/old.P7s", "x");
  write_file(work + "/notes.txt", "kept");
  Fakes next;
  next.manifest = offer("4.3", kPrefix + "Quillhaven-Setup-4.3.deb");
  EXPECT_EQ(next.run(work), 0);
  // The listing was taken when the download began, so the old files were gone by then and not just
  // at the end of the pass.
  EXPECT_EQ(next.folder_at_download, std::set<std::string>{"notes.txt"});
}

TEST(SystemJob, AcceptsOnlyANewerPackageAtTheHostsRoot) {
  struct Case {
    std::string url, version;
    // Empty means that the offer is accepted.
    std::optional<std::string> reason;
  };
  std::string upper = kPrefix;
  for (size_t i = 0; i < upper.find("://"); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The case built from the shortened prefix drops its last character and goes on with more host
  // name, so it is refused because the host does not end where it should. After the prefix, a
  // further folder or two dots in a row are refused, even inside a plain name such as
  // "Quillhaven..deb". The ending of the name is not looked at here, so ".p7s" passes.
  const std::vector<Case> cases = {
      {kPrefix + "Quillhaven-Setup-4.3.deb", "4.3", std::nullopt},
      {kPrefix + "Quillhaven-Setup-4.3.deb/", "4.3", std::nullopt},
      {kPrefix + "Quillhaven-Setup-4.3.deb" + ".p7s", "4.3", std::nullopt},
      {upper + "Quillhaven-Setup-4.3.deb", "4.3", "installateur hors de l'hote autorise"},
      {kPrefix.substr(0, kPrefix.size() - 1) + ".evil.example/a.deb", "4.3", "installateur hors de l'hote autorise"},
      {kPrefix + "beta/Quillhaven-Setup-4.3.deb", "4.3", "chemin d'installateur inattendu"},
      {kPrefix + "a/../Quillhaven-Setup-4.3.deb", "4.3", "chemin d'installateur inattendu"},
      {kPrefix + "Quillhaven..deb", "4.3", "chemin d'installateur inattendu"},
      {kPrefix + "a.deb", "4.3/1", "version illisible"},
      {kPrefix + "a.deb", "4.3.0\\1", "version illisible"},
      {kPrefix + "a.deb", "four", "version illisible"},
      {kPrefix + "a.deb", "4.2.12", "deja a jour"},
      {kPrefix + "a.deb", "4.2.13", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptable(offer(c.version, c.url), kCurrent), c.reason) << c.url << " " << c.version;
  }
  EXPECT_EQ(acceptable(std::nullopt, kCurrent), "manifeste illisible");
  // The installed version must be readable too; without it nothing can be called newer and the
  // offer is refused.
  EXPECT_EQ(acceptable(offer("4.3", kPrefix + "a.deb"), "garbage"), "version illisible");
  UpdateInfo not_text = offer("4.3", kPrefix + "a.deb");
  // The field can hold a number as well as text. A number is refused and not turned into "5".
  not_text.version = 5;
  EXPECT_EQ(acceptable(not_text, kCurrent), "version illisible");
}

TEST(SystemJob, LogRotatesAboveTheLimitAndNeverStopsThePass) {
  // The limit itself is still allowed: a file of exactly that size is appended to, and one byte
  // more moves it aside before the new line is written.
  for (auto [size, rotated] : {std::pair{_LOG_MAX_BYTES + 1, true}, std::pair{_LOG_MAX_BYTES, false}}) {
    support::TempDir dir;
    const std::string path = dir.file("system-update.log");
    write_file(path, std::string(size, 'x'));
    const _Log log(dir.path());
    log("pass");
    EXPECT_EQ(fs::exists(path + ".1"), rotated) << size;
    const std::string text = read_file(path).value_or("");
    EXPECT_TRUE(text.ends_with(" pass\r\n")) << size;
    // 26 is the length of one line: 19 for the stamp, 1 for the blank, 4 for "pass" and 2 for CR
    // LF. After a rotation the new file holds that line alone; otherwise it follows the old bytes.
    EXPECT_EQ(text.size(), rotated ? 26u : size + 26u) << size;
  }
  // A log that cannot be written: the same outcome.
  support::TempDir dir;
  const std::string work = dir.file("_update");
  // A folder in the log's place makes opening it for writing fail even for root, whom mode bits
  // would not stop.
  fs::create_directories(work + "/system-update.log");
  Fakes f;
  f.manifest = offer("4.3", kPrefix + "Quillhaven-Setup-4.3.deb");
  EXPECT_EQ(f.run(work), 0);
  EXPECT_EQ(f.launched.size(), 1u);
}

TEST(SystemJob, LogFollowsNoSymlink) {
  support::TempDir dir;
  write_file(dir.file("target"), "");
  fs::create_symlink(dir.file("target"), dir.file("system-update.log"));
  // The call must not throw, and the target must still be the empty file made above.
  _Log(dir.path())("line");
  EXPECT_EQ(read_file(dir.file("target")), "");
}

TEST(SystemJob, RefusesAWorkFolderThatIsNotRootsOwn) {
  if (!support::running_as_root()) GTEST_SKIP() << "needs root";
  support::TempDir dir;
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked"));
  fs::create_directories(dir.file("owned"));
  ASSERT_EQ(::chown(dir.file("owned").c_str(), support::kNobodyUid, support::kNobodyUid), 0);
  // The first name is a link to a real folder and the second a real folder with another owner, so
  // each breaks one condition.
  for (const char* name : {"linked", "owned"}) {
    Fakes f;
    EXPECT_ANY_THROW(f.run(dir.file(name))) << name;
    // The refusal comes before the manifest is asked for, so nothing is fetched on behalf of such
    // a folder.
    EXPECT_TRUE(f.fetched.empty()) << name;
  }
}

// Runs `job` on a thread of its own while this thread runs the loop of the
// fakes; the job's exit code.
int run_beside_loop(asio::io_context& ctx, const std::function<int()>& job) {
  // The job blocks until the fakes answer, and they answer from the loop on this thread, so
  // running both on one thread would never finish. The flag is atomic because the two threads
  // share it.
  std::atomic<bool> done{false};
  int code = -100;
  std::thread worker([&] {
    try {
      code = job();
    } catch (const std::exception&) {
      // An exception that left the thread's function would end the whole test program, so it
      // becomes code 1 here.
      code = 1;
    }
    // Set after the code is stored and on both paths, since the loop on the other thread runs
    // until it sees this.
    done = true;
  });
  EXPECT_TRUE(support::run_until(ctx, [&] { return done.load(); }, 120.0)) << "the pass did not end";
  worker.join();
  return code;
}

TEST(SystemJob, RealPiecesInstallTheSignedPackageWithDpkg) {
  // Keeps proxy settings of the machine away from the requests to the local service.
  support::ScopedEnv no_proxy(support::kNoProxyEnv);
  asio::io_context ctx;
  support::TestCa ca;
  support::FakeHttpsService svc(ctx.get_executor(), ca);
  support::TempDir dir;
  const std::string pkg = dir.file("Quillhaven-Setup-4.3.deb");
  support::build_test_package(pkg, "4.3");
  support::sign_file(pkg, ca.code_signing().signer.cert, ca.code_signing().signer.key, pkg + ".p7s");
  // These exact bytes are both served and hashed for the manifest, so the digest check works on a
  // real match.
  const std::string bytes = read_file(pkg).value_or("");
  svc.script("/Quillhaven-Setup-4.3.deb", {.body = bytes});
  svc.script("/Quillhaven-Setup-4.3.deb.p7s", {.body = read_file(pkg + ".p7s").value_or("")});
  svc.script("/update-manifest.json",
             {.body = Json{{"version", "4.3"},
                           {"installer_url", kPrefix + "Quillhaven-Setup-4.3.deb"},
                           {"sha256", sha256_hex(bytes)}}
                          .dump()});
  // The maker's host is this service: the fixed prefix maps onto its root.
  const infra::HttpsClient client(support::client_context_trusting(ca));
  const std::string root = dir.file("sysroot");
  // The folders and the empty status file form a package database with nothing installed, which
  // dpkg expects to find under its root.
  for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"}) fs::create_directories(root + "/" + sub);
  write_file(root + "/var/lib/dpkg/status", "");
  const std::string work = dir.file("_update");
  const int code = run_beside_loop(ctx, [&] {
    return update::run(
        kCurrent, work,
        [&](const std::string&, double limit) {
          // The address the pass asks for is ignored and the local service is asked instead, but
          // the limit is passed on.
          return fetch_manifest_blocking(client, svc.url("/update-manifest.json"), TIMEOUT, {}, false, limit);
        },
        [&](const std::string& url, const std::string& dest, const std::string& sha, double limit) {
          DownloadOptions options;
          options.client = client;
          options.use_proxy = false;
          options.total_limit = limit;
          // The offer keeps the real prefix so that it is accepted, and the rest is moved to the
          // service: the prefix plus "Quillhaven-Setup-4.3.deb" becomes
          // "/Quillhaven-Setup-4.3.deb" there. The signature must arrive beside the package as
          // well, because the signer reads it from disk next.
          download_installer(svc.url("/" + url.substr(kPrefix.size())), dest, sha, options);
        },
        PackageSigner(ca.ca_pem(), platform::ToolTable{}),
        [&](const std::string& path, double limit) {
          // The root option sends the installation into the temporary tree and the force option
          // lets it run as an ordinary user. The system's own packages and log stay untouched.
          const auto r = platform::run_child(
              {"/usr/bin/dpkg", "--root=" + root, "--force-not-root", "--log=/dev/null", "-i", path},
              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive", "LANG=C.UTF-8"},
              std::min(limit, 120.0));
          // A child that did not start or ran out of time has no useful exit status, so it is
          // reported as -1, like a launch that failed.
          return r.started && !r.timed_out ? r.exit_status : -1;
        },
        [] { return false; });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(log_lines(work), (std::vector<std::string>{"installation 4.2.12 -> 4.3", "installateur lance"}));
  // The exit code and log tell what the pass believes; this file shows that dpkg really unpacked
  // the package.
  EXPECT_TRUE(fs::is_regular_file(root + "/opt/quillhaven/quillhaven"));
  // The service lives on the loop, so it is stopped by running the loop once more, after the
  // worker has been joined.
  support::run(ctx, svc.stop());
}

TEST(SystemJob, TheJobReadsNoProxy) {
  const std::string manifest_url = DEFAULT_MANIFEST_URL;
  if (!manifest_url.starts_with("https://127.0.0.1:")) GTEST_SKIP() << "a packaged build asks the maker's host";
  asio::io_context ctx;
  support::FakeConnectProxy proxy(ctx.get_executor());
  // Several spellings of the variable are set, so a client that read one of them would go to the
  // fake proxy.
  support::ScopedEnv env({{"https_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"all_proxy", proxy.url()}});
  support::TempDir dir;
  const std::string work = dir.file("_update");
  // Without collaborators given, the pass uses its own. Code 2 is the answer when no manifest can
  // be read.
  EXPECT_EQ(run_beside_loop(ctx, [&] { return update::run(kCurrent, work); }), 2);
  EXPECT_EQ(log_lines(work), std::vector<std::string>{"refus : manifeste illisible"});
  // The real proof: a request through the proxy could also end without a manifest, so the code
  // alone would not tell the two apart.
  EXPECT_TRUE(proxy.targets().empty());
  support::run(ctx, proxy.stop());
}

}  // namespace
}  // namespace qh::update
