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

struct StreamSession;

// The sessions that hold one FirstSetOrdered field, in the order each set it
// first (by the field's mark). The field keeps it up to date itself as it is
// set, reset and taken, so a walk in that order, or a look at its first
// session, needs no sort and costs nothing per session that does not hold it.
class FirstSetIndex {
 public:
  using Entries = std::set<std::pair<uint64_t, const StreamSession*>>;
  void add(uint64_t mark, const StreamSession* session) { entries_.emplace(mark, session); }
  void remove(uint64_t mark, const StreamSession* session) { entries_.erase({mark, session}); }
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// A value of a stream that the controller walks across all streams in the
// order each was first set, as a map keyed by stream would give it: the first
// set() after none takes a rising mark, a later one keeps it, reset() forgets
// the value (the next set() takes a new mark). A field of a session in the
// controller's map stands in its controller's index for that field while it
// holds a value; one made without an index (or detached) stands nowhere.
template <class T>
class FirstSetOrdered {
 public:
  FirstSetOrdered() = default;
  FirstSetOrdered(FirstSetIndex* index, const StreamSession* owner) : index_(index), owner_(owner) {}
  FirstSetOrdered(const FirstSetOrdered&) = delete;
  // Takes the other's value and its place (its mark) in the walks.
  FirstSetOrdered& operator=(const FirstSetOrdered& other) {
    if (this == &other) return *this;
    unlink();
    value_ = other.value_;
    mark_ = other.mark_;
    link();
    return *this;
  }
  ~FirstSetOrdered() { unlink(); }

  void set(T value) {
    if (value_) {
      value_ = std::move(value);
      return;
    }
    mark_ = next_mark();
    value_ = std::move(value);
    link();
  }
  void reset() {
    unlink();
    value_.reset();
  }
  // Takes the value out (none left behind).
  std::optional<T> take() {
    unlink();
    return std::exchange(value_, std::nullopt);
  }
  bool has_value() const { return value_.has_value(); }
  const T& value() const { return value_.value(); }
  const T* get() const { return value_ ? &*value_ : nullptr; }
  T* get() { return value_ ? &*value_ : nullptr; }
  uint64_t mark() const { return mark_; }
  // The index this field stands in; null when none.
  const FirstSetIndex* index() const { return index_; }
  // Leaves the index for good (the session has left the controller's map).
  void detach() {
    unlink();
    index_ = nullptr;
  }

 private:
  static uint64_t next_mark() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void link() {
    if (index_ && value_) index_->add(mark_, owner_);
  }
  void unlink() {
    if (index_ && value_) index_->remove(mark_, owner_);
  }
  std::optional<T> value_;
  uint64_t mark_ = 0;
  FirstSetIndex* index_ = nullptr;
  const StreamSession* owner_ = nullptr;
};

// The start times that the sessions of a controller hold, kept by each
// session's StartTime as it changes, so that the earliest is known at once.
using StartTimes = std::multiset<double>;

// A stream's start time on the wall clock, standing in its controller's
// StartTimes while it holds a value.
class StartTime {
 public:
  explicit StartTime(StartTimes* index = nullptr) : index_(index) {}
  StartTime(const StartTime&) = delete;
  StartTime& operator=(const StartTime&) = delete;
  ~StartTime() { forget(); }
  StartTime& operator=(double at) {
    forget();
    value_ = at;
    if (index_) entry_ = index_->insert(at);
    return *this;
  }
  explicit operator bool() const { return value_.has_value(); }
  double operator*() const { return *value_; }
  const std::optional<double>& value() const { return value_; }
  friend bool operator==(const StartTime& a, double b) { return a.value_ == b; }
  // Leaves the index for good, keeping the value.
  void detach() {
    if (index_ && value_) index_->erase(entry_);
    index_ = nullptr;
  }

 private:
  void forget() {
    if (index_ && value_) index_->erase(entry_);
    value_.reset();
  }
  std::optional<double> value_;
  StartTimes* index_ = nullptr;
  StartTimes::iterator entry_;
};

// What the sessions of one controller stand in: one index per field walked in
// order across the sessions, and their start times. Shared by the controller
// and every session it made, so that a session that outlives the map (or the
// controller) still leaves it soundly.
struct SessionIndexes {
  FirstSetIndex connected, obs_key, buffer, relay_task, relays, wanted;
  StartTimes started_at;
};

struct StreamSession {
  // A session made with `indexes` stands in them (see SessionIndexes); one
  // made without stands nowhere.
  explicit StreamSession(StreamId stream_id, std::shared_ptr<SessionIndexes> indexes = nullptr)
      : id(std::move(stream_id)), indexes_(std::move(indexes)) {}
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  const StreamId id;

