#pragma once
// Every per-stream container of the controller, read through one place: the
// map of stream sessions, and each container outside a session that is still
// keyed by stream (the relay registry and its tasks, the destination records
// with their failure counts, reconnection runs, flap records and announced
// sizes, the caches of headers and tracks). A container added for a stream
// outside its session belongs in this list.
// Header-only: link the test with qh_controller.
#include "controller/server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace qh::support {

struct StreamSessionProbe {
  // The names of the containers that still hold something of `id`. The
  // departed-streams set is not among them: it keeps a stream on purpose.
  static std::vector<std::string> holding(const StreamController& c, const StreamId& id) {
    std::vector<std::string> held;
    auto note = [&](const char* name, bool holds) {
      if (holds) held.emplace_back(name);
    };
    auto any_first = [&](const auto& set) {
      for (const auto& entry : set) {
        if (std::get<0>(entry) == id) return true;
      }
      return false;
    };
    note("_sessions", c._sessions.contains(id));
    note("_stream_connected", c._stream_connected.contains(id));
    note("_stream_obs_keys", c._stream_obs_keys.contains(id));
    note("_stream_buffers", c._stream_buffers.contains(id));
    note("_stream_relays", c._stream_relays.contains(id));
    note("_destinations", c._destinations.contains(id));
    note("_stream_wanted", c._stream_wanted.contains(id));
    note("_stream_relay_tasks", c._stream_relay_tasks.contains(id));
    note("_stream_await_keyframe", c._stream_await_keyframe.contains(id));
    note("_twitch_buffer_started_for", c._twitch_buffer_started_for == id);
    note("_stream_tracks", c._stream_tracks.contains(id));
    note("_stream_track_resolutions", c._stream_track_resolutions.contains(id));
    note("_stream_track_codecs", c._stream_track_codecs.contains(id));
    note("_stream_orientations", c._stream_orientations.contains(id));
    {
      std::lock_guard lock(c._delay_mu);
      note("_pending_live_streams", c._pending_live_streams.contains(id));
    }
    note("_track_choice_logged", any_first(c._track_choice_logged));
    note("_enhanced_key_warned", c._enhanced_key_warned.contains(id));
    note("_twitch_key_logged", c._twitch_key_logged.contains(id));
    note("_twitch_unused_logged", c._twitch_unused_logged.contains(id));
    bool grouped = false;
    for (const auto& [identity, group] : c._merged_twitch) grouped = grouped || (group && group->streams.contains(id));
    note("_merged_twitch", grouped);
    note("_stream_metadata", c._stream_metadata.contains(id));
    note("_stream_video_init", c._stream_video_init.contains(id));
    note("_stream_video_inits", c._stream_video_inits.contains(id));
    note("_stream_audio_init", c._stream_audio_init.contains(id));
    note("_stream_audio_init_ex", c._stream_audio_init_ex.contains(id));
    if (const auto view = c._relay_registry_snapshot()) {
      note("the published relay registry", view->relays.contains(id) || view->wanted.contains(id));
    }
    return held;
  }
};

}  // namespace qh::support
