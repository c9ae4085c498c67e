// DesktopApp's update install: per user (the package unpacked over the
// folder an earlier install made), through the updater unit, or, for an
// installation for all users whose unit is missing or does not start, the
// updater job itself run as root through pkexec; then the relauncher and the
// exit. Every failure reaches the page and the program goes on.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "infra/settings_file.hpp"
#include "shell/desktop_app.hpp"
#include "update/download.hpp"
#include "update/package_swap.hpp"
#include "update/signer.hpp"
#include "update/system_job.hpp"
#include "update/system_updater.hpp"
#include "update/updater.hpp"
#include "update/updater_task.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace qh::shell {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

auto log() { return log::get(SHELL_LOGGER); }

// What the page shows.
constexpr const char* kBlockerFr = "Arrête ton stream avant de mettre à jour : la mise à jour ferme l'application.";
constexpr const char* kBlockerEn = "Stop your stream before updating: the update closes the app.";
constexpr const char* kNoUpdateScript =
    "showUpdateError('Impossible de recuperer la mise a jour. Clique sur Verifier pour reessayer.')";
constexpr const char* kHashScript = "showUpdateError('Echec de verification — le fichier a ete supprime.')";
constexpr const char* kDownloadScript = "showUpdateError('Le telechargement a echoue. Verifie ta connexion.')";
constexpr const char* kUnexpectedScript = "showUpdateError('Une erreur inattendue est survenue.')";
constexpr const char* kNotInstalledFr =
    "Cette copie ne peut pas être mise à jour ici : son dossier contient d'autres fichiers que ceux d'une "
    "installation. Mets cette copie à jour à la main.";
constexpr const char* kNotInstalledEn =
    "This copy cannot be updated here: its folder holds more than an installation made by an update. Update this "
    "copy by hand.";

// What the page shows when the elevated install did not end well.
struct ElevatedFailure {
  // Both texts point at string literals, so the copies that elevated_failure returns stay valid
  // for as long as the program runs.
  const char* fr;
  const char* en;
};
constexpr ElevatedFailure kElevationCancelled = {
    "Mise à jour annulée : le mot de passe administrateur n'a pas été donné.",
    "Update cancelled: the administrator password was not given."};
constexpr ElevatedFailure kElevationRefused = {
    "Mise à jour refusée : ce compte ne peut pas installer pour tous les utilisateurs.",
    "Update refused: this account may not install for all users."};
constexpr ElevatedFailure kElevatedTooLong = {"La mise à jour n'a pas fini à temps.",
                                              "The update did not finish in time."};
constexpr ElevatedFailure kElevatedDownload = {"Le téléchargement a échoué ou le paquet a été refusé.",
                                               "The download failed or the package was refused."};
constexpr ElevatedFailure kElevatedInstall = {"L'installation du paquet a échoué.", "Installing the package failed."};
constexpr ElevatedFailure kElevatedUnexpected = {"Une erreur inattendue est survenue.",
                                                 "An unexpected error occurred."};
constexpr ElevatedFailure kProgramNotRoots = {
    "Mise à jour refusée : le fichier du programme installé peut être changé par un autre compte que celui de "
    "l'administrateur.",
    "Update refused: the installed program file may be changed by an account other than the administrator's."};

// Prefix, version and suffix make the package's file name: version 1.4.0 gives
// Quillhaven-Setup-1.4.0.deb in the update folder.
constexpr const char* kPackagePrefix = "Quillhaven-Setup-";
constexpr const char* kPackageSuffix = ".deb";
// Seconds pkexec and the updater job under it may take: the prompt, then the
// job's own limit. Once the job runs as root it cannot be killed from here:
// the job keeps to its limit itself, and is reported by what it did.
constexpr double kElevatedInstallLimit = update::TASK_ELEVATION_LIMIT + update::JOB_LIMIT;
// pkexec's own statuses: the prompt was dismissed; not authorized.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// A string is taken bare because dump() would keep its JSON quotes in the notice; any other value,
// such as the number 3, is shown as its JSON text.
std::string version_text(const Json& version) {
  return version.is_string() ? version.get<std::string>() : version.dump();
}

// $XDG_DATA_HOME (absolute values only), else ~/.local/share, + Quillhaven/app.
std::string per_user_app_folder() {
  // An unset, empty or relative value falls through to HOME. With /data here the result is
  // /data/Quillhaven/app.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/Quillhaven/app";
  }
  const char* home = std::getenv("HOME");
  // Without an absolute home there is nowhere to install. The exception ends in the handlers of
  // _do_download_and_install, which show the unexpected-error text.
  if (!home || home[0] != '/') throw std::runtime_error("no home folder for the per-user installation");
  return std::string(home) + "/.local/share/Quillhaven/app";
}

