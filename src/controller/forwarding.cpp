// Video and audio forwarding: the last step of a frame inside the controller.
//
// One operation per frame, on the event loop: the cut filter, (video) the
// keyframe gate, the frame's continuous timestamp, its shape for each relay
// (as received, one track extracted as a legacy tag, or a track of the merged
// Twitch dual-format relay: what each destination gets is read from its
// record, controller/destination.cpp), then every send at once: made on the spot by each
// relay that takes it without waiting, through _send_to_all for the others.
// Video send failures are counted per stream and destination and hand a
// failing destination to relay management; audio failures are only logged.
//
// The payload is shared, never copied per destination: every relay that takes
// the frame as received gets the frame's own bytes, and a shape is built once
// per frame and track. Steps up to the sends never suspend, so frames take
// their timestamps and queue their sends in the order their operations start;
// each relay keeps its writes in that order.
#include "aio/errors.hpp"
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"
#include "rtmp/constants.hpp"
#include "rtmp/flv.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>

namespace qh {

namespace {

// Gives back the in-flight place of a buffer-released frame when the
// forwarding ends, however it ends (null: the caller holds no place).
struct PlaceRelease {
  explicit PlaceRelease(InflightLimiter* l) : limiter(l) {}
  InflightLimiter* limiter;
  PlaceRelease(const PlaceRelease&) = delete;
  PlaceRelease& operator=(const PlaceRelease&) = delete;
  ~PlaceRelease() {
    if (limiter) limiter->release();
  }
};

std::span<const uint8_t> bytes_of(const SharedBytes& data) {
  return data ? std::span<const uint8_t>(*data) : std::span<const uint8_t>();
}

SharedBytes share(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

// Milliseconds between two readings of a seconds clock, to the microsecond: the
// thresholds (33 ms, 1500 ms, 5 s) then hold for exact gaps whatever rounding
// the two readings carry.
double elapsed_ms(double from, double to) { return std::round((to - from) * 1e6) / 1e3; }

// Milliseconds since a merged group's time origin, fraction dropped.
int64_t group_timestamp(MergedTwitchGroup& group, const Packet& frame) {
  if (!group.origin) group.origin = frame.timestamp;
  return ring_buffer::whole_ms(frame.timestamp - *group.origin);
}

// The relay carries two streams: the merged Twitch dual-format connection.
bool carries_two_streams(const std::shared_ptr<MergedTwitchGroup>& group) { return group && group->streams.size() > 1; }

int group_track(const MergedTwitchGroup& group, const StreamId& stream_id) {
  const int* track = group.streams.get(stream_id);
  return track ? *track : 0;
}

// Whether one send of a frame succeeded; a send that raised is logged here.
bool send_succeeded(const SendOutcome& outcome, std::string_view media) {
  if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
    server_log()->error("Error sending {} to a target: {}", media, aio::describe(*failure));
    return false;
  }
  return std::get<bool>(outcome);
}

aio::Awaitable<void> run_send(aio::Awaitable<bool> send, std::shared_ptr<std::vector<SendOutcome>> outcomes,
                              size_t index) {
  try {
    (*outcomes)[index] = co_await std::move(send);
  } catch (...) {
    (*outcomes)[index] = std::current_exception();
  }
}

using Outcomes = std::vector<std::pair<RelayPtr, SendOutcome>>;

// A vector lent for one frame's fan-out and given back, emptied, with its
// capacity: once the vectors have grown to the number of destinations, the
// fan-out of a frame allocates nothing. Each thread keeps its own spares; a
// vector moved out of its loan is simply not given back.
template <class T>
class Lent {
 public:
  Lent() {
    auto& spares = pool();
    if (!spares.empty()) {
      items_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  Lent(Lent&& other) noexcept : items_(std::move(other.items_)) {}
  Lent& operator=(Lent&&) = delete;
  ~Lent() {
    if (items_.capacity() == 0) return;
    items_.clear();
    auto& spares = pool();
    if (spares.size() < kSpares) spares.push_back(std::move(items_));
  }
  std::vector<T>& operator*() { return items_; }
  const std::vector<T>& operator*() const { return items_; }
  std::vector<T>* operator->() { return &items_; }
  const std::vector<T>* operator->() const { return &items_; }

 private:
  static constexpr size_t kSpares = 8;
  static std::vector<std::vector<T>>& pool() {
    thread_local std::vector<std::vector<T>> spares = [] {
      std::vector<std::vector<T>> v;
      v.reserve(kSpares);
      return v;
    }();
    return spares;
  }
  std::vector<T> items_;
};

// One frame's sends to its relays, in relay order: each is made at once when
// its relay takes it without waiting, and only the others wait their turn.
class FrameSends {
 public:
  void add(Destination& destination, SharedBytes data, int64_t ts, bool video) {
    const RelayPtr& relay = destination.relay();
    destinations_->push_back(&destination);
    auto offered = StreamController::_offer_frame(relay, std::move(data), ts, video);
    if (auto* outcome = std::get_if<SendOutcome>(&offered)) {
      outcomes_->emplace_back(relay, std::move(*outcome));
      return;
    }
    // A place for the outcome, filled once the send has ended.
    outcomes_->emplace_back(relay, SendOutcome{false});
    waiting_.emplace_back(outcomes_->size() - 1);
    sends_.emplace_back(relay, std::move(std::get<aio::Awaitable<bool>>(offered)));
  }
  // Every send was made on the spot: the outcomes are known now.
  bool settled() const { return sends_.empty(); }
  // The destinations of the sends, in the order of the outcomes; valid until
  // the forwarding first suspends.
  const std::vector<Destination*>& destinations() const { return *destinations_; }
  // The outcomes of a settled frame, in relay order.
  const Outcomes& outcomes() const { return *outcomes_; }
  // Every outcome, in relay order, once the sends that had to wait have ended.
  aio::Awaitable<Outcomes> finish() {
    if (!sends_.empty()) {
      Outcomes waited = co_await StreamController::_send_to_all(std::move(sends_));
      for (size_t i = 0; i < waited.size(); ++i) (*outcomes_)[waiting_[i]].second = std::move(waited[i].second);
    }
    co_return std::move(*outcomes_);
  }

 private:
  Lent<Destination*> destinations_;
  Lent<std::pair<RelayPtr, SendOutcome>> outcomes_;
  std::vector<size_t> waiting_;
  std::vector<std::pair<RelayPtr, aio::Awaitable<bool>>> sends_;
};

// The record that counts the outcome of a send to `relay`. `sent_to`: the
// record the frame was sent through, when the forwarding has not suspended
// since; otherwise the record is found again from the relay's identity now
// (null for a success on a destination the feed no longer keeps).
Destination* counting_record(StreamController& c, const StreamId& stream_id, const RelayPtr& relay,
                             Destination* sent_to, bool success) {
  if (sent_to) {
    if (!sent_to->stand_in()) return sent_to;
    // A second relay of the same destination counts in the destination's record.
    if (success) return c._find_destination(stream_id, sent_to->identity());
    return &c._destination(stream_id, sent_to->identity());
  }
  const TargetIdentity identity = c._relay_target_key(relay);
  return success ? c._find_destination(stream_id, identity) : &c._destination(stream_id, identity);
}

void weigh_audio_outcomes(const StreamId& stream_id, const Outcomes& outcomes) {
  for (const auto& [relay, outcome] : outcomes) {
    // Reconnections are decided from video failures alone.
    if (!send_succeeded(outcome, "audio")) {
      server_log()->debug("Audio send failed to a target, waiting for video failure confirmation (stream: {})",
                          stream_id);
    }
  }
}

}  // namespace

// Consecutive video failures per stream and destination, from the outcome at
// `from` on. Stops at the first destination that the failures hand to relay
// management (its line logged) and gives its index; nothing once all are weighed.
// `sent_to`: the records the sends went through (see counting_record), or empty.
std::optional<size_t> StreamController::_weigh_video_outcomes(const StreamId& stream_id, const Outcomes& outcomes,
                                                              const std::vector<Destination*>& sent_to, size_t from,
                                                              bool& any_success) {
  for (size_t i = from; i < outcomes.size(); ++i) {
    const auto& [relay, outcome] = outcomes[i];
    const bool success = send_succeeded(outcome, "video");
    Destination* destination =
        counting_record(*this, stream_id, relay, sent_to.empty() ? nullptr : sent_to[i], success);
    if (success) {
      if (destination) destination->clear_failures();
      any_success = true;
      continue;
    }
    const int fails = destination->count_failure();
    if (fails < _max_fails) continue;
    if (destination->reconnecting()) continue;  // a reconnection is under way
    server_log()->warn("Video send failed {} times consecutively, triggering reconnection (stream: {}, target: {})",
                       fails, stream_id, _safe_identity(destination->identity()));
    return i;
  }
  return std::nullopt;
}

void StreamController::_note_video_out(const StreamId& stream_id, double frame_timestamp) {
  auto log = server_log();
  // 8. Diagnostics of the frames that got out.
  const double now = _hires();
  if (_last_video_out_at > 0) {
    const double gap = elapsed_ms(_last_video_out_at, now);
    if (gap > 33) {
      if (_fps_drop_start == 0) {
        _fps_drop_start = now;
        _fps_drop_count = 1;
      } else {
        _fps_drop_count += 1;
      }
    } else if (_fps_drop_start > 0) {
      const double duration = elapsed_ms(_fps_drop_start, now);
      if (duration > 1500 && elapsed_ms(_fps_drop_logged_at, now) > 5000) {
        const double rate = static_cast<double>(_fps_drop_count) / (duration / 1000);
        log->warn("[fps-drop] {} frames in {}ms (eff {} fps) delay={}ms mode={} (stream: {})", _fps_drop_count,
                  pyfmt::py_round(duration), pyfmt::py_round(rate), _delay_ms.load(), to_string(_mode.load()),
                  stream_id);
        _fps_drop_logged_at = now;
      }
      _fps_drop_start = 0;
      _fps_drop_count = 0;
    }
  }
  _last_video_out_at = now;
  if (_tx_count.load(std::memory_order_relaxed) % 500 == 0 && frame_timestamp > 0) {
    const double e2e = (now - frame_timestamp) * 1000;
    const int64_t delay_ms = _delay_ms.load();
    std::string_view path = "bypass";
    if (delay_ms != 0) {
      path = "buffer";
    } else if (const BufferPtr buffer = _buffer_of(stream_id); buffer && buffer->is_draining_to_live()) {
      path = "drain";
    }
    log->info("[latency] e2e={}ms path={} delay={}ms mode={} (stream: {})", pyfmt::fmt_float1(e2e), path, delay_ms,
              to_string(_mode.load()), stream_id);
  }
}

// ---------------------------------------------------------------------------
// The parallel send
// ---------------------------------------------------------------------------

std::variant<SendOutcome, aio::Awaitable<bool>> StreamController::_offer_frame(const RelayPtr& relay, SharedBytes data,
                                                                               int64_t ts, bool video) {
  std::optional<bool> now;
  try {
    now = video ? relay->try_send_video(data, ts) : relay->try_send_audio(data, ts);
  } catch (...) {
    return SendOutcome{std::current_exception()};
  }
  if (now) return SendOutcome{*now};
  return video ? relay->send_video(std::move(data), ts) : relay->send_audio(std::move(data), ts);
}

aio::Awaitable<std::vector<std::pair<RelayPtr, SendOutcome>>> StreamController::_send_to_all(
    std::vector<std::pair<RelayPtr, aio::Awaitable<bool>>> sends) {
  std::vector<std::pair<RelayPtr, SendOutcome>> result;
  if (sends.empty()) co_return result;
  const auto ex = co_await asio::this_coro::executor;
  auto outcomes = std::make_shared<std::vector<SendOutcome>>(sends.size(), SendOutcome{false});
  std::vector<aio::Task> tasks;
  tasks.reserve(sends.size());
  for (size_t i = 0; i < sends.size(); ++i) {
    tasks.push_back(aio::Task::spawn(ex, "relay-send", run_send(std::move(sends[i].second), outcomes, i)));
  }
  // The sends never raise (each failure is kept as a value): only this
  // operation's own cancellation ends the wait early.
  bool cancelled = false;
  try {
    for (const auto& task : tasks) co_await task.join();
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    for (const auto& task : tasks) task.cancel();
    for (const auto& task : tasks) {
      try {
        co_await task.join();
      } catch (const aio::Cancelled&) {
      }
    }
    throw aio::Cancelled();
  }
  result.reserve(sends.size());
  for (size_t i = 0; i < sends.size(); ++i) result.emplace_back(std::move(sends[i].first), std::move((*outcomes)[i]));
  co_return result;
}

namespace {

// The destinations of a feed whose relay is connected, in registry order.
Lent<Destination*> connected_destinations(const StreamController& c, const StreamId& stream_id) {
  Lent<Destination*> out;
  for (const auto& destination : c._destinations_of(stream_id)) {
    if (destination->relay()->is_connected()) out->push_back(destination.get());
  }
  return out;
}

// The track each (orientation, codec choice) extracts, chosen once per frame.
class TrackChoices {
 public:
  std::optional<int> choose(StreamController& c, const StreamId& stream_id, const std::string& mode,
                            bool prefer_quality) {
    for (const auto& [m, quality, track] : chosen_) {
      if (m == mode && quality == prefer_quality) return track;
    }
    const auto track = c._best_track_for_orientation(stream_id, mode, prefer_quality);
    chosen_.emplace_back(mode, prefer_quality, track);
    return track;
  }

