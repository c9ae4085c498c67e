// Relay failure and reconnection: a relay that loses its connection is
// brought back by a run of its own, one run per (feed, destination) pair,
// damped when the destination drops again right after each reconnection,
// first through the relay's own short series of attempts, then by persistent
// attempts for as long as the feed's publisher stays connected. A TikTok
// destination whose key the ingest refuses is renewed: the old live is ended,
// a new one opened and the relay pointed at it.
//
// Event loop only. The disconnect callback never waits: it hands the work to
// a task. The maps are changed only between waits.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

log::Logger logger() { return server_log(); }

}  // namespace

// The registration of a failure: one run per (feed, destination) pair. No
// wait between the look at the running task and the store of the new one.
void StreamController::_start_reconnection(const StreamId& stream_id, const TargetIdentity& target_key) {
  if (const Destination* known = _find_destination(stream_id, target_key); known && known->reconnecting()) {
    logger()->debug("Reconnection already in progress (stream: {}, target: {})", stream_id, _safe_identity(target_key));
    return;
  }
  logger()->warn("Relay connection lost, attempting to reconnect (stream: {}, target: {})...", stream_id,
                 _safe_identity(target_key));
  if (!_any_relay_connected()) _relaying = false;
  aio::Task run =
      aio::Task::spawn(_loop().value_or(_executor()), "relay-reconnect", _reconnect_to_target(stream_id, target_key));
  _destination(stream_id, target_key).set_retry(std::move(run));
}

// A disconnect callback that follows the relay itself: the destination it
// reports is the relay's identity when the loss happens, so a relay pointed
// at a new URL and key (a renewed TikTok live) is still found by its run.
RelayForwarder::PlainCallback StreamController::_follow_relay(const StreamId& stream_id, const RelayPtr& relay) {
  std::weak_ptr<RelayForwarder> weak = relay;
  return [this, stream_id, weak](const RelayDisconnectReason& reason) {
    if (RelayPtr self = weak.lock()) _on_relay_disconnect(stream_id, _relay_target_key(self), reason);
  };
}

void StreamController::_on_relay_disconnect(const StreamId& stream_id, const TargetIdentity& target_identity,
                                            const RelayDisconnectReason& reason) {
  // The shared relay of a merged Twitch group reports under the feed its
  // callback was bound with; when that feed has left the group, the pair to
  // reconnect is that of a feed the group still carries.
  StreamId feed = stream_id;
  RelayPtr relay = _relay_by_target_key(feed, target_identity);
  if (!relay) {
    if (const auto* group = _merged_twitch.get(target_identity); group && *group && (*group)->relay) {
      for (const auto& [member, track] : (*group)->streams) {
        if (_relay_by_target_key(member, target_identity) == (*group)->relay) {
          feed = member;
          relay = (*group)->relay;
          break;
        }
      }
    }
  }
  // A late second report of a loss already mended (the reader's last-resort
  // report after the once-only one): the relay is connected again.
  if (relay && relay->is_connected()) {
    logger()->debug("Disconnect report for a connected relay ignored (reason={}, stream={}, target={})", reason, feed,
                    _safe_identity(target_identity));
    return;
  }

  logger()->warn("Relay disconnected (reason={}, stream={}, target={}), scheduling immediate reconnection", reason,
                 feed, _safe_identity(target_identity));

  const StreamSession* session = _session(feed);
  if (!(session && session->enhanced_key_warned) && _is_twitch_url(target_identity.url) &&
      _enhanced_key_missing(feed)) {
    _note_once(feed, &StreamSession::enhanced_key_warned);
    logger()->warn(
        "[{}] Twitch coupe la sortie parce que le flux est en double format alors que la cle utilisee ne l'est pas. "
        "Active la video multipiste dans OBS avec une vraie cle Twitch, ou passe la destination Twitch en « "
        "horizontal ».",
        feed);
  }

  // Registered at once rather than from a task of its own: a second report of
  // the same loss, made before that task would have run, then finds the run.
  _start_reconnection(feed, target_identity);
}

aio::Awaitable<void> StreamController::_handle_connection_failure(StreamId stream_id, TargetIdentity target_key) {
  _start_reconnection(stream_id, target_key);
  co_return;
}

