// The install of an update from the desktop shell: the request, the choice of
// the update, the download and its checks, the per-user unpack over the
// folder an earlier install made, the updater job through pkexec, the updater
// unit for all users, the last-moment check, and the errors the page shows. A real controller, a local
// HTTPS host with a signed test package, fakes of systemctl and pkexec beside
// the real dpkg-deb, and spies for the relauncher and the exit.
#include "controller/server.hpp"
#include "infra/settings_file.hpp"
#include "shell/desktop_app.hpp"
#include "shell/js_api.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_https.hpp"
#include "support/fake_obs.hpp"
#include "support/ffmpeg.hpp"
#include "support/install_tree.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_package.hpp"
#include "update/download.hpp"
#include "update/package_swap.hpp"
#include "update/system_updater.hpp"
#include "update/updater.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;
using support::ControllerProbe;
using Json = nlohmann::ordered_json;
using Mode = support::FakeHttpsService::Mode;
using spdlog::level::info;
using spdlog::level::warn;

constexpr const char* kVersion = "4.2.13";
const std::string kPackagePath = "/Quillhaven-Setup-4.2.13.deb";
const std::string kManifestPath = "/update-manifest.json";

const std::string kBlockerEn = R"(showUpdateError("Stop your stream before updating: the update closes the app."))";
const std::string kBlockerFr =
    R"(showUpdateError("Arr\u00eate ton stream avant de mettre \u00e0 jour : la mise \u00e0 jour ferme l'application."))";
const std::string kNoUpdate =
    "showUpdateError('Impossible de recuperer la mise a jour. Clique sur Verifier pour reessayer.')";
const std::string kHashFailed = "showUpdateError('Echec de verification \xe2\x80\x94 le fichier a ete supprime.')";
const std::string kDownloadFailed = "showUpdateError('Le telechargement a echoue. Verifie ta connexion.')";
const std::string kUnexpected = "showUpdateError('Une erreur inattendue est survenue.')";

std::string slurp(const std::string& path) { return support::read_file(path).value_or(""); }

