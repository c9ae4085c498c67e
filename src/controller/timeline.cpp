// Continuous outbound timestamps: one timeline per ingest stream, shared by its
// audio and video, that every relay of the stream receives.
//
// outbound = raw - offset, never below 0, with one offset per stream for both
// media. When the timeline breaks (a cut of the delay buffer cleared the
// offsets, a publisher came back, the raw timestamps jumped), audio drives the
// re-anchoring: it goes on exactly one audio step after the last audio
// timestamp sent, and video takes audio's anchor. Per stream and medium the
// outbound timestamps never go back.
//
// With B-frames a video frame is presented after its decode time (the tag's
// composition offset). A keyframe that opens a new position is presented one
// frame interval after the latest presentation time already sent (not 1 ms
// after the last decode time, which can go back, or share the last picture's
// slot of a frame-rate time base), so that both orders keep rising across a
// cut; and an audio
// re-anchor does not pull the timeline back under the anchor of such a
// keyframe (the video frames after it would go back), audio going on that
// much later instead.
//
// Event loop only, except that the live-cut callback clears a stream's offsets
// on the thread that made the cut: the whole computation runs under _delay_mu,
// so it sees the offsets either before or after such a clearing, never half of
// it. Nothing is logged under the mutex: the lines are kept and written after.
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// The regular video steps needed before the frame grid is trusted.
constexpr int64_t kGridSteps = 32;

int64_t value_or(const MediaMap<int64_t>& map, const std::string& key, int64_t fallback) {
  const int64_t* value = map.get(key);
  return value ? *value : fallback;
}

// The log lines of one computation, written once the mutex is released.
struct TimelineLines {
  std::optional<std::string> info;
  std::optional<std::string> debug;
};

}  // namespace

int64_t StreamController::_get_continuous_timestamp(const StreamId& stream_id, std::string_view media_type,
                                                    std::optional<int64_t> raw_pts, bool stale, bool keyframe,
                                                    int64_t composition_ms) {
  return _get_continuous_timestamp(_session_for(stream_id), media_type, raw_pts, stale, keyframe, composition_ms);
}