platform::ToolTable install_tools(const DesktopApp& app) {
  const std::string& folder = app._install_seams.tool_folder;
  return folder.empty() ? platform::ToolTable{} : platform::ToolTable(folder);
}

std::string running_program(const DesktopApp& app) {
  return app._update_seams.program_path ? app._update_seams.program_path() : update::program_path();
}

// Starts the relauncher of `exe`: true when it runs.
bool relaunch(const DesktopApp& app, const std::string& exe, const platform::ToolTable& tools) {
  // A set seam replaces the real relauncher completely, and its answer is taken as whether the
  // relauncher runs.
  if (app._install_seams.relaunch) return app._install_seams.relaunch(exe);
  return update::spawn_relauncher(exe, get_lock_file_path(),
                                  app._install_seams.relaunch_delays.value_or(update::RelaunchDelays{}), tools);
}

void leave(DesktopApp& app) {
  if (app._install_seams.exit_app) {
    app._install_seams.exit_app();
  } else {
    app._exit_app();
  }
}

// The page's text for an elevated install that ended with `r`, or none when
// the update is installed.
std::optional<ElevatedFailure> elevated_failure(const platform::ChildResult& r) {
  // The order matters: an exit status is looked at only for a child that started and ended within
  // its limit.
  if (!r.started) return kElevatedUnexpected;
  if (r.timed_out) return kElevatedTooLong;
  // The status may come from pkexec itself or from the updater job under it, so the job's codes
  // must stay clear of 126 and 127. A code equal to either would be a duplicate case label and
  // would not compile.
  switch (r.exit_status) {
    case update::EXIT_OK:
      return std::nullopt;
    case kPkexecDismissed:
      return kElevationCancelled;
    case kPkexecNotAuthorized:
      return kElevationRefused;
    case update::EXIT_NO_MANIFEST:
    case update::EXIT_BAD_MANIFEST:
    case update::EXIT_DOWNLOAD:
    case update::EXIT_SIGNATURE:
      return kElevatedDownload;
    case update::EXIT_INSTALLER:
      return kElevatedInstall;
    case update::EXIT_STREAMING:
      return ElevatedFailure{kBlockerFr, kBlockerEn};
    default:
      return kElevatedUnexpected;
  }
}

}  // namespace

// Exceptions stop here because the install's catch blocks call this to report a failure, and a
// page that cannot run the script must not turn into a second one. Without a window or a script
// hook the message is dropped.
void DesktopApp::_run_page_script(const std::string& script) {
  if (!window.load() || !ops.run_script) return;
  try {
    ops.run_script(script);
  } catch (const std::exception& e) {
    log()->debug("page script failed: {}", aio::describe(e));
  } catch (...) {
  }
}

// Any interface language other than "en" gets the French text.
void DesktopApp::_show_update_error(const std::string& fr, const std::string& en) {
  if (!window.load()) return;
  const std::string& text = _ui_language() == "en" ? en : fr;
  // A JSON string literal, every non-ASCII character as a \u escape.
  const std::string literal = Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  // The literal brings its own double quotes, so an apostrophe as in "l'application" cannot end
  // the argument early.
  _run_page_script("showUpdateError(" + literal + ")");
}

// Claims _install_started, finds the offer and leaves the long work to a worker. The flag stays
// set while that work goes on and is given back on the paths that report a failure, so the page
// can ask again.
void DesktopApp::_handle_install_update(bool auto_install) {
  if (_install_started.load()) return;
  // Only a requested install is refused here, before anything is fetched. An automatic one meets
  // the stricter check in _abort_if_unsafe, just before the program would be replaced.
  if (!auto_install && _restart_blocker(false)) {
    _show_update_error(kBlockerFr, kBlockerEn);
    return;
  }
  bool idle = false;
  // Two requests can both pass the plain load above; the exchange lets just one of them turn false
  // into true, and the other returns without a message.
  if (!_install_started.compare_exchange_strong(idle, true)) return;
  std::shared_ptr<const update::UpdateInfo> info;
  try {
    info = _resolve_pending_update();
  } catch (...) {
  }
  if (!info) {
    _install_started = false;
    log()->warn("Install requested but no update info available");
    _run_page_script(kNoUpdateScript);
    return;
  }
  // The lambda holds its own shared_ptr to the offer, so a dismissal that clears _pending_update
  // during the download does not free what the worker is reading.
  _spawn([this, info, auto_install] {
    try {
      _do_download_and_install(*info, auto_install);
    } catch (const std::exception& e) {
      log()->error("Install worker ended\n{}", aio::describe(e));
    } catch (...) {
      log()->error("Install worker ended");
    }
  });
}