void make_executable(const std::string& path, const std::string& text) {
  support::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A package of `version` whose opt/quillhaven holds no program.
void build_package_without_program(const std::string& deb, const std::string& version) {
  support::TempDir work;
  const std::string root = work.file("root");
  fs::create_directories(root + "/DEBIAN");
  fs::create_directories(root + "/opt/quillhaven");
  support::write_file(root + "/DEBIAN/control", "Package: quillhaven\nVersion: " + version +
                                                    "\nArchitecture: all\nMaintainer: Q <q@quillhaven.invalid>\n"
                                                    "Description: no program\n");
  support::write_file(root + "/opt/quillhaven/README", "nothing to run\n");
  ::chmod((root + "/DEBIAN").c_str(), 0755);
  std::string out;
  ASSERT_EQ(support::run_command({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb}, &out), 0) << out;
}

// The CA, the packages and their signatures, made once for the whole suite.
struct Packages {
  support::TestCa ca;
  support::TempDir dir;
  std::string good = dir.file("good.deb"), good_sig = dir.file("good.deb.p7s");
  std::string other_sig = dir.file("other.p7s");
  std::string bare = dir.file("bare.deb"), bare_sig = dir.file("bare.deb.p7s");
  std::string earlier = dir.file("earlier.deb");
  Packages() {
    support::build_test_package(good, kVersion);
    support::build_test_package(earlier, "4.2.12", {{"old.txt", "old"}});
    const auto& certs = ca.code_signing();
    support::sign_file(good, certs.signer.cert, certs.signer.key, good_sig);
    support::sign_file(good, certs.other_ca_signer.cert, certs.other_ca_signer.key, other_sig);
    build_package_without_program(bare, kVersion);
    support::sign_file(bare, certs.signer.cert, certs.signer.key, bare_sig);
  }
};
Packages& packages() {
  static Packages p;
  return p;
}

// A plain listener on 127.0.0.1:1935 and an ffmpeg publisher connected to it:
// the kernel completes the connection whether or not it is accepted.
struct IngestPublisher {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ready = false;
  support::Process ffmpeg;
  IngestPublisher() {
    if (!support::ffmpeg_available()) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(update::INGEST_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return;
    std::vector<std::string> argv = support::ffmpeg_media_args({.seconds = 60});
    argv.insert(argv.end(), {"-f", "flv", "rtmp://127.0.0.1:1935/live/key"});
    ffmpeg = support::Process::start(argv);
    for (int i = 0; i < 400 && !ready; ++i) {
      ready = update::stream_in_progress();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~IngestPublisher() {
    if (ffmpeg.pid() > 0) {
      ffmpeg.signal(9);
      ffmpeg.wait(10);
    }
    ::close(fd);
  }
};

class UpdateInstall : public support::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    support::ScopedEnv::Vars vars = support::kNoProxyEnv;
    vars.insert(vars.end(), {{"XDG_CONFIG_HOME", dir_.file("xdg")},
                             {"XDG_CACHE_HOME", dir_.file("cache")},
                             {"XDG_DATA_HOME", dir_.file("data")}});
    env_.emplace(vars);
    make();
    svc_.emplace(ctx_.get_executor(), packages().ca);
    serve_offer();

    make_program_folder();

    fs::create_directories(tools_);
    fs::create_symlink("/usr/bin/dpkg-deb", tools_ + "/dpkg-deb");
    fs::create_symlink("/bin/sh", tools_ + "/sh");
    make_executable(tools_ + "/flock",
                    "#!/bin/sh\necho x >> '" + tools_ + "/flock.calls'\nexec /usr/bin/flock \"$@\"\n");
    make_executable(tools_ + "/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tools_ +
                                               "/systemctl.calls'\n"
                                               "if [ \"$1\" = start ]; then exit \"$(cat '" +
                                               tools_ + "/systemctl.code')\"; fi\nexit 3\n");
    support::write_file(tools_ + "/systemctl.code", "0");
    // pkexec records its argv, runs pkexec.before when there is one (what
    // happens while the prompt is up), and exits with pkexec.code.
    make_executable(tools_ + "/pkexec", "#!/bin/sh\nd='" + tools_ +
                                            "'\nprintf '%s\\n' \"$@\" > \"$d/pkexec.argv\"\n"
                                            "[ -x \"$d/pkexec.before\" ] && \"$d/pkexec.before\"\n"
                                            "exit \"$(cat \"$d/pkexec.code\" 2>/dev/null || echo 0)\"\n");

    update_settings_file(settings_file_path(), [](SettingsDocument& doc) {
      doc["language"] = "fr";
      doc["keep"] = 1;
    });
  }
  void TearDown() override {
    app_.reset();
    if (svc_) support::run(ctx_, svc_->stop());
    svc_.reset();
    ControllerFixture::TearDown();
    env_.reset();
  }

  // The program's folder as an earlier install left it (the older package
  // with its old.txt), the program standing for the running version.
  void make_program_folder() {
    std::error_code ec;
    fs::remove_all(prog_, ec);
    update::unpack_and_swap(packages().earlier, prog_);
    make_executable(prog_ + "/quillhaven", "#!/bin/sh\n# the running version\n");
  }

  // The manifest offers `version` at the package address with the package's
  // digest; the host serves the package and its signature.
  void serve_offer(const std::string& version = kVersion, const std::string& deb = packages().good,
                   const std::string& sig = packages().good_sig, std::optional<std::string> sha = std::nullopt) {
    const std::string body = slurp(deb);
    Json manifest = {{"version", version},
                     {"installer_url", svc_->url(kPackagePath)},
                     {"sha256", sha.value_or(support::sha256_hex(body))}};
    svc_->script(kManifestPath, {.body = manifest.dump()});
    svc_->script(kPackagePath, {.body = body});
    svc_->script(kPackagePath + ".p7s", {.body = slurp(sig)});
  }
  update::UpdateInfo offer(const std::string& version = kVersion) const {
    update::UpdateInfo info;
    info.version = version;
    info.installer_url = svc_->url(kPackagePath);
    info.sha256 = support::sha256_hex(slurp(packages().good));
    return info;
  }

  int tray_item_ = 0;  // stands for the tray item: only its presence counts
  DesktopApp& app(bool with_window = true) {
    app_.reset();
    app_ = std::make_unique<DesktopApp>();
    DesktopApp& a = *app_;
    a.waits = &waits_;
    a.controller = controller_;
    if (with_window) a.window = &window_;
    a.ops.run_script = [this](const std::string& script) {
      if (script_throws_) throw std::runtime_error("the page is gone");
      std::lock_guard lock(mu_);
      scripts_.push_back(script);
    };
    a.tray_icon = &tray_item_;
    a.ops.tray_visible = [] { return true; };
    a.ops.send_notification = [this](const std::string& title, const std::string& message, const std::string&) {
      std::lock_guard lock(mu_);
      notes_.emplace_back(title, message);
    };
    a._update_seams.frozen = [] { return true; };
    a._update_seams.program_path = [this] { return prog_ + "/quillhaven"; };
    a._update_seams.stream_in_progress = [] { return false; };
    a._update_seams.process_names = [] { return std::set<std::string>{}; };
    a._install_seams.manifest_url = svc_->url(kManifestPath);
    a._install_seams.tls = support::client_context_trusting(packages().ca);
    a._install_seams.installer_prefix = svc_->url("/");
    a._install_seams.signer_root_pem = packages().ca.ca_pem();
    a._install_seams.tool_folder = tools_;
    a._install_seams.exit_app = [this] { ++exits_; };
    a._install_seams.relaunch = [this](const std::string& exe) {
      std::lock_guard lock(mu_);
      relaunched_.push_back(exe);
      return true;
    };
    return a;
  }

  // Serves the host until the install ends (the exit, or the flag back to
  // false), moving the fake clock through every linger, then joins the worker.
  void finish() {
    ASSERT_TRUE(support::run_until(
        ctx_,
        [&] {
          if (waits_.waiting() > 0) waits_.advance(DesktopApp::_UPDATE_NOTICE_LINGER_S);
          return exits_.load() > 0 || !app_->_install_started.load();
        },
        60.0))
        << "the install ends";
    app_->_join_threads();
  }
  // A request from a thread of its own, as the page bridge makes it: its
  // resolution may read the manifest, which this thread serves.
  void request(bool auto_install = false) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      app_->_handle_install_update(auto_install);
      returned = true;
    });
    EXPECT_TRUE(support::run_until(
        ctx_, [&] { return returned.load(); }, 30.0))
        << "the request returns";
    caller.join();
  }
  void install(bool auto_install = false) {
    request(auto_install);
    finish();
  }

  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::vector<std::string> relaunched() {
    std::lock_guard lock(mu_);
    return relaunched_;
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  static SettingsDocument settings() { return read_settings_file(settings_file_path()); }
  std::string update_dir() const { return dir_.file("cache") + "/Quillhaven/updates"; }
  std::vector<std::string> files_in(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The program folder's files with their contents.
  std::map<std::string, std::string> program_folder() const {
    std::map<std::string, std::string> out;
    for (const auto& name : files_in(prog_)) out[name] = slurp(prog_ + "/" + name);
    return out;
  }

  std::optional<support::ScopedEnv> env_;
  std::optional<support::FakeHttpsService> svc_;
  std::string prog_ = dir_.file("prog");
  std::string tools_ = dir_.file("tools");
  ShellWaits waits_{true};
  int window_ = 0;
  std::mutex mu_;
  std::vector<std::string> scripts_;
  std::vector<std::string> relaunched_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::atomic<int> exits_{0};
  std::atomic<bool> script_throws_{false};
  std::unique_ptr<DesktopApp> app_;
};

// --- the per-user road ----------------------------------------------------------

TEST_F(UpdateInstall, ARequestDownloadsChecksRecordsUnpacksRelaunchesAndExits) {
  app();
  install();
  EXPECT_EQ(svc_->count(kManifestPath), 1u);
  EXPECT_EQ(svc_->count(kPackagePath), 1u);
  EXPECT_EQ(svc_->count(kPackagePath + ".p7s"), 1u);
  // The attempt, then the flag, after the keys already there.
  const SettingsDocument doc = settings();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
            (std::vector<std::string>{"last_update_attempt", "last_update_auto"}));
  EXPECT_EQ(doc["last_update_attempt"], kVersion);
  EXPECT_EQ(doc["last_update_auto"], false);
  EXPECT_EQ(doc["language"], "fr");
  EXPECT_EQ(doc["keep"], 1);
  // The package's folder took the program folder's place; nothing is left beside it.
  const auto now = program_folder();
  EXPECT_FALSE(now.contains("old.txt"));
  EXPECT_NE(now.at("quillhaven").find("argv.txt"), std::string::npos) << now.at("quillhaven");
  EXPECT_EQ(files_in(dir_.path() + "/prog"), (std::vector<std::string>{".quillhaven-install", "quillhaven"}));
  for (const auto& name : files_in(dir_.path())) EXPECT_EQ(name.find(".quillhaven-update-"), std::string::npos);
  EXPECT_EQ(relaunched(), std::vector<std::string>{prog_ + "/quillhaven"});
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(notes().empty());
  // The program is leaving: the flag stays, and the offer resolved is held.
  EXPECT_TRUE(app_->_install_started.load());
  ASSERT_NE(app_->pending_update(), nullptr);
  EXPECT_EQ(app_->pending_update()->version, kVersion);
  ASSERT_NE(c().pending_update(), nullptr);
  EXPECT_EQ((*c().pending_update())["version"], kVersion);
}

