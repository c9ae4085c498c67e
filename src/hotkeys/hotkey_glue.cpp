// The controller's side of the hotkeys: starting and stopping the service
// through the hotkey component (hotkeys/hotkey_control.hpp), carrying each
// press to the loop, deciding what it does, and the four hotkey routes.
#include "aio/loop.hpp"
#include "api/body_forms.hpp"
#include "controller/server.hpp"
#include "hotkeys/hotkey_sounds.hpp"

#include <algorithm>

namespace qh {
namespace {

// "{}" for a whole number of seconds, else the shortest decimal form.
std::string seconds_text(const Json& delay_s) {
  // An integer 30 gives "30", a floating 30.0 gives "30.0" and 2.5 gives "2.5".
  if (delay_s.is_number_integer() || delay_s.is_number_unsigned()) return delay_s.dump();
  const double v = delay_s.get<double>();
  if (v == static_cast<double>(static_cast<int64_t>(v))) return std::to_string(static_cast<int64_t>(v)) + ".0";
  return delay_s.dump();
}

}  // namespace

void StreamController::_start_hotkeys() {
  // The trigger captures the controller itself, so the service must be stopped before the
  // controller is destroyed.
  _hotkeys.start([this](const std::string& binding_id) { _on_hotkey_thread(binding_id); }, _hotkeys_cfg);
}

void StreamController::_stop_hotkeys() { _hotkeys.stop(); }

void StreamController::_on_hotkey_thread(const std::string& binding_id) {
  // Only posts: the press is decided on the loop, as a task the controller
  // owns (stop cancels and awaits it). Without a recorded loop the press is
  // dropped.
  _post_to_loop([this, binding_id] {
    // Runs later than the press, so the id was captured by copy and the loop is checked again
    // before a task is submitted.
    if (_loop()) _submit_send("hotkey-press", _on_hotkey(binding_id));
  });
}

// Names what a press would change. A pending return to live counts as live already: with 30000 ms
// in force and a cut pending, asking for 0 is "same", but asking for 30000 is "delay". With
// nothing pending the two answers are "live" and "same".
Json StreamController::_hotkey_outcome(int64_t delay_ms) {
  bool pending = false;
  {
    // A stream's cut clears its mark on the buffer's dispatch thread.
    std::lock_guard lock(_delay_mu);
    pending = _any_pending_live();
  }
  const int64_t current = _delay_ms.load();
  if (delay_ms <= 0) return (pending || current == 0) ? "same" : "live";
  return (current == delay_ms && !pending) ? "same" : "delay";
}

// True means the press is refused. Going live is never refused, and without a connection every
// other delay is, even the one in force. With no standby target a delay can be chosen only from
// live. With one, leaving live is free, but moving between two delays needs enough prebuffer: from
// 30000 ms with 45000 ms covered, 40000 passes and 60000 is refused.
bool StreamController::_hotkey_locked(int64_t delay_ms) {
  const int64_t active = _delay_ms.load();
  if (delay_ms == 0) return false;
  if (!_connected.load()) return true;
  if (delay_ms == active) return false;
  if (_standby_target_ms() <= 0) return active > 0;
  if (active == 0) return false;
  return delay_ms > _prebuffer_coverage_ms();
}

aio::Awaitable<void> StreamController::_on_hotkey(std::string binding_id) {
  // A copy, so `row` points into this task's own list and not into the configuration, which a
  // route can replace.
  const Json bindings = _hotkeys_cfg.value("bindings", Json::array());
  const Json* row = nullptr;
  for (const Json& b : bindings) {
    if (b.is_object() && b.value("id", Json()) == binding_id) {
      row = &b;
      break;
    }
  }
  if (!row) co_return;
  const Json delay_s = row->value("delay_s", Json(0));
  const auto max_ms = static_cast<int64_t>(buffer_seconds * 1000);
  // Capped to the buffer before anything is decided: with a 20 s buffer a 30 s row is judged, and
  // selected, as 20000 ms.
  const int64_t d = std::min(static_cast<int64_t>(delay_s.get<double>() * 1000), max_ms);
  std::string outcome = _hotkey_outcome(d).get<std::string>();
  // "same" is tested first, so a press that would change nothing is not logged as refused. A
  // refused press becomes "same": it selects no delay but still gets that sound.
  if (outcome != "same" && _hotkey_locked(d)) {
    outcome = "same";
    server_log()->info("[hotkeys] {}s refusé (bouton grisé dans l'interface)", seconds_text(delay_s));
  } else {
    server_log()->info("[hotkeys] {}s demandé au clavier ({})", seconds_text(delay_s), outcome);
  }
  if (outcome != "same") (void)co_await _select_delay(static_cast<double>(d));
  // The setting is read after the wait, so a change made meanwhile counts, while the sound names
  // the outcome decided before the delay was selected.
  if (_hotkeys_cfg.value("sound", true)) hotkeys::play_sound(outcome);
}

Json StreamController::_hotkeys_payload() {
  const auto& service = _hotkeys.service();
  hotkeys::HotkeyPayload payload;
  payload.supported = _hotkeys.supported();
  payload.sound = _hotkeys_cfg.value("sound", true);
  payload.bindings = _hotkeys_cfg.value("bindings", Json::array());
  payload.status = service ? service->status() : Json::object();
  // Cut to whole seconds, the same bound _api_hotkeys_set passes to clean_config.
  payload.max_seconds = static_cast<int64_t>(buffer_seconds);
  // KNOWN_CODES is a std::set: already in plain string order.
  for (const auto& code : hotkeys::KNOWN_CODES()) {
    payload.known_codes.push_back(code);
    if (hotkeys::allowed_alone(code)) payload.alone_codes.push_back(code);
  }
  return payload.to_json();
}

namespace {
Json with_success(Json payload) {
  // Starting from "success" puts that key first, as the ordered object keeps insertion order.
  Json out = Json{{"success", true}};
  for (auto& [k, v] : payload.items()) out[k] = v;
  return out;
}
}  // namespace

aio::Awaitable<http::Response> StreamController::_api_hotkeys_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(_hotkeys_payload());
}