// Looks in three places, cheapest first: the offer already held, the controller's record, then the
// manifest over the network. Whatever the last two find is stored in _pending_update for the next
// call. Null means there is nothing to install.
std::shared_ptr<const update::UpdateInfo> DesktopApp::_resolve_pending_update() {
  if (auto held = _pending_update.load()) return held;
  const std::shared_ptr<StreamController> c = controller.load();
  if (c) {
    const std::shared_ptr<const update::PendingUpdate> record = desktop_link::pending_update(*c);
    // These tests only pick out a record worth reading. One that has both keys but no version
    // makes at() throw below, and the search then goes on to the manifest.
    if (record && record->is_object() && !record->empty() && record->contains("installer_url") &&
        record->contains("sha256")) {
      std::shared_ptr<const update::UpdateInfo> built;
      try {
        update::UpdateInfo info;
        info.version = record->at("version");
        info.installer_url = record->at("installer_url");
        info.sha256 = record->at("sha256").get<std::string>();
        // Release notes are optional: a missing one becomes an empty string and does not spoil the
        // offer.
        info.release_notes = record->value("release_notes", Json(""));
        info.release_notes_fr = record->value("release_notes_fr", Json(""));
        info.release_notes_en = record->value("release_notes_en", Json(""));
        built = std::make_shared<const update::UpdateInfo>(std::move(info));
      } catch (...) {
        // An offer that cannot be read is no offer: the manifest decides.
      }
      if (built) {
        _pending_update.store(built);
        return built;
      }
    }
  }
  try {
    const std::string url =
        _install_seams.manifest_url.empty() ? std::string(update::DEFAULT_MANIFEST_URL) : _install_seams.manifest_url;
    const std::optional<update::UpdateInfo> fetched = update::fetch_manifest_blocking(
        infra::HttpsClient(_install_seams.tls), url, update::TIMEOUT, _install_stop.get_token());
    if (!fetched) return nullptr;
    // The comparison is strict: when 1.4.0 is running, a manifest naming 1.4.0 or 1.3.9 yields no
    // offer. A version that is not a JSON string throws in get() and is logged as a failed
    // re-fetch.
    if (!(update::parse_version(fetched->version.get<std::string>()) > update::parse_version(APP_VERSION))) {
      return nullptr;
    }
    auto info = std::make_shared<const update::UpdateInfo>(*fetched);
    _pending_update.store(info);
    // The controller gets the same offer as a record, so both copies agree, just as a dismissal
    // clears both.
    if (c)
      desktop_link::set_pending_update(*c, std::make_shared<const update::PendingUpdate>(update::offer_record(*info)));
    return info;
  } catch (const std::exception& e) {
    log()->warn("Update re-fetch failed\n{}", aio::describe(e));
  } catch (...) {
    log()->warn("Update re-fetch failed");
  }
  return nullptr;
}