TEST_F(UpdateInstall, TheRealRelauncherStartsTheNewProgramOnceTheLockIsFree) {
  DesktopApp& a = app();
  a._install_seams.relaunch = nullptr;
  a._install_seams.relaunch_delays = update::RelaunchDelays{.first = 0, .poll = 0.05, .deadline = 60, .last = 0};
  ASSERT_TRUE(acquire_single_instance_lock());
  install();
  ASSERT_EQ(exits_.load(), 1);
  // The relauncher looks at the lock again and again while it is held.
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return slurp(tools_ + "/flock.calls").size() >= 6; }, 30.0));
  EXPECT_FALSE(fs::exists(prog_ + "/argv.txt"));
  release_single_instance_lock();
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return slurp(prog_ + "/argv.txt") == "--minimized\n"; }, 30.0))
      << slurp(prog_ + "/argv.txt");
}

TEST_F(UpdateInstall, TwoRequestsAtOnceStartOneWorkerAndALaterClickDoesNothing) {
  svc_->script(kPackagePath, {.mode = Mode::hold, .body = slurp(packages().good)});
  app();
  std::latch start(2);
  std::atomic<int> returned{0};
  std::vector<std::thread> clicks;
  for (int i = 0; i < 2; ++i) {
    clicks.emplace_back([&] {
      start.arrive_and_wait();
      app_->_handle_install_update(false);
      ++returned;
    });
  }
  ASSERT_TRUE(support::run_until(ctx_, [&] { return returned.load() == 2 && svc_->count(kPackagePath) == 1; }));
  for (auto& t : clicks) t.join();
  {
    support::LogCapture logs;
    app_->_handle_install_update(false);
    EXPECT_TRUE(logs.lines().empty()) << logs.dump();
  }
  svc_->release(kPackagePath);
  finish();
  EXPECT_EQ(svc_->count(kManifestPath), 1u);
  EXPECT_EQ(svc_->count(kPackagePath), 1u);
  EXPECT_EQ(relaunched().size(), 1u);
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(scripts().empty());
}

// The threads of an install meet the page's status requests and a dismissal
// (a race here is what the thread sanitizer build looks for).
TEST_F(UpdateInstall, TwoRequestsAStatusRequestAndADismissalTogether) {
  serve(/*wait_for_ingest=*/false);
  svc_->script(kPackagePath, {.mode = Mode::hold, .body = slurp(packages().good)});
  app();
  c().set_pending_update(std::make_shared<const update::PendingUpdate>(update::offer_record(offer())));
  std::latch start(3);
  std::atomic<int> returned{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      app_->_handle_install_update(false);
      ++returned;
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (!stop.load()) app_->_handle_dismiss_update();
  });
  while (returned.load() < 2 || svc_->count(kPackagePath) == 0) {
    EXPECT_EQ(call({.method = "GET", .target = "/api/status"}).result_int(), 200);
  }
  stop = true;
  for (auto& t : threads) t.join();
  svc_->release(kPackagePath);
  finish();
  EXPECT_EQ(svc_->count(kPackagePath), 1u);
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(relaunched().size(), 1u);
}

