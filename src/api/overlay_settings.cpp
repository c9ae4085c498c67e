// Overlay settings as stored: the style blocks read from the settings
// document (older flat form included) and the one normalisation of the
// background opacity, and the route through which the UI reads and changes
// them.
#include "controller/server.hpp"
#include "api/body_forms.hpp"
#include "http/handler_forms.hpp"
#include "infra/pyfmt.hpp"
#include "infra/unicode_text.hpp"
#include "settings/settings_values.hpp"

#include <algorithm>
#include <stdexcept>
#include <charconv>
#include <cmath>

namespace qh {

namespace {

bool is_variant(const Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  return std::find(StreamController::OVERLAY_VARIANTS.begin(), StreamController::OVERLAY_VARIANTS.end(), text) !=
         StreamController::OVERLAY_VARIANTS.end();
}

// The style fields of `block`, in the block's own order.
Json style_fields(const Json& block) {
  Json out = Json::object();
  for (auto it = block.begin(); it != block.end(); ++it) {
    const auto& fields = StreamController::OVERLAY_FIELDS;
    if (std::find(fields.begin(), fields.end(), it.key()) != fields.end()) out[it.key()] = it.value();
  }
  return out;
}

// A text read as a decimal number the way the settings have always been read:
// white space around it, a sign, an exponent, "inf" and "nan" allowed.
std::optional<double> number_from_text(const std::string& raw) {
  std::string t = text::strip(raw);
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

std::pair<std::string, OrderedMap<std::string, Json>> StreamController::_load_overlay_config(const Json& saved_in) {
  static const Json empty = Json::object();
  const Json& saved = saved_in.is_object() ? saved_in : empty;

  OrderedMap<std::string, Json> blocks;
  const auto variants = saved.find("variants");
  if (variants != saved.end() && variants->is_object()) {
    for (auto it = variants->begin(); it != variants->end(); ++it) {
      if (is_variant(Json(it.key())) && it.value().is_object()) blocks.insert_or_assign(it.key(), style_fields(*it));
    }
  } else {
    // The older flat form: the object itself is the "chip" block.
    blocks.insert_or_assign(std::string(DEFAULT_OVERLAY_VARIANT), style_fields(saved));
  }

  Json chip = OVERLAY_CHIP_DEFAULTS();
  if (const Json* read = blocks.get(std::string(DEFAULT_OVERLAY_VARIANT))) {
    for (auto it = read->begin(); it != read->end(); ++it) chip[it.key()] = it.value();
  }
  blocks.insert_or_assign(std::string(DEFAULT_OVERLAY_VARIANT), std::move(chip));

  for (auto& [name, block] : blocks) {
    if (auto it = block.find("bg_opacity"); it != block.end()) *it = _normalize_bg_opacity(*it);
  }

  const auto variant = saved.find("variant");
  std::string active = variant != saved.end() && is_variant(*variant) ? variant->get<std::string>()
                                                                      : std::string(DEFAULT_OVERLAY_VARIANT);
  return {std::move(active), std::move(blocks)};
}

double StreamController::_normalize_bg_opacity(const Json& value, int default_value) {
  std::optional<double> number;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = number_from_text(value.get<std::string>());
  }
  // A value that is no number, NaN included, gives the default: NaN has no
  // place in a JSON file.
  if (!number || std::isnan(*number)) return static_cast<double>(default_value);
  if (*number <= 0) return 0.0;
  if (*number <= 1) *number *= 100;  // a fraction, as older files hold it
  return std::min(*number, 100.0);
}

// The active style's block with its name added under "variant".
Json StreamController::_widget_settings() const {
  Json out = Json::object();
  if (auto it = _overlay_variants.find(_overlay_variant); it != _overlay_variants.end()) out = it->second;
  out["variant"] = _overlay_variant;
  return out;
}

// ---- "/api/overlay_settings" -------------------------------------------------------

aio::Awaitable<http::Response> StreamController::_api_widget_get(const http::Request& request) {
  (void)request;
  Json variants = Json::object();
  for (const auto& [name, block] : _overlay_variants) variants[name] = block;
  co_return http::Response::json(Json{{"variant", _overlay_variant}, {"variants", variants}});
}

aio::Awaitable<http::Response> StreamController::_api_widget_set(const http::Request& request) {
  return http::guarded([this](const http::Request& r) -> aio::Awaitable<http::Response> {
    const Json body = api::object_body(r);
    const Json& variant = settings::value(body, "variant");
    if (!variant.is_null() && !is_variant(variant)) {
      throw http::ApiError(400, "unknown overlay variant: " + pyfmt::py_str(variant));
    }
    if (!variant.is_null()) _overlay_variant = variant.get<std::string>();
    const std::string target = variant.is_null() ? _overlay_variant : variant.get<std::string>();
    Json& block = _overlay_variants[target];
    if (!block.is_object()) block = Json::object();
    std::vector<std::string> fields;
    for (const auto field : OVERLAY_FIELDS) {
      const std::string name(field);
      if (!body.contains(name)) continue;
      block[name] = name == "bg_opacity" ? Json(_normalize_bg_opacity(body[name])) : body[name];
      fields.push_back(name);
    }
    std::sort(fields.begin(), fields.end());
    _fail_if_not_saved(co_await _save_settings());
    server_log()->info("Overlay settings saved: active={} target={} fields={}", _overlay_variant, target,
                       pyfmt::py_list(fields));
    Json variants = Json::object();
    for (const auto& [name, style] : _overlay_variants) variants[name] = style;
    co_return http::Response::json(Json{
        {"success", true}, {"variant", _overlay_variant}, {"variants", variants}, {"settings", _widget_settings()}});
  })(request);
}

}  // namespace qh
