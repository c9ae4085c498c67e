// Live reconfiguration of destinations: the relays of every live feed are
// brought in line with what routing wants now, touching as little as
// possible. A feed that only lost destinations has those relays closed; one
// that only gained some has new relays opened beside the running ones; any
// other change closes the feed's relays and opens them again (the rebuild).
//
// Event loop only. Reconfigurations run one after another (_relay_config_lock):
// two that overlapped would both decide from the same built record while the
// other waits on the network, and could open a destination twice or close
// what the other just opened.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"

#include <algorithm>
#include <set>

namespace qh {

namespace {

log::Logger logger() { return server_log(); }

using TargetSet = std::set<ResolvedTarget>;

bool proper_subset(const TargetSet& small, const TargetSet& large) {
  return small.size() < large.size() && std::includes(large.begin(), large.end(), small.begin(), small.end());
}

TargetSet minus(const TargetSet& a, const TargetSet& b) {
  TargetSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Cancels and forgets the feed's reconnection runs.
void cancel_retries(StreamController& c, const StreamId& stream_id) {
  for (const aio::Task& task : c._take_retries(stream_id)) {
    if (!task.done()) task.cancel();
  }
}

}  // namespace

// Forgets every merged group whose shared relay is `relay`.
void StreamController::_drop_groups_of(const RelayPtr& relay) {
  std::vector<TargetIdentity> keys;
  for (const auto& [identity, group] : _merged_twitch) {
    if (group && group->relay == relay) keys.push_back(identity);
  }
  for (const auto& identity : keys) _merged_twitch.erase(identity);
}

// The rebuild of one feed: its relays closed, then opened afresh. Returns
// whether its connect asked for an overlap resolution that it could not run
// itself (this reconfiguration holds the lock; the caller runs it after).
aio::Awaitable<bool> StreamController::_rebuild_feed(StreamId stream_id) {
  logger()->info("Relay config changed — rebuilding relays (stream: {})", stream_id);
  if (StreamSession* session = _session(stream_id)) {
    if (std::optional<aio::Task> task = session->relay_task.take(); task && *task && !task->done()) task->cancel();
  }

  const std::vector<RelayPtr>* registered = _relay_list(stream_id);
  const std::vector<RelayPtr> relays = registered ? *registered : std::vector<RelayPtr>{};
  for (const RelayPtr& relay : relays) {
    // The shared Twitch relay of a merged group: the feed leaves the group
    // first; the connection stays with the other feed, and the connect below
    // joins the group again. Closed only when no other feed uses it.
    if (auto group = _merged_group_for_relay(relay)) {
      group->streams.erase(stream_id);
      if (!group->streams.empty()) continue;
      _drop_groups_of(relay);
    }
    const std::exception_ptr failure = co_await aio::failure_of(relay->disconnect());
    if (failure) logger()->warn("Error disconnecting relay during reconfigure: {}", aio::describe(failure));
  }
  _unregister_feed(stream_id);
  cancel_retries(*this, stream_id);
  // The publisher left while its relays were closed: its departure has taken
  // care of the feed, nothing is opened again for it.
  if (_disconnected_streams.contains(stream_id)) co_return false;

  // The connect's own overlap resolution would wait for this reconfiguration
  // to end: it is held back here and run by the caller instead.
  const bool was_resolving = _resolving_overlap;
  _resolving_overlap = true;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{_resolving_overlap, was_resolving};
  co_await _connect_to_targets(stream_id);
  co_return !was_resolving && _multistream_mode() && _relay_list(stream_id) &&
      (_carries_both_orientations(stream_id) || _is_enhanced_feed(stream_id));
}

// One pass over the live feeds. Returns whether a rebuilt feed asks for an
// overlap resolution.
aio::Awaitable<bool> StreamController::_reconfigure_feeds() {
  const bool anyone_connected = _any_publisher_connected();
  if (anyone_connected) co_await _provision_tiktok_if_needed();

  std::vector<StreamId> feeds = _relay_feeds();
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::connected)) {
    if (!_relay_list(session->id)) feeds.push_back(session->id);
  }

  bool overlap = false;
  for (const StreamId& stream_id : feeds) {
    const bool* connected = _session_view(stream_id).connected.get();
    if (!connected || !*connected) continue;

    const std::string orientation = _detect_stream_orientation(stream_id);
    const std::vector<ResolvedTarget> wanted = _effective_relay_targets(stream_id, orientation);
    const TargetSet wanted_set(wanted.begin(), wanted.end());
    const WantedTargets* registered = _wanted_of(stream_id);
    const std::optional<WantedTargets> built = registered ? std::optional(*registered) : std::nullopt;

    if (!built && wanted.empty()) continue;
    std::optional<TargetSet> built_set;
    if (built && built->orientation == orientation) built_set.emplace(built->targets.begin(), built->targets.end());
    if (built_set && *built_set == wanted_set) continue;

    if (built_set && proper_subset(wanted_set, *built_set)) {
      co_await _detach_removed_targets(stream_id, minus(*built_set, wanted_set));
      if (StreamSession* session = _feed_session(stream_id)) session->wanted.set(WantedTargets{orientation, wanted});
      _publish_relay_registry(stream_id);
      _relaying = _any_relay_connected();
      continue;
    }
    if (built_set && proper_subset(*built_set, wanted_set)) {
      if (co_await _attach_added_targets(stream_id, orientation, minus(wanted_set, *built_set))) {
        // Asked again: the attach may have renewed the TikTok live.
        if (StreamSession* session = _feed_session(stream_id)) {
          session->wanted.set(WantedTargets{orientation, _effective_relay_targets(stream_id, orientation)});
        }
        _publish_relay_registry(stream_id);
        _relaying = _any_relay_connected();
        continue;
      }
    }
    if (co_await _rebuild_feed(stream_id)) overlap = true;
  }

