#pragma once
// The one way tests reach StreamController's private state: an accessor per
// field, named as the field without its leading underscore
// (`ControllerProbe::delay_ms(c)` is `c._delay_ms`), and the list of every
// per-stream container.
// Header-only: link the test with qh_controller.
#include "controller/server.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qh::support {

// StreamController names this struct its friend.
struct ControllerProbe {
  // One field of every stream's session, reached as a map keyed by stream in
  // the order the field was first set. Setting the field of a stream without a
  // session makes its session.
  template <class T>
  class SessionFieldMap {
   public:
    SessionFieldMap(StreamController& c, FirstSetOrdered<T> StreamSession::*field) : c_(c), field_(field) {}

    T* get(const StreamId& id) {
      StreamSession* session = c_._session(id);
      return session ? (session->*field_).get() : nullptr;
    }
    bool contains(const StreamId& id) { return get(id) != nullptr; }
    T& at(const StreamId& id) {
      if (T* value = get(id)) return *value;
      throw std::out_of_range("no such stream");
    }
    T& operator[](const StreamId& id) {
      if (!contains(id)) insert_or_assign(id, T{});
      return at(id);
    }
    void insert_or_assign(const StreamId& id, T value) { (c_._session_for(id).*field_).set(std::move(value)); }
    size_t erase(const StreamId& id) {
      StreamSession* session = c_._session(id);
      if (!session || !(session->*field_).has_value()) return 0;
      (session->*field_).reset();
      return 1;
    }
    void clear() {
      for (auto& [id, session] : c_._sessions) (session.get()->*field_).reset();
    }
    // The streams holding the field, in order, with their values.
    std::vector<std::pair<StreamId, T>> items() const {
      std::vector<std::pair<StreamId, T>> found;
      for (const StreamSession* session : sessions_in_order(c_._sessions, field_)) {
        found.emplace_back(session->id, (session->*field_).value());
      }
      return found;
    }
    size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    std::vector<StreamId> keys() const {
      std::vector<StreamId> found;
      for (auto& [id, value] : items()) found.push_back(id);
      return found;
    }
    // Range-for walks a snapshot taken at its start.
    auto begin() {
      snapshot_ = items();
      return snapshot_.begin();
    }
    auto end() { return snapshot_.end(); }

