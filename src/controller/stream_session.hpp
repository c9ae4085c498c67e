#pragma once
// StreamSession: what the controller keeps for one ingest stream, in one
// object. The controller holds the sessions in one insertion-ordered map by
// stream id (StreamController::_sessions); a departure takes the stream's
// session out whole, so a field added here is gone with the stream without any
// other edit.
//
// A session is created by the first event of its stream that records
// something (StreamController::_session_for) and belongs to the event loop,
// with the exceptions marked "_delay_mu": those members are read and written
// by the live-cut callback on a dispatch thread too, and every access holds the
// controller's _delay_mu (see the threading rule in server.hpp). The map of
// sessions itself only changes under _delay_mu, so that the live-cut callback
// may look a session up while holding it.
#include "aio/bytes.hpp"
#include "aio/task.hpp"
#include "controller/destination.hpp"
#include "controller/ordered_map.hpp"
#include "controller/relay_targets.hpp"
#include "ingest/rtmp_server.hpp"
#include "media/sps.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qh {

class MediaSyncBuffer;

// Output of the anchor bookkeeping of the continuous timestamps.
struct StreamAnchor {
  MediaMap<int64_t> raw;
  int64_t gen = 0;
  MediaMap<int64_t> seen;
  double fr = 64.0 / 3.0;
  // The latest presentation time (timestamp + composition offset) of the video sent, -1: none yet.
  int64_t presented = -1;
  // The generation of the latest re-anchor made by a video keyframe, -1: none.
  int64_t keyframe_gen = -1;
  // Running estimate of the video frame interval (ms, from the raw steps), 0: none yet.
  double vfr = 0.0;
  // The publisher's frame grid: the sum and count of its regular video steps
  // (one frame interval each), whose mean is the interval to many decimals,
  // and a raw timestamp of the current publisher (none after a return until
  // its first video frame) with the outbound timestamp that the grid puts it
  // at. A re-anchor keeps the video on that grid: the offsets it chooses
  // differ from the grid's by whole frame intervals.
  double grid_sum = 0.0;
  int64_t grid_steps = 0;
  std::optional<int64_t> grid_raw;
  double grid_ts = 0.0;
};

// The newest cut number sent per media, with the buffer it belongs to: that
// buffer's serial(), never its address (a new buffer can be allocated where a
// stopped one was).
struct SentEpoch {
  uint64_t owner = 0;
  MediaMap<int64_t> sent;
};

// A value of a stream that the controller walks across all streams in the
// order each was first set, as a map keyed by stream would give it: the first
// set() after none takes a rising mark, a later one keeps it, reset() forgets
// the value (the next set() takes a new mark).
template <class T>
class FirstSetOrdered {
 public:
  void set(T value) {
    if (!value_) mark_ = next_mark();
    value_ = std::move(value);
  }
  void reset() { value_.reset(); }
  // Takes the value out (none left behind).
  std::optional<T> take() { return std::exchange(value_, std::nullopt); }
  bool has_value() const { return value_.has_value(); }
  const T& value() const { return value_.value(); }
  const T* get() const { return value_ ? &*value_ : nullptr; }
  T* get() { return value_ ? &*value_ : nullptr; }
  uint64_t mark() const { return mark_; }

 private:
  static uint64_t next_mark() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::optional<T> value_;
  uint64_t mark_ = 0;
};

struct StreamSession {
  explicit StreamSession(StreamId stream_id) : id(std::move(stream_id)) {}

  const StreamId id;

  // ---- publisher ----
  std::optional<double> started_at;  // wall clock; kept until the purge of a departure
  bool init_sent = false;
  // Set when the publisher connects (false when a frame made the stream's
  // buffer first), unset when it leaves.
  FirstSetOrdered<bool> connected;
  FirstSetOrdered<std::string> obs_key;  // the key it published with
  // The keyframe gate: frames wait for a video keyframe until this
  // high-resolution clock deadline.
  std::optional<double> await_keyframe;

  // The stream's delay buffer, made by its connect or its first frame. The
  // walks across streams read the buffers in the order they were made; a
  // departure stops it and drops it before it takes the session out.
  FirstSetOrdered<std::shared_ptr<MediaSyncBuffer>> buffer;
  // The task that opens the stream's relays, while it runs (its own end
  // forgets it while it is still the stream's task). The departure and the
  // controller's stop cancel it.
  FirstSetOrdered<aio::Task> relay_task;
  // The relay registry's part for this feed: its relays, in the order they
  // were registered, and the destinations they were opened for. Walks across
  // feeds read them in the order the lists were registered. Every writer
  // republishes the snapshot the dispatch threads read
  // (_publish_relay_registry()); a departed feed registers nothing.
  FirstSetOrdered<std::vector<RelayPtr>> relays;
  FirstSetOrdered<WantedTargets> wanted;

  // ---- header and metadata caches, tracks ----
  // What a relay connecting later is sent first. A cache is set (has a value)
  // from the stream's first message of its kind.
  std::optional<SharedBytes> metadata;
  std::optional<SharedBytes> video_init;          // the latest video sequence header
  std::vector<SharedBytes> video_inits;           // every video sequence header, in arrival order
  std::optional<SharedBytes> audio_init;          // the main audio sequence header
  OrderedMap<int, SharedBytes> audio_init_ex;     // the Enhanced audio headers, by track id
  OrderedMap<int, Resolution> tracks;             // declared by an Enhanced Broadcasting key
  OrderedMap<int, Resolution> track_resolutions;  // measured from the video sequence headers
  OrderedMap<int, std::string> track_codecs;      // FourCC of each measured track
  std::optional<std::string> orientation;         // "horizontal" or "vertical", once known

  // ---- delay control and live bypass ----
  // Armed to skip to live on its next keyframe; cleared by its cut.
  bool pending_live = false;  // _delay_mu
  // A live gap left open by the standby window, filled on the next keyframe.
  bool standby_live_gap = false;  // _delay_mu

  // ---- outbound timeline (controller/timeline.cpp) ----
  std::optional<MediaMap<int64_t>> pts_offsets;  // _delay_mu
  std::optional<MediaMap<int64_t>> last_ts;
  std::optional<MediaMap<int64_t>> last_offset;
  std::optional<StreamAnchor> anchor;
  std::optional<double> relay_started_at;  // high-resolution clock
  std::optional<int64_t> relay_buffer_sent_base;
  std::optional<int64_t> relay_packets_sent_base;

  // ---- frame flow ----
  std::optional<SentEpoch> sent_epoch;
  bool vod_drop_logged = false;
  bool opus_restream_warned = false;

  // ---- once-per-stream routing notes ----
  std::set<std::pair<std::string, int>> track_choice_logged;  // (mode, track)
  bool enhanced_key_warned = false;
  bool twitch_key_logged = false;
  bool twitch_unused_logged = false;
};

// The sessions whose `field` is set, in the order it was first set.
template <class Sessions, class T>
std::vector<const StreamSession*> sessions_in_order(const Sessions& sessions,
                                                    FirstSetOrdered<T> StreamSession::*field) {
  std::vector<const StreamSession*> found;
  for (const auto& [stream_id, session] : sessions) {
    if ((session.get()->*field).has_value()) found.push_back(session.get());
  }
  std::sort(found.begin(), found.end(),
            [&](const StreamSession* a, const StreamSession* b) { return (a->*field).mark() < (b->*field).mark(); });
  return found;
}

}  // namespace qh
