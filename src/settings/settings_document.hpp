#pragma once
// Helpers of the settings document shared by its readers and writers.
#include <nlohmann/json.hpp>

namespace qh::settings {

// The truth value of a stored value: false, null, the number 0, the empty
// text, the empty list and the empty map are false; every other value is true
// (the text "false" included).
bool json_truth(const nlohmann::ordered_json& value);

}  // namespace qh::settings
