// Publisher events: a publisher connecting (and taking over a silent older
// connection), sending its key and its metadata, and leaving.
//
// Event loop only. Each handler runs to its end before the ingest reads the
// connection's next message. A stream's relay-opening task is owned by its
// session: the departure and the controller's stop cancel it, and its own end
// forgets it only while the session still holds that task.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "telemetry/usage_stats.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <stdexcept>

namespace qh {

namespace {

log::Logger logger() { return server_log(); }

// Each relay-opening task gets a name of its own, so that its end can tell
// whether its stream's session still holds itself or a newer task.
std::atomic<uint64_t> relay_task_serial{0};

// The relay-opening task of one stream: relay management's own run, then the
// stream's session forgets it when it still holds this task (a newer task of
// the same stream stays visible as in progress).
aio::Awaitable<void> relay_task_body(StreamController* controller, StreamId stream_id, std::string name) {
  auto forget = [controller, &stream_id, &name] {
    StreamSession* session = controller->_session(stream_id);
    const aio::Task* entry = session ? session->relay_task.get() : nullptr;
    if (entry && entry->name() == name) session->relay_task.reset();
  };
  try {
    // The spawner stores this task before it does anything (a spawn from the
    // loop's own thread would otherwise run it inline up to its first wait).
    co_await aio::yield();
    co_await controller->_connect_to_targets(stream_id);
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

using Sessions = IndexedOrderedMap<StreamId, std::shared_ptr<StreamSession>>;

bool any_relay_task_pending(const Sessions& sessions) {
  const std::vector<const StreamSession*> holders = sessions_in_order(sessions, &StreamSession::relay_task);
  return std::any_of(holders.begin(), holders.end(), [](const StreamSession* session) {
    return !session->relay_task.value().done();
  });
}

bool relay_task_running(const StreamSession* session) {
  const aio::Task* task = session ? session->relay_task.get() : nullptr;
  return task && !task->done();
}

// The streams holding a relay-opening task, in the order each got its first.
std::vector<StreamId> relay_task_streams(const Sessions& sessions) {
  std::vector<StreamId> streams;
  for (const StreamSession* session : sessions_in_order(sessions, &StreamSession::relay_task)) {
    streams.push_back(session->id);
  }
  return streams;
}

// Creates the stream's relay-opening task on the recorded loop and hands it to
// the stream's session; throws std::runtime_error when no loop is recorded.
void spawn_relay_task(StreamController& c, const StreamId& stream_id) {
  const std::optional<aio::Executor> loop = c._loop();
  if (!loop) throw std::runtime_error("no event loop");
  std::string name = fmt::format("relay-connect-{}-{}", stream_id, ++relay_task_serial);
  aio::Task task = aio::Task::spawn(*loop, name, relay_task_body(&c, stream_id, name));
  c._session_for(stream_id).relay_task.set(std::move(task));
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection and takeover
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_on_connected(StreamId stream_id, IngestConnectionPtr conn) {
  // 1-3.
  _connected.store(true);
  _telemetry.stats().streamed_on = telemetry::utc_date(_wall());
  _stats_session_note_connected();
  // 4.
  StreamSession& session = _session_for(stream_id);
  {
    std::lock_guard lock(_delay_mu);
    session.standby_live_gap = false;
  }
  // 5-7.
  session.connected.set(true);
  session.started_at = _wall();
  _started_at = _earliest_start();
  // 8-9.
  _reset_session_counters();
  const BufferPtr buffer = _get_or_create_stream_buffer(stream_id);
  buffer->reset_stats();
  // 10.
  {
    std::lock_guard lock(_delay_mu);
    _mode.store(_delay_ms.load() == 0 ? DelayMode::live : DelayMode::building_delay);
  }
  // A delay left by a departed publisher matters only while a relay of it
  // may still be taken back.
  if (_orphaned_relays.empty()) _grace_delay_ms.reset();
  // 11.
  const auto& client_ip = conn->stats().client_ip;
  logger()->info("OBS connected from {} (stream: {})", client_ip.value_or("None"), stream_id);
  // 12. In Twitch-direct mode only the stream that takes the mark runs its buffer.
  if (_is_twitch_direct() && _twitch_buffer_started_for) {
    logger()->info("Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: {})",
                   stream_id);
  } else {
    buffer->start();
    if (_is_twitch_direct()) _twitch_buffer_started_for = stream_id;
  }
  // 13-14.
  if (_custom_rtmp_server_missing()) {
    logger()->warn(
        "Custom RTMP server missing (stream: {}): custom RTMP mode is on without a server address, so nothing is "
        "sent. Enter the server, or turn custom RTMP off.",
        stream_id);
  }
  if (_use_custom_rtmp) _start_relay_if_idle(stream_id);
  _disconnected_streams.erase(stream_id);
  // 15.
  co_await _take_over_silent_connections(stream_id);

  // When the stream taken over held the mark, its departure has just released
  // it: this stream, refused a started buffer at step 12, is the one now
  // relayed, and an unstarted buffer would refuse every frame of it.
  if (_is_twitch_direct() && !_twitch_buffer_started_for && !_disconnected_streams.contains(stream_id)) {
    if (const BufferPtr current = _buffer_of(stream_id); current && !current->is_running()) {
      current->start();
      _twitch_buffer_started_for = stream_id;
      logger()->info("Buffer dispatch thread started after the takeover in Twitch direct mode (stream: {})", stream_id);
    }
  }
}

aio::Awaitable<void> StreamController::_take_over_silent_connections(StreamId new_stream_id) {
  const double now = _mono();
  // How long the connection has received nothing; none while it is still in
  // its handshake.
  auto silence_of = [now](const IngestConnection& conn) -> std::optional<double> {
    const auto& stats = conn.stats();
    std::optional<double> last = stats.last_packet_time;
    if (!last || *last == 0.0) last = stats.start_mono;
    if (!last) return std::nullopt;
    return now - *last;
  };
  // A connection whose reading has stopped is leaving (another arrival took
  // it over, or it has ended): it is never judged again.
  auto leaving = [](const IngestConnection& conn) { return !conn.running(); };
  // The connections silent now, in the ingest's order, gathered before the
  // first wait (the list may change meanwhile); each is judged again when its
  // turn comes, as a message may have reached it, or another arrival taken
  // it over, while an earlier one was taken over.
  std::vector<IngestConnectionPtr> silent;
  for (const IngestConnectionPtr& old : _ingest_server->connections()) {
    if (!old || leaving(*old)) continue;
    const std::optional<double> silence = silence_of(*old);
    if (silence && *silence >= TAKEOVER_SILENCE_S && old->stream_id() != new_stream_id) silent.push_back(old);
  }
  for (const IngestConnectionPtr& old : silent) {
    if (leaving(*old)) continue;
    const std::optional<double> silence = silence_of(*old);
    if (!silence || *silence < TAKEOVER_SILENCE_S) continue;

    logger()->info(
        "[takeover] OBS a ouvert une nouvelle connexion ({}) alors que {} ne reçoit plus rien depuis {} s : "
        "ancienne connexion fermée, ses sorties passent à la nouvelle",
        new_stream_id, old->stream_id(), pyfmt::py_round(*silence));
    // Its reading stops first: a message that still arrives while its
    // departure is awaited must not reach the controller for a departed stream.
    old->stop_reading();
    co_await _on_disconnected(old->stream_id(), old);
    try {
      if (const auto& stream = old->stream()) stream->abort();
    } catch (...) {
      // An abort that fails leaves nothing to do.
    }
  }
}

void StreamController::_start_relay_if_idle(const StreamId& stream_id) {
  // 1.
  if (!_has_forwarding_config() || _relay_list(stream_id) || _multistream_mode()) return;
  // 2.
  if (_is_twitch_direct() && (_any_relay_list() || any_relay_task_pending(_sessions))) {
    logger()->info("Skipping additional relay in Twitch direct mode (existing relays: {}, pending tasks: {})",
                   pyfmt::py_list(_relay_feeds()), pyfmt::py_list(relay_task_streams(_sessions)));
    return;
  }
  // 3.
  if (relay_task_running(_session(stream_id))) {
    logger()->debug("Relay connect already in progress for {}, skipping", stream_id);
    return;
  }
  // 4-5.
  if (!_loop()) {
    logger()->warn("Cannot schedule relay connect: no event loop");
    return;
  }
  spawn_relay_task(*this, stream_id);
}

// ---------------------------------------------------------------------------
// Stream key
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_on_key_received(StreamId stream_id, std::string broadcast_key) {
  // 1.
  const bool key_changed = !broadcast_key.empty() && broadcast_key != _stream_key;
  // 2. The key itself never reaches the log: only its shape does.
  if (!_use_custom_rtmp) {
    if (!broadcast_key.empty()) {
      _stream_key = broadcast_key;
      if (StreamSession* session = _session_to_record(stream_id)) session->obs_key.set(broadcast_key);
      _note_twitch_key(broadcast_key);
    }
    logger()->info("Stream key received from OBS (stream: {})", stream_id);
    logger()->info("[{}] Forme de la cle OBS : {}", stream_id, _describe_stream_key_shape(broadcast_key));
  } else {
    logger()->info("OBS stream key received (ignored because custom RTMP mode is enabled) (stream: {})", stream_id);
  }
  // 3.
  if (key_changed && !_use_custom_rtmp) {
    const std::vector<RelayPtr> relays = _relays(stream_id);
    const bool published_under_key = std::any_of(
        relays.begin(), relays.end(), [&](const RelayPtr& relay) { return relay->broadcast_key() == broadcast_key; });
    if (!relays.empty() && !published_under_key) {
      logger()->warn(
          "[{}] La clé de stream a changé depuis l'ouverture de la sortie — reconstruction du relais (sinon le flux "
          "part sous l'ancienne clé).",
          stream_id);
      co_await _apply_relay_config_live();
    }
  }
  // 4.
  if (!_use_custom_rtmp) _start_relay_if_idle(stream_id);
  // 5.
  const auto tracks = _parse_enhanced_stream_key(broadcast_key);
  if (tracks && !tracks->empty()) {
    if (StreamSession* session = _session_to_record(stream_id)) session->tracks = *tracks;
    std::vector<int> order = tracks->keys();
    std::sort(order.begin(), order.end());
    std::vector<std::string> parts;
    for (int track : order) {
      const Resolution& size = tracks->at(track);
      parts.push_back(fmt::format("t{}={}x{}", track, size.first, size.second));
    }
    logger()->info("Enhanced Broadcasting track map (stream: {}): {}", stream_id, fmt::join(parts, ", "));
  }
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_on_meta_received(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  (void)timestamp;
  std::exception_ptr failure;
  try {
    // 1-2.
    const size_t length = data ? data->size() : 0;
    if (length < 10) {
      logger()->warn("Invalid metadata received: {} bytes (stream: {})", length, stream_id);
      co_return;
    }
    if (const std::optional<SharedBytes>& stored = _session_view(stream_id).metadata;
        stored && *stored && **stored == *data) {
      co_return;
    }
    // 3-5.
    if (StreamSession* session = _session_to_record(stream_id)) session->metadata = data;
    _dump_packet("raw_metadata_" + stream_id.substr(stream_id.empty() ? 0 : stream_id.size() - 1), *data);
    logger()->info("Metadata received from OBS ({} bytes, stream: {})", length, stream_id);

    // 6.
    IngestConnectionPtr sized;
    for (const IngestConnectionPtr& conn : _ingest_server->connections()) {
      if (conn && conn->stream_id() == stream_id && conn->video_width().value_or(0) != 0 &&
          conn->video_height().value_or(0) != 0) {
        sized = conn;
        break;
      }
    }
    // 7.
    if (sized) {
      const int64_t width = *sized->video_width();
      const int64_t height = *sized->video_height();
      const std::string orientation = width > height ? "horizontal" : "vertical";
      logger()->info("Stream {} orientation: {} ({}x{})", stream_id, orientation, width, height);
      if (StreamSession* session = _session_to_record(stream_id)) session->orientation = orientation;

      if (!_has_connected_relay(stream_id) && _has_forwarding_config()) {
        if (_is_twitch_direct() && (_any_relay_list() || any_relay_task_pending(_sessions))) {
          logger()->info("Skipping additional relay connection in Twitch direct mode (stream: {}, existing relays: {})",
                         stream_id, pyfmt::py_list(_relay_feeds()));
        } else if (relay_task_running(_session(stream_id))) {
          logger()->debug("Relay connect already in progress for {} (meta path), skipping", stream_id);
        } else {
          try {
            spawn_relay_task(*this, stream_id);
          } catch (...) {
            logger()->error("Error creating connection task: {}", aio::describe(std::current_exception()));
          }
        }
      }
    }
    // 8.
    if (_has_connected_relay(stream_id)) co_await _send_metadata_to_targets(stream_id);
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger()->error("Error processing metadata: {}", aio::describe(failure));
}

// ---------------------------------------------------------------------------
// Departure
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_on_disconnected(StreamId stream_id, IngestConnectionPtr conn) {
  // 1-2. Taken before the first wait: a later report of the stream returns here.
  if (_disconnected_streams.contains(stream_id)) co_return;
  // A connection that never completed its handshake (a port probe) was never
  // connected here: its end changes nothing, the delay and settings included.
  if (_session(stream_id) == nullptr) co_return;
  _disconnected_streams.insert(stream_id);

  // 3-5.
  bool pending_skip;
  {
    std::lock_guard lock(_delay_mu);
    const StreamSession* session = _session(stream_id);
    pending_skip = session && session->pending_live;
  }
  if (pending_skip) _cancel_pending_skip();
  if (StreamSession* session = _session(stream_id)) {
    session->obs_key.reset();
    session->connected.reset();
  }
  const bool any_connected = _any_publisher_connected();
  _connected.store(any_connected);
  // 6.
  if (!any_connected) {
    _stats_session_note_idle();
    _last_video_out_at = 0.0;
    _fps_drop_start = 0;
    _fps_drop_count = 0;
  }
  // 7. Posted: the delay share reads what step 8 leaves.
  _wake_delay_share();
  // 8-9.
  if (!any_connected) {
    int64_t left_with = 0;
    {
      std::lock_guard lock(_delay_mu);
      left_with = _delay_ms.load();
      _mode.store(DelayMode::disconnected);
      _delay_ms.store(0);
    }
    // Asked for again by a publisher that takes a relay of this departure
    // back within the grace period (set before the first wait below, since
    // the return may come during it).
    _grace_delay_ms = left_with > 0 ? std::optional<int64_t>(left_with) : std::nullopt;
    _started_at.reset();
    _queue_settings_save();
    _relaying = false;
  } else if (const std::optional<double> earliest = _earliest_start()) {
    _started_at = earliest;
  }
  // 10-11.
  if (_twitch_buffer_started_for == stream_id) _twitch_buffer_started_for.reset();
  logger()->info("OBS disconnected (stream: {})", stream_id);

  // 12. The buffer releases nothing more from here on; its dispatch thread is
  //     joined off the loop.
  if (StreamSession* session = _session(stream_id); session && session->buffer.has_value()) {
    try {
      if (const BufferPtr& buffer = session->buffer.value()) _join_off_loop(buffer->stop_releases());
    } catch (...) {
      logger()->warn("Error stopping buffer for {}: {}", stream_id, aio::describe(std::current_exception()));
    }
    session->buffer.reset();
  }
  // 13.
  if (StreamSession* session = _session(stream_id)) {
    std::lock_guard lock(_delay_mu);
    session->standby_live_gap = false;
  }
  if (StreamSession* session = _session(stream_id); session && session->wanted.take()) {
    _publish_relay_registry(stream_id);
  }

  // The stream's relay-opening task and its reconnections end before its
  // relays are closed: one of them completing a connect meanwhile would leave
  // a published connection that nothing owns any more.
  {
    std::vector<aio::Task> ending;
    if (StreamSession* session = _session(stream_id)) {
      if (std::optional<aio::Task> task = session->relay_task.take()) ending.push_back(std::move(*task));
    }
    for (aio::Task& task : _take_retries(stream_id)) ending.push_back(std::move(task));
    for (const aio::Task& task : ending) {
      if (!task.done()) task.cancel();
    }
    for (const aio::Task& task : ending) co_await task.wait();
  }

  // 14-16.
  std::optional<std::vector<RelayPtr>> held;
  if (StreamSession* session = _session(stream_id)) held = session->relays.take();
  if (held) {
    const std::vector<RelayPtr> relays = std::move(*held);
    _publish_relay_registry(stream_id);
    for (auto& [identity, group] : _merged_twitch) {
      if (group) group->streams.erase(stream_id);
    }
    const bool clean_stop = conn && conn->publish_ended_cleanly();
    for (const RelayPtr& relay : relays) {
      if (const auto group = _merged_group_for_relay(relay)) {
        if (!group->streams.empty()) {
          logger()->info("Stream {} détaché du relay partagé Twitch (autres flux: {})", stream_id,
                         pyfmt::py_list(group->streams.keys()));
          continue;
        }
        for (const TargetIdentity& identity : _merged_twitch.keys()) {
          const auto* entry = _merged_twitch.get(identity);
          if (entry && *entry && (*entry)->relay == relay) _merged_twitch.erase(identity);
        }
      }
      if (!clean_stop && _orphan_relay(stream_id, relay)) continue;
      if (clean_stop) {
        logger()->info("Arrêt volontaire d'OBS (stream {}) — fermeture immédiate de la connexion sortante", stream_id);
      }
      if (const auto failure = co_await aio::failure_of(relay->disconnect())) {
        logger()->warn("Error disconnecting relay for {}: {}", stream_id, aio::describe(failure));
      }
    }
  }

  // 17.
  if (!any_connected && _orphaned_relays.empty()) co_await _end_tiktok_session("OBS deconnecte");

  // 18-20. The stream's session goes whole: its start time, its outbound
  //        timeline, its cut epochs, its header and metadata caches, its
  //        tracks and its once-per-stream marks and notes.
  const std::shared_ptr<StreamSession> gone = _take_session(stream_id);
  // A buffer or relays made again while the relays were closed (the same
  // stream id connecting anew) stay, in their places among the feeds.
  const bool moved = gone && (gone->buffer.has_value() || gone->relays.has_value() || gone->wanted.has_value());
  if (moved) {
    StreamSession& next = _session_for(stream_id);
    if (gone->buffer.has_value()) next.buffer = gone->buffer;
    if (gone->relays.has_value()) next.relays = gone->relays;
    if (gone->wanted.has_value()) next.wanted = gone->wanted;
  }
  // 21. A task created while the relays were closed is ended too (awaited
  //     below, once the stream's records are gone).
  std::vector<aio::Task> late;
  if (gone) {
    if (std::optional<aio::Task> task = gone->relay_task.take()) late.push_back(std::move(*task));
  }
  // 23-24.
  // The destination records go with their runs, failure counts, flap
  // records, announced sizes and notes.
  for (aio::Task& task : _forget_destinations(stream_id)) late.push_back(std::move(task));
  for (const aio::Task& task : late) {
    if (!task.done()) task.cancel();
  }
  // The feed that stays gets its destination records back, which its frames
  // are sent through.
  if (moved) _publish_relay_registry(stream_id);

  // 25.
  if (!_any_relay_list()) {
    _relaying = false;
    _last_forward_counters.reset();
    _forward_gap_total = 0;
  }

  // The late tasks cancelled above have ended when the departure has.
  for (const aio::Task& task : late) co_await task.wait();
}

}  // namespace qh