aio::Awaitable<void> StreamController::_reconnect_to_target(StreamId stream_id, TargetIdentity target_key) {
  // A. The relay that stands for the destination in the feed's list now.
  RelayPtr relay = _relay_by_target_key(stream_id, target_key);
  if (!relay) {
    if (_orphaned_relays.contains(target_key)) {
      logger()->info(
          "Sortie en attente du retour d'OBS fermée par l'ingest ({}) — pas de reconnexion, OBS n'est plus là",
          _safe_identity(target_key));
    } else {
      logger()->error("No forwarder instance available for reconnection (stream: {}, target: {})", stream_id,
                      _safe_identity(target_key));
    }
    co_return;
  }

  // B. Flap damping: runs of one pair that start less than FLAP_WINDOW_S apart.
  {
    Destination& destination = _destination(stream_id, target_key);
    const double now = _mono();
    const FlapRecord last = destination.flap().value_or(FlapRecord{});
    const int streak = now - last.at < FLAP_WINDOW_S ? last.count + 1 : 0;
    destination.set_flap(FlapRecord{now, streak});
    if (streak >= 1) {
      const double wait = std::min(std::pow(2.0, std::min(streak, 5)), FLAP_MAX_DELAY_S);
      const std::string error = relay->last_connection_error().value_or("aucune");
      logger()->warn(
          "[{}] La sortie retombe immédiatement après chaque reconnexion ({} fois de suite) — nouvelle tentative dans "
          "{:.0f}s. Vérifiez la clé de stream et l'ingest ; dernière erreur : {}",
          stream_id, streak, wait, error);
      if (streak >= 3) {
        _report_incident("relay_flap", fmt::format("{} -> {} : {} rechutes consecutives, derniere erreur {}", stream_id,
                                                   _safe_identity(target_key), streak, error));
      }
      co_await _sleep(wait);
    }
  }

  // C. First recovery: the relay's own attempts (a TikTok destination first
  // tries once with renewal).
  std::exception_ptr failure;
  try {
    bool ok = false;
    if (_is_tiktok_relay(relay)) {
      ok = co_await _connect_relay_once(stream_id, relay);
      target_key = _relay_target_key(relay);
      if (!ok) ok = co_await relay->reconnect();
    } else {
      ok = co_await relay->reconnect();
    }
    if (ok) {
      logger()->info("Successfully reconnected (stream: {}, target: {})", stream_id, _safe_identity(target_key));
      _relaying = true;
      _reset_relay_baselines();
      co_await _init_relay_for_stream(relay, stream_id);
      co_return;
    }
    logger()->warn(
        "Reconnection failed after {} attempts (stream: {}, target: {}). Will retry in 30s as long as OBS stays "
        "connected.",
        RelayForwarder::MAX_RECONNECT_ATTEMPTS, stream_id, _safe_identity(target_key));
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger()->error("Error during reconnection (stream: {}): {}", stream_id, aio::describe(failure));

  // D. Persistent attempts while the feed has relays and its publisher is here.
  const auto publisher_here = [this, &stream_id] {
    const bool* connected = _session_view(stream_id).connected.get();
    return _relay_list(stream_id) && connected && *connected;
  };
  double delay = 1.0;
  while (publisher_here()) {
    co_await _sleep(delay);
    delay = relay->next_retry_delay(delay);
    if (!publisher_here()) break;
    RelayPtr current = _relay_by_target_key(stream_id, target_key);
    if (!current) break;
    relay = std::move(current);
    logger()->info(
        "Persistent reconnection attempt for stream {} target {} (network may have returned, next delay {:.0f}s)",
        stream_id, _safe_identity(target_key), delay);
    std::exception_ptr attempt_failure;
    try {
      const bool ok = co_await _connect_relay_once(stream_id, relay);
      target_key = _relay_target_key(relay);
      if (ok) {
        logger()->info("Persistent reconnection succeeded (stream: {}, target: {})", stream_id,
                       _safe_identity(target_key));
        _relaying = true;
        _reset_relay_baselines();
        co_await _init_relay_for_stream(relay, stream_id);
        co_return;
      }
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
      attempt_failure = std::current_exception();
    }
    if (attempt_failure) logger()->warn("Persistent reconnection attempt failed: {}", aio::describe(attempt_failure));
  }

  // E. Giving up: the destination leaves the feed's list (not closed here).
  if (StreamSession* session = _session(stream_id); session && session->relays.has_value()) {
    std::vector<RelayPtr>& list = *session->relays.get();
    std::erase_if(
        list, [&](const RelayPtr& r) { return _relay_identity(r->server_url(), r->broadcast_key()) == target_key; });
    if (list.empty()) session->relays.reset();
    _publish_relay_registry(stream_id);
  }
  if (!_any_relay_connected()) _relaying = false;
}

aio::Awaitable<bool> StreamController::_connect_relay_once(StreamId stream_id, RelayPtr relay) {
  co_await relay->teardown();
  if (co_await relay->connect()) co_return true;
  if (!co_await _renew_tiktok_relay(stream_id, relay)) co_return false;
  co_return co_await relay->connect();
}

// ---------------------------------------------------------------------------
// TikTok destination renewal
// ---------------------------------------------------------------------------

bool StreamController::_is_tiktok_relay(const RelayPtr& relay) {
  const auto entry = _target_entry_for_relay(relay);
  return entry && entry->provider == "tiktok";
}

aio::Awaitable<bool> StreamController::_renew_tiktok_relay(StreamId stream_id, RelayPtr relay) {
  const std::string error = text::ascii_lower(relay->last_connection_error().value_or(""));
  if (error.find("publish") == std::string::npos) co_return false;
  if (!_is_tiktok_relay(relay)) co_return false;
  const std::pair<std::string, std::string> old{relay->server_url(), relay->broadcast_key()};

  logger()->warn(
      "[{}] TikTok refuse la clé du live en cours : il a fermé ce live de son côté. Ouverture d'une nouvelle session.",
      stream_id);
  co_await _end_tiktok_session("live fermé par TikTok");
  co_await _provision_tiktok_if_needed();
  if (!_tiktok.session()) co_return false;
  const std::string url = _tiktok.session()->rtmp;
  const std::string key = _tiktok.session()->key;

  co_await relay->teardown();
  relay->retarget(url, key);
  _destination_facts_changed();
  // The relay now stands for the new destination: its record is that one's.
  _sync_destinations(stream_id);
  // Its later losses are reported under the new identity.
  relay->set_on_disconnect(_follow_relay(stream_id, relay));

  if (auto* wanted = _wanted_of(stream_id)) {
    for (ResolvedTarget& target : wanted->targets) {
      if (target.url == old.first && target.key == old.second) {
        target.url = url;
        target.key = key;
      }
    }
    _publish_relay_registry(stream_id);
  }
  co_return true;
}

}  // namespace qh