// Runs on the worker and picks one of three routes by install mode: the updater unit, the root job
// through pkexec, or a package unpacked into a folder of this user. Exceptions from any route meet
// in the handlers at the end, which release _install_started and tell the page.
void DesktopApp::_do_download_and_install(const update::UpdateInfo& info, bool auto_install) {
  const platform::ToolTable tools = install_tools(*this);
  try {
    update::InstallMode mode = _install_mode();
    // The hand-over has recorded and announced the attempt already.
    bool handed_over = false;
    if (mode == "system_task") {
      // "started" and "aborted" are both final, the first having left the program and the second
      // having undone its records. Only "unavailable" goes on, as an install through pkexec.
      if (_start_system_update(info, auto_install) != "unavailable") return;
      mode = "uac";
      handed_over = true;
    }

    // Nothing older or equal is installed: a signed package of an earlier
    // version would otherwise take the place of a newer program.
    const std::string prefix =
        _install_seams.installer_prefix.empty() ? update::_ALLOWED_INSTALLER_PREFIX : _install_seams.installer_prefix;
    if (const auto reason = update::acceptable(info, APP_VERSION, prefix)) {
      log()->warn("Mise a jour refusee : {}", *reason);
      throw update::DownloadError("manifest rejected: " + *reason);
    }
    // From here the version must be a JSON string, since it becomes part of a file name and is
    // compared with the package. Anything else throws and is reported as unexpected.
    const std::string version = info.version.get<std::string>();
    if (mode == "uac") {
      _install_as_root(version, auto_install, handed_over);
      return;
    }

    // A "dev" run is not updated in place: the package goes to the per-user folder, and that
    // installed copy is what gets started. Other modes replace the folder of the running program.
    const std::string target =
        mode == "dev" ? per_user_app_folder() : fs::path(running_program(*this)).parent_path().string();
    // An installation for all users belongs to dpkg: it is never replaced
    // behind its back.
    if (update::is_all_users_install((fs::path(target) / update::PROGRAM_FILE_NAME).string(),
                                     _update_seams.root_prefix)) {
      throw std::runtime_error("an installation for all users is not replaced by a per-user install: " + target);
    }
    // Asked before the download, and again by the swap itself.
    if (const auto why = update::replace_refusal(target)) throw update::NotAnInstallation(*why);

    update::cleanup_old_installers();
    const std::string package =
        (fs::path(update::get_update_dir()) / (kPackagePrefix + version + kPackageSuffix)).string();
    update::DownloadOptions options;
    options.client = infra::HttpsClient(_install_seams.tls);
    options.use_proxy = true;
    options.stop = _install_stop.get_token();
    // The expected hash comes from the same offer as the address, so a match shows only that the
    // file is the one offered. The signature check below is what ties it to the publisher's root
    // and to this version.
    update::download_installer(info.installer_url.get<std::string>(), package, info.sha256, options);

    const update::PackageSigner signer(
        _install_seams.signer_root_pem.empty() ? update::PUBLISHER_ROOT_PEM : _install_seams.signer_root_pem, tools);
    if (!update::signature_ok(package, version, signer)) {
      // A refused package is removed together with its signature file, so neither is left in the
      // update folder.
      update::_cleanup(package);
      update::_cleanup(package + update::SIGNATURE_SUFFIX);
      log()->warn("Installateur refuse : signature ou version invalide");
      throw update::DownloadError("installer signature/version mismatch");
    }

    // The attempt is recorded only once the package has passed its checks, and before
    // _abort_if_unsafe, which erases these two keys when it cancels.
    _save_config_key(UPDATE_ATTEMPT_KEY, version);
    _save_config_key(UPDATE_AUTO_KEY, auto_install);
    if (auto_install) _announce_update_start(version);
    // Asked after the download and the notice, both of which take time: a stream started meanwhile
    // still stops the install before any file is replaced.
    if (_abort_if_unsafe(auto_install)) return;

    update::unpack_and_swap(package, target, tools);
    const std::string new_exe = (fs::path(target) / update::PROGRAM_FILE_NAME).string();
    // The relauncher must be running before this process leaves, or nothing would start the new
    // program. If it fails, the swap has already been made and the old process goes on running.
    if (!relaunch(*this, new_exe, tools)) throw std::runtime_error("the relauncher did not start");
    leave(*this);
  } catch (const update::HashMismatchError&) {
    // A wrong hash has its own handler ahead of DownloadError because the page then says the file
    // was deleted, not that the connection failed.
    _install_started = false;
    _run_page_script(kHashScript);
  } catch (const update::DownloadError& e) {
    log()->debug("update download failed: {}", e.what());
    _install_started = false;
    _run_page_script(kDownloadScript);
  } catch (const update::NotAnInstallation& e) {
    log()->warn("Mise a jour refusee : {}", e.what());
    _install_started = false;
    _show_update_error(kNotInstalledFr, kNotInstalledEn);
  } catch (const std::exception& e) {
    log()->warn("Mise a jour : erreur inattendue\n{}", aio::describe(e));
    _install_started = false;
    _run_page_script(kUnexpectedScript);
  } catch (...) {
    log()->warn("Mise a jour : erreur inattendue");
    _install_started = false;
    _run_page_script(kUnexpectedScript);
  }
}

