#pragma once
// The records of the settings' profiles (src/settings/).
#include <nlohmann/json.hpp>

#include <string>

namespace qh {

using Json = nlohmann::ordered_json;

// The profile-scoped "instant_delay" block.
struct InstantDelaySettings {
  bool enabled = false;
  int preload_s = 60;  // one of INSTANT_PRELOAD_CHOICES
  // The preload_s that the settings stored as a real number (120.0): written
  // back in that form while preload_s keeps that value; 0 for none.
  int preload_stored_real = 0;
  bool operator==(const InstantDelaySettings&) const = default;
};

// One named profile of the settings document.
struct SettingsProfile {
  std::string id;
  std::string name;
  Json data = Json::object();
  bool operator==(const SettingsProfile&) const = default;
};

}  // namespace qh
