// The controller's map of stream sessions: lookup, creation on a stream's
// first record, and the taking out that ends a departure.
//
// The map's membership changes only on the loop and only under _delay_mu, so
// that the live-cut callback, which holds _delay_mu, may look a session up from
// its dispatch thread; the loop itself reads the map without the lock.
#include "controller/server.hpp"

#include <utility>

namespace qh {

StreamSession* StreamController::_session(const StreamId& stream_id) {
  std::shared_ptr<StreamSession>* entry = _sessions.get(stream_id);
  return entry ? entry->get() : nullptr;
}

const StreamSession* StreamController::_session(const StreamId& stream_id) const {
  const std::shared_ptr<StreamSession>* entry = _sessions.get(stream_id);
  return entry ? entry->get() : nullptr;
}

StreamSession& StreamController::_session_for(const StreamId& stream_id) {
  if (StreamSession* existing = _session(stream_id)) return *existing;
  auto session = std::make_shared<StreamSession>(stream_id, _session_indexes);
  std::lock_guard lock(_delay_mu);
  return *_sessions.insert_or_assign(stream_id, std::move(session));
}

const StreamSession& StreamController::_session_view(const StreamId& stream_id) const {
  static const StreamSession none{StreamId{}};
  const StreamSession* session = _session(stream_id);
  return session ? *session : none;
}

std::vector<std::pair<StreamId, BufferPtr>> StreamController::_buffers() const {
  std::vector<std::pair<StreamId, BufferPtr>> buffers;
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::buffer)) {
    buffers.emplace_back(session->id, session->buffer.value());
  }
  return buffers;
}

BufferPtr StreamController::_buffer_of(const StreamId& stream_id) const {
  const StreamSession* session = _session(stream_id);
  return session && session->buffer.has_value() ? session->buffer.value() : nullptr;
}

std::vector<RelayPtr>* StreamController::_relay_list(const StreamId& stream_id) {
  StreamSession* session = _session(stream_id);
  return session ? session->relays.get() : nullptr;
}

const std::vector<RelayPtr>* StreamController::_relay_list(const StreamId& stream_id) const {
  const StreamSession* session = _session(stream_id);
  return session ? session->relays.get() : nullptr;
}

WantedTargets* StreamController::_wanted_of(const StreamId& stream_id) {
  StreamSession* session = _session(stream_id);
  return session ? session->wanted.get() : nullptr;
}

std::vector<StreamId> StreamController::_relay_feeds() const {
  std::vector<StreamId> feeds;
  for (const StreamSession* session : sessions_in_order(_sessions, &StreamSession::relays))
    feeds.push_back(session->id);
  return feeds;
}

bool StreamController::_any_relay_list() const { return _relay_registry.feeds_with_relays() > 0; }

void StreamController::_unregister_feed(const StreamId& stream_id) {
  if (StreamSession* session = _session(stream_id)) {
    session->relays.reset();
    session->wanted.reset();
  }
  _publish_relay_registry(stream_id);
}

StreamSession* StreamController::_feed_session(const StreamId& stream_id) {
  if (_disconnected_streams.contains(stream_id)) return nullptr;
  return &_session_for(stream_id);
}

bool StreamController::_any_publisher_connected() const {
  // A session's mark is set by its publisher's connection, or (false) by a
  // frame that made its buffer first: the walk stops at the first connected.
  for (const auto& [mark, session] : _session_indexes->connected.entries()) {
    if (session->connected.value()) return true;
  }
  return false;
}

std::optional<double> StreamController::_earliest_start() const {
  if (_session_indexes->started_at.empty()) return std::nullopt;
  return *_session_indexes->started_at.begin();
}

StreamSession* StreamController::_session_to_record(const StreamId& stream_id) {
  if (_stream_departed(stream_id)) return nullptr;
  return &_session_for(stream_id);
}

bool StreamController::_note_once(const StreamId& stream_id, bool StreamSession::*mark) {
  StreamSession* session = _session_to_record(stream_id);
  return !session || !std::exchange(session->*mark, true);
}

std::shared_ptr<StreamSession> StreamController::_take_session(const StreamId& stream_id) {
  std::shared_ptr<StreamSession> taken;
  {
    std::lock_guard lock(_delay_mu);
    taken = _sessions.pop(stream_id).second;
  }
  // Out of the map, out of the walks across the streams too.
  if (taken) taken->detach_from_indexes();
  return taken;
}

bool StreamController::_any_pending_live() const {
  for (const auto& [stream_id, session] : _sessions) {
    if (session->pending_live) return true;
  }
  return false;
}

void StreamController::_clear_standby_live_gaps() {
  for (auto& [stream_id, session] : _sessions) session->standby_live_gap = false;
}

const MediaMap<int64_t>* StreamController::_stream_last_ts_of(const StreamId& stream_id) const {
  const StreamSession* session = _session(stream_id);
  return session && session->last_ts ? &*session->last_ts : nullptr;
}

}  // namespace qh