 private:
  std::vector<std::tuple<std::string, bool, std::optional<int>>> chosen_;
};

aio::Awaitable<void> finish_video(StreamController& c, StreamId stream_id, double frame_timestamp,
                                  std::optional<FrameSends> sends, Outcomes outcomes, std::optional<size_t> handed,
                                  bool any_success) {
  // 6. The sends that had to wait.
  if (sends) {
    outcomes = co_await sends->finish();
    handed = c._weigh_video_outcomes(stream_id, outcomes, {}, 0, any_success);
  }
  // 7. Each destination that the failures hand to relay management, in relay order.
  while (handed) {
    co_await c._handle_connection_failure(stream_id, c._relay_target_key(outcomes[*handed].first));
    handed = c._weigh_video_outcomes(stream_id, outcomes, {}, *handed + 1, any_success);
  }
  if (any_success) c._note_video_out(stream_id, frame_timestamp);
}

aio::Awaitable<void> finish_audio(StreamId stream_id, FrameSends sends) {
  weigh_audio_outcomes(stream_id, co_await sends.finish());
}

}  // namespace

// ---------------------------------------------------------------------------
// Video
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_forward_video(StreamId stream_id, Packet frame, bool _managed_inflight,
                                                      std::optional<int64_t> bypass_epoch, bool counted) {
  const PlaceRelease place{_managed_inflight ? _inflight_limit.get() : nullptr};
  if (auto rest = _forward_video_now(std::move(stream_id), std::move(frame), bypass_epoch, counted)) {
    co_await std::move(*rest);
  }
}

std::optional<aio::Awaitable<void>> StreamController::_forward_video_now(StreamId stream_id, Packet frame,
                                                                         std::optional<int64_t> bypass_epoch,
                                                                         bool counted) {
  auto log = server_log();

  // The stream is looked up once for the whole frame: nothing below waits, so
  // its session stays in place until the sends are made.
  StreamSession* const session = _session(stream_id);
  // A frame posted before its stream's departure ended the stream's buffer
  // records nothing once the departure has taken the stream's session out.
  if (_stream_departed(session, stream_id)) {
    if (counted) _tx_count.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  // 1. Cut filter.
  const bool superseded = bypass_epoch ? _bypass_is_superseded(session, bypass_epoch, "video")
                                       : _frame_is_superseded(session, frame, "video");
  if (superseded) return std::nullopt;

  // 2. The destinations of this frame, taken once.
  const Lent<Destination*> destinations = connected_destinations(*this, stream_id);

  // 3. Keyframe gate, for the stream as a whole.
  if (session && session->await_keyframe) {
    const double deadline = *session->await_keyframe;
    if (frame.keyframe) {
      session->await_keyframe.reset();
      log->info("[{}] Keyframe received — video resumed", stream_id);
    } else if (_hires() >= deadline) {
      session->await_keyframe.reset();
      log->warn("[{}] No keyframe within {}s — forwarding video anyway", stream_id, pyfmt::py_round(KEYFRAME_WAIT_S));
    } else {
      // Dropped, not held; the count the caller's path made is taken back.
      if (counted) _tx_count.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }

  // 4. Timestamp.
  const bool stale = !bypass_epoch && _frame_is_stale(session, frame, "video");
  // An end-of-sequence tag carries the keyframe bits but is no picture.
  const bool picture_key = frame.keyframe && !rtmp::video_tag_info(bytes_of(frame.data)).is_config;
  const int64_t ts = _get_continuous_timestamp(session ? *session : _session_for(stream_id), "video", frame.pts, stale,
                                               picture_key, rtmp::video_composition_time(frame.data));

  // 5. Shaping, once per relay; an extracted track is built once per frame.
  const std::span<const uint8_t> tag = bytes_of(frame.data);
  std::vector<std::pair<int, SharedBytes>> extracted;
  TrackChoices tracks;
  FrameSends sends;
  for (Destination* destination : *destinations) {
    const RelayPtr& relay = destination->relay();
    SharedBytes data = frame.data;
    int64_t send_ts = ts;
    const auto group = _merged_group(stream_id, relay);
    if (carries_two_streams(group)) {
      const int track = group_track(*group, stream_id);
      if (auto legacy = _legacy_video_payload(tag)) {
        // The FourCC follows the legacy codec id (H.264, HEVC or AV1).
        const auto& [packet_type, payload] = *legacy;
        const int codec_id = tag[0] & 0x0F;
        data = packet_type == rtmp::AVC_SEQUENCE_HEADER
                   ? share(_enhanced_video_wrap(payload, rtmp::VIDEO_PACKET_SEQUENCE_START, rtmp::FLV_FRAME_KEY, track,
                                                codec_id))
                   : share(_enhanced_video_wrap(payload, rtmp::VIDEO_PACKET_CODED_FRAMES_X,
                                                frame.keyframe ? rtmp::FLV_FRAME_KEY : rtmp::FLV_FRAME_INTER, track,
                                                codec_id));
      }
      _dump_packet(fmt::format("mtx_video_t{}", track), bytes_of(data));
      send_ts = group_timestamp(*group, frame);
    } else {
      const std::string mode = _destination_mode(*destination, stream_id);
      if (mode == "horizontal" || mode == "vertical") {
        const std::optional<int> track =
            tracks.choose(*this, stream_id, mode, _destination_facts(*destination).prefer_quality);
        if (!track) continue;  // no track of that orientation yet
        auto cached =
            std::find_if(extracted.begin(), extracted.end(), [&](const auto& e) { return e.first == *track; });
        if (cached == extracted.end()) {
          auto legacy = _enhanced_to_legacy_video(tag, *track);
          cached = extracted.emplace(extracted.end(), *track, legacy ? share(std::move(*legacy)) : nullptr);
        }
        if (!cached->second) continue;  // not Enhanced, or without that track
        data = cached->second;
        _dump_packet(fmt::format("hv_frame_t{}_{}", *track, mode), bytes_of(data));
      }
    }
    sends.add(*destination, std::move(data), send_ts, true);
  }

  // 6-8. Every send at once; when each was made on the spot, its outcome is
  // weighed now, and only a destination handed to relay management is waited for.
  const double frame_timestamp = frame.timestamp;
  if (sends.settled()) {
    bool any_success = false;
    const auto handed = _weigh_video_outcomes(stream_id, sends.outcomes(), sends.destinations(), 0, any_success);
    if (!handed) {
      if (any_success) _note_video_out(stream_id, frame_timestamp);
      return std::nullopt;
    }
    return finish_video(*this, std::move(stream_id), frame_timestamp, std::nullopt, sends.outcomes(), *handed,
                        any_success);
  }
  return finish_video(*this, std::move(stream_id), frame_timestamp, std::move(sends), {}, std::nullopt, false);
}

// ---------------------------------------------------------------------------
// Audio
// ---------------------------------------------------------------------------

aio::Awaitable<void> StreamController::_forward_audio(StreamId stream_id, Packet frame, bool _managed_inflight,
                                                      std::optional<int64_t> bypass_epoch) {
  const PlaceRelease place{_managed_inflight ? _inflight_limit.get() : nullptr};
  if (auto rest = _forward_audio_now(std::move(stream_id), std::move(frame), bypass_epoch)) co_await std::move(*rest);
}

std::optional<aio::Awaitable<void>> StreamController::_forward_audio_now(StreamId stream_id, Packet frame,
                                                                         std::optional<int64_t> bypass_epoch) {
  StreamSession* const session = _session(stream_id);  // as for video
  if (_stream_departed(session, stream_id)) return std::nullopt;

  // Cut filter.
  const bool superseded = bypass_epoch ? _bypass_is_superseded(session, bypass_epoch, "audio")
                                       : _frame_is_superseded(session, frame, "audio");
  if (superseded) return std::nullopt;

  // Timestamp, also for a stream without connected relays.
  const bool stale = !bypass_epoch && _frame_is_stale(session, frame, "audio");
  const int64_t ts = _get_continuous_timestamp(session ? *session : _session_for(stream_id), "audio", frame.pts, stale);

  const std::span<const uint8_t> tag = bytes_of(frame.data);
  const int sound_format = tag.empty() ? 0 : (tag[0] >> 4) & 0x0F;
  const Lent<Destination*> destinations = connected_destinations(*this, stream_id);
  FrameSends sends;
  for (Destination* destination : *destinations) {
    const RelayPtr& relay = destination->relay();
    SharedBytes data = frame.data;
    int64_t send_ts = ts;
    const auto group = _merged_group(stream_id, relay);
    if (carries_two_streams(group)) {
      // Only the horizontal stream's audio goes through the merged connection.
      if (group_track(*group, stream_id) != 0) continue;
      if (auto legacy = _legacy_audio_payload(tag)) data = share(_enhanced_audio_wrap(legacy->second, legacy->first));
      _dump_packet("mtx_audio_t0", bytes_of(data));
      send_ts = group_timestamp(*group, frame);
    } else if (sound_format != rtmp::FLV_AUDIO_AAC && !_is_twitch_direct() &&
               !_destination_facts(*destination).twitch) {
      // Anything but legacy AAC goes only where Enhanced audio is taken.
      continue;
    }
    sends.add(*destination, std::move(data), send_ts, false);
  }

  if (sends.settled()) {
    weigh_audio_outcomes(stream_id, sends.outcomes());
    return std::nullopt;
  }
  return finish_audio(std::move(stream_id), std::move(sends));
}

}  // namespace qh