TEST_F(UpdateInstall, AManualRequestWhileFfmpegPublishesStartsNothing) {
  IngestPublisher publisher;
  if (!publisher.ready) GTEST_SKIP() << "ffmpeg is missing or port 1935 is taken";
  DesktopApp& a = app();
  a._update_seams.stream_in_progress = nullptr;  // the machine's own TCP table
  a._handle_install_update(false);
  EXPECT_FALSE(a._install_started.load());
  EXPECT_FALSE(a._has_threads());
  EXPECT_TRUE(svc_->requests().empty());
  EXPECT_EQ(scripts(), std::vector<std::string>{kBlockerFr});
}

TEST_F(UpdateInstall, AManualRequestGoesOnWhileObsRunsWithoutAStream) {
  support::FakeObs obs;
  DesktopApp& a = app();
  a._update_seams.process_names = nullptr;  // the machine's own process list
  install();
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(scripts().empty());
}

// --- resolution ---------------------------------------------------------------------

TEST_F(UpdateInstall, ResolutionTakesTheShellsThenTheControllersOfferThenTheManifest) {
  using Record = std::shared_ptr<const update::PendingUpdate>;
  struct Case {
    const char* name;
    bool shell_holds;
    std::function<Record()> controller_offer;
    std::string manifest_version;
    size_t manifest_reads;
    std::optional<std::string> resolved;
    const char* warning;  // or null
  };
  const auto none = [] { return Record(); };
  const auto full = [this] {
    return std::make_shared<const update::PendingUpdate>(update::offer_record(offer("4.2.14")));
  };
  const auto without_version = [this] {
    update::PendingUpdate r = update::offer_record(offer("4.2.14"));
    r.erase("version");
    return std::make_shared<const update::PendingUpdate>(r);
  };
  const auto failed_attempt = [] {
    return std::make_shared<const update::PendingUpdate>(update::failed_attempt_record("4.2.14"));
  };
  const char* kRefetch = "Update re-fetch failed";
  const std::vector<Case> cases = {
      {"the shell's own", true, full, kVersion, 0, "4.2.0", nullptr},
      {"the controller's offer", false, full, kVersion, 0, "4.2.14", nullptr},
      {"an offer without a version", false, without_version, kVersion, 1, kVersion, nullptr},
      {"a failed attempt", false, failed_attempt, kVersion, 1, kVersion, nullptr},
      {"the manifest", false, none, kVersion, 1, kVersion, nullptr},
      {"a manifest of the running version", false, none, update::APP_VERSION, 1, std::nullopt, nullptr},
      {"a manifest version that cannot be read", false, none, "4.x", 1, std::nullopt, kRefetch},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    serve_offer(k.manifest_version);
    const size_t reads_before = svc_->count(kManifestPath);
    DesktopApp& a = app();
    if (k.shell_holds) a.set_pending_update(std::make_shared<const update::UpdateInfo>(offer("4.2.0")));
    const Record before = k.controller_offer();
    c().set_pending_update(before);
    support::LogCapture logs;
    std::shared_ptr<const update::UpdateInfo> got;
    std::atomic<bool> done{false};
    std::thread resolver([&] {
      got = a._resolve_pending_update();
      done = true;
    });
    EXPECT_TRUE(support::run_until(
        ctx_, [&] { return done.load(); }, 30.0));
    resolver.join();
    EXPECT_EQ(svc_->count(kManifestPath) - reads_before, k.manifest_reads);
    if (!k.resolved) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(a.pending_update(), nullptr);
      EXPECT_EQ(c().pending_update(), before);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->version, *k.resolved);
      EXPECT_EQ(a.pending_update(), got);
      if (k.manifest_reads == 1) {
        // The manifest's offer replaces the controller's record whole.
        EXPECT_EQ(*c().pending_update(), update::offer_record(*got));
      } else {
        EXPECT_EQ(c().pending_update(), before);
      }
    }
    if (k.warning) {
      EXPECT_TRUE(logs.contains(warn, k.warning)) << logs.dump();
    } else {
      EXPECT_EQ(logs.count(warn, ""), 0u) << logs.dump();
    }
    c().set_pending_update(nullptr);
  }
}

TEST_F(UpdateInstall, NoUpdateResolvedWarnsAndANewRequestMayFollowAtOnce) {
  serve_offer(update::APP_VERSION);
  app();
  support::LogCapture logs;
  request();
  EXPECT_FALSE(app_->_install_started.load());
  EXPECT_TRUE(logs.contains(warn, "Install requested but no update info available")) << logs.dump();
  EXPECT_EQ(scripts(), std::vector<std::string>{kNoUpdate});
  serve_offer();
  install();
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(svc_->count(kManifestPath), 2u);
}

// --- refusals -------------------------------------------------------------------------

TEST_F(UpdateInstall, ARefusedSignerDeletesBothFilesWritesNoKeyAndANewRequestDownloadsAgain) {
  serve_offer(kVersion, packages().good, packages().other_sig);
  app();
  support::LogCapture logs;
  install();
  EXPECT_TRUE(logs.contains(warn, "Installateur refuse : signature ou version invalide")) << logs.dump();
  EXPECT_TRUE(files_in(update_dir()).empty());
  EXPECT_FALSE(settings().contains("last_update_attempt"));
  EXPECT_FALSE(settings().contains("last_update_auto"));
  EXPECT_EQ(scripts(), std::vector<std::string>{kDownloadFailed});
  EXPECT_EQ(exits_.load(), 0);
  // The held update is used again, and the package is downloaded again.
  request();
  finish();
  EXPECT_EQ(svc_->count(kManifestPath), 1u);
  EXPECT_EQ(svc_->count(kPackagePath), 2u);
}