int64_t StreamController::_get_continuous_timestamp(StreamSession& session, std::string_view media_type,
                                                    std::optional<int64_t> raw_pts, bool stale, bool keyframe,
                                                    int64_t composition_ms) {
  const std::string media(media_type);
  const bool is_video = media == "video";
  const int64_t cts = is_video ? composition_ms : 0;
  TimelineLines lines;
  int64_t ts = 0;
  {
    std::lock_guard lock(_delay_mu);

    // 1. The stream's records.
    if (!session.pts_offsets) {
      session.pts_offsets.emplace();
      session.last_ts.emplace();
    }
    MediaMap<int64_t>* offsets = &*session.pts_offsets;
    if (!session.last_ts) session.last_ts.emplace();
    MediaMap<int64_t>& last_ts = *session.last_ts;

    // 2. No raw timestamp: milliseconds since the stream's first such frame.
    if (!raw_pts) {
      const double now = _hires();
      if (!session.relay_started_at) session.relay_started_at = now;
      ts = ring_buffer::whole_ms(now - *session.relay_started_at);
      last_ts.insert_or_assign(media, ts);
      return ts;
    }
    const int64_t raw = *raw_pts;

    // 3. A frame that left its queue before the latest cut keeps its place at
    //    the end of the old timeline.
    if (stale && !offsets->contains(media)) {
      const int64_t* last_offset = session.last_offset ? session.last_offset->get(media) : nullptr;
      if (last_offset) {
        ts = std::max<int64_t>(0, raw - *last_offset);
        const int64_t last = value_or(last_ts, media, -1);
        if (ts < last) ts = last + (is_video ? 16 : 21);
        last_ts.insert_or_assign(media, ts);
        if (session.anchor && is_video) session.anchor->presented = std::max(session.anchor->presented, ts + cts);
        return ts;
      }
    }

    // 4. The anchor record.
    if (!session.anchor) session.anchor.emplace();
    StreamAnchor& anchor = *session.anchor;
    const int64_t* prev_raw_ptr = anchor.raw.get(media);
    const std::optional<int64_t> prev_raw = prev_raw_ptr ? std::optional<int64_t>(*prev_raw_ptr) : std::nullopt;

    // 5. The audio frame-duration estimate, in exactly this order of operations.
    if (!is_video && prev_raw) {
      const int64_t step = raw - *prev_raw;
      if (step >= 10 && step <= 70) anchor.fr = 0.9 * anchor.fr + 0.1 * static_cast<double>(step);
    }

    // 6. Contiguity and rewind.
    bool contiguous = false;
    if (prev_raw) {
      const int64_t step = raw - *prev_raw;
      const double limit = is_video ? 250.0 : 2.0 * anchor.fr + 10.0;
      contiguous = step >= 0 && static_cast<double>(step) <= limit;
    }
    const bool rewound = prev_raw && raw < *prev_raw;

    // 7. The timeline as it stands.
    const int64_t last_video = value_or(last_ts, "video", -1);
    const int64_t last_audio = value_or(last_ts, "audio", -1);
    const int64_t last_any = std::max(last_video, last_audio);
    std::optional<int64_t> shared;
    if (const int64_t* v = offsets->get("video")) {
      shared = *v;
    } else if (const int64_t* a = offsets->get("audio")) {
      shared = *a;
    }
    const bool moved_since = anchor.gen > value_or(anchor.seen, media, -1);
    // A video frame that follows the one before without a frame left out (a
    // cut that skipped frames moves the picture forward, whatever the step).
    const bool follows_on =
        contiguous && (anchor.vfr <= 0.0 || static_cast<double>(raw - *prev_raw) <= 1.5 * anchor.vfr);
    // Where a video frame that opens a new position goes: after the latest
    // timestamp of either medium, and presented after every video frame sent,
    // a keyframe one whole frame interval after.
    if (is_video && prev_raw && raw - *prev_raw > 0 && raw - *prev_raw <= 100) {
      const auto step = static_cast<double>(raw - *prev_raw);
      anchor.vfr = anchor.vfr > 0.0 ? 0.9 * anchor.vfr + 0.1 * step : step;
      const double interval = anchor.grid_steps > 0 ? anchor.grid_sum / static_cast<double>(anchor.grid_steps) : 0.0;
      if (anchor.grid_steps == 0 || std::fabs(step - interval) <= interval / 2.0) {
        anchor.grid_sum += step;
        anchor.grid_steps += 1;
      }
    }
    const int64_t spacing =
        keyframe && anchor.vfr > 0.0 ? std::max<int64_t>(1, static_cast<int64_t>(std::ceil(anchor.vfr))) : 1;
    const int64_t video_floor = std::max(last_any + 1, anchor.presented + spacing - cts);
    // The lowest timestamp a video frame that opens a new position may take:
    // after the latest of either medium, and presented after every picture sent.
    const int64_t video_least = std::max(last_any + 1, anchor.presented + 1 - cts);

    // The offset nearest `desired`, and at most `most`, that keeps the video
    // on the publisher's frame grid, so that the offsets of successive cuts
    // never add up a fraction of a frame interval each. As it stands while the
    // grid is not known well enough that far.
    auto on_grid = [&](int64_t desired, int64_t most) {
      if (anchor.grid_steps < kGridSteps || (!anchor.grid_raw && !is_video)) return desired;
      const double interval = anchor.grid_sum / static_cast<double>(anchor.grid_steps);
      const double base = static_cast<double>(anchor.grid_raw.value_or(raw)) - anchor.grid_ts;
      double j = std::round((static_cast<double>(desired) - base) / interval);
      if (std::fabs(j) > static_cast<double>(anchor.grid_steps) / 2.0) return desired;
      // A place counts as not above `most` when it rounds to at most `most`:
      // `most` is often itself a place rounded to whole milliseconds (the
      // offset of a keyframe's re-anchor), which the interval's last decimals
      // would otherwise put one whole interval lower.
      j = std::min(j, std::floor((static_cast<double>(most) + 0.5 - base) / interval));
      int64_t snapped = std::llround(base + j * interval);
      if (snapped > most) snapped = std::llround(base + (j - 1.0) * interval);
      return snapped;
    };

    auto set_offset = [&](int64_t value, const char* why, int64_t anchor_ts) {
      offsets->insert_or_assign("video", value);
      offsets->insert_or_assign("audio", value);
      anchor.gen += 1;
      anchor.seen.insert_or_assign(media, anchor.gen);
      if (is_video && keyframe) anchor.keyframe_gen = anchor.gen;
      lines.info = fmt::format("[{}] PTS re-anchored on {} ({}): raw_pts={}ms -> ts={}ms (last video={}ms audio={}ms)",
                               session.id, media, why, raw, anchor_ts, last_video, last_audio);
    };

    // A video frame that opens a new position: at `at`, or at the nearest
    // place on the frame grid not below `least`.
    auto provisional = [&](int64_t at, int64_t least) {
      const int64_t value = on_grid(raw - at, raw - least);
      set_offset(value, "provisional", raw - value);
    };

    // 8. The anchor decision.
    if (!shared && last_any < 0) {
      offsets->insert_or_assign("video", raw);
      offsets->insert_or_assign("audio", raw);
      anchor.seen.insert_or_assign(media, anchor.gen);
      lines.info = fmt::format("[{}] PTS offset set from first {} frame: {}ms (shared by audio and video)", session.id,
                               media, raw);
    } else if (!is_video) {
      const bool normal = shared && !rewound && !moved_since;
      if (!normal && last_audio < 0) {
        if (!shared) set_offset(raw - (last_any + 1), "first audio", last_any + 1);
      } else if (!normal) {
        const int64_t step = contiguous ? raw - *prev_raw : pyfmt::py_round(anchor.fr);
        int64_t anchor_ts = last_audio + step;
        // A video keyframe opened a new position since audio last passed: a
        // larger offset would put the video frames after it back in time. Its
        // offset holds for the rest of its group even when a shorter delay
        // cleared the offsets before audio came: the pictures after it go on
        // from it, and one moved back would be shown out of order.
        std::optional<int64_t> keyframe_offset;
        if (moved_since && anchor.keyframe_gen == anchor.gen) {
          const int64_t* video_offset = session.last_offset ? session.last_offset->get("video") : nullptr;
          if (shared) {
            keyframe_offset = *shared;
          } else if (video_offset) {
            keyframe_offset = *video_offset;
          }
        }
        int64_t most = raw - last_audio;
        if (keyframe_offset) most = std::min(most, *keyframe_offset);
        // Audio that comes up to such a keyframe's offset takes it as it
        // stands: it is on the grid already, and the frame interval's
        // estimate, moved by the frames since, must not put it one interval
        // lower (the pictures after the keyframe would land on those sent
        // before audio passed).
        const int64_t wanted = std::min(raw - anchor_ts, most);
        const int64_t value = keyframe_offset && wanted == *keyframe_offset ? wanted : on_grid(wanted, most);
        anchor_ts = raw - value;
        if (!shared || *shared != value) set_offset(value, contiguous ? "continuity" : "cut", anchor_ts);
      }
      anchor.seen.insert_or_assign("audio", anchor.gen);
    } else {
      if (!shared) {
        const int64_t* video_offset = session.last_offset ? session.last_offset->get("video") : nullptr;
        if (follows_on && video_offset) {
          // The video timeline goes on where it was: the offset is taken back.
          const int64_t value = *video_offset;
          offsets->insert_or_assign("video", value);
          offsets->insert_or_assign("audio", value);
        } else {
          provisional(video_floor, video_least);
        }
      } else if (rewound && !moved_since) {
        provisional(video_floor, video_least);
      } else if (keyframe && raw - *shared + cts <= anchor.presented + spacing / 2) {
        // A keyframe that audio's anchor would present before pictures
        // already sent, or next to the last one: the first of a new position
        // (one of the publisher's own comes a whole frame interval after).
        provisional(std::max(last_video + 1, anchor.presented + spacing - cts),
                    std::max(last_video + 1, anchor.presented + 1 - cts));
      }
      anchor.seen.insert_or_assign("video", anchor.gen);
    }

    // 9. The timestamp.
    const int64_t offset = offsets->at(media);
    ts = std::max<int64_t>(0, raw - offset);

    // 10. Never back in time.
    const int64_t last = value_or(last_ts, media, -1);
    if (ts < last) {
      const int64_t gap = last - ts;
      if (gap > 100) {
        lines.debug = fmt::format("[{}] PTS backward jump ({}): raw={}, computed={}, last={}, gap={}ms", session.id,
                                  media, raw, ts, last, gap);
      }
      ts = is_video ? last + 1 : last;
    }

    // 11. Bookkeeping.
    if (is_video) anchor.presented = std::max(anchor.presented, ts + cts);
    if (is_video && !anchor.grid_raw) {
      anchor.grid_raw = raw;
      anchor.grid_ts = static_cast<double>(raw - offset);
    }
    anchor.raw.insert_or_assign(media, raw);
    if (!session.last_offset) session.last_offset.emplace();
    session.last_offset->insert_or_assign(media, offset);
    last_ts.insert_or_assign(media, ts);
  }
  auto log = server_log();
  if (lines.info) log->info("{}", *lines.info);
  if (lines.debug) log->debug("{}", *lines.debug);
  return ts;
}

void StreamController::_continue_timeline(const StreamId& stream_id, MediaMap<int64_t> last_ts,
                                          const std::optional<StreamAnchor>& left) {
  StreamSession& session = _session_for(stream_id);
  session.last_ts = std::move(last_ts);
  {
    std::lock_guard lock(_delay_mu);
    session.pts_offsets.emplace();
  }
  session.last_offset.reset();
  session.anchor.reset();
  if (!left) return;
  // The new publisher's keyframe is presented after the pictures the departed
  // one left on the screen, on the frame grid the destinations already have.
  StreamAnchor& anchor = session.anchor.emplace();
  anchor.presented = left->presented;
  anchor.vfr = left->vfr;
  anchor.grid_sum = left->grid_sum;
  anchor.grid_steps = left->grid_steps;
  anchor.grid_ts = left->grid_ts;
}

}  // namespace qh
