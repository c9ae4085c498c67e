#pragma once
// The page's language, as the settings store it and the shell reads it
// (bodies: controller/core.cpp).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

using Json = nlohmann::ordered_json;

// "en", "fr" or none.
enum class UiLanguage : uint8_t { none, en, fr };
std::optional<std::string> language_code(UiLanguage language);
// "en" or "fr"; anything else gives none.
UiLanguage language_from(const Json& value);

}  // namespace qh