TEST_F(UpdateInstall, AWrongDigestDeletesTheFiles) {
  serve_offer(kVersion, packages().good, packages().good_sig, std::string(64, '0'));
  app();
  install();
  EXPECT_EQ(svc_->count(kPackagePath), 1u);
  EXPECT_TRUE(files_in(update_dir()).empty());
  EXPECT_EQ(scripts(), std::vector<std::string>{kHashFailed});
  EXPECT_EQ(program_folder().at("old.txt"), "old");
}

TEST_F(UpdateInstall, AnOfferOfTheRunningVersionIsRefusedAsUpToDate) {
  DesktopApp& a = app();
  a.set_pending_update(std::make_shared<const update::UpdateInfo>(offer(update::APP_VERSION)));
  support::LogCapture logs;
  install();
  EXPECT_TRUE(logs.contains(warn, "Mise a jour refusee : deja a jour")) << logs.dump();
  EXPECT_TRUE(svc_->requests().empty());
  EXPECT_EQ(scripts(), std::vector<std::string>{kDownloadFailed});
  EXPECT_FALSE(a._install_started.load());
}

// --- automatic installs ---------------------------------------------------------------

TEST_F(UpdateInstall, AnAutomaticInstallAnnouncesItselfInTheUiLanguageAndLingersOnTheFakeClock) {
  struct Case {
    UiLanguage language;
    std::string title, message;
  };
  const std::vector<Case> cases = {
      {UiLanguage::en, "Updating Quillhaven", "Installing version 4.2.13..."},
      {UiLanguage::fr, "Mise \xc3\xa0 jour de Quillhaven", "Installation de la version 4.2.13 en cours..."},
      {UiLanguage::none, "Mise \xc3\xa0 jour de Quillhaven", "Installation de la version 4.2.13 en cours..."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.language));
    ControllerProbe::language(c()).store(k.language);
    app();
    {
      std::lock_guard lock(mu_);
      notes_.clear();
    }
    exits_ = 0;
    make_program_folder();
    request(/*auto_install=*/true);
    ASSERT_TRUE(support::run_until(
        ctx_, [&] { return waits_.waiting() == 1; }, 30.0))
        << "the linger begins";
    EXPECT_EQ(notes(), (std::vector<std::pair<std::string, std::string>>{{k.title, k.message}}));
    EXPECT_EQ(settings()["last_update_auto"], true);
    waits_.advance(DesktopApp::_UPDATE_NOTICE_LINGER_S - 0.1);
    EXPECT_EQ(exits_.load(), 0);
    EXPECT_EQ(waits_.waiting(), 1);
    waits_.advance(0.1);
    finish();
    EXPECT_EQ(exits_.load(), 1);
  }
}

// The road of a start with the session: the update-check thread finds the
// update and installs it by itself; the next start sees it landed.
TEST_F(UpdateInstall, TheCheckAfterAStartWithTheSessionInstallsAndTheNextStartSeesItLand) {
  DesktopApp& a = app();
  a._launched_at_boot = true;
  a._launch_time = waits_.now();
  a._update_check_seams.sleep = [&a](double) { a._is_quitting = true; };
  support::LogCapture logs;
  std::atomic<bool> looped{false};
  std::thread loop([&] {
    a._update_check_loop();
    looped = true;
  });
  EXPECT_TRUE(support::run_until(
      ctx_, [&] { return looped.load(); }, 60.0))
      << "the check, the automatic install's request and the 6-hour sleep";
  loop.join();
  finish();
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(logs.contains(info, "Update available: 4.2.13")) << logs.dump();
  EXPECT_TRUE(logs.contains(info, "Mise a jour automatique au demarrage (user)")) << logs.dump();
  EXPECT_EQ(settings()["last_update_attempt"], kVersion);
  EXPECT_EQ(settings()["last_update_auto"], true);

  DesktopApp next(/*start_minimized=*/true);
  next._update_check_seams.app_version = kVersion;
  next._settle_post_update();
  EXPECT_EQ(next._post_update_version, std::optional<std::string>(kVersion));
  EXPECT_TRUE(next._start_minimized.load()) << "an automatic install leaves the start in the tray";
  EXPECT_TRUE(logs.contains(info, "Detected successful update to 4.2.13 (automatique)")) << logs.dump();
  EXPECT_FALSE(settings().contains("last_update_attempt"));
  EXPECT_FALSE(settings().contains("last_update_auto"));
  EXPECT_EQ(settings()["keep"], 1);
}

// The road of the page's Install: the update-check's check finds the update
// and the status shows it; the page's call installs it and the program
// leaves; the next start sees the update landed by hand and shows its window
// although it was started minimized.
TEST_F(UpdateInstall, ThePagesInstallOfTheOfferFoundLandsAndTheNextStartShowsTheWindow) {
  serve(/*wait_for_ingest=*/false);
  DesktopApp& a = app();
  int outcome = 0;
  std::thread check([&] { outcome = a._check_and_publish_update(); });
  ASSERT_TRUE(support::run_until(
      ctx_, [&] { return a.pending_update() != nullptr; }, 30.0));
  check.join();
  EXPECT_EQ(outcome, 1);
  const auto status = nlohmann::json::parse(call({.method = "GET", .target = "/api/status"}).body());
  ASSERT_TRUE(status["update_available"].is_object()) << status.dump();
  EXPECT_EQ(status["update_available"]["version"], kVersion);

  JsApi api(a);
  EXPECT_EQ(api.call("install_update", "[]"), "null");
  finish();
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(relaunched(), std::vector<std::string>{prog_ + "/quillhaven"});
  EXPECT_NE(program_folder().at("quillhaven").find("argv.txt"), std::string::npos);
  EXPECT_EQ(settings()["last_update_auto"], false);

  support::LogCapture logs;
  DesktopApp next(/*start_minimized=*/true);
  next._update_check_seams.app_version = kVersion;
  next._settle_post_update();
  EXPECT_EQ(next._post_update_version, std::optional<std::string>(kVersion));
  EXPECT_FALSE(next._start_minimized.load()) << "an install by hand brings the window forward";
  EXPECT_TRUE(logs.contains(info, "Detected successful update to 4.2.13")) << logs.dump();
  EXPECT_FALSE(logs.contains(info, "Detected successful update to 4.2.13 (automatique)")) << logs.dump();
  EXPECT_FALSE(settings().contains("last_update_attempt"));
}