// Must be called from within the try block of _do_download_and_install: the failures it knows are
// reported here, while an exception from the tools or the relauncher is left to the handlers
// there.
void DesktopApp::_install_as_root(const std::string& version, bool auto_install, bool handed_over) {
  // Root runs the installed program's own updater job: it takes no path and
  // no file from this user, and fetches, checks and installs the package in
  // its root-only folder. The program is run only when it is root's alone, as
  // the updater unit's registration asks, so the program pkexec starts is the
  // one dpkg installed.
  std::string exe;
  // Caught on the spot so that the page can say why the program was refused instead of showing the
  // general error. Nothing has been recorded yet on the direct route.
  try {
    exe = update::root_program(running_program(*this), _update_seams.root_prefix);
  } catch (const std::exception& e) {
    log()->warn("Mise a jour pour tous les utilisateurs refusee : {}", aio::describe(e));
    _install_started = false;
    _show_update_error(kProgramNotRoots.fr, kProgramNotRoots.en);
    return;
  }
  // After a failed hand-over, _start_system_update has already written the keys, shown the notice
  // and checked for a stream. Repeating that would announce the same update twice.
  if (!handed_over) {
    _save_config_key(UPDATE_ATTEMPT_KEY, version);
    _save_config_key(UPDATE_AUTO_KEY, auto_install);
    if (auto_install) _announce_update_start(version);
    if (_abort_if_unsafe(auto_install)) return;
  }
  const platform::ToolTable tools = install_tools(*this);
  // Blocks the worker until the child ends or the limit passes. The default limit is the sum of
  // the prompt's time and the job's, so a slow password entry does not eat into the install.
  const platform::ChildResult r =
      platform::run_child({tools.path(platform::Tool::pkexec), exe, update::SYSTEM_UPDATE_SWITCH},
                          update::task_child_env(), _install_seams.elevation_limit.value_or(kElevatedInstallLimit));
  // No value means the job ended with EXIT_OK, and only then is the program relaunched.
  if (const auto failure = elevated_failure(r)) {
    log()->warn("Mise a jour pour tous les utilisateurs non faite : {}",
                !r.started    ? "pkexec did not start: " + r.error
                : r.timed_out ? std::string("too long")
                              : "status " + std::to_string(r.exit_status));
    _install_started = false;
    _show_update_error(failure->fr, failure->en);
    return;
  }
  if (!relaunch(*this, exe, tools)) throw std::runtime_error("the relauncher did not start");
  leave(*this);
}

// Answers "started" when the unit was triggered and the exit requested, "aborted" when a blocker
// cancelled it, and "unavailable" when the caller should try pkexec instead.
std::string DesktopApp::_start_system_update(const update::UpdateInfo& info, bool auto_install) {
  _save_config_key(UPDATE_ATTEMPT_KEY, info.version);
  _save_config_key(UPDATE_AUTO_KEY, auto_install);
  if (auto_install) _announce_update_start(version_text(info.version));
  if (_abort_if_unsafe(auto_install)) return "aborted";
  // The recorded keys are kept on this path, because the fallback carries on with the same
  // attempt.
  if (!update::UpdaterTask("/", install_tools(*this)).trigger_task()) {
    log()->warn("Tache de mise a jour introuvable ou refusee, repli sur l'installateur");
    return "unavailable";
  }
  // Its answer changes nothing: the unit runs whatever it says.
  (void)relaunch(*this, running_program(*this), install_tools(*this));
  leave(*this);
  return "started";
}

// True means the update is off and the caller must return at once: the flag is released, the
// attempt's keys are erased and any message has been shown.
bool DesktopApp::_abort_if_unsafe(bool auto_install) {
  const std::optional<std::string> reason = _restart_blocker(auto_install);
  if (!reason) return false;
  log()->info("Mise a jour annulee au dernier moment : {}", *reason);
  _install_started = false;
  // Erasing both keys keeps a cancelled update from standing as an attempt. A settings file that
  // cannot be written does not change the answer.
  try {
    update_settings_file(_get_config_path(), [](SettingsDocument& doc) {
      doc.erase(UPDATE_ATTEMPT_KEY);
      doc.erase(UPDATE_AUTO_KEY);
    });
  } catch (...) {
  }
  // An automatic install ends quietly here, with only the log line, since nobody at the page asked
  // for it.
  if (!auto_install) _show_update_error(kBlockerFr, kBlockerEn);
  return true;
}

// Holds the worker after the notice so the user can read it before the program closes. A stop
// request ends the wait early.
void DesktopApp::_announce_update_start(const std::string& version) {
  const NoticeText text = _update_start_texts(version);
  _notify(text.title, text.message);
  waits->wait_for([this] { return _install_stop.stop_requested(); }, _UPDATE_NOTICE_LINGER_S);
}

}  // namespace qh::shell