 private:
  // Declared before the fields that stand in it (they are made after it, and
  // leave it before it goes).
  std::shared_ptr<SessionIndexes> indexes_;
  FirstSetIndex* index_of(FirstSetIndex SessionIndexes::*field) { return indexes_ ? &(*indexes_.*field) : nullptr; }

 public:
  // The session leaves the walks and the start times: it is out of the
  // controller's map (its values stay, for what still reads them).
  void detach_from_indexes() {
    connected.detach();
    obs_key.detach();
    buffer.detach();
    relay_task.detach();
    relays.detach();
    wanted.detach();
    started_at.detach();
  }

  // ---- publisher ----
  StartTime started_at{indexes_ ? &indexes_->started_at : nullptr};  // wall clock; kept until the purge of a departure
  bool init_sent = false;
  // Set when the publisher connects (false when a frame made the stream's
  // buffer first), unset when it leaves.
  FirstSetOrdered<bool> connected{index_of(&SessionIndexes::connected), this};
  FirstSetOrdered<std::string> obs_key{index_of(&SessionIndexes::obs_key), this};  // the key it published with
  // The keyframe gate: frames wait for a video keyframe until this
  // high-resolution clock deadline.
  std::optional<double> await_keyframe;

  // The stream's delay buffer, made by its connect or its first frame. The
  // walks across streams read the buffers in the order they were made; a
  // departure stops it and drops it before it takes the session out.
  FirstSetOrdered<std::shared_ptr<MediaSyncBuffer>> buffer{index_of(&SessionIndexes::buffer), this};
  // The task that opens the stream's relays, while it runs (its own end
  // forgets it while it is still the stream's task). The departure and the
  // controller's stop cancel it.
  FirstSetOrdered<aio::Task> relay_task{index_of(&SessionIndexes::relay_task), this};
  // The relay registry's part for this feed: its relays, in the order they
  // were registered, and the destinations they were opened for. Walks across
  // feeds read them in the order the lists were registered. Every writer
  // republishes the feed's registration that the dispatch threads read
  // (_publish_relay_registry(stream_id)); a departed feed registers nothing.
  FirstSetOrdered<std::vector<RelayPtr>> relays{index_of(&SessionIndexes::relays), this};
  FirstSetOrdered<WantedTargets> wanted{index_of(&SessionIndexes::wanted), this};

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

// The sessions whose `field` is set, in the order it was first set: from the
// field's index when the sessions stand in one, else sorted by mark.
template <class Sessions, class T>
std::vector<const StreamSession*> sessions_in_order(const Sessions& sessions,
                                                    FirstSetOrdered<T> StreamSession::*field) {
  std::vector<const StreamSession*> found;
  if (sessions.empty()) return found;
  if (const FirstSetIndex* index = (sessions.begin()->second.get()->*field).index()) {
    found.reserve(index->entries().size());
    for (const auto& [mark, session] : index->entries()) found.push_back(session);
    return found;
  }
  for (const auto& [stream_id, session] : sessions) {
    if ((session.get()->*field).has_value()) found.push_back(session.get());
  }
  std::sort(found.begin(), found.end(),
            [&](const StreamSession* a, const StreamSession* b) { return (a->*field).mark() < (b->*field).mark(); });
  return found;
}

// The first session whose `field` is set, in the order it was first set; null
// when none is.
template <class Sessions, class T>
const StreamSession* first_in_order(const Sessions& sessions, FirstSetOrdered<T> StreamSession::*field) {
  if (sessions.empty()) return nullptr;
  if (const FirstSetIndex* index = (sessions.begin()->second.get()->*field).index()) {
    return index->entries().empty() ? nullptr : index->entries().begin()->second;
  }
  const std::vector<const StreamSession*> found = sessions_in_order(sessions, field);
  return found.empty() ? nullptr : found.front();
}

}  // namespace qh
