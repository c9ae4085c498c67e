// The TikTok live settings and the category search behind the UI's panel.
#include "controller/server.hpp"

#include "http/handler_forms.hpp"
#include "infra/unicode_text.hpp"

#include <exception>

namespace qh {

namespace tiktok {

// Turns loosely typed JSON from the panel into stored text settings, and answers category searches
// through the live service. A settings request is parsed, the keys it holds are assigned to the
// controller's members, the settings are saved and the resulting status is returned. Each value
// goes through one conversion: null, false, zero and empty containers become empty text, strings
// stay as they are, and anything else takes its JSON form, so 7 becomes "7".
std::string setting_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
  if ((value.is_array() || value.is_object()) && value.empty()) return {};
  if (value.is_number() && value.get<double>() == 0.0) return {};
  return value.dump();
}

}  // namespace tiktok

namespace {

// Longest live title, in characters.
constexpr size_t TITLE_MAX = 255;

}  // namespace

aio::Awaitable<http::Response> StreamController::_api_tiktok_categories(const http::Request& request) {
  // Tested before the client is made, so that a missing token costs no call to the service. The
  // empty list keeps the shape of a successful answer.
  if (_tiktok_token.empty()) {
    co_return http::Response::json(
        {{"success", false}, {"error", "not_connected"}, {"categories", Json::array()}}, 409);
  }
  const std::string query = request.param("q").value_or("");
  std::vector<tiktok::Category> found;
  try {
    found = co_await _tiktok_client()->search_categories(query);
  } catch (const tiktok::TikTokLiveError& e) {
    co_return http::Response::json({{"success", false}, {"error", e.what()}, {"categories", Json::array()}}, 502);
  }
  Json list = Json::array();
  for (const tiktok::Category& category : found) list.push_back({{"id", category.id}, {"name", category.name}});
  co_return http::Response::json({{"success", true}, {"categories", std::move(list)}});
}

aio::Awaitable<http::Response> StreamController::_api_tiktok_settings(const http::Request& request) {
  Json body;
  bool unreadable = false;
  try {
    body = http::read_json(request);
  } catch (const std::exception&) {
    unreadable = true;
  }
  if (unreadable) co_return http::ApiError(400, "invalid json").response();
  if (!body.is_object()) co_return http::ApiError(400, "invalid payload").response();
  // An absent key leaves its setting alone, while null or "" clears it.
  if (body.contains("title")) _tiktok_title = text::cut_chars(tiktok::setting_text(body["title"]), TITLE_MAX);
  if (body.contains("category_id")) _tiktok_category_id = tiktok::setting_text(body["category_id"]);
  if (body.contains("category_name")) _tiktok_category_name = tiktok::setting_text(body["category_name"]);
  if (body.contains("audience_type")) {
    const std::string audience = tiktok::setting_text(body["audience_type"]);
    // Only "0" or "1" is ever stored: the number 1 converts to "1", but true converts to "true"
    // and so gives "0".
    _tiktok_audience_type = audience == "1" ? "1" : "0";
  }
  _fail_if_not_saved(co_await _save_settings());
  Json answer = {{"success", true}};
  const Json status = _tiktok_status_payload();
  // Merged after "success", so a status key of that name would replace it.
  for (const auto& [key, value] : status.items()) answer[key] = value;
  co_return http::Response::json(answer);
}

}  // namespace qh
