#pragma once
// The delay's mode and the answer to a delay selection (bodies:
// controller/core.cpp).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qh {

using Json = nlohmann::ordered_json;

// "live", "delayed", "building_delay" or "disconnected".
enum class DelayMode : uint8_t { live, delayed, building_delay, disconnected };
const char* to_string(DelayMode mode);

// What _select_delay answers ("/api/set_delay" sends it as its body).
struct DelaySelection {
  bool success = true;
  int64_t delay_ms = 0;
  int64_t requested_delay_ms = 0;
  int64_t max_delay_ms = 0;
  bool clamped = false;
  bool pending = false;
  int64_t target_delay_ms = 0;
  std::string mode;
  Json to_json() const;
};

}  // namespace qh
