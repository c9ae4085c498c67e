// Media path: video and audio intake and the live bypass (buffer dispatch:
// dispatch.cpp; continuous timestamps: timeline.cpp; forwarding:
// forwarding.cpp; loss accounting: loss.cpp).
//
// The intakes run on the event loop for every tag a publisher sends and never
// suspend: they read the tag (media/tag_reader), keep the sequence headers and fan
// them out, and send every other frame on the live bypass, into the stream's
// delay buffer, or both. A frame of a stream whose departure has already been
// handled is dropped before anything is created for it again.
//
// The live bypass queues, it does not drop: a frame that finds no earlier one
// waiting and a place of _inflight_async free is forwarded on the spot (a task
// carries on only what must wait); any other becomes a task that waits for a
// place (waiters served in arrival order) and forwards the frame holding it. Only at MAX_BYPASS_QUEUED outstanding
// tasks is a new frame dropped; after a dropped video frame the live video waits for the next keyframe (the session's
// standby_live_gap).
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "media/tag_reader.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace qh {

namespace {

std::span<const uint8_t> bytes_of(const SharedBytes& data) {
  return data ? std::span<const uint8_t>(*data) : std::span<const uint8_t>();
}

// The last character of a stream id, which labels its dumped packets.
std::string last_char(const StreamId& stream_id) {
  return stream_id.empty() ? "" : stream_id.substr(stream_id.size() - 1);
}

// The road of a frame that is not a sequence header, the same for video and
// audio: the bypass at delay 0 (unless the buffer still builds or drains), the
// bypass and the buffer while a delay is built from live, the buffer otherwise.
// The buffer's properties are read in this order and no further than needed
// (reading is_draining_to_live can end the drain).
void route_frame(StreamController& c, int64_t delay_ms, const StreamId& stream_id, const BufferPtr& buffer,
                 Packet frame, std::string_view kind) {
  if (delay_ms == 0 && !buffer->is_buffering() && !buffer->is_draining_to_live()) {
    c._send_live(stream_id, buffer, std::move(frame), kind, false);
  } else if (delay_ms > 0 && buffer->is_building_from_live()) {
    c._send_live(stream_id, buffer, std::move(frame), kind, true);
  } else if (kind == "video") {
    buffer->enqueue_video(std::move(frame));
  } else {
    buffer->enqueue_audio(std::move(frame));
  }
}

Packet make_packet(SharedBytes data, double arrival, std::string media_type, int64_t pts, bool keyframe) {
  Packet frame;
  frame.data = std::move(data);
  frame.timestamp = arrival;
  frame.media_type = std::move(media_type);
  frame.pts = pts;
  frame.keyframe = keyframe;
  return frame;
}

// One outstanding bypass send, counted in _bypass_queued from _send_live on.
// It lives in the frame of the task's coroutine, so the count is given back
// exactly once however the task ends: normally, by a failure, cancelled while
// it waits or sends, or destroyed before it ever ran.
class BypassTicket {
 public:
  explicit BypassTicket(int64_t* count) : count_(count) {}
  BypassTicket(BypassTicket&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  BypassTicket& operator=(BypassTicket&&) = delete;
  ~BypassTicket() {
    if (count_) --*count_;
  }

 private:
  int64_t* count_;
};

aio::Awaitable<void> bypass_task(BypassTicket ticket, aio::Awaitable<void> forwarding) {
  co_await std::move(forwarding);
}

// The rest of a forwarding begun on the spot, with the place it holds.
aio::Awaitable<void> bypass_rest(BypassTicket ticket, CountingSemaphore::Permit place, aio::Awaitable<void> rest) {
  co_await std::move(rest);
}

}  // namespace

// ---------------------------------------------------------------------------
// Destination-mode predicates
// ---------------------------------------------------------------------------

bool StreamController::_multistream_mode() const { return _multistream_enabled; }

bool StreamController::_is_twitch_direct() const { return !_use_custom_rtmp && !_multistream_mode(); }

bool StreamController::_has_forwarding_config() const {
  if (_multistream_mode()) return !_relay_targets.empty();
  return !_forward_server_url().empty() && !_forward_stream_key().empty();
}

bool StreamController::_wants_enhanced_audio_tracks() {
  if (!_multistream_mode()) return false;
  for (const RelayTarget& target : _relay_targets) {
    if (target.enabled && _is_twitch_url(target.url)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Video intake
// ---------------------------------------------------------------------------

void StreamController::_intake_video(const StreamId& stream_id, MediaTagBody data, int64_t timestamp) {
  auto log = server_log();
  try {
    if (_disconnected_streams.contains(stream_id)) return;

    // 1-3.
    const std::span<const uint8_t> bytes = bytes_of(data);
    if (bytes.size() < 2) {
      log->warn("Invalid video data: {} bytes (stream: {})", bytes.size(), stream_id);
      return;
    }
    ++_rx_count;
    const BufferPtr buffer = _get_or_create_stream_buffer(stream_id);

    // 4-5. Classification; a sequence header is kept, its track recorded and
    // sent at once to the relays already connected.
    const media::VideoTag tag = media::classify_video(bytes);
    if (tag.sequence_header) {
      StreamSession& session = _session_for(stream_id);
      session.video_init = data;
      session.video_inits.push_back(data);
      if (tag.enhanced) {
        log->info("Enhanced RTMP video sequence header captured ({} bytes, FourCC={}, stream: {})", bytes.size(),
                  tag.fourcc_text, stream_id);
      } else {
        _stream_video_codec = media::video_codec_label(tag.codec_id);
        log->info("Video sequence header captured ({} bytes, codec={}, stream: {})", bytes.size(), _stream_video_codec,
                  stream_id);
        if (tag.codec_id == 13) log->info("AV1 stream detected (stream: {})", stream_id);
      }
      if (const auto size = _video_seq_resolution(bytes); size && tag.track) {
        session.track_resolutions.insert_or_assign(*tag.track, *size);
        session.track_codecs.insert_or_assign(*tag.track, tag.track_codec);
        log->info("Track resolution (stream: {}): t{}={}x{} ({})", stream_id, *tag.track, size->first, size->second,
                  media::ascii_only(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tag.track_codec.data()),
                                                             tag.track_codec.size())));
      }
      _dump_packet("raw_video_seq_" + last_char(stream_id), bytes);
      _fanout_seq_header_video(stream_id, data, _seq_header_ts(stream_id));
    }

    // 6-8.
    Packet frame = make_packet(data, _hires(), "video", timestamp, _is_video_keyframe(bytes));
    if (_rx_count < 8) _dump_packet("raw_video_frame_" + last_char(stream_id), bytes);
    if (!tag.sequence_header) route_frame(*this, _delay_ms.load(), stream_id, buffer, std::move(frame), "video");

    // 9. The mode leaves "building_delay" once the buffer has built its delay.
    if (!buffer->is_buffering() && _delay_ms.load() > 0) {
      std::lock_guard lock(_delay_mu);
      _mode.store(DelayMode::delayed);
    }

    // 10.
    if (_rx_count % 1000 == 0) {
      const int64_t span_ms = buffer->stats().video.span_ms;
      if (span_ms > 10000) {
        log->info("[buffer] stream={} span={}s delay={}s relay={} rx={} throttled=False", stream_id, span_ms / 1000,
                  _delay_ms.load() / 1000, _has_connected_relay(stream_id) ? "UP" : "DOWN", _rx_count);
      }
    }
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    log->error("Error processing video frame: {}", aio::describe(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------
// Audio intake
// ---------------------------------------------------------------------------

void StreamController::_intake_audio(const StreamId& stream_id, MediaTagBody data, int64_t timestamp) {
  if (_disconnected_streams.contains(stream_id)) return;
  auto log = server_log();

  // 1.
  const BufferPtr buffer = _get_or_create_stream_buffer(stream_id);
  const std::span<const uint8_t> bytes = bytes_of(data);
  bool is_sequence_header = false;
  SharedBytes modified_data = data;
  bool keep_raw = false;

  // A main audio header (legacy AAC or Opus, Enhanced Opus): kept and sent now.
  auto capture_main = [&](const char* what) {
    is_sequence_header = true;
    _session_for(stream_id).audio_init = data;
    log->info("{} sequence header captured ({} bytes, stream: {})", what, bytes.size(), stream_id);
    _fanout_seq_header_audio(stream_id, data, _seq_header_ts(stream_id));
  };

  // 2-6.
  const media::AudioTag tag = media::classify_audio(bytes);
  switch (tag.layout) {
    case media::AudioLayout::aac:
      if (tag.sequence_header) capture_main("AAC audio");
      break;
    case media::AudioLayout::opus:
      if (tag.sequence_header) {
        capture_main("Opus audio");
      } else {
        log->debug("Opus audio data packet ({} bytes, stream: {})", bytes.size(), stream_id);
      }
      break;
    case media::AudioLayout::unclassified:
    case media::AudioLayout::other:
    case media::AudioLayout::enhanced_short:
      break;
    case media::AudioLayout::enhanced: {
      const bool opus = tag.fourcc == "Opus";
      const std::string track = tag.track_id < 0 ? "unknown" : std::to_string(tag.track_id);
      if (bytes.size() >= 7) {
        if (opus && tag.packet_type == 0) {
          capture_main("Enhanced RTMP Opus");
        } else if (opus && !_is_twitch_direct() && !std::exchange(_session_for(stream_id).opus_restream_warned, true)) {
          // Once per stream: at some 50 frames a second a line per frame would
          // push every other line out of the log ring.
          log->warn("Opus audio via Restream is unsupported — Restream may reject the stream (stream: {})", stream_id);
        }
        // The additional (VOD) track only reaches Twitch.
        if (!_is_twitch_direct() && tag.track_id != 0) {
          if (!_wants_enhanced_audio_tracks()) {
            if (!std::exchange(_session_for(stream_id).vod_drop_logged, true)) {
              log->info("Piste audio Enhanced {} (VOD Twitch) ignoree : aucune destination Twitch (stream: {})",
                        tag.track_id, stream_id);
            }
            return;
          }
          keep_raw = true;
        }
        log->debug(
            "Processing Enhanced RTMP audio packet (first_byte=0x{:02X}, len={}, stream={}, track_id={}, "
            "is_twitch_direct={})",
            bytes[0], bytes.size(), stream_id, tag.track_id, pyfmt::py_bool(_is_twitch_direct()));
      }

      // 7.
      const bool relay_raw = _is_twitch_direct() || keep_raw;
      const char* path = _is_twitch_direct() ? "twitch-direct" : "multistream";
      if (tag.sequence_header) {
        is_sequence_header = true;
        // One header per audio track: a relay that connects later gets each.
        _session_for(stream_id).audio_init_ex.insert_or_assign(tag.track_id, data);
        log->info("Enhanced RTMP audio sequence header captured ({} bytes, stream: {}, track_id={})", bytes.size(),
                  stream_id, track);
        if (relay_raw) {
          log->info(
              "Piste audio Enhanced relayee telle quelle (VOD Twitch) via {} — sequence header (stream: {}, "
              "track_id={})",
              path, stream_id, tag.track_id);
          _fanout_seq_header_audio(stream_id, data, _seq_header_ts(stream_id));
        } else if (!opus) {
          try {
            if (auto converted = media::enhanced_to_standard_aac(bytes, true)) {
              SharedBytes standard_aac_header = std::make_shared<const Bytes>(std::move(*converted));
              modified_data = standard_aac_header;
              log->info("Converted Enhanced RTMP sequence header to standard AAC ({} bytes, stream: {}, track_id={})",
                        standard_aac_header->size(), stream_id, tag.track_id);
              _session_for(stream_id).audio_init = standard_aac_header;
              _fanout_seq_header_audio(stream_id, standard_aac_header, _seq_header_ts(stream_id));
            }
          } catch (...) {
            log->error("Error converting Enhanced RTMP sequence header: {}, using original data",
                       aio::describe(std::current_exception()));
            modified_data = data;
          }
        }
      } else if (!opus) {
        if (relay_raw) {
          log->debug("Piste audio Enhanced relayee telle quelle (VOD Twitch) via {} (stream: {}, track_id={})", path,
                     stream_id, tag.track_id);
        } else {
          try {
            if (auto converted = media::enhanced_to_standard_aac(bytes, false)) {
              modified_data = std::make_shared<const Bytes>(std::move(*converted));
              log->debug("Converted Enhanced RTMP data packet to standard AAC ({} bytes, stream: {}, track_id={})",
                         modified_data->size(), stream_id, tag.track_id);
            }
          } catch (...) {
            log->error("Error converting Enhanced RTMP data packet: {}, using original data",
                       aio::describe(std::current_exception()));
            modified_data = data;
          }
        }
      }
      break;
    }
  }

  // 8-10. A sequence header is never a media frame.
  if (is_sequence_header) return;
  route_frame(*this, _delay_ms.load(), stream_id, buffer,
              make_packet(std::move(modified_data), _hires(), "audio", timestamp, false), "audio");
}

aio::Awaitable<void> StreamController::_recv_video(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  _intake_video(stream_id, std::move(data), timestamp);
  co_return;
}

aio::Awaitable<void> StreamController::_recv_audio(StreamId stream_id, MediaTagBody data, int64_t timestamp) {
  _intake_audio(stream_id, std::move(data), timestamp);
  co_return;
}

// ---------------------------------------------------------------------------
// Live bypass
// ---------------------------------------------------------------------------

void StreamController::_send_live(const StreamId& stream_id, const BufferPtr& buffer, Packet frame,
                                  std::string_view kind, bool building) {
  const bool video = kind == "video";
  auto open_gap = [&] {
    StreamSession& session = _session_for(stream_id);
    std::lock_guard lock(_delay_mu);
    session.standby_live_gap = true;
  };

  // 1-2. The buffer gets the frame first, whatever happens to the live send
  // (the copy shares the payload).
  const bool standby = !building && _standby_target_ms() > 0;
  if (standby || building) {
    if (video) {
      buffer->enqueue_video(frame);
    } else {
      buffer->enqueue_audio(frame);
    }
  }

  // 3. No output, or no loop yet.
  const auto loop = _event_loop.load();
  if (!_has_connected_relay(stream_id) || !loop) {
    if (video) open_gap();
    return;
  }

  // 4. Counts, for the health report, the frames that find every place taken.
  _inflight_async->locked();

  // 5. The cap.
  if (_bypass_queued >= MAX_BYPASS_QUEUED) {
    ++_bypass_dropped;
    if (video) open_gap();
    return;
  }

  // 6. After a dropped video frame, the live video resumes on a keyframe.
  if (video) {
    std::lock_guard lock(_delay_mu);
    if (StreamSession* session = _session(stream_id); session && session->standby_live_gap) {
      if (!frame.keyframe) return;
      session->standby_live_gap = false;
    }
  }

  // 7-10. A frame sent while building is counted when the buffer releases it.
  // The cut number is read before the build is looked at again: a build that
  // ended since the road was chosen (on the dispatch thread) has the frame in
  // the buffer, which airs it at the delay; sent live too, it would go out
  // after the delayed keyframe with the new offset, a step ahead of it.
  const int64_t epoch = buffer->current_epoch(kind);
  if (building && !buffer->is_building_from_live()) return;
  if (!building) _tx_count.fetch_add(1, std::memory_order_relaxed);
  {
    // A frame the buffer released (the end of a drain to live) is still on
    // its way to the loop: this one follows it there instead of overtaking it.
    std::lock_guard order(_release_order_mu);
    if (_release_posts.load() > 0) {
      asio::post(*loop, [this, posted = CountedPost(&_release_posts), stream_id, frame = std::move(frame), video,
                         building, epoch]() mutable {
        posted.done();
        _send_live_now(stream_id, std::move(frame), video, building, epoch);
      });
      return;
    }
  }
  _send_live_now(stream_id, std::move(frame), video, building, epoch);
}

void StreamController::_send_live_now(const StreamId& stream_id, Packet frame, bool video, bool building,
                                      int64_t epoch) {
  // With no earlier frame waiting and a place free, the frame is forwarded on
  // the spot; only what must wait (a send behind another, a destination handed
  // to relay management) becomes a task, holding the place.
  if (_bypass_queued == 0) {
    if (CountingSemaphore::Permit place = _inflight_async->try_hold(); place.owns()) {
      auto rest = video ? _forward_video_now(stream_id, std::move(frame), epoch, !building)
                        : _forward_audio_now(stream_id, std::move(frame), epoch);
      if (!rest) return;
      ++_bypass_queued;
      _submit_send(video ? "bypass-video" : "bypass-audio",
                   bypass_rest(BypassTicket(&_bypass_queued), std::move(place), std::move(*rest)));
      return;
    }
  }
  ++_bypass_queued;
  BypassTicket ticket(&_bypass_queued);
  auto forwarding = video ? _bypass_forward_video(stream_id, std::move(frame), epoch, !building)
                          : _bypass_forward_audio(stream_id, std::move(frame), epoch);
  // The controller owns the task: its stop cancels and awaits it.
  _submit_send(video ? "bypass-video" : "bypass-audio", bypass_task(std::move(ticket), std::move(forwarding)));
}

aio::Awaitable<void> StreamController::_bypass_forward_video(StreamId stream_id, Packet frame,
                                                             std::optional<int64_t> epoch, bool counted) {
  // The place is given back when the forwarding ends, however it ends; a task
  // cancelled while it waits holds none.
  CountingSemaphore::Permit place = co_await _inflight_async->hold();
  co_await _forward_video(std::move(stream_id), std::move(frame), false, epoch, counted);
}

aio::Awaitable<void> StreamController::_bypass_forward_audio(StreamId stream_id, Packet frame,
                                                             std::optional<int64_t> epoch) {
  CountingSemaphore::Permit place = co_await _inflight_async->hold();
  co_await _forward_audio(std::move(stream_id), std::move(frame), false, epoch);
}

bool StreamController::_bypass_is_superseded(const StreamId& stream_id, std::optional<int64_t> epoch,
                                             std::string_view media_type) {
  return _bypass_is_superseded(_session(stream_id), epoch, media_type);
}

bool StreamController::_bypass_is_superseded(const StreamSession* session, std::optional<int64_t> epoch,
                                             std::string_view media_type) {
  if (!epoch) return false;
  const BufferPtr* buffer = session ? session->buffer.get() : nullptr;
  const SentEpoch* record = session && session->sent_epoch ? &*session->sent_epoch : nullptr;
  if (buffer == nullptr || !*buffer || record == nullptr || record->owner != (*buffer)->serial()) return false;
  const std::string media(media_type);
  const int64_t* sent = record->sent.get(media);
  if (*epoch >= (sent ? *sent : -1)) return false;
  const int64_t total = ++_frames_superseded;
  if (total <= 3 || total % 100 == 0) {
    server_log()->info("[{}] {} du direct en file pendant une coupe deja partie : ecartee ({} au total)", session->id,
                       media, total);
  }
  return true;
}

}  // namespace qh
