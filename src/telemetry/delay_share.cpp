// The delay share: the delay in force pushed to the delay-share service, whose
// public page a chat command reads. The loop pushes each new value once it has
// held for the debounce, a heartbeat while the value is above 0, and backs off
// after failures; the API turns sharing on and off and renews the address;
// the stop pushes a last 0.
//
// A push of 0 is always the last value the service receives: whoever pushes
// it first holds the loop's pushes (DelayShareState::hold_pushes), and a loop
// result that comes back after a reset of the record is dropped.
#include "aio/errors.hpp"
#include "controller/server.hpp"

#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "settings/settings_values.hpp"
#include "telemetry/delay_share.hpp"

#include <boost/asio/this_coro.hpp>

#include "aio/timeout.hpp"

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// The loop's push, run as a task of its own so that a hold can end it alone.
aio::Awaitable<void> push_into(StreamController* controller, int64_t delay_ms, double timeout,
                               std::shared_ptr<bool> accepted) {
  *accepted = co_await controller->_push_delay(delay_ms, timeout);
}

}  // namespace

std::string StreamController::_delay_share_url() {
  // Without a configured service there is no public page to point at.
  if (_delay_share_id.empty() || DELAY_PUBLIC_BASE().empty()) return "";
  const std::string lang = _language.load() == UiLanguage::en ? "en" : "fr";
  return DELAY_PUBLIC_BASE() + _delay_share_id + "?lang=" + lang;
}

void StreamController::_ensure_delay_share_identity() {
  if (!_delay_share_id.empty() && !_delay_share_secret.empty()) return;
  // During a profile switch the identity in memory is the one of the profile
  // being left; the switch gives the incoming profile its own once in force.
  if (_switch_done) return;
  const auto& injected = _telemetry.delay_share().random_bytes;
  const telemetry::RandomBytes random = injected ? injected : telemetry::RandomBytes(telemetry::csprng_bytes);
  _delay_share_id = telemetry::draw_public_id(random, DELAY_ID_ALPHABET);
  _delay_share_secret = telemetry::draw_push_secret(random);
  // Only the two keys: the rest of the file stays as it is.
  _queue_settings_change(
      [id = _delay_share_id, stored_secret = _encrypt_for_storage(_delay_share_secret)](SettingsDocument& cfg) {
        cfg["delay_share_id"] = id;
        cfg["delay_share_secret"] = stored_secret;
      },
      [](const std::string& reason) { server_log()->warn("delay_share : identite non persistee ({})", reason); });
}

int64_t StreamController::_current_applied_delay_ms() {
  if (!_connected.load()) return 0;
  int64_t largest = 0;
  for (const auto& [stream_id, buffer] : _buffers()) {
    if (!buffer) continue;
    try {
      if (buffer->is_running()) largest = std::max(largest, buffer->applied_delay_ms());
    } catch (const std::exception&) {
      // A buffer that cannot be read is left out.
    }
  }
  const int64_t requested = std::max<int64_t>(0, _delay_ms.load());
  return requested == 0 ? largest : std::min(largest, requested);
}

aio::Awaitable<bool> StreamController::_push_delay(int64_t delay_ms, double timeout) {
  if (_delay_share_id.empty() || _delay_share_secret.empty()) co_return false;
  const std::string url = DELAY_PUSH_URL();
  if (url.empty()) co_return false;  // no service configured
  Json body = Json::object();
  body["v"] = 1;
  body["id"] = _delay_share_id;
  body["s"] = _delay_share_secret;
  body["delay_ms"] = std::max<int64_t>(0, delay_ms);
  infra::HttpsRequest request{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}, {"X-QH-Token", DELAY_PUSH_TOKEN()}},
      .body = body.dump(),
      .use_proxy = true,
      .total_timeout = timeout,
  };
  const infra::HttpsResult result = co_await _https_client().request(std::move(request));
  if (!result.ok()) {
    server_log()->debug("[delay-share] envoi impossible : {}", result.error);
    co_return false;
  }
  if (result.status != 200) {
    server_log()->debug("[delay-share] HTTP {}", result.status);
    co_return false;
  }
  co_return true;
}

