/*
 * Reads stored JSON leniently: a missing key or a document that is no object gives a default, not
 * an exception. The flag and text readers fetch their value through one lookup and judge it by one
 * truth rule, so both agree on what counts as empty.
 */
#include "settings/settings_values.hpp"

#include "infra/pyfmt.hpp"

namespace qh::settings {

bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return false;
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN counts as true
    case nlohmann::ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::binary:
      return !value.empty();
  }
  return false;
}

const nlohmann::ordered_json& value(const nlohmann::ordered_json& doc, std::string_view key) {
  // Shared so that a reference can be returned for a missing key too; a reference to a found value
  // lasts only as long as doc keeps it.
  static const nlohmann::ordered_json null_value;
  if (!doc.is_object()) return null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

bool flag(const nlohmann::ordered_json& doc, std::string_view key, bool absent) {
  // Presence is tested first because value() gives null for a missing key and a stored null alike.
  if (!doc.is_object() || !doc.contains(key)) return absent;
  return truthy(value(doc, key));
}

std::string text(const nlohmann::ordered_json& doc, std::string_view key) {
  const auto& v = value(doc, key);
  if (!truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return pyfmt::py_str(v);
}

}  // namespace qh::settings
