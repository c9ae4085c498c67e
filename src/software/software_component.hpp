#pragma once
// SetupInspection: the controller's component for what it learns of the
// streamer's set-up: the broadcasting software's watcher and the OBS pages
// (the overlay and the dock) seen polling the status. Event loop only, except
// the watcher's file reads and process listing, which run on a thread of this
// component so that the loop goes on meanwhile.
#include "aio/sync.hpp"
#include "aio/types.hpp"
#include "software/streaming_software.hpp"

#include <nlohmann/ordered_map.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
  // Waits for a detection still running on the reader thread (its files are
  // read up to a bound, so this is bounded too).
  ~SetupInspection();
  SetupInspection(const SetupInspection&) = delete;
  SetupInspection& operator=(const SetupInspection&) = delete;

  // The watcher; use it from the loop only while no detection runs (tests).
  SoftwareWatcher& watcher() { return *watcher_; }
  ObsPages& obs_pages() { return obs_pages_; }
  const ObsPages& obs_pages() const { return obs_pages_; }

  // The watcher's detection of `program` (after forgetting its caches when
  // `fresh`), run on the reader thread while the awaiting task waits on its
  // loop. One at a time: a call waits for the one still running, also when
  // that one's caller has gone. An error of the detection reaches the caller.
  aio::Awaitable<Json> detect(std::string program, int ingest_port, bool fresh);

 private:
  struct Job;

  std::unique_ptr<SoftwareWatcher> watcher_;
  ObsPages obs_pages_;
  std::shared_ptr<Job> job_;  // the last detection started
  std::thread reader_;
};

}  // namespace qh::software