void StreamController::_wake_delay_share() {
  if (_telemetry.delay_share().wake()) return;
  // No loop recorded with the event yet: the controller's own loop, when it has one.
  _post_to_loop([this] {
    if (const auto& event = _telemetry.delay_share().wake_event) event->set();
  });
}

aio::Awaitable<void> StreamController::_delay_share_wait(std::optional<int64_t> pending_ms, double pending_since) {
  const auto& share = _telemetry.delay_share();
  const double now = _mono();
  double wait = DELAY_POLL_S;
  if (pending_ms) wait = std::min(wait, std::max(0.0, DELAY_DEBOUNCE_S - (now - pending_since)));
  if (share.retry_at > now) wait = share.retry_at - now;
  wait = std::max(0.05, wait);
  const std::shared_ptr<aio::Event> event = share.wake_event;
  if (!event) {
    co_await _sleep(wait);
    co_return;
  }
  try {
    co_await aio::with_timeout(event->wait(), wait, _sleep_clock());
  } catch (const aio::TimeoutError&) {
    // The normal outcome: nothing woke the loop.
  }
  event->clear();
}

aio::Awaitable<void> StreamController::_delay_share_loop() {
  auto& share = _telemetry.delay_share();
  const aio::Executor ex = co_await asio::this_coro::executor;
  share.wake_event = std::make_shared<aio::Event>();
  share.wake_loop.store(std::make_shared<const aio::Executor>(ex));
  if (DELAY_PUSH_URL().empty()) {
    server_log()->info("Delay share: no service configured (QH_DELAY_SHARE_HOST is not set), nothing is pushed");
  }
  std::optional<int64_t> pending_ms;
  double pending_since = 0.0;
  try {
    while (_running.load()) {
      co_await _delay_share_wait(pending_ms, pending_since);
      if (!_running.load()) break;
      if (!_delay_share_enabled) {
        pending_ms.reset();
        share.last_ms.reset();
        share.attempts = 0;
        share.fails = 0;
        share.retry_at = 0.0;
        continue;
      }
      if (_delay_share_id.empty() || _delay_share_secret.empty()) _ensure_delay_share_identity();
      const double now = _mono();
      const int64_t current = _current_applied_delay_ms();
      bool due = false;
      if (share.last_ms != current) {
        if (pending_ms != current) {
          pending_ms = current;
          pending_since = now;
        }
        due = now - pending_since >= DELAY_DEBOUNCE_S;
      } else {
        pending_ms.reset();
        if (*share.last_ms > 0) due = now - share.last_ok >= DELAY_HEARTBEAT_S;
      }
      if (!due || now < share.retry_at || share.holds > 0) continue;

      share.attempts += 1;
      const uint64_t generation = share.generation;
      auto accepted = std::make_shared<bool>(false);
      share.in_flight_ms = current;
      share.loop_push =
          aio::Task::spawn(ex, "delay-share-push", push_into(this, current, DELAY_PUSH_TIMEOUT_S, accepted));
      const aio::Task push = share.loop_push;
      try {
        co_await push.wait();
      } catch (const aio::Cancelled&) {
        push.cancel();  // the stop awaits it (Telemetry::end_delay_share_loop)
        throw;
      }
      // A push cut short by a hold is the holder's to settle.
      if (!push.cancelled()) share.in_flight_ms.reset();
      // The record was reset while the push ran: its outcome answers for nothing now.
      if (push.cancelled() || generation != share.generation) continue;
      const double after = _mono();
      if (*accepted) {
        share.ok = true;
        share.last_ms = current;
        share.last_ok = after;
        share.fails = 0;
        share.retry_at = 0.0;
        pending_ms.reset();
      } else {
        share.ok = false;
        share.fails += 1;
        const double pause =
            DELAY_RETRY_BASE_S * std::pow(2.0, static_cast<double>(std::min<int64_t>(share.fails - 1, 30)));
        share.retry_at = after + std::min(pause, DELAY_RETRY_MAX_S);
      }
    }
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    server_log()->error("[delay-share] boucle interrompue : {}", aio::describe(e));
  }
}