TEST_F(UpdateInstall, AStreamThatStartsDuringAnAutomaticDownloadCancelsAtTheLastMoment) {
  svc_->script(kPackagePath, {.mode = Mode::hold_body, .body = slurp(packages().good)});
  DesktopApp& a = app();
  a._update_seams.stream_in_progress = nullptr;  // the machine's own TCP table
  if (update::stream_in_progress()) GTEST_SKIP() << "something streams to 1935 already";
  request(/*auto_install=*/true);
  ASSERT_TRUE(support::run_until(ctx_, [&] { return svc_->count(kPackagePath) == 1; }));
  IngestPublisher publisher;
  if (!publisher.ready) {
    svc_->release(kPackagePath);
    finish();
    GTEST_SKIP() << "ffmpeg is missing or port 1935 is taken";
  }
  support::LogCapture logs;
  svc_->release(kPackagePath);
  finish();
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_TRUE(logs.contains(info, "Mise a jour annulee au dernier moment : un flux est en cours")) << logs.dump();
  EXPECT_FALSE(settings().contains("last_update_attempt"));
  EXPECT_FALSE(settings().contains("last_update_auto"));
  EXPECT_EQ(settings()["keep"], 1);
  EXPECT_EQ(files_in(update_dir()),
            (std::vector<std::string>{"Quillhaven-Setup-4.2.13.deb", "Quillhaven-Setup-4.2.13.deb.p7s"}));
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_EQ(program_folder().at("old.txt"), "old");
}

// --- unpacking and the install modes ---------------------------------------------------

TEST_F(UpdateInstall, APackageWithoutTheProgramLeavesTheFolderIntactAndKeepsTheKeys) {
  serve_offer(kVersion, packages().bare, packages().bare_sig);
  const auto before = program_folder();
  app();
  support::LogCapture logs;
  install();
  EXPECT_TRUE(logs.contains(warn, "Mise a jour : erreur inattendue")) << logs.dump();
  EXPECT_EQ(scripts(), std::vector<std::string>{kUnexpected});
  EXPECT_EQ(program_folder(), before);
  EXPECT_EQ(files_in(dir_.path() + "/prog").size(), before.size());
  for (const auto& name : files_in(dir_.path())) EXPECT_EQ(name.find(".quillhaven-update-"), std::string::npos);
  EXPECT_EQ(settings()["last_update_attempt"], kVersion);
  EXPECT_EQ(settings()["last_update_auto"], false);
  EXPECT_TRUE(relaunched().empty());
  EXPECT_EQ(exits_.load(), 0);
}

TEST_F(UpdateInstall, ADevelopmentBuildInstallsIntoThePerUserFolderNotItsTree) {
  DesktopApp& a = app();
  a._update_seams.frozen = [] { return false; };
  const auto tree = program_folder();
  install();
  const std::string target = dir_.file("data") + "/Quillhaven/app";
  EXPECT_EQ(program_folder(), tree);
  EXPECT_NE(slurp(target + "/quillhaven").find("argv.txt"), std::string::npos);
  EXPECT_EQ(relaunched(), std::vector<std::string>{target + "/quillhaven"});
  EXPECT_EQ(exits_.load(), 1);
}

// A copy run from a folder it shares with the user's files (the desktop,
// ~/bin) is not swapped, by a click or by the automatic install: the page
// says to update it by hand, and nothing is downloaded, recorded or touched.
TEST_F(UpdateInstall, AFolderNoUpdateMadeIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    bool auto_install;
    std::function<void()> make;
  };
  const auto shared_folder = [this] {
    fs::remove_all(prog_);
    fs::create_directories(prog_ + "/photos");
    make_executable(prog_ + "/quillhaven", "#!/bin/sh\n");
    support::write_file(prog_ + "/photos/a.jpg", "a photo");
    support::write_file(prog_ + "/thesis.odt", "a thesis");
  };
  const auto install_with_users_file = [this] {
    make_program_folder();
    support::write_file(prog_ + "/thesis.odt", "a thesis");
  };
  const std::vector<Case> cases = {
      {"a shared folder, by a click", false, shared_folder},
      {"a shared folder, automatically", true, shared_folder},
      {"an install with a file of the user's, by a click", false, install_with_users_file},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    const auto before = program_folder();
    const auto photos = slurp(prog_ + "/photos/a.jpg");
    {
      std::lock_guard lock(mu_);
      scripts_.clear();
      notes_.clear();
    }
    DesktopApp& a = app();
    support::LogCapture logs;
    install(k.auto_install);
    EXPECT_TRUE(logs.contains(warn, "Mise a jour refusee : ")) << logs.dump();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0].rfind("showUpdateError(\"Cette copie ne peut pas", 0), 0u) << scripts()[0];
    EXPECT_NE(scripts()[0].find("Mets cette copie \\u00e0 jour \\u00e0 la main."), std::string::npos) << scripts()[0];
    EXPECT_EQ(program_folder(), before);
    EXPECT_EQ(slurp(prog_ + "/photos/a.jpg"), photos);
    EXPECT_EQ(svc_->count(kPackagePath), 0u);
    EXPECT_FALSE(settings().contains("last_update_attempt"));
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(relaunched().empty());
    EXPECT_EQ(exits_.load(), 0);
    EXPECT_FALSE(a._install_started.load());
  }
}