  if (tiktok_live().session() && !_has_tiktok_target()) co_await _end_tiktok_session("destination TikTok désactivée");
  co_return overlap;
}

// The second pass of a reconfiguration (the overlap resolution).
aio::Awaitable<void> StreamController::_reconfigure_feeds_again() { co_await _reconfigure_feeds(); }

aio::Awaitable<void> StreamController::_apply_relay_config_live() {
  auto guard = co_await _relay_config_lock.acquire();
  // The list may have changed under relays that stay.
  _destination_facts_changed();
  if (!co_await _reconfigure_feeds()) co_return;

  // A rebuilt feed now carries both orientations or is an Enhanced feed:
  // another feed may have to give up destinations that routing now leaves to
  // it. Its connect would have run this; it runs here, once, never nested.
  co_await _resolve_overlap_once(_reconfigure_feeds_again());
}

aio::Awaitable<void> StreamController::_resolve_overlap_once(aio::Awaitable<void> pass) {
  _resolving_overlap = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{_resolving_overlap};
  if (const auto failure = co_await aio::failure_of(std::move(pass))) {
    logger()->error("Error resolving stream overlap: {}", aio::describe(failure));
  }
}

aio::Awaitable<bool> StreamController::_detach_removed_targets(StreamId stream_id, std::set<ResolvedTarget> removed) {
  for (const ResolvedTarget& target : removed) {
    const TargetIdentity identity = _relay_identity(target.url, target.key);
    const RelayPtr relay = _relay_by_target_key(stream_id, identity);
    if (Destination* destination = _find_destination(stream_id, identity)) {
      if (aio::Task task = destination->take_retry(); task && !task.done()) task.cancel();
      destination->set_failures(0);
      destination->forget_announced();
    }
    if (!relay) continue;

    // Out of the list before it is closed: the media path stops sending to it now.
    if (auto* list = _relay_list(stream_id)) {
      std::vector<RelayPtr> rest;
      for (const RelayPtr& r : *list) {
        if (r != relay) rest.push_back(r);
      }
      *list = std::move(rest);
      _publish_relay_registry(stream_id);
    }

    if (auto group = _merged_group_for_relay(relay)) {
      group->streams.erase(stream_id);
      if (!group->streams.empty()) {
        logger()->info("Flux {} détaché du relay Twitch partagé (flux restants : {})", stream_id,
                       pyfmt::py_list(group->streams.keys()));
        continue;
      }
      _drop_groups_of(relay);
    }

    logger()->info("Destination retirée du flux {} : {}", stream_id, _safe_identity(identity));
    const std::exception_ptr failure = co_await aio::failure_of(relay->disconnect());
    if (failure) logger()->warn("Error disconnecting removed target: {}", aio::describe(failure));
  }
  co_return true;
}

aio::Awaitable<bool> StreamController::_attach_added_targets(StreamId stream_id, std::string orientation,
                                                             std::set<ResolvedTarget> added) {
  // The merged dual-format relay is set up only by the feed's connect.
  if (_multistream_mode()) {
    for (const ResolvedTarget& target : added) {
      if (_is_twitch_url(target.url) && target.mode == "passthrough") co_return false;
    }
  }
  const uint32_t rtmp_id = _outbound_rtmp_stream_id(stream_id, orientation);
  for (const ResolvedTarget& target : added) {
    const TargetIdentity identity = _relay_identity(target.url, target.key);
    if (_relay_by_target_key(stream_id, identity)) continue;  // never opened twice on a feed

    // The publisher left while an earlier one connected: its departure has
    // closed what the feed had, nothing more is opened for it.
    StreamSession* session = _feed_session(stream_id);
    if (!session) co_return true;
    RelayPtr relay = _new_relay(target.url, target.key, rtmp_id, {});
    relay->set_on_disconnect(_follow_relay(stream_id, relay));
    // In the list before it connects: it gets frames once it is up.
    if (!session->relays.has_value()) session->relays.set({});
    session->relays.get()->push_back(relay);
    _publish_relay_registry(stream_id);
    logger()->info("Destination ajoutée au flux {} : {}", stream_id, _safe_identity(identity));

    if (co_await _connect_relay_once(stream_id, relay)) {
      co_await _init_relay_for_stream(relay, stream_id);
    } else {
      const TargetIdentity current = _relay_target_key(relay);
      logger()->warn("Failed to connect target {} (stream: {}) — scheduling retry", _safe_identity(current), stream_id);
      // It registers the background retry (owned by the destination's record) and returns at once.
      co_await _handle_connection_failure(stream_id, current);
    }
  }
  co_return true;
}

}  // namespace qh
