// The user's extra delay presets: the cleaning that every list passes, from
// the settings file or from the page, and the route that serves and replaces
// the list.
#include "controller/server.hpp"
#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "settings/settings_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qh {

std::vector<int> StreamController::_clean_delay_presets(const Json& raw) {
  const auto limit = static_cast<int64_t>(std::trunc(buffer_seconds));
  std::vector<int> kept;
  if (!raw.is_array()) return kept;
  for (const auto& element : raw) {
    // Numbers only (a boolean is no number here); a value that is not finite
    // is as unusable as a text.
    if (!element.is_number()) continue;
    int64_t whole;
    if (element.is_number_unsigned()) {
      const uint64_t u = element.get<uint64_t>();
      if (u > static_cast<uint64_t>(limit)) continue;
      whole = static_cast<int64_t>(u);
    } else if (element.is_number_integer()) {
      whole = element.get<int64_t>();
    } else {
      const double d = element.get<double>();
      if (!std::isfinite(d) || std::fabs(d) > 1e15) continue;  // far beyond any capacity
      whole = pyfmt::py_round(d);                              // halves to the even neighbour
    }
    if (whole < 1 || whole > limit || whole > std::numeric_limits<int>::max()) continue;
    if (std::find(BASE_DELAY_PRESETS_S.begin(), BASE_DELAY_PRESETS_S.end(), whole) != BASE_DELAY_PRESETS_S.end()) {
      continue;
    }
    if (std::find(kept.begin(), kept.end(), whole) != kept.end()) continue;
    kept.push_back(static_cast<int>(whole));
  }
  std::sort(kept.begin(), kept.end());
  if (kept.size() > static_cast<size_t>(MAX_EXTRA_DELAY_PRESETS)) kept.resize(MAX_EXTRA_DELAY_PRESETS);
  return kept;
}

}  // namespace qh

// ---- "/api/delay_presets" ---------------------------------------------------------

namespace qh {

aio::Awaitable<http::Response> StreamController::_api_delay_presets_get(const http::Request& request) {
  (void)request;
  Json answer = Json::object();
  answer["base"] = BASE_DELAY_PRESETS_S;
  answer["custom"] = _delay_presets;
  answer["max_custom"] = MAX_EXTRA_DELAY_PRESETS;
  answer["max_seconds"] = static_cast<int64_t>(std::trunc(buffer_seconds));
  co_return http::Response::json(answer);
}

aio::Awaitable<http::Response> StreamController::_api_delay_presets_set(const http::Request& request) {
  Json body;
  try {
    body = http::read_json(request);
  } catch (const http::BodyReadError&) {
    throw http::ApiError(400, "invalid_json");
  } catch (const http::JsonDecodeError&) {
    throw http::ApiError(400, "invalid_json");
  }
  const Json& custom = settings::value(body, "custom");
  if (!custom.is_array()) throw http::ApiError(400, "custom_required");
  _delay_presets = _clean_delay_presets(custom);
  _fail_if_not_saved(co_await _save_settings());
  co_return http::Response::json(Json{{"success", true}, {"custom", _delay_presets}});
}

}  // namespace qh