class UpdateInstallAllUsers : public UpdateInstall {
 protected:
  void SetUp() override {
    if (!support::running_as_root()) GTEST_SKIP() << "the installation tree must be root's";
    UpdateInstall::SetUp();
  }
  DesktopApp& all_users_app(bool task) {
    DesktopApp& a = app();
    a._update_seams.program_path = [this] { return tree_.at("opt/quillhaven/quillhaven"); };
    a._update_seams.root_prefix = tree_.root();
    a._update_seams.task_installed = [task] { return task; };
    return a;
  }
  support::InstallTree tree_;
};

// Without the unit, root runs the installed program's own updater job: it
// fetches and checks the package in its own folder, so a package the user
// swaps while the prompt is up is never what root installs.
TEST_F(UpdateInstallAllUsers, WithoutTheUnitRootRunsTheJobAndInstallsNothingTheUserCanReplace) {
  all_users_app(false);
  ASSERT_EQ(app_->_install_mode(), "uac");
  // While the prompt is up, another process of the user puts a package of
  // its own wherever the user's update folder holds one.
  make_executable(tools_ + "/pkexec.before", "#!/bin/sh\nfor f in '" + update_dir() +
                                                 "'/*.deb; do [ -e \"$f\" ] && cp '" + packages().bare +
                                                 "' \"$f\"; done\nexit 0\n");
  install();
  EXPECT_EQ(slurp(tools_ + "/pkexec.argv"), tree_.at("opt/quillhaven/quillhaven") + "\n--system-update\n");
  EXPECT_EQ(svc_->count(kPackagePath), 0u);
  EXPECT_TRUE(files_in(update_dir()).empty());
  EXPECT_EQ(settings()["last_update_attempt"], kVersion);
  EXPECT_EQ(relaunched(), std::vector<std::string>{tree_.at("opt/quillhaven/quillhaven")});
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(scripts().empty());
}

// The folders are root's, the program file is not: root would run what
// another account wrote, so nothing is asked of the administrator.
TEST_F(UpdateInstallAllUsers, AProgramFileThatIsNotRootsAloneIsNeverRunAsRoot) {
  const std::string exe = tree_.at("opt/quillhaven/quillhaven");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"owned by a user", support::kNobodyUid, 0755},
      {"writable by others", 0, 0757},
      {"writable by its group", 0, 0775},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(::chown(exe.c_str(), k.owner, 0), 0);
    ASSERT_EQ(::chmod(exe.c_str(), k.mode), 0);
    fs::remove(tools_ + "/pkexec.argv");
    DesktopApp& a = all_users_app(false);
    ASSERT_EQ(a._install_mode(), "uac");
    {
      std::lock_guard lock(mu_);
      scripts_.clear();
    }
    support::LogCapture logs;
    install();
    EXPECT_FALSE(fs::exists(tools_ + "/pkexec.argv"));
    EXPECT_TRUE(logs.contains(warn, "Mise a jour pour tous les utilisateurs refusee : " + exe)) << logs.dump();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_NE(scripts()[0].find("Mise \\u00e0 jour refus\\u00e9e : le fichier du programme install\\u00e9"),
              std::string::npos)
        << scripts()[0];
    EXPECT_FALSE(settings().contains("last_update_attempt"));
    EXPECT_TRUE(relaunched().empty());
    EXPECT_EQ(exits_.load(), 0);
    EXPECT_FALSE(a._install_started.load());
  }
}

// The program waits for the elevated step and goes on when it did not
// install: a dismissed prompt, a refusal, the job's failures, the time limit.
TEST_F(UpdateInstallAllUsers, AnElevatedInstallThatFailsShowsWhyAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    std::string code;   // pkexec's exit status
    bool hangs;         // pkexec outlives the limit
    std::string shown;  // part of the page's text (French)
  };
  const std::vector<Case> cases = {
      {"the prompt dismissed", "126", false, "le mot de passe administrateur n'a pas \\u00e9t\\u00e9 donn\\u00e9"},
      {"not authorized", "127", false, "ce compte ne peut pas installer"},
      {"the download refused", "4", false, "Le t\\u00e9l\\u00e9chargement a \\u00e9chou\\u00e9"},
      {"dpkg failed", "6", false, "L'installation du paquet a \\u00e9chou\\u00e9"},
      {"a stream", "7", false, "Arr\\u00eate ton stream"},
      {"an unexpected end", "1", false, "Une erreur inattendue"},
      {"too long", "0", true, "n'a pas fini \\u00e0 temps"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    support::write_file(tools_ + "/pkexec.code", k.code);
    if (k.hangs) make_executable(tools_ + "/pkexec.before", "#!/bin/sh\nexec sleep 60\n");
    DesktopApp& a = all_users_app(false);
    a._install_seams.elevation_limit = 0.5;
    {
      std::lock_guard lock(mu_);
      scripts_.clear();
    }
    support::LogCapture logs;
    install();
    EXPECT_TRUE(logs.contains(warn, "Mise a jour pour tous les utilisateurs non faite")) << logs.dump();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_NE(scripts()[0].find(k.shown), std::string::npos) << scripts()[0];
    EXPECT_TRUE(relaunched().empty());
    EXPECT_EQ(exits_.load(), 0);
    EXPECT_FALSE(a._install_started.load());
    fs::remove(tools_ + "/pkexec.before");
  }
}

