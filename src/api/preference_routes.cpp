// The user's global preferences: the onboarding flags, the UI language, the
// automatic installation of updates at start and the automatic sending of
// diagnostic logs. Each setter checks the body, assigns, saves the settings
// (a failed save answers 500 with its reason; the value stays in force until
// the next start) and answers the value now in force. None of them starts or stops anything.
#include "controller/server.hpp"

#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "settings/settings_values.hpp"

#include <stdexcept>

namespace qh {

namespace {

constexpr const char* kMissingEnabled = "missing \"enabled\"";

}  // namespace

aio::Awaitable<http::Response> StreamController::_api_onboarding_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(
      Json{{"twitter_prompt_seen", _twitter_prompt_seen}, {"tutorial_seen", _tutorial_seen}});
}

aio::Awaitable<http::Response> StreamController::_api_onboarding_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    if (body.contains("twitter_prompt_seen")) {
      _twitter_prompt_seen = settings::truthy(body["twitter_prompt_seen"]);
    } else if (body.contains("never_ask_again")) {
      _twitter_prompt_seen = settings::truthy(body["never_ask_again"]);
    }
    if (body.contains("tutorial_seen")) _tutorial_seen = settings::truthy(body["tutorial_seen"]);
    _fail_if_not_saved(co_await _save_settings());
    co_return http::Response::json(
        Json{{"success", true}, {"twitter_prompt_seen", _twitter_prompt_seen}, {"tutorial_seen", _tutorial_seen}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_language_get(const http::Request& request) {
  (void)request;
  const auto code = language_code(_language.load());
  co_return http::Response::json(Json{{"language", code ? Json(*code) : Json(nullptr)}});
}

aio::Awaitable<http::Response> StreamController::_api_language_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    Json body;
    try {
      body = http::read_json(r);
    } catch (const http::JsonDecodeError&) {
      throw http::ApiError(400, "Invalid JSON");
    }
    // A body of another kind than an object names no language either.
    const UiLanguage language = language_from(settings::value(body, "language"));
    if (language == UiLanguage::none) throw http::ApiError(400, "language must be \"en\" or \"fr\"");
    _language.store(language);
    _fail_if_not_saved(co_await _save_settings());
    co_return http::Response::json(Json{{"success", true}, {"language", *language_code(language)}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_auto_update_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(
      Json{{"enabled", _auto_update_boot.load()}, {"install_mode", install_mode().value_or("dev")}});
}

aio::Awaitable<http::Response> StreamController::_api_auto_update_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    // A body that cannot be read counts as none.
    const Json body = http::read_json_lenient(r).value_or(nullptr);
    const Json& enabled = settings::value(body, "enabled");
    if (!enabled.is_boolean()) throw http::ApiError(400, kMissingEnabled);
    _auto_update_boot.store(enabled.get<bool>());
    _fail_if_not_saved(co_await _save_settings());
    co_return http::Response::json(Json{{"success", true}, {"enabled", _auto_update_boot.load()}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_auto_send_logs_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(
      Json{{"enabled", _auto_send_logs.load()}, {"pending", static_cast<int64_t>(pending_reasons().size())}});
}

aio::Awaitable<http::Response> StreamController::_api_auto_send_logs_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    if (!body.contains("enabled")) throw http::ApiError(400, kMissingEnabled);
    const bool enabled = settings::truthy(body["enabled"]);
    _auto_send_logs.store(enabled);
    _fail_if_not_saved(co_await _save_settings());
    server_log()->info("Envoi automatique des journaux : {}", enabled ? "active" : "desactive");
    co_return http::Response::json(Json{{"success", true}, {"enabled", enabled}});
  })(request);
}

}  // namespace qh
