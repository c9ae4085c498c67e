// DesktopApp's update-check thread: the check now, the start-up retries and
// the 6-hourly re-checks, each offer published; what the previous run's
// install attempt left in the settings; and the automatic install of an update
// found just after a start with the desktop session.
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "controller/desktop_link.hpp"
#include "infra/https_client.hpp"
#include "infra/pyfmt.hpp"
#include "infra/settings_file.hpp"
#include "settings/settings_values.hpp"
#include "shell/desktop_app.hpp"
#include "update/updater.hpp"

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <typeinfo>

namespace qh::shell {

namespace {

// Runs the update check in a loop until the application quits, and carries an install attempt from
// one run to the next through the settings file. An offer is kept in the app and, when a
// controller exists, passed on to it as a record; the automatic install later reads that record
// back. Order matters across runs: _settle_post_update has to come before the loop, because the
// loop begins by erasing the stored attempt that proves an update landed. _announce_post_update in
// turn needs the version that _settle_post_update keeps.
auto log() { return log::get(SHELL_LOGGER); }

// Whether a stored attempt counts as empty (missing, null, "", false, 0, ...).
bool empty_value(const SettingsDocument& doc, const char* key) {
  const auto it = doc.find(key);
  return it == doc.end() || !settings::truthy(*it);
}

// Two versions as their triples; a value that is not text cannot be one.
bool same_version(const nlohmann::ordered_json& stored, const std::string& running) {
  // The throw ends in the catch-all of _detect_post_update, so such a value counts as no update.
  if (!stored.is_string()) throw std::invalid_argument("the stored version is not text");
  return update::parse_version(stored.get<std::string>()) == update::parse_version(running);
}

}  // namespace

std::string DesktopApp::_app_version() const { return _update_check_seams.app_version.value_or(APP_VERSION); }

// A sleep supplied through the seams replaces the wait entirely, so the stop checks around each
// call must not rely on being woken.
void DesktopApp::_update_check_sleep(double seconds) {
  if (_update_check_seams.sleep) return _update_check_seams.sleep(seconds);
  // A quit wakes the sleep at once: nothing is left for the thread to do.
  waits->wait_for([this] { return _update_check_stopped(); }, seconds);
}

void DesktopApp::_update_check_loop() {
  // A quit also stops the request in flight: a watcher waits for it while the
  // loop runs, so that the thread ends at once.
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    // The timeout is about 31 years, so in practice only the predicate ends this wait: the loop is
    // over or the application is quitting.
    waits->wait_for([&] { return ended.load() || _update_check_stopped(); }, 1e9);
    stop.request_stop();
  });
  // Declared after everything the watcher refers to, hence destroyed first: each return path joins
  // the thread while `ended` and `stop` still exist.
  struct EndWatch {
    std::atomic<bool>& ended;
    ShellWaits* waits;
    std::thread& watcher;
    ~EndWatch() {
      // The flag goes up before the notify; a watcher woken first would find its predicate false
      // and sleep on, and the join would hang.
      ended = true;
      waits->notify();
      watcher.join();
    }
  } end_watch{ended, waits, watcher};
  // Kept in a member because _check_and_publish_update hands it to the request; it must be set
  // before the first check.
  _update_check_stop_token = stop.get_token();

  _detect_failed_update_attempt();
  // Only 1 counts as found, so both "no update" (0) and a failed check (-1) lead to the retries.
  // With three delays in the table, start-up would make at most four checks.
  bool found = _check_and_publish_update() == 1;
  for (size_t i = 0; !found && i < _UPDATE_CHECK_RETRY_BACKOFF_S.size(); ++i) {
    if (_update_check_stopped()) return;
    _update_check_sleep(_UPDATE_CHECK_RETRY_BACKOFF_S[i]);
    // Asked again after the sleep, which a quit cuts short: without it a quit would start one more
    // check.
    if (_update_check_stopped()) return;
    found = _check_and_publish_update() == 1;
  }
  // Reached by start-up finds alone; the periodic checks below publish their offer and install
  // nothing.
  if (found) _maybe_auto_install_at_boot();
  while (!_update_check_stopped()) {
    _update_check_sleep(_UPDATE_RECHECK_INTERVAL_S);
    if (_update_check_stopped()) return;
    _check_and_publish_update();
  }
}

// Returns 1 when an offer was published, 0 when there is none and -1 when the check failed.
// Building the client lies inside the try as well, so its errors are logged and the loop goes on.
int DesktopApp::_check_and_publish_update() {
  std::optional<update::UpdateInfo> info;
  try {
    const infra::HttpsClient client(_install_seams.tls, _update_check_seams.clock);
    const std::string url =
        _install_seams.manifest_url.empty() ? std::string(update::DEFAULT_MANIFEST_URL) : _install_seams.manifest_url;
    info = update::check_for_update_blocking(client, url, _app_version(), update::TIMEOUT, _update_check_stop_token);
  } catch (const std::exception& e) {
    log()->warn("Update check failed\n{}: {}", aio::short_type_name(typeid(e)), aio::describe(e));
    return -1;
  }
  // An offer published by an earlier check stays in place here; nothing is withdrawn.
  if (!info) return 0;
  auto shared = std::make_shared<const update::UpdateInfo>(*info);
  set_pending_update(shared);
  // The local copy holds the controller for the length of the call. Without a controller the offer
  // is known to the app alone.
  if (const std::shared_ptr<StreamController> c = controller) {
    desktop_link::set_pending_update(*c, std::make_shared<const update::PendingUpdate>(update::offer_record(*shared)));
  }
  log()->info("Update available: {}", pyfmt::py_str(shared->version));
  return 1;
}

