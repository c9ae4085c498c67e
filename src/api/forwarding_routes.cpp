// The main output's destination as the UI sets it: the Twitch ingest server,
// the main stream key (memory only), the forward target (Twitch direct, a
// custom RTMP server, or multistream), and the per-stream keys map. Relays
// that are open keep their destination: the new values are read when relays
// are next opened or reconfigured. Keys are only ever shown masked.
#include "controller/server.hpp"

#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "infra/secrets.hpp"
#include "infra/unicode_text.hpp"
#include "settings/settings_values.hpp"

#include <stdexcept>
#include <string_view>

namespace qh {

namespace {

// A text field of the body: absent or null is empty; any other kind than a
// string is refused.
std::string text_or_empty(const Json& body, std::string_view key) {
  const Json& value = settings::value(body, key);
  if (value.is_null()) return {};
  return api::string_field(value, key);
}

// A text field of the forward target form: any false value is empty, a string
// is taken trimmed, any other kind is refused.
std::string form_text(const Json& body, std::string_view key) {
  const Json& value = settings::value(body, key);
  if (!settings::truthy(value)) return {};
  return text::strip(api::string_field(value, key));
}

}  // namespace

std::string StreamController::_mask_relay_key(const std::string& key) {
  // The log form differs only for the empty key.
  return key.empty() ? std::string("****") : mask_stream_key(key);
}

aio::Awaitable<http::Response> StreamController::_api_ingest_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(Json{{"server", _ingest_host_setting}});
}

aio::Awaitable<http::Response> StreamController::_api_ingest_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const std::string server = text_or_empty(api::object_body(r), "server");
    _ingest_host_setting = server;
    _fail_if_not_saved(co_await _save_settings());
    if (server.empty()) {
      server_log()->info("Twitch server set to Auto (using {})", DEFAULT_INGEST_HOST());
    } else {
      // A pasted address may carry credentials or a key.
      server_log()->info("Twitch server set to: {}", redact_url(server));
    }
    co_return http::Response::json(
        Json{{"success", true}, {"server", _ingest_host_setting}, {"effective_server", _ingest_url()}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_key_get(const http::Request& request) {
  (void)request;
  co_return http::Response::json(
      Json{{"stream_key_masked", _mask_relay_key(_stream_key)}, {"has_key", !_stream_key.empty()}});
}

aio::Awaitable<http::Response> StreamController::_api_key_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) {
    _stream_key = text_or_empty(api::object_body(r), "stream_key");
    server_log()->info("Stream key {}", _stream_key.empty() ? "cleared" : "set");
    return api::ready(http::Response::json(Json{{"success", true}, {"has_key", !_stream_key.empty()}}));
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_forward_target_get(const http::Request& request) {
  (void)request;
  Json answer = Json::object();
  answer["use_custom_rtmp"] = _use_custom_rtmp;
  answer["multistream_enabled"] = _multistream_enabled;
  answer["twitch_server"] = _ingest_host_setting;
  answer["custom_server"] = _custom_rtmp_server;
  answer["custom_stream_key_masked"] = _custom_stream_key.empty() ? std::string() : _mask_relay_key(_custom_stream_key);
  answer["has_custom_stream_key"] = !_custom_stream_key.empty();
  co_return http::Response::json(answer);
}

aio::Awaitable<http::Response> StreamController::_api_forward_target_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    bool use_custom = settings::truthy(settings::value(body, "use_custom_rtmp"));
    const std::string server = form_text(body, "custom_server");
    const std::string key = form_text(body, "custom_stream_key");
    // Every check comes before any change: a refused request leaves every
    // field as it was, the multistream flag included.
    bool multistream = _multistream_enabled;
    if (body.contains("multistream_enabled")) {
      multistream = settings::truthy(body["multistream_enabled"]);
      if (multistream) use_custom = false;  // multistream wins over custom RTMP
    }
    if (use_custom) {
      if (server.empty()) throw http::ApiError(400, "custom_server is required when custom RTMP is enabled");
      if (key.empty() && text::strip(_custom_stream_key).empty()) {
        throw http::ApiError(400, "custom_stream_key is required when custom RTMP is enabled");
      }
    }
    _multistream_enabled = multistream;
    _use_custom_rtmp = use_custom;
    _custom_rtmp_server = server;
    if (!key.empty()) _custom_stream_key = key;
    _fail_if_not_saved(co_await _save_settings());
    co_return http::Response::json(Json{{"success", true},
                                        {"use_custom_rtmp", _use_custom_rtmp},
                                        {"forward_server", _forward_server_url()},
                                        {"has_stream_key", !_forward_stream_key().empty()}});
  })(request);
}

aio::Awaitable<http::Response> StreamController::_api_stream_keys_get(const http::Request& request) {
  (void)request;
  Json keys = Json::object();
  for (const auto& [index, key] : _custom_stream_keys) keys[index] = _mask_relay_key(key);
  co_return http::Response::json(Json{{"stream_keys", keys}, {"use_custom_rtmp", _use_custom_rtmp}});
}

aio::Awaitable<http::Response> StreamController::_api_stream_keys_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    const Json posted = body.contains("stream_keys") ? body["stream_keys"] : Json::object();
    if (!posted.is_object()) throw http::ApiError(400, "stream_keys must be a dictionary");
    // The posted map replaces the stored one whole. Emptiness is judged
    // before trimming: a value of blanks is kept, as an empty key.
    OrderedMap<std::string, std::string> keys;
    std::vector<std::string> indices;
    for (const auto& [index, value] : posted.items()) {
      if (!settings::truthy(value)) continue;
      keys.insert_or_assign(index, text::strip(value.is_string() ? value.get<std::string>() : value.dump()));
    }
    for (const auto& entry : keys) indices.push_back(entry.first);
    _custom_stream_keys = std::move(keys);
    const std::optional<std::string> not_saved = co_await _save_settings();
    server_log()->info("Stream keys updated: {}", pyfmt::py_list(indices));
    _fail_if_not_saved(not_saved);
    co_return http::Response::json(
        Json{{"success", true}, {"stream_keys_count", static_cast<int64_t>(_custom_stream_keys.size())}});
  })(request);
}

}  // namespace qh
