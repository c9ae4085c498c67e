#pragma once
// The destination list's entries and what routing makes of them for relay
// creation (routing: controller/routing.cpp, routing_targets.cpp).
#include <compare>
#include <string>
#include <vector>

namespace qh {

// One destination of the settings' relay_targets list.
struct RelayTarget {
  std::string id;
  std::string name;
  std::string url;
  std::string key;                   // clear text in memory
  std::string mode = "passthrough";  // "passthrough", "horizontal", "vertical"
  std::string codec = "quality";     // "quality", "compat"
  std::string provider;              // "" or "tiktok"
  bool enabled = true;
  bool operator==(const RelayTarget&) const = default;
};

// What routing hands to relay creation.
struct ResolvedTarget {
  std::string url;
  std::string key;
  std::string mode;
  auto operator<=>(const ResolvedTarget&) const = default;
};

// What a feed's relays were last opened for: its orientation and its
// destinations in routing order (the feed's built record).
struct WantedTargets {
  std::string orientation;
  std::vector<ResolvedTarget> targets;
  bool operator==(const WantedTargets&) const = default;
};

}  // namespace qh
