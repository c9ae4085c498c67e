// The hotkey configuration: the default block, and the cleaning every
// configuration passes before it is used, stored or registered.
#include "hotkeys/hotkeys.hpp"
#include "infra/unicode_text.hpp"
#include "settings/settings_values.hpp"

#include <algorithm>
#include <cmath>

namespace qh::hotkeys {

namespace {

using Json = nlohmann::ordered_json;

// Accepts 1 to 16 ASCII digits or lowercase letters. "live" and "7" pass, while "Live", "-7" and
// an empty id fail, and clean_config then gives the row a made id.
bool is_binding_id(const std::string& id) {
  return !id.empty() && id.size() <= 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The row's delay in whole seconds, or none when the row is to be dropped.
std::optional<int64_t> row_delay(const Json& value, int64_t max_delay_s) {
  if (!value.is_number()) return std::nullopt;  // booleans are not numbers here
  const double d = value.get<double>();
  // NaN compares false with both bounds below, so without this test it would reach the integer
  // cast, which is undefined for it.
  if (!std::isfinite(d)) return std::nullopt;
  // The fraction is cut before the range check, so with a maximum of 60 a delay of 60.9 is kept as
  // 60, and -0.5 becomes 0 instead of dropping the row.
  const double whole = std::trunc(d);
  if (whole < 0 || whole > static_cast<double>(max_delay_s)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// Makes a row with no key: an empty code stands for unbound. clean_config fills in code, mods and
// label together or not at all.
Json binding(const std::string& id, int64_t delay_s) {
  Json row = Json::object();
  row["id"] = id;
  row["delay_s"] = delay_s;
  row["code"] = "";
  row["mods"] = Json::array();
  row["label"] = "";
  return row;
}

}  // namespace

// Both rows come without a key, so no key is bound until a configuration names one.
HotkeyConfig default_config() {
  HotkeyConfig cfg = Json::object();
  cfg["sound"] = true;
  cfg["bindings"] = Json::array({binding("live", 0), binding("delay", 30)});
  return cfg;
}

// Only a value that is not an object gives the default rows. An object whose "bindings" is not an
// array ends with an empty list instead.
HotkeyConfig clean_config(const Json& raw, int64_t max_delay_s) {
  if (!raw.is_object()) return default_config();
  HotkeyConfig out = Json::object();
  const Json& sound = settings::value(raw, "sound");
  out["sound"] = sound.is_boolean() ? sound.get<bool>() : true;
  Json rows = Json::array();
  std::set<std::string> used;
  const Json& given = settings::value(raw, "bindings");
  if (given.is_array()) {
    // The limit counts rows looked at, not rows kept: a dropped row still uses up its place, and
    // rows past the limit are ignored even then.
    const size_t examined = std::min<size_t>(given.size(), MAX_BINDINGS);
    for (size_t i = 0; i < examined; ++i) {
      const Json& element = given[i];
      if (!element.is_object()) continue;
      const auto delay = row_delay(settings::value(element, "delay_s"), max_delay_s);
      if (!delay) continue;

      // The id: a string as it is, an integer as its digits; anything else
      // never matches and takes the first free made id.
      const Json& raw_id = settings::value(element, "id");
      std::string id;
      if (raw_id.is_string()) {
        id = raw_id.get<std::string>();
      } else if (raw_id.is_number_integer()) {
        id = raw_id.dump();
      }
      // The first row to use an id keeps it. With two "live" rows the second becomes "k1", or "k2"
      // when an earlier row already holds "k1".
      if (!is_binding_id(id) || used.contains(id)) {
        id.clear();
        for (int k = 1; k <= 99 && id.empty(); ++k) {
          if (!used.contains("k" + std::to_string(k))) id = "k" + std::to_string(k);
        }
      }
      used.insert(id);

      Json row = binding(id, *delay);
      const Json& code = settings::value(element, "code");
      std::string key = code.is_string() ? code.get<std::string>() : "";
      std::vector<std::string> mods;
      if (const Json& given_mods = settings::value(element, "mods"); given_mods.is_array()) {
        // Walking MODIFIERS rather than the given list puts the names in one fixed order and
        // leaves out repeats and unknown names.
        for (const auto& modifier : MODIFIERS) {
          if (std::find(given_mods.begin(), given_mods.end(), Json(std::string(modifier.name))) != given_mods.end()) {
            mods.emplace_back(modifier.name);
          }
        }
      }
      const Json& label = settings::value(element, "label");
      // A key that is not allowed with its modifiers does not drop the row: it keeps its id and
      // delay and stays unbound.
      if (!key.empty() && binding_allowed(key, mods)) {
        row["code"] = key;
        row["mods"] = mods;
        row["label"] = label.is_string() ? text::cut_chars(label.get<std::string>(), LABEL_MAX) : "";
      }
      rows.push_back(std::move(row));
    }
  }
  out["bindings"] = std::move(rows);
  return out;
}

}  // namespace qh::hotkeys
