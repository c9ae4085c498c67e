// Orphaned relays: when a publisher leaves without a clean unpublish, each of
// its connected relays is kept, published, for RELAY_GRACE_S. A feed that
// comes back within that time with the same destination (same URL and key)
// adopts it, and the platform sees one uninterrupted publish; otherwise the
// relay is closed politely when the time is up.
//
// Event loop only. Keeping and adopting are synchronous, so the registry never
// changes halfway through them; each orphan owns one expiry task, cancelled
// on adoption, on replacement and by the controller's stop.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "controller/server.hpp"

#include <algorithm>

namespace qh {

namespace {

log::Logger logger() { return server_log(); }

}  // namespace

bool StreamController::_orphan_relay(const StreamId& stream_id, const RelayPtr& relay) {
  // A dead connection is not worth keeping.
  if (!relay || !relay->is_connected()) return false;
  const TargetIdentity identity = _relay_target_key(relay);

  if (auto [had, previous] = _orphaned_relays.pop(identity); had) {
    previous.expiry.cancel();
    _submit_send("orphan-close", _close_relay_quietly(previous.relay));
  }

  OrphanedRelay orphan;
  orphan.relay = relay;
  if (const auto* last = _stream_last_ts_of(stream_id)) orphan.last_ts = *last;
  const StreamSession& session = _session_view(stream_id);
  orphan.anchor = session.anchor;
  if (session.video_init) orphan.video_init = *session.video_init;
  if (session.audio_init) orphan.audio_init = *session.audio_init;
  orphan.audio_init_ex = session.audio_init_ex;
  orphan.expiry = aio::Task::spawn(_ex, "orphan-expiry", _expire_orphan(identity));
  _orphaned_relays.insert_or_assign(identity, std::move(orphan));

  logger()->info("OBS parti (stream {}) — connexion sortante maintenue {:.0f}s au cas où OBS revienne", stream_id,
                 RELAY_GRACE_S);
  return true;
}

aio::Awaitable<void> StreamController::_expire_orphan(TargetIdentity identity) {
  // Adoption, replacement and stop cancel this sleep: the task then ends here.
  co_await _sleep(RELAY_GRACE_S);
  // A cancellation that came after the wake but before this point is honoured
  // too: the entry may already belong to a newer orphan of the same identity.
  co_await aio::check_cancelled();

  auto [had, orphan] = _orphaned_relays.pop(identity);
  if (!had) co_return;
  logger()->info("OBS n'est pas revenu en {:.0f}s — fermeture propre de la connexion sortante", RELAY_GRACE_S);
  co_await _close_relay_quietly(orphan.relay);

  // Nothing is held any more: the delay reset at the departure holds.
  if (_orphaned_relays.empty()) _grace_delay_ms.reset();
  if (!_any_relay_list() && _orphaned_relays.empty()) {
    _relaying = false;
    co_await _end_tiktok_session("OBS non revenu");
  }
}

aio::Awaitable<void> StreamController::_close_relay_quietly(RelayPtr relay) {
  if (!relay) co_return;
  const std::exception_ptr failure = co_await aio::failure_of(relay->disconnect());
  if (failure) logger()->debug("Erreur à la fermeture d'un relais orphelin : {}", aio::describe(failure));
}

RelayPtr StreamController::_adopt_orphaned_relay(const StreamId& stream_id, const std::string& url,
                                                 const std::string& key) {
  auto [had, orphan] = _orphaned_relays.pop(_relay_identity(url, key));
  if (!had) return nullptr;
  orphan.expiry.cancel();

  if (!orphan.relay || !orphan.relay->is_connected()) {
    logger()->info("La connexion sortante conservée est morte pendant la fenêtre de grâce — reconnexion complète");
    _submit_send("orphan-close", _close_relay_quietly(orphan.relay));
    return nullptr;
  }

  // The timeline continues from where the departed feed stopped: the media
  // path anchors the new publisher's timestamps afresh after the highest one.
  _continue_timeline(stream_id, orphan.last_ts, orphan.anchor);

  // The relay can be initialised before the new publisher has sent its own
  // headers; those replace these when they arrive.
  if (orphan.video_init || orphan.audio_init || !orphan.audio_init_ex.empty()) {
    StreamSession& session = _session_for(stream_id);
    if (orphan.video_init) session.video_init = orphan.video_init;
    if (orphan.audio_init) session.audio_init = orphan.audio_init;
    if (!orphan.audio_init_ex.empty()) session.audio_init_ex = orphan.audio_init_ex;
  }

  int64_t resume_at = 0;
  for (const auto& [media, ts] : orphan.last_ts) resume_at = std::max(resume_at, ts);
  logger()->info(
      "OBS est revenu dans la fenêtre de grâce — réutilisation de la connexion sortante existante (stream: {}, "
      "reprise à {}ms)",
      stream_id, resume_at);
  return orphan.relay;
}

}  // namespace qh