TEST_F(UpdateInstallAllUsers, AStartedUnitMeansNoDownloadTheRelauncherAndTheExit) {
  DesktopApp& a = all_users_app(true);
  a.set_pending_update(std::make_shared<const update::UpdateInfo>(offer()));
  install();
  EXPECT_TRUE(svc_->requests().empty());
  EXPECT_NE(slurp(tools_ + "/systemctl.calls").find("start --no-block quillhaven-updater.service"), std::string::npos);
  EXPECT_EQ(relaunched(), std::vector<std::string>{tree_.at("opt/quillhaven/quillhaven")});
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(settings()["last_update_attempt"], kVersion);
  EXPECT_EQ(settings()["last_update_auto"], false);
  EXPECT_TRUE(a._install_started.load());
}

// A unit that does not start (a session polkit does not count as local and
// active) falls back to root's own job through the prompt, announced once.
TEST_F(UpdateInstallAllUsers, AUnitThatDoesNotStartFallsBackToTheJobThroughPkexec) {
  support::write_file(tools_ + "/systemctl.code", "1");
  all_users_app(true);
  support::LogCapture logs;
  install(/*auto_install=*/true);
  EXPECT_TRUE(logs.contains(warn, "Tache de mise a jour introuvable ou refusee, repli sur l'installateur"))
      << logs.dump();
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(slurp(tools_ + "/pkexec.argv"), tree_.at("opt/quillhaven/quillhaven") + "\n--system-update\n");
  EXPECT_EQ(svc_->count(kPackagePath), 0u);
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(settings()["last_update_attempt"], kVersion);
  EXPECT_EQ(settings()["last_update_auto"], true);
  EXPECT_EQ(relaunched(), std::vector<std::string>{tree_.at("opt/quillhaven/quillhaven")});
  EXPECT_EQ(exits_.load(), 1);
}

TEST_F(UpdateInstallAllUsers, TheLastMomentBlockerAbortsTheHandOverAndRemovesTheKeys) {
  DesktopApp& a = all_users_app(true);
  a._update_seams.stream_in_progress = [] { return true; };
  a._install_started = true;
  EXPECT_EQ(a._start_system_update(offer(), false), "aborted");
  EXPECT_FALSE(a._install_started.load());
  EXPECT_FALSE(settings().contains("last_update_attempt"));
  EXPECT_FALSE(settings().contains("last_update_auto"));
  EXPECT_EQ(settings()["keep"], 1);
  EXPECT_EQ(slurp(tools_ + "/systemctl.calls"), "");
  EXPECT_EQ(scripts(), std::vector<std::string>{kBlockerFr});
  EXPECT_EQ(exits_.load(), 0);
}

// --- the page's errors ------------------------------------------------------------------

TEST_F(UpdateInstall, EachFailureShowsItsTextInThePageOrOnlyLogsWithoutAWindow) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string script;
    std::optional<std::pair<spdlog::level::level_enum, std::string>> line;
  };
  const auto streaming = [this](UiLanguage language) {
    return [this, language] {
      ControllerProbe::connected(c()).store(true);
      ControllerProbe::language(c()).store(language);
    };
  };
  const std::vector<Case> cases = {
      {"a stream, en", streaming(UiLanguage::en), kBlockerEn, std::nullopt},
      {"a stream, fr", streaming(UiLanguage::fr), kBlockerFr, std::nullopt},
      {"no update", [this] { serve_offer(update::APP_VERSION); }, kNoUpdate,
       std::pair{warn, "Install requested but no update info available"}},
      {"a wrong digest", [this] { serve_offer(kVersion, packages().good, packages().good_sig, std::string(64, '0')); },
       kHashFailed, std::nullopt},
      {"a refused signer", [this] { serve_offer(kVersion, packages().good, packages().other_sig); }, kDownloadFailed,
       std::pair{warn, "Installateur refuse : signature ou version invalide"}},
      {"a failed download", [this] { svc_->script(kPackagePath, {.status = 404}); }, kDownloadFailed, std::nullopt},
      {"a failed unpack", [this] { serve_offer(kVersion, packages().bare, packages().bare_sig); }, kUnexpected,
       std::pair{warn, "Mise a jour : erreur inattendue"}},
  };
  for (const bool with_window : {true, false}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (with_window ? ", window" : ", no window"));
      ControllerProbe::connected(c()).store(false);
      ControllerProbe::language(c()).store(UiLanguage::fr);
      c().set_pending_update(nullptr);
      serve_offer();
      k.setup();
      DesktopApp& a = app(with_window);
      {
        std::lock_guard lock(mu_);
        scripts_.clear();
      }
      support::LogCapture logs;
      install();
      EXPECT_EQ(scripts(), with_window ? std::vector<std::string>{k.script} : std::vector<std::string>{});
      if (k.line) EXPECT_TRUE(logs.contains(k.line->first, k.line->second)) << logs.dump();
      EXPECT_FALSE(a._install_started.load());
      EXPECT_EQ(exits_.load(), 0);
    }
  }
  ControllerProbe::connected(c()).store(false);
}

TEST_F(UpdateInstall, AScriptCallThatThrowsIsIgnored) {
  serve_offer(kVersion, packages().bare, packages().bare_sig);
  app();
  script_throws_ = true;
  install();
  EXPECT_FALSE(app_->_install_started.load());
  EXPECT_EQ(exits_.load(), 0);
  // The next start runs as usual.
  script_throws_ = false;
  c().set_pending_update(nullptr);
  serve_offer();
  app();
  install();
  EXPECT_EQ(exits_.load(), 1);
}

}  // namespace
}  // namespace qh::shell