aio::Awaitable<http::Response> StreamController::_api_hotkeys_set(const http::Request& request) {
  auto body = http::read_json_lenient(request);
  if (!body || !body->is_object()) co_return http::ApiError(400, "invalid_json").response();
  // The body is a partial update: a key it leaves out keeps its present value. Checks and changes
  // work on a copy, so a valid "sound" sent with a bad "bindings" changes nothing.
  Json copy = _hotkeys_cfg;
  if (body->contains("sound")) {
    if (!(*body)["sound"].is_boolean()) co_return http::ApiError(400, "sound_bool").response();
    copy["sound"] = (*body)["sound"];
  }
  if (body->contains("bindings")) {
    if (!(*body)["bindings"].is_array()) co_return http::ApiError(400, "bindings_list").response();
    copy["bindings"] = (*body)["bindings"];
  }
  // A bad row is dropped or given another id here rather than refused with a 400, so the caller
  // must take the rows and ids from the answer, not from what it sent.
  _hotkeys_cfg = hotkeys::clean_config(copy, static_cast<int64_t>(buffer_seconds));
  // A failed save leaves the new bindings in force: the service follows them.
  const std::optional<std::string> not_saved = co_await _save_settings();
  // Held by value so the service outlives the wait below even if a stop drops it. The rows are
  // read after the save, so they are the ones in force by then.
  if (auto service = _hotkeys.service()) {
    Json rows = _hotkeys_cfg.value("bindings", Json::array());
    co_await _hotkeys.run_off_loop([service, rows] { return service->apply(rows, std::nullopt); });
  }
  _fail_if_not_saved(not_saved);
  co_return http::Response::json(with_success(_hotkeys_payload()));
}

aio::Awaitable<http::Response> StreamController::_api_hotkeys_pause(const http::Request& request) {
  const Json body = http::read_json_lenient(request).value_or(nullptr);
  if (!body.is_object() || !body.contains("paused") || !body["paused"].is_boolean()) {
    co_return http::ApiError(400, "missing \"paused\"").response();
  }
  // Without a running service there is nothing to pause, and the route still answers success.
  if (auto service = _hotkeys.service()) {
    const bool paused = body["paused"].get<bool>();
    co_await _hotkeys.run_off_loop([service, paused] { return service->pause(paused); });
  }
  co_return http::Response::json(with_success(_hotkeys_payload()));
}

aio::Awaitable<http::Response> StreamController::_api_hotkeys_test_sound(const http::Request& request) {
  const Json body = http::read_json_lenient(request).value_or(nullptr);
  const Json kind = body.is_object() ? body.value("kind", Json()) : Json();
  // The type is checked first because get<std::string>() throws on anything but a string.
  if (!kind.is_string() || !hotkeys::is_sound_kind(kind.get<std::string>())) {
    co_return http::ApiError(400, "kind").response();
  }
  // Plays whatever the "sound" setting says, so a sound can be tried while press sounds are off.
  hotkeys::play_sound(kind.get<std::string>());
  co_return http::Response::json(Json{{"success", true}});
}

}  // namespace qh