   private:
    StreamController& c_;
    FirstSetOrdered<T> StreamSession::*field_;
    std::vector<std::pair<StreamId, T>> snapshot_;
  };
#define QH_PROBE_FIELD(name)                                   \
  static auto& name(StreamController& c) { return c._##name; } \
  static const auto& name(const StreamController& c) { return c._##name; }
  QH_PROBE_FIELD(config)
  QH_PROBE_FIELD(services)
  QH_PROBE_FIELD(running)
  QH_PROBE_FIELD(event_loop)
  QH_PROBE_FIELD(connected)
  QH_PROBE_FIELD(mode)
  QH_PROBE_FIELD(delay_ms)
  QH_PROBE_FIELD(started_at)
  QH_PROBE_FIELD(version)
  QH_PROBE_FIELD(ingest_config)
  QH_PROBE_FIELD(ingest_server)
  QH_PROBE_FIELD(web_app)
  QH_PROBE_FIELD(settings_saves)
  QH_PROBE_FIELD(origin_check_enabled)
  QH_PROBE_FIELD(origin_allowed)
  QH_PROBE_FIELD(ingest_task)
  QH_PROBE_FIELD(watchdog_task)
  QH_PROBE_FIELD(health_task)
  QH_PROBE_FIELD(freeze_task)
  QH_PROBE_FIELD(lifecycle_lock)
  QH_PROBE_FIELD(ring_log)
  QH_PROBE_FIELD(inflight_limit)
  QH_PROBE_FIELD(inflight_async)
  QH_PROBE_FIELD(sessions)
  QH_PROBE_FIELD(disconnected_streams)
  QH_PROBE_FIELD(twitch_buffer_started_for)
  QH_PROBE_FIELD(resolving_overlap)
  QH_PROBE_FIELD(delay_mu)
  QH_PROBE_FIELD(bypass_queued)
  QH_PROBE_FIELD(bypass_dropped)
  QH_PROBE_FIELD(stream_key)
  QH_PROBE_FIELD(relaying)
  QH_PROBE_FIELD(destinations)
  QH_PROBE_FIELD(destination_facts_gen)
  QH_PROBE_FIELD(max_fails)
  QH_PROBE_FIELD(orphaned_relays)
  QH_PROBE_FIELD(grace_delay_ms)
  QH_PROBE_FIELD(merged_twitch)
  QH_PROBE_FIELD(relay_config_lock)
  QH_PROBE_FIELD(submitted_sends)
  QH_PROBE_FIELD(submitted_sweep_at)
  QH_PROBE_FIELD(dump_counts)
  QH_PROBE_FIELD(rx_count)
  QH_PROBE_FIELD(tx_count)
  QH_PROBE_FIELD(release_order_mu)
  QH_PROBE_FIELD(thread_joins)
  QH_PROBE_FIELD(counters_session)
  QH_PROBE_FIELD(frames_dropped_no_relay)
  QH_PROBE_FIELD(frames_gated)
  QH_PROBE_FIELD(frames_superseded)
  QH_PROBE_FIELD(semaphore_timeouts)
  QH_PROBE_FIELD(last_forward_counters)
  QH_PROBE_FIELD(forward_gap_total)
  QH_PROBE_FIELD(last_video_out_at)
  QH_PROBE_FIELD(fps_drop_start)
  QH_PROBE_FIELD(fps_drop_count)
  QH_PROBE_FIELD(fps_drop_logged_at)
  QH_PROBE_FIELD(stream_video_codec)
  QH_PROBE_FIELD(auto_send_logs)
  QH_PROBE_FIELD(auto_update_boot)
  QH_PROBE_FIELD(twitter_prompt_seen)
  QH_PROBE_FIELD(tutorial_seen)
  QH_PROBE_FIELD(streaming_software)
  QH_PROBE_FIELD(language)
  QH_PROBE_FIELD(profiles_active)
  QH_PROBE_FIELD(profiles)
  QH_PROBE_FIELD(ingest_host_setting)
  QH_PROBE_FIELD(use_custom_rtmp)
  QH_PROBE_FIELD(custom_rtmp_server)
  QH_PROBE_FIELD(custom_stream_key)
  QH_PROBE_FIELD(custom_stream_keys)
  QH_PROBE_FIELD(relay_targets)
  QH_PROBE_FIELD(unreadable_relay_targets)
  QH_PROBE_FIELD(relay_swap_orientation)
  QH_PROBE_FIELD(multistream_enabled)
  QH_PROBE_FIELD(tiktok_token)
  QH_PROBE_FIELD(tiktok_username)
  QH_PROBE_FIELD(tiktok_title)
  QH_PROBE_FIELD(tiktok_category_id)
  QH_PROBE_FIELD(tiktok_category_name)
  QH_PROBE_FIELD(tiktok_audience_type)
  QH_PROBE_FIELD(overlay_variant)
  QH_PROBE_FIELD(overlay_variants)
  QH_PROBE_FIELD(delay_presets)
  QH_PROBE_FIELD(hotkeys_cfg)
  QH_PROBE_FIELD(delay_share_enabled)
  QH_PROBE_FIELD(delay_share_id)
  QH_PROBE_FIELD(delay_share_secret)
  QH_PROBE_FIELD(instant_delay)
  QH_PROBE_FIELD(registry_feed_writes)
#undef QH_PROBE_FIELD
  // Each stream's delay buffer, as a map keyed by stream.
  static SessionFieldMap<BufferPtr> stream_buffers(StreamController& c) { return {c, &StreamSession::buffer}; }
  // Each stream's relay-opening task, as a map keyed by stream.
  static SessionFieldMap<aio::Task> stream_relay_tasks(StreamController& c) { return {c, &StreamSession::relay_task}; }
  // Each feed's relays and the destinations they were opened for, as maps
  // keyed by stream (a writer republishes the registry itself).
  static SessionFieldMap<std::vector<RelayPtr>> stream_relays(StreamController& c) {
    return {c, &StreamSession::relays};
  }
  static SessionFieldMap<WantedTargets> stream_wanted(StreamController& c) { return {c, &StreamSession::wanted}; }
  // A hotkey press as the loop runs it, and its outcome.
  static aio::Awaitable<void> on_hotkey(StreamController& c, std::string id) { return c._on_hotkey(std::move(id)); }
  static std::string hotkey_outcome(StreamController& c, int64_t delay_ms) {
    return c._hotkey_outcome(delay_ms).get<std::string>();
  }
  // The TikTok service client for the current token and base.
  static std::shared_ptr<tiktok::TikTokLiveClient> tiktok_client(StreamController& c) { return c._tiktok_client(); }
  static aio::Awaitable<void> refresh_tiktok_account(StreamController& c) { return c._refresh_tiktok_account(); }
  static aio::Awaitable<void> provision_tiktok(StreamController& c) { return c._provision_tiktok_if_needed(); }
  static aio::Awaitable<void> end_tiktok_session(StreamController& c, std::string reason) {
    return c._end_tiktok_session(std::move(reason));
  }
  static std::pair<std::string, std::string> resolved_target(StreamController& c, const RelayTarget& entry) {
    return c._resolved_target(entry);
  }

  // Every per-stream container: the map of stream sessions (whatever a
  // session holds goes with it, the buffer, the relay-opening task and the
  // feed's relays included), and each container outside a session that is
  // still keyed by stream (the destination records, the merged groups, the
  // published registry). A container added for a stream outside its session
  // belongs in this list.
  // The names of the containers that still hold something of `id`. The
  // departed-streams set is not among them: it keeps a stream on purpose.
  static std::vector<std::string> holding(const StreamController& c, const StreamId& id) {
    std::vector<std::string> held;
    auto note = [&](const char* name, bool holds) {
      if (holds) held.emplace_back(name);
    };
    note("_sessions", c._sessions.contains(id));
    note("_destinations", c._destinations.contains(id));
    note("_twitch_buffer_started_for", c._twitch_buffer_started_for == id);
    bool grouped = false;
    for (const auto& [identity, group] : c._merged_twitch) grouped = grouped || (group && group->streams.contains(id));
    note("_merged_twitch", grouped);
    note("the published relay registry", c._relay_registration(id) != nullptr);
    return held;
  }
  // The one mask the API shows a stored key in.
  static std::string mask_relay_key(const std::string& key) { return StreamController::_mask_relay_key(key); }
};

}  // namespace qh::support
