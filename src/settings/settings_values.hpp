#pragma once
// The lenient reading rules of the settings document.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qh::settings {

// Truth of a stored value: false for false, null, zero, an empty text, an empty
// list and an empty object; true for everything else (the text "false" included).
bool truthy(const nlohmann::ordered_json& value);

// The value of `key` as a flag; `absent` when the key is missing (or doc is no object).
bool flag(const nlohmann::ordered_json& doc, std::string_view key, bool absent = false);

// The value of `key` as text: the empty text when the key is missing or its
// value counts as false, a string as it is, anything else as it prints.
std::string text(const nlohmann::ordered_json& doc, std::string_view key);

// The value of `key`, or null when missing (or doc is no object).
const nlohmann::ordered_json& value(const nlohmann::ordered_json& doc, std::string_view key);

}  // namespace qh::settings
