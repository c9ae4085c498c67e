// Relay management: opening a feed's relays (with the merged Twitch group),
// initialising each connected relay in its destination's form, and keeping
// sequence headers and metadata current on the relays already connected.
//
// Everything here runs on the event loop. The opening waits only for the
// TikTok provisioning, each connection, each initialisation and the overlap
// resolution; between two of those waits nothing else runs, so a group is
// found, created or joined and the feed's relays registered in one piece.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "infra/secrets.hpp"
#include "rtmp/constants.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

namespace qh {

namespace {

log::Logger logger() { return server_log(); }

// Runs one guarded step of an initialisation: an ordinary failure is logged at
// ERROR as `failure_line` followed by the error's text, and the caller goes on
// with its next step. A cancellation goes through.
template <class Step>
aio::Awaitable<void> guarded(std::string_view failure_line, Step step) {
  const std::exception_ptr failure = co_await aio::failure_of(step());
  if (failure) logger()->error("{}{}", failure_line, aio::describe(failure));
}

SharedBytes shared(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// A stored header of a feed, or null.
SharedBytes stored(const std::optional<SharedBytes>& cache) { return cache ? *cache : nullptr; }

enum class Medium { video, audio };

// A fan-out's send that must wait its turn runs as a task of its own, after
// the fan-out has returned; it was created at once, so the relay's later
// frames queue behind it.
aio::Awaitable<void> send_later(RelayPtr relay, aio::Awaitable<bool> send) {
  (void)relay;  // kept alive until the send ends
  co_await std::move(send);
}

// Submits a header to each connected relay of the feed in the form `shape`
// gives for that relay (null: that relay gets nothing), without waiting for
// any (a relay that takes it on the spot gets it at once; the relay logs the
// outcome of its own sends); returns the number of relays served. A failure
// for one relay is logged and the others are still served.
template <class Shape>
int fan_out(StreamController& controller, const StreamId& stream_id, std::string_view label, int64_t ts, Medium medium,
            Shape shape) {
  int sent = 0;
  for (const RelayPtr& relay : controller._connected_relays(stream_id)) {
    try {
      SharedBytes header = shape(relay);
      if (!header) continue;
      auto offered = StreamController::_offer_frame(relay, std::move(header), ts, medium == Medium::video);
      if (auto* send = std::get_if<aio::Awaitable<bool>>(&offered)) {
        controller._submit_send(medium == Medium::video ? "fanout-video" : "fanout-audio",
                                send_later(relay, std::move(*send)));
      }
      ++sent;
    } catch (...) {
      logger()->error("Error sending {} sequence header: {}", label, aio::describe(std::current_exception()));
    }
  }
  if (sent > 0) {
    logger()->info("{} sequence header sent immediately (stream: {}, targets: {})", label, stream_id, sent);
  }
  return sent;
}

// Relays of a feed's earlier list that its new list no longer holds: their
// retry ends and they are closed, unless a merged group still shares them.
// Nothing waits here: the close runs as a task of its own.
void retire_replaced(StreamController& c, const StreamId& stream_id, const std::vector<RelayPtr>& previous,
                     const std::vector<RelayPtr>& current) {
  for (const RelayPtr& relay : previous) {
    if (std::find(current.begin(), current.end(), relay) != current.end()) continue;
    if (c._merged_group_for_relay(relay)) continue;
    if (Destination* destination = c._find_destination(stream_id, c._relay_target_key(relay))) {
      if (aio::Task retry = destination->take_retry(); retry && !retry.done()) retry.cancel();
    }
    c._submit_send("replaced-relay-close", c._close_relay_quietly(relay));
  }
}

bool is_extracting(const std::string& mode) { return mode == "horizontal" || mode == "vertical"; }

// The group's shared relay carries two feeds: only then does it get the merged forms.
bool is_active(const std::shared_ptr<MergedTwitchGroup>& group) { return group && group->streams.size() > 1; }

// The publisher left before the feed's relays were registered (a live
// reconfiguration's rebuild, which a departure does not cancel).
struct FeedDeparted {};

}  // namespace

// ---------------------------------------------------------------------------
// Media-path predicates that relay management reads
// ---------------------------------------------------------------------------

bool StreamController::_relay_takes_enhanced_audio(const RelayPtr& relay) {
  return _is_twitch_direct() || _is_twitch_url(relay->server_url());
}

int64_t StreamController::_seq_header_ts(const StreamId& stream_id) {
  const auto* last = _stream_last_ts_of(stream_id);
  if (!last || last->empty()) return 0;
  std::optional<int64_t> position;
  for (const auto& [media, ts] : *last) position = position ? std::max(*position, ts) : ts;
  return *position;
}

void StreamController::_arm_keyframe_gate(const StreamId& stream_id) {
  if (StreamSession* session = _session_to_record(stream_id)) session->await_keyframe = _hires() + KEYFRAME_WAIT_S;
  logger()->info("[{}] Waiting for a keyframe before resuming video (max {:.0f}s)", stream_id, KEYFRAME_WAIT_S);
}

// ---------------------------------------------------------------------------
// Opening a feed's relays
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_connect_to_targets(StreamId stream_id) {
  // What this run took charge of, so that a failure leaves nothing behind.
  std::vector<RelayPtr> created;
  std::vector<RelayPtr> adopted;
  // Relays the feed already holds for one of this run's destinations (an
  // earlier run's relay that failed its first connect and is being retried):
  // kept as they are, so that one destination never gets a second relay.
  std::vector<RelayPtr> kept_own;
  std::vector<TargetIdentity> groups_created;
  std::vector<std::shared_ptr<MergedTwitchGroup>> groups_joined;
  std::exception_ptr failure;
  bool departed = false;
  bool multitrack = false;
  try {
    // 1. A TikTok destination gets its fresh ingest URL and key before routing runs.
    co_await _provision_tiktok_if_needed();

    // 2-3. Orientation, the starting outbound stream id, the destinations.
    const std::string orientation = _detect_stream_orientation(stream_id);
    const uint32_t outbound_id = _outbound_rtmp_stream_id(stream_id, orientation);
    const std::vector<ResolvedTarget> targets = _effective_relay_targets(stream_id, orientation);

    // 4.
    if (targets.empty()) {
      if (_stream_is_redundant(stream_id)) {
        logger()->info(
            "Stream {}: nothing left to relay — every destination it could serve is already served by the "
            "multi-track feed. This feed is idle by design.",
            stream_id);
      } else {
        logger()->warn("Forwarding target missing for stream {}", stream_id);
      }
      co_return;
    }

    // 5. Keys masked whatever their length, URLs redacted.
    std::vector<std::string> described;
    for (const auto& target : targets) {
      described.push_back(
          fmt::format("{} [{}] (key {})", redact_url(target.url), target.mode, mask_stream_key(target.key)));
    }
    logger()->info("Resolved targets for {} ({}): {}", stream_id, orientation, fmt::join(described, ", "));

    // 6-7. Steps 2 to 10 contain no wait.
    const int track = orientation == "horizontal" ? 0 : 1;
    const std::vector<RelayPtr> previous = _relays(stream_id);
    std::vector<RelayPtr> relays;
    for (const auto& target : targets) {
      const TargetIdentity identity = _relay_identity(target.url, target.key);

      // An earlier run of this feed opened this destination already. Another
      // relay for it would replace that one in the registry while its retry
      // brings it back: the media would then go to a relay that never
      // connects, and the one that does would be owned by nobody.
      const auto own = std::find_if(previous.begin(), previous.end(), [&](const RelayPtr& r) {
        return _relay_target_key(r) == identity && std::find(relays.begin(), relays.end(), r) == relays.end();
      });
      if (own != previous.end()) {
        relays.push_back(*own);
        kept_own.push_back(*own);
        continue;
      }

      if (RelayPtr kept = _adopt_orphaned_relay(stream_id, target.url, target.key)) {
        kept->set_on_disconnect(
            RelayForwarder::PlainCallback([this, stream_id, identity](const RelayDisconnectReason& reason) {
              _on_relay_disconnect(stream_id, identity, reason);
            }));
        relays.push_back(kept);
        adopted.push_back(kept);
        continue;
      }

      const bool dual_format = _multistream_mode() && _is_twitch_url(target.url) && target.mode == "passthrough";
      if (dual_format) {
        if (auto* found = _merged_twitch.get(identity); found && *found) {
          const auto group = *found;
          if (group->streams.contains(stream_id)) {
            relays.push_back(group->relay);
            continue;
          }
          const bool track_taken = std::any_of(group->streams.begin(), group->streams.end(),
                                               [&](const auto& entry) { return entry.second == track; });
          if (track_taken) {
            logger()->warn("Twitch merge: {} same orientation as an existing stream for {} — skipping duplicate track",
                           stream_id, _safe_identity(identity));
            continue;
          }
          if (group->streams.size() == 1) {
            // The shared timeline continues 16 ms after the anchor's last video frame.
            const StreamId& anchor = group->streams.begin()->first;
            int64_t last_video = 0;
            if (const auto* last = _stream_last_ts_of(anchor)) {
              if (const auto* video = last->get("video")) last_video = *video;
            }
            group->origin = _hires() - static_cast<double>(last_video + 16) / 1000.0;
          }
          group->streams.insert_or_assign(stream_id, track);
          groups_joined.push_back(group);
          relays.push_back(group->relay);
          logger()->info("Twitch dual-format: {} attached to shared relay (track {}, streams: {})", stream_id, track,
                         pyfmt::py_list(group->streams.keys()));
          continue;
        }
      }

      RelayPtr relay =
          _new_relay(target.url, target.key, outbound_id,
                     RelayForwarder::PlainCallback([this, stream_id, identity](const RelayDisconnectReason& reason) {
                       _on_relay_disconnect(stream_id, identity, reason);
                     }));
      if (dual_format) {
        auto group = std::make_shared<MergedTwitchGroup>();
        group->url = target.url;
        group->key = target.key;
        group->relay = relay;
        group->streams.insert_or_assign(stream_id, track);
        _merged_twitch.insert_or_assign(identity, group);
        groups_created.push_back(identity);
      }
      relays.push_back(relay);
      created.push_back(relay);
    }

    // 8.
    if (relays.empty()) {
      logger()->warn("No forwarding relay created for stream {}", stream_id);
      co_return;
    }

    // 9. Registered before any connection attempt; never for a feed whose
    // publisher has left (its departure has closed what the feed had, and
    // nothing would close these).
    StreamSession* session = _feed_session(stream_id);
    if (session == nullptr) throw FeedDeparted{};
    session->relays.set(relays);
    session->wanted.set(WantedTargets{orientation, targets});
    _publish_relay_registry(stream_id);
    retire_replaced(*this, stream_id, previous, relays);

    // 10. The gate's bound counts from before the first connection attempt.
    _arm_keyframe_gate(stream_id);

    // 11. The relays of this run, one after another.
    for (const RelayPtr& relay : created) {
      if (!relay->is_connected() && !co_await relay->connect()) {
        const TargetIdentity identity = _relay_target_key(relay);
        logger()->warn("Failed to connect target {} (stream: {}) — scheduling retry", _safe_identity(identity),
                       stream_id);
        // It registers the background retry and returns without waiting.
        co_await _handle_connection_failure(stream_id, identity);
        continue;
      }
      co_await _init_relay_for_stream(relay, stream_id);
    }

    // 12. Adopted relays and shared group relays that are already connected.
    // The feed's own earlier relays were initialised when they connected; one
    // that is not connected is left to its retry (started here when none runs).
    for (const RelayPtr& relay : relays) {
      if (std::find(created.begin(), created.end(), relay) != created.end()) continue;
      if (std::find(kept_own.begin(), kept_own.end(), relay) != kept_own.end()) {
        if (!relay->is_connected()) co_await _handle_connection_failure(stream_id, _relay_target_key(relay));
        continue;
      }
      if (relay->is_connected()) co_await _init_relay_for_stream(relay, stream_id);
    }

    // A publisher back within the grace period took its relays back: the
    // delay it left with is requested again, built up like any raise, unless
    // a delay was chosen meanwhile.
    if (!adopted.empty() && _grace_delay_ms) {
      const int64_t wanted = *std::exchange(_grace_delay_ms, std::nullopt);
      if (_delay_ms.load() == 0) {
        logger()->info("OBS est revenu dans la fenêtre de grâce — le délai de {}ms est demandé à nouveau (stream: {})",
                       wanted, stream_id);
        co_await _select_delay(static_cast<double>(wanted));
      }
    }

    // 13-14.
    _relaying = _any_relay_connected();
    const auto connected =
        std::count_if(relays.begin(), relays.end(), [](const RelayPtr& r) { return r->is_connected(); });
    logger()->info("Forwarding enabled (stream: {}, orientation: {}, targets: {}/{})", stream_id, orientation,
                   connected, relays.size());
    multitrack = _carries_both_orientations(stream_id) || _is_enhanced_feed(stream_id);
  } catch (const FeedDeparted&) {
    departed = true;
  } catch (const aio::Cancelled&) {
    // The departure or the stop that cancelled this run owns the clean-up.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure || departed) {
    // 16. A departure registered nothing of this run and owns the feed's list.
    if (failure) {
      logger()->error("Error connecting (stream: {}): {}", stream_id, aio::describe(failure));
      _unregister_feed(stream_id);
    }
    // Nothing else owns what this run created or adopted: leave no relay
    // connected and published, and no group naming this feed. A group this
    // run created that another feed joined meanwhile stays, with its relay,
    // for that feed.
    std::set<const RelayForwarder*> still_shared;
    for (const auto& identity : groups_created) {
      auto* found = _merged_twitch.get(identity);
      if (!found || !*found) continue;
      const auto group = *found;
      group->streams.erase(stream_id);
      if (group->streams.empty()) {
        _merged_twitch.erase(identity);
      } else {
        still_shared.insert(group->relay.get());
      }
    }
    for (const auto& group : groups_joined) group->streams.erase(stream_id);
    for (const RelayPtr& relay : created) {
      if (!still_shared.contains(relay.get())) co_await _close_relay_quietly(relay);
    }
    for (const RelayPtr& relay : adopted) co_await _close_relay_quietly(relay);
    // A departure closes the feed's earlier relays itself.
    if (!departed) retire_replaced(*this, stream_id, kept_own, {});
    co_return;
  }

  // 15. One overlap resolution, never nested.
  if (_multistream_mode() && !_resolving_overlap && multitrack) {
    co_await _resolve_overlap_once(_apply_relay_config_live());
  }
}

// ---------------------------------------------------------------------------
// Initialisation of a connected relay
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_init_relay_for_stream(RelayPtr relay, StreamId stream_id, int64_t ts,
                                                              bool with_metadata) {
  auto group = _merged_group(stream_id, relay);
  if (is_active(group)) {
    co_await _send_merged_init(std::move(group), ts, with_metadata);
  } else {
    co_await _send_stream_init(std::move(relay), std::move(stream_id), ts, with_metadata);
  }
}

aio::Awaitable<void> StreamController::_send_stream_init(RelayPtr relay, StreamId stream_id, int64_t ts,
                                                         bool with_metadata) {
  const std::string mode = _relay_mode(relay, stream_id);

  if (with_metadata && _session_view(stream_id).metadata) {
    co_await guarded("Error sending metadata: ", [&]() -> aio::Awaitable<void> {
      auto [meta, announced] = _metadata_for_target(relay, stream_id, mode);
      if (!meta) co_return;
      _remember_announced_resolution(relay, stream_id, announced);
      co_await relay->send_metadata(meta);
    });
  }

  // A fresh connection stamps 0; a re-send never steps behind what each medium
  // has already sent.
  int64_t video_ts = ts;
  int64_t audio_ts = ts;
  if (ts != 0) {
    if (const auto* last = _stream_last_ts_of(stream_id)) {
      if (const auto* v = last->get("video")) video_ts = std::min(ts, *v);
      if (const auto* a = last->get("audio")) audio_ts = std::min(ts, *a);
    }
  }

  std::vector<SharedBytes> video_headers;
  if (const std::vector<SharedBytes>& all = _session_view(stream_id).video_inits; !all.empty()) {
    video_headers = all;
  } else if (SharedBytes latest = stored(_session_view(stream_id).video_init)) {
    video_headers.push_back(latest);
  }
  for (const SharedBytes& header : video_headers) {
    if (!header) continue;
    SharedBytes to_send = header;
    if (is_extracting(mode)) {
      const std::optional<int> track = _target_track(relay, stream_id, mode);
      if (!track) continue;
      _log_extracted_track_choice(stream_id, mode, *track);
      std::optional<Bytes> legacy = _enhanced_to_legacy_video(*header, *track);
      if (!legacy) continue;
      _dump_packet(fmt::format("hv_seq_t{}_{}", *track, mode), *legacy);
      to_send = shared(std::move(*legacy));
    }
    co_await guarded("Error sending video sequence header: ", [&]() -> aio::Awaitable<void> {
      co_await relay->send_video(to_send, video_ts);
    });
  }

  if (SharedBytes main_audio = stored(_session_view(stream_id).audio_init)) {
    co_await guarded("Error sending AAC audio sequence header: ", [&]() -> aio::Awaitable<void> {
      co_await relay->send_audio(main_audio, audio_ts);
    });
  }
  // Only Twitch reads the additional (VOD) audio track; another service
  // accepts the publish and then never starts the broadcast.
  if (_relay_takes_enhanced_audio(relay)) {
    const auto headers = _session_view(stream_id).audio_init_ex;
    for (const auto& [audio_track, header] : headers) {
      if (!header) continue;
      co_await guarded("Error sending Enhanced RTMP audio sequence header: ", [&]() -> aio::Awaitable<void> {
        co_await relay->send_audio(header, audio_ts);
      });
    }
  }
}

aio::Awaitable<void> StreamController::_send_merged_init(std::shared_ptr<MergedTwitchGroup> group, int64_t ts,
                                                         bool with_metadata) {
  const RelayPtr relay = group->relay;

  if (with_metadata) {
    co_await guarded("Error sending merged metadata: ", [&]() -> aio::Awaitable<void> {
      SharedBytes meta = shared(_build_twitch_dual_metadata(*group));
      _dump_packet("mtx_metadata", *meta);
      co_await relay->send_metadata(meta);
    });
  }

  // A snapshot: a feed leaving during a send must not disturb the walk.
  const auto streams = group->streams;
  for (const auto& [feed, track] : streams) {
    const SharedBytes header = stored(_session_view(feed).video_init);
    if (!header) continue;
    const auto legacy = _legacy_video_payload(*header);
    if (!legacy || legacy->first != rtmp::AVC_SEQUENCE_HEADER) continue;
    co_await guarded("Error sending merged video seq header: ", [&]() -> aio::Awaitable<void> {
      const int codec_id = (*header)[0] & 0x0F;
      SharedBytes tag = shared(_enhanced_video_wrap(legacy->second, 0, rtmp::FLV_FRAME_KEY, track, codec_id));
      _dump_packet(fmt::format("mtx_video_seq_t{}", track), *tag);
      co_await relay->send_video(tag, ts);
    });
  }

  // Only the horizontal feed's (track 0) audio goes out on the shared relay.
  for (const auto& [feed, track] : streams) {
    if (track != 0) continue;
    const SharedBytes header = stored(_session_view(feed).audio_init);
    if (!header) continue;
    const auto aac = _legacy_audio_payload(*header);
    if (!aac || aac->first != rtmp::AAC_SEQUENCE_HEADER) continue;
    co_await guarded("Error sending merged audio seq header: ", [&]() -> aio::Awaitable<void> {
      SharedBytes tag = shared(_enhanced_audio_wrap(aac->second, rtmp::AUDIO_PACKET_SEQUENCE_START));
      _dump_packet("mtx_audio_seq_t0", *tag);
      co_await relay->send_audio(tag, ts);
    });
  }
}

// ---------------------------------------------------------------------------
// Sequence-header and metadata fan-out
// ---------------------------------------------------------------------------

int StreamController::_fanout_seq_header_video(const StreamId& stream_id, SharedBytes data, int64_t ts,
                                               std::string_view label) {
  return fan_out(*this, stream_id, label, ts, Medium::video, [&](const RelayPtr& relay) -> SharedBytes {
    if (auto group = _merged_group(stream_id, relay); is_active(group)) {
      // A legacy header becomes the feed's track of the shared publish; any
      // other form goes as received.
      auto legacy = _legacy_video_payload(*data);
      if (!legacy) return data;
      const int* track = group->streams.get(stream_id);
      return shared(
          _enhanced_video_wrap(legacy->second, 0, rtmp::FLV_FRAME_KEY, track ? *track : 0, (*data)[0] & 0x0F));
    }
    const std::string mode = _relay_mode(relay, stream_id);
    if (!is_extracting(mode)) return data;
    const std::optional<int> track = _target_track(relay, stream_id, mode);
    if (!track) return nullptr;
    std::optional<Bytes> legacy = _enhanced_to_legacy_video(*data, *track);
    if (!legacy) return nullptr;
    _dump_packet(fmt::format("hv_seq_t{}_{}", *track, mode), *legacy);
    // A corrected size announcement is submitted before the header.
    _reannounce_resolution_if_stale(relay, stream_id, mode);
    return shared(std::move(*legacy));
  });
}

int StreamController::_fanout_seq_header_audio(const StreamId& stream_id, SharedBytes data, int64_t ts,
                                               std::string_view label) {
  return fan_out(*this, stream_id, label, ts, Medium::audio, [&](const RelayPtr& relay) -> SharedBytes {
    if (auto group = _merged_group(stream_id, relay); is_active(group)) {
      // Only the horizontal feed's audio reaches the shared relay, in the
      // Enhanced form that its initialisation and its frames use.
      const int* track = group->streams.get(stream_id);
      if (track && *track != 0) return nullptr;
      auto aac = _legacy_audio_payload(*data);
      return aac ? shared(_enhanced_audio_wrap(aac->second, rtmp::AUDIO_PACKET_SEQUENCE_START)) : data;
    }
    const int sound_format = data->empty() ? 0 : (*data)[0] >> 4;
    if (sound_format != rtmp::FLV_AUDIO_AAC && !_relay_takes_enhanced_audio(relay)) return nullptr;
    return data;
  });
}

aio::Awaitable<void> StreamController::_resend_sequence_headers(std::string why) {
  int total = 0;
  std::set<const RelayForwarder*> served;  // shared relays, by identity
  for (const auto& [feed, buffer] : _buffers()) {
    const int64_t ts = _seq_header_ts(feed);
    for (const RelayPtr& relay : _connected_relays(feed)) {
      if (is_active(_merged_group(feed, relay)) && !served.insert(relay.get()).second) continue;
      std::exception_ptr failure;
      try {
        co_await _init_relay_for_stream(relay, feed, ts, false);
        ++total;
      } catch (const aio::Cancelled&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) logger()->error("Error resending sequence headers (stream: {}): {}", feed, aio::describe(failure));
    }
  }
  if (total > 0) logger()->info("Sequence headers resent after {} (targets: {})", why, total);
}

aio::Awaitable<void> StreamController::_send_metadata_to_targets(StreamId stream_id) {
  const SharedBytes stored_meta = stored(_session_view(stream_id).metadata);
  if (!stored_meta || stored_meta->empty()) co_return;
  for (const RelayPtr& relay : _connected_relays(stream_id)) {
    std::exception_ptr failure;
    try {
      auto [meta, announced] = _metadata_for_target(relay, stream_id);
      if (!meta) continue;
      _remember_announced_resolution(relay, stream_id, announced);
      co_await relay->send_metadata(meta);
    } catch (const aio::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logger()->error("Error sending metadata to a target: {}", aio::describe(failure));
  }
}

}  // namespace qh
