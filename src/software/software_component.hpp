#pragma once
// SetupInspection: the controller's component for what it learns of the
// streamer's set-up: the broadcasting software's watcher and the OBS pages
// (the overlay and the dock) seen polling the status. Event loop only.
#include "software/streaming_software.hpp"

#include <nlohmann/ordered_map.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qh::software {

// Insertion-ordered: the settings keep the pages in the order first noted.
template <class V>
using NamedMap = nlohmann::ordered_map<std::string, V>;

// The OBS pages that poll the status, by client.
struct ObsPages {
  NamedMap<double> client_seen;  // monotonic
  NamedMap<bool> client_hidden;
  NamedMap<bool> sources_ever;          // "overlay", "dock"; stored in the settings
  std::optional<double> running_since;  // monotonic
  bool first_look = true;
  double sources_watch_start = 0.0;  // monotonic
};

class SetupInspection {
 public:
  SetupInspection() : watcher_(std::make_unique<SoftwareWatcher>()) {}

  SoftwareWatcher& watcher() { return *watcher_; }
  ObsPages& obs_pages() { return obs_pages_; }
  const ObsPages& obs_pages() const { return obs_pages_; }

 private:
  std::unique_ptr<SoftwareWatcher> watcher_;
  ObsPages obs_pages_;
};

}  // namespace qh::software
