// "/api/profiles": the UI lists the settings profiles and creates, renames,
// deletes and activates them. The store and the switch do the work; this
// reads the request, runs the actions one at a time, pushes a zero delay to
// the delay share before a switch, and turns refusals into their answers. Any other failure (above all a
// settings write that fails) is answered 500 in the API's own error form.
#include "aio/errors.hpp"
#include "controller/server.hpp"

#include "http/handler_forms.hpp"
#include "settings/profile_errors.hpp"
#include "settings/settings_values.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qh {

aio::Awaitable<http::Response> StreamController::_api_profiles_get(const http::Request& request) {
  (void)request;
  Json body = Json::object();
  body["success"] = true;
  body.update(_profiles_payload());
  co_return http::Response::json(body);
}

aio::Awaitable<http::Response> StreamController::_api_profiles_post(const http::Request& request) {
  // A body that cannot be read or parsed counts as none.
  const Json body = http::read_json_lenient(request).value_or(nullptr);
  if (!body.is_object()) co_return http::ApiError(400, "bad_request").response();

  const Json& raw_action = settings::value(body, "action");
  const std::string action = raw_action.is_string() ? raw_action.get<std::string>() : "";
  const std::string pid = settings::text(body, "id");
  const Json& raw_name = settings::value(body, "name");
  const std::string name = raw_name.is_string() ? raw_name.get<std::string>() : "";

  // One action at a time, each on the store that the one before left.
  const aio::Lock::Guard one_at_a_time = co_await _profiles_lock.acquire();
  try {
    if (action == "create") {
      co_await _create_profile(name);
    } else if (action == "rename") {
      co_await _rename_profile(pid, name);
    } else if (action == "delete") {
      co_await _delete_profile(pid);
    } else if (action == "activate") {
      // Viewers are told "no delay" only for a switch that will be made: the
      // blocker is clear and the id names another listed profile.
      const bool listed =
          std::any_of(_profiles.begin(), _profiles.end(), [&](const SettingsProfile& p) { return p.id == pid; });
      // The loop's pushes are held until the switch is made (its push in
      // flight ends first), so the zero is the last value the page receives.
      telemetry::DelayShareState::Hold hold;
      if (!_profile_switch_blocker() && pid != _profiles_active && listed && _delay_share_enabled) {
        auto& share = _telemetry.delay_share();
        hold = co_await share.hold_pushes();
        if ((share.last_ms && *share.last_ms != 0) || hold.unsettled) {
          co_await _push_delay(0, DELAY_UI_TIMEOUT_S);
          share.last_ms = 0;
        }
        share.in_flight_ms.reset();
      }
      co_await _activate_profile(pid);
    } else {
      co_return http::ApiError(400, "bad_request").response();
    }
  } catch (const ProfileError& e) {
    switch (e.kind) {
      case ProfileError::Kind::refused:
        co_return http::ApiError(409, e.code, _profiles_payload()).response();
      case ProfileError::Kind::not_found:
        co_return http::ApiError(404, "not_found").response();
      case ProfileError::Kind::invalid:
        co_return http::ApiError(400, e.code).response();
    }
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Above all a settings write that failed: the store is back to what the
    // file holds, and the UI is told which action failed and why.
    co_return http::ApiError(500, fmt::format("profile {} failed: {}", action, aio::describe(e))).response();
  }
  Json answer = Json::object();
  answer["success"] = true;
  answer.update(_profiles_payload());
  co_return http::Response::json(answer);
}

}  // namespace qh