aio::Awaitable<void> StreamController::_flush_delay_share_on_stop() {
  auto& share = _telemetry.delay_share();
  // A loop push cut short by the stop may have reached the service.
  const bool unsettled = share.in_flight_ms && *share.in_flight_ms > 0;
  share.in_flight_ms.reset();
  if (!_delay_share_enabled) co_return;
  if ((!share.last_ms || *share.last_ms == 0) && !unsettled) co_return;
  co_await _push_delay(0, DELAY_STOP_TIMEOUT_S);
  share.last_ms = 0;
}

Json StreamController::_delay_share_state(std::optional<int64_t> age) {
  const auto& share = _telemetry.delay_share();
  if (!_delay_share_enabled) return "off";
  if (share.attempts == 0) return "pending";
  if (!age) return "failed";
  if (!share.ok) return "stale";
  if (share.last_ms && *share.last_ms > 0 && static_cast<double>(*age) > 2.5 * DELAY_HEARTBEAT_S) return "stale";
  return "ok";
}

aio::Awaitable<http::Response> StreamController::_api_delay_share_get(const http::Request& request) {
  (void)request;
  const auto& share = _telemetry.delay_share();
  std::optional<int64_t> age;
  if (share.last_ok != 0.0) age = static_cast<int64_t>(std::trunc(_mono() - share.last_ok));
  Json body = Json::object();
  body["enabled"] = _delay_share_enabled;
  body["url"] = _delay_share_url();
  body["state"] = _delay_share_state(age);
  body["attempted"] = share.attempts > 0;
  body["last_push_ok"] = share.ok;
  body["last_push_age_s"] = age ? Json(*age) : Json(nullptr);
  co_return http::Response::json(body);
}

aio::Awaitable<http::Response> StreamController::_api_delay_share_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    if (!body.contains("enabled")) throw http::ApiError(400, "missing \"enabled\"");
    const bool enabled = settings::truthy(body["enabled"]);
    auto& share = _telemetry.delay_share();
    telemetry::DelayShareState::Hold hold;
    if (enabled) {
      _ensure_delay_share_identity();
      share.restart_pushes();
    } else {
      // The loop pushes nothing more until sharing is off.
      hold = co_await share.hold_pushes();
      if ((share.last_ms && *share.last_ms > 0) || hold.unsettled) co_await _push_delay(0, DELAY_UI_TIMEOUT_S);
      share.in_flight_ms.reset();
      share.last_ms.reset();
    }
    _delay_share_enabled = enabled;
    _fail_if_not_saved(co_await _save_settings());
    server_log()->info("Partage du delai : {}", enabled ? "active" : "desactive");
    Json answer = Json::object();
    answer["success"] = true;
    answer["enabled"] = _delay_share_enabled;
    answer["url"] = _delay_share_url();
    co_return http::Response::json(answer);
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_delay_share_regenerate(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    (void)r;  // no body is read
    auto& share = _telemetry.delay_share();
    // The old page falls to 0 first, under the old identity; the loop pushes
    // nothing until the new identity is in place.
    const telemetry::DelayShareState::Hold hold = co_await share.hold_pushes();
    if ((share.last_ms && *share.last_ms > 0) || hold.unsettled) co_await _push_delay(0, DELAY_UI_TIMEOUT_S);
    share.in_flight_ms.reset();
    _delay_share_id.clear();
    _delay_share_secret.clear();
    _ensure_delay_share_identity();
    share.forget_pushes();
    _fail_if_not_saved(co_await _save_settings());
    server_log()->info("Partage du delai : nouvelle adresse publique generee");
    Json answer = Json::object();
    answer["success"] = true;
    answer["url"] = _delay_share_url();
    co_return http::Response::json(answer);
  })(request);
}

}  // namespace qh
