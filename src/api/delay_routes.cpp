// The delay routes of the local API: the delay selection that the UI and the
// hotkeys share, skip to live, and the instant-delay settings. They work only
// through the controller's delay operations (controller/delay.cpp).
#include "controller/server.hpp"

#include "http/handler_forms.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qh {

namespace {

// A number of milliseconds truncated toward zero; a value beyond the range of
// a 64-bit integer is held at its end, where it is clamped like any other.
int64_t truncated_ms(double ms) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (ms >= kTop) return std::numeric_limits<int64_t>::max();
  if (ms <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

aio::Awaitable<http::Response> set_delay(StreamController* c, const http::Request& request) {
  const Json body = http::read_json_strict(request, "Invalid JSON");
  const auto it = body.find("delay_ms");
  const Json value = it == body.end() ? Json(0) : *it;
  // A JSON true or false is no number here (nor for the JSON library).
  if (!value.is_number()) throw http::ApiError(400, "delay_ms must be a number");
  const double delay_ms = value.get<double>();
  if (!std::isfinite(delay_ms)) throw http::ApiError(400, "delay_ms must be finite");
  const DelaySelection selection = co_await c->_select_delay(delay_ms);
  co_return http::Response::json(selection.to_json());
}

aio::Awaitable<http::Response> skip_to_live(StreamController* c) {
  const bool pending = c->_arm_skip_to_live();
  if (!pending) {
    c->_goto_live();
    co_await c->_resend_sequence_headers("skip to live");
  }
  c->_wake_delay_share();
  Json answer = Json::object();
  answer["success"] = true;
  answer["pending"] = pending;
  answer["message"] = pending ? "Waiting for the next keyframe" : "Skipped to live";
  co_return http::Response::json(answer);
}

}  // namespace

Json StreamController::_instant_delay_payload() const {
  Json payload = Json::object();
  payload["enabled"] = _instant_delay.enabled;
  payload["preload_s"] = _instant_delay.preload_s;
  payload["max_preload_s"] = static_cast<int64_t>(buffer_seconds);
  return payload;
}

aio::Awaitable<http::Response> StreamController::_set_instant_delay(const http::Request& request) {
  Json body = http::read_json_strict(request, "Invalid JSON");
  // The routes expect an object; any other JSON value is refused as a body
  // that says nothing this route can read.
  if (!body.is_object()) throw http::ApiError(400, "Invalid JSON");

  // Every member is checked before anything changes.
  std::optional<bool> enabled;
  if (auto it = body.find("enabled"); it != body.end()) {
    if (!it->is_boolean()) throw http::ApiError(400, "enabled must be a boolean");
    enabled = it->get<bool>();
  }
  std::optional<int> preload_s;
  if (auto it = body.find("preload_s"); it != body.end()) {
    const auto& choices = StreamController::INSTANT_PRELOAD_CHOICES;
    if (it->is_number()) {
      const double value = it->get<double>();
      for (int choice : choices) {
        if (value == choice) preload_s = choice;
      }
    }
    if (!preload_s) throw http::ApiError(400, fmt::format("preload_s must be one of [{}]", fmt::join(choices, ", ")));
  }

  if (enabled) _instant_delay.enabled = *enabled;
  if (preload_s) _instant_delay.preload_s = *preload_s;
  const std::optional<std::string> not_saved = co_await _save_settings();
  // A failed save still leaves the new values in force until the next start:
  // the buffers follow them, and the answer says they were not saved.
  const int64_t window = _standby_target_ms();
  for (const auto& [stream_id, buffer] : _buffers()) buffer->set_standby_ms(window);
  if (window == 0) {
    std::lock_guard lock(_delay_mu);
    _clear_standby_live_gaps();
  }
  _fail_if_not_saved(not_saved);

  Json answer = Json::object();
  answer["success"] = true;
  const Json payload = _instant_delay_payload();
  for (const auto& [key, value] : payload.items()) answer[key] = value;
  co_return http::Response::json(answer);
}

// ---- POST "/api/set_delay", POST "/api/skip_to_live" -------------------------------

aio::Awaitable<http::Response> StreamController::_api_delay_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) { return set_delay(this, r); }, "Error setting delay: ")(request);
}

// The body is not read.
aio::Awaitable<http::Response> StreamController::_api_skip(const http::Request& request) {
  return http::guarded([this](const http::Request&) { return skip_to_live(this); },
                       "Error skipping to live: ")(request);
}

aio::Awaitable<DelaySelection> StreamController::_select_delay(double delay_ms) {
  // A delay chosen while a departed publisher's relays are held replaces the
  // one it left with.
  _grace_delay_ms.reset();
  DelaySelection selection;
  selection.max_delay_ms = truncated_ms(buffer_seconds * 1000.0);
  selection.requested_delay_ms = truncated_ms(delay_ms);
  selection.delay_ms = std::clamp<int64_t>(selection.requested_delay_ms, 0, selection.max_delay_ms);
  selection.clamped = selection.delay_ms != selection.requested_delay_ms;
  if (selection.clamped) {
    server_log()->warn("Délai demandé {}ms hors limites — ramené à {}ms (capacité du buffer : {}ms)",
                       selection.requested_delay_ms, selection.delay_ms, selection.max_delay_ms);
  }

  // A request of 0 is a skip to live on the next keyframe; when one is armed,
  // the last cut completes the change.
  if (selection.delay_ms == 0) selection.pending = _arm_skip_to_live();
  if (!selection.pending) {
    _cancel_pending_skip();
    const int64_t previous = _delay_ms.load();
    _change_delay(selection.delay_ms);
    if (_delay_ms.load() != previous) {
      co_await _resend_sequence_headers(fmt::format("delay change to {}ms", selection.delay_ms));
    }
  }
  _wake_delay_share();

  selection.target_delay_ms = _delay_ms.load();
  selection.mode = to_string(_mode.load());
  co_return selection;
}

// ---- GET and POST "/api/instant_delay" ---------------------------------------------

aio::Awaitable<http::Response> StreamController::_api_instant_delay_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(_instant_delay_payload());
}

// Neither route writes a log line of its own.
aio::Awaitable<http::Response> StreamController::_api_instant_delay_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) { return _set_instant_delay(r); })(request);
}

}  // namespace qh