void DesktopApp::_detect_failed_update_attempt() {
  try {
    const std::string path = _get_config_path();
    if (!std::filesystem::exists(path)) return;
    const SettingsDocument doc = read_settings_file(path);
    if (!doc.is_object() || !doc.contains(UPDATE_ATTEMPT_KEY)) return;
    const nlohmann::ordered_json attempt = doc.at(UPDATE_ATTEMPT_KEY);
    if (!empty_value(doc, UPDATE_ATTEMPT_KEY)) {
      if (const std::shared_ptr<StreamController> c = controller) {
        bool failed = true;
        try {
          failed = !attempt.is_string() ||
                   update::parse_version(attempt.get<std::string>()) > update::parse_version(_app_version());
        } catch (const std::exception&) {
          failed = true;  // either side is no version
        }
        if (failed)
          desktop_link::set_pending_update(
              *c, std::make_shared<const update::PendingUpdate>(update::failed_attempt_record(attempt)));
      }
    }
    // Erased whatever the verdict, even for an empty value or without a controller, so that the
    // next start does not report the same attempt again.
    update_settings_file(path, [](SettingsDocument& d) {
      if (d.is_object()) d.erase(UPDATE_ATTEMPT_KEY);
    });
  } catch (...) {
    // Silent: what was done stays done.
  }
}

// Success means that the stored version equals the running one. A mismatch returns before the
// erase and leaves the attempt for _detect_failed_update_attempt to judge.
std::optional<std::string> DesktopApp::_detect_post_update() {
  const std::string path = _get_config_path();
  try {
    if (!std::filesystem::exists(path)) return std::nullopt;
    const SettingsDocument doc = read_settings_file(path);
    if (!doc.is_object() || empty_value(doc, UPDATE_ATTEMPT_KEY)) return std::nullopt;
    const std::string running = _app_version();
    if (!same_version(doc.at(UPDATE_ATTEMPT_KEY), running)) return std::nullopt;
    // Read before the erase below, which removes this key together with the attempt.
    const bool automatic = !empty_value(doc, UPDATE_AUTO_KEY);
    update_settings_file(path, [](SettingsDocument& d) {
      if (!d.is_object()) return;
      d.erase(UPDATE_ATTEMPT_KEY);
      d.erase(UPDATE_AUTO_KEY);
    });
    log()->info("Detected successful update to {}{}", running, automatic ? " (automatique)" : "");
    return automatic ? "auto" : "manual";
  } catch (...) {
    return std::nullopt;
  }
}

void DesktopApp::_settle_post_update() {
  const auto landed = _detect_post_update();
  if (!landed) return;
  _post_update_version = _app_version();
  // After an update the user asked for, the window opens; after an automatic one the start keeps
  // the mode it had.
  if (*landed == "manual") _start_minimized = false;
}

void DesktopApp::_announce_post_update() {
  if (!_post_update_version) return;
  const NoticeText text = _update_done_texts(*_post_update_version);
  _notify(text.title, text.message);
}

bool DesktopApp::_auto_update_boot_enabled() {
  const std::shared_ptr<StreamController> c = controller;
  // Without a controller to ask, the automatic install counts as enabled.
  return !c || desktop_link::auto_update_boot(*c);
}

void DesktopApp::_maybe_auto_install_at_boot() {
  if (!_launched_at_boot || _install_started) return;
  // Measured from launch on the same clock as the waits, so an offer that only a late retry finds
  // is left to the user.
  if (waits->now() - _launch_time > _BOOT_AUTO_UPDATE_WINDOW_S) return;
  if (!_auto_update_boot_enabled()) return;
  std::shared_ptr<const update::PendingUpdate> record;
  if (const std::shared_ptr<StreamController> c = controller) record = desktop_link::pending_update(*c);
  // A record marked with a failed attempt blocks the automatic install, which could otherwise
  // repeat the same failure at every start.
  if (record && record->is_object()) {
    const auto it = record->find("failed_attempt");
    if (it != record->end() && settings::truthy(*it)) return;
  }
  if (const auto reason = _restart_blocker(true)) {
    log()->info("Mise a jour automatique differee : {}", *reason);
    return;
  }
  const update::InstallMode mode = _install_mode();
  // Any other mode, such as "uac", leaves the offer published and installs nothing.
  if (mode != "user" && mode != "system_task") return;
  log()->info("Mise a jour automatique au demarrage ({})", mode);
  if (_update_check_seams.auto_install) return _update_check_seams.auto_install();
  _handle_install_update(true);
}

}  // namespace qh::shell
