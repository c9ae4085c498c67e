// Buffer dispatch: the hand-over of a frame released by a stream's delay buffer
// on its dispatch thread to the forwarding on the event loop, and the two cut
// filters that the forwarding applies to such a frame.
//
// The dispatch side never waits: the permission only reads the in-flight
// limiter, a place is taken with try_acquire (which fails rather than waits),
// and the forwarding is posted without waiting for it, as plain work on the
// loop (no task per frame; the frames that fall due together go in one post).
// The place then belongs to the posted work: its guard gives it back when the
// forwarding ends, and if the loop destroys the work without running it (a
// stopped loop), with an ERROR line. Exactly once on every path.
//
// Dispatch threads read their feed's published registration in the relay
// registry and count with atomics (see the threading rule in server.hpp); the cut filters
// run on the loop only.
#include "aio/errors.hpp"
#include "controller/server.hpp"

#include "aio/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace qh {

namespace {

// One place of the in-flight limiter, taken on a dispatch thread. Until the
// forwarding starts, the place is given back with an ERROR line when the guard
// goes away: the work was destroyed without running, so the frame is lost.
// Once the forwarding has started, the guard gives it back quietly when the
// forwarding ends, however it ends.
class InflightPlace {
 public:
  InflightPlace(std::shared_ptr<InflightLimiter> limiter, std::string_view kind)
      : limiter_(std::move(limiter)), video_(kind == "video") {}
  InflightPlace(InflightPlace&& other) noexcept
      : limiter_(std::move(other.limiter_)), video_(other.video_), started_(other.started_) {}
  InflightPlace& operator=(InflightPlace&&) = delete;
  ~InflightPlace() {
    if (!limiter_) return;
    if (!started_) {
      server_log()->error("Impossible de programmer l'envoi {} : boucle d'evenements arretee",
                          video_ ? "video" : "audio");
    }
    limiter_->release();
  }
  void start() { started_ = true; }
  bool video() const { return video_; }

 private:
  std::shared_ptr<InflightLimiter> limiter_;
  bool video_;
  bool started_ = false;
};

// The rest of a forwarding that had to wait, holding the place until it ends.
aio::Awaitable<void> finish_released_frame(InflightPlace place, aio::Awaitable<void> rest) { co_await std::move(rest); }

// The work posted to the loop for one released frame. The frame is forwarded
// on the spot; only a forwarding that must wait (a send behind another, a
// destination handed to relay management) becomes a task, which the controller
// owns and which holds the place. A handler the loop destroys without running
// gives the place back through its guard.
struct ReleasedFrame {
  StreamController* self;
  InflightPlace place;
  CountedPost posted;
  StreamId stream_id;
  Packet frame;

  void operator()() {
    posted.done();
    place.start();
    const bool video = place.video();
    const char* name = video ? "forward-video" : "forward-audio";
    try {
      auto rest = video ? self->_forward_video_now(std::move(stream_id), std::move(frame), std::nullopt, true)
                        : self->_forward_audio_now(std::move(stream_id), std::move(frame), std::nullopt);
      if (rest) self->_submit_send(name, finish_released_frame(std::move(place), std::move(*rest)));
    } catch (const std::exception& e) {
      // As the loop reports a task that failed.
      log::get("aio")->error("Task exception was never retrieved: task {}: {}", name, aio::describe(e));
    }
  }
};

}  // namespace

// The frames released by the dispatch threads on their way to the loop. The
// first frame of a batch posts the batch; the frames released before the loop
// runs it go with it, in release order: one post, and one wake of the loop, for
// the frames that fall due together. A batch takes no further frame once
// anything else has been posted to the loop from outside the loop (that work
// keeps its place after the frames released before it) or once the loop is
// another one.
struct StreamController::ReleasedFrames {
  struct Batch {
    std::vector<ReleasedFrame> frames;
  };
  std::mutex mu;
  std::shared_ptr<Batch> open;  // the batch posted last, while it takes frames
  std::optional<aio::Executor> open_loop;
  std::vector<std::shared_ptr<Batch>> spares;  // run batches, kept with their capacity
};

std::shared_ptr<StreamController::ReleasedFrames> StreamController::_make_released_frames() {
  return std::make_shared<ReleasedFrames>();
}

void StreamController::_close_released_batch() const {
  std::lock_guard lock(_released_frames->mu);
  _released_frames->open.reset();
}

namespace {

using ReleasedFrames = StreamController::ReleasedFrames;

// The work posted for one batch: forwards its frames in order. A batch the loop
// destroys without running gives each frame's place back through its guard
// (an ERROR line each), as a frame posted alone would.
class ForwardBatch {
 public:
  ForwardBatch(std::shared_ptr<ReleasedFrames> all, std::shared_ptr<ReleasedFrames::Batch> batch)
      : all_(std::move(all)), batch_(std::move(batch)) {}
  ForwardBatch(ForwardBatch&&) noexcept = default;
  ForwardBatch& operator=(ForwardBatch&&) = delete;
  ~ForwardBatch() {
    if (batch_) take();  // destroyed without running: the frames go with their guards
  }

  void operator()() {
    std::vector<ReleasedFrame> frames = take();
    for (ReleasedFrame& frame : frames) frame();
    frames.clear();
    std::lock_guard lock(all_->mu);
    batch_->frames.swap(frames);
    if (all_->spares.size() < kSpares) all_->spares.push_back(std::move(batch_));
    batch_.reset();
  }

 private:
  static constexpr size_t kSpares = 4;
  // The batch's frames, once it takes no more.
  std::vector<ReleasedFrame> take() {
    std::vector<ReleasedFrame> frames;
    std::lock_guard lock(all_->mu);
    if (all_->open == batch_) all_->open.reset();
    frames.swap(batch_->frames);
    return frames;
  }

  std::shared_ptr<ReleasedFrames> all_;
  std::shared_ptr<ReleasedFrames::Batch> batch_;
};

void hand_over(const std::shared_ptr<ReleasedFrames>& all, const aio::Executor& loop, ReleasedFrame frame) {
  std::shared_ptr<ReleasedFrames::Batch> to_post;
  {
    std::lock_guard lock(all->mu);
    if (!all->open || all->open_loop != loop) {
      if (all->spares.empty()) {
        all->open = std::make_shared<ReleasedFrames::Batch>();
      } else {
        all->open = std::move(all->spares.back());
        all->spares.pop_back();
      }
      all->open_loop = loop;
      to_post = all->open;
    }
    all->open->frames.push_back(std::move(frame));
  }
  if (to_post) asio::post(loop, ForwardBatch(all, std::move(to_post)));
}

// A loop whose io_context was stopped never runs what is posted to it.
bool loop_stopped(const aio::Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

}  // namespace

bool StreamController::_can_dispatch() { return _inflight_limit->has_capacity(); }

void StreamController::_send_video(const StreamId& stream_id, Packet frame) {
  _tx_count.fetch_add(1, std::memory_order_relaxed);
  _dispatch_frame(stream_id, std::move(frame), "video");
}

void StreamController::_send_audio(const StreamId& stream_id, Packet frame) {
  _tx_count.fetch_add(1, std::memory_order_relaxed);
  _dispatch_frame(stream_id, std::move(frame), "audio");
}

void StreamController::_dispatch_frame(const StreamId& stream_id, Packet frame, std::string_view kind) {
  // One consistent view of the stream's outputs for the whole decision.
  const auto registration = _relay_registration(stream_id);
  const std::vector<RelayPtr>* relays = registration && registration->relays ? &*registration->relays : nullptr;

  // 1. A stream that relay management never set up: the frame just vanishes.
  if (registration == nullptr) return;

  // 2. No connected output, or no loop yet.
  size_t connected = 0;
  if (relays) {
    for (const auto& relay : *relays) connected += relay->is_connected() ? 1 : 0;
  }
  const auto loop = _event_loop.load();
  if (connected == 0 || !loop) {
    const int64_t dropped = _frames_dropped_no_relay.fetch_add(1, std::memory_order_relaxed) + 1;
    auto log = server_log();
    if (dropped % 200 == 1) {
      log->warn("[{}] {} frames abandonnées faute de sortie (relais indisponible)", stream_id, dropped);
    }
    if (dropped == 1000) {
      _report_incident("no_relay_output",
                       stream_id + " : 1000 images abandonnees, aucune sortie connectee pour ce flux");
    }
    if (_tx_count.load(std::memory_order_relaxed) % 500 == 1) {
      log->debug("{} non relayé : stream_id={}, relais={} connectés={}", kind, stream_id, relays ? relays->size() : 0,
                 connected);
    }
    return;
  }

  // 3. An in-flight place, or the frame is skipped (another dispatch thread may
  //    have taken the last place since _can_dispatch answered).
  if (!_inflight_limit->try_acquire()) {
    const int64_t skipped = _semaphore_timeouts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (skipped % 100 == 1) {
      server_log()->warn("[{}] Envoi {} saturé ({} frames sautées) — le réseau vers l'ingest ne suit pas", stream_id,
                         kind, skipped);
    }
    return;
  }
  // 4.
  _semaphore_timeouts.store(0, std::memory_order_relaxed);

  // 5-7. Post the forwarding; the place travels with it. When the loop cannot
  //      run it, the place comes back at once with an ERROR line.
  InflightPlace place(_inflight_limit, kind);
  if (loop_stopped(*loop)) return;
  std::lock_guard order(_release_order_mu);
  hand_over(_released_frames, *loop,
            ReleasedFrame{this, std::move(place), CountedPost(&_release_posts), stream_id, std::move(frame)});
}

// ---------------------------------------------------------------------------
// Cut filters (event loop)
// ---------------------------------------------------------------------------

bool StreamController::_frame_is_stale(const StreamId& stream_id, const Packet& frame, std::string_view media_type) {
  return _frame_is_stale(_session(stream_id), frame, media_type);
}

bool StreamController::_frame_is_stale(const StreamSession* session, const Packet& frame, std::string_view media_type) {
  if (!frame.epoch) return false;
  const BufferPtr* buffer = session ? session->buffer.get() : nullptr;
  if (buffer == nullptr || !*buffer) return false;
  return *frame.epoch < (*buffer)->current_epoch(media_type);
}

bool StreamController::_frame_is_superseded(const StreamId& stream_id, const Packet& frame,
                                            std::string_view media_type) {
  return _frame_is_superseded(_session(stream_id), frame, media_type);
}

bool StreamController::_frame_is_superseded(StreamSession* session, const Packet& frame, std::string_view media_type) {
  if (!frame.epoch) return false;
  const BufferPtr* buffer = session ? session->buffer.get() : nullptr;
  if (buffer == nullptr || !*buffer) return false;
  const uint64_t owner = (*buffer)->serial();
  std::optional<SentEpoch>& sent_epoch = session->sent_epoch;
  // Cut numbers compare only within one buffer: a new buffer starts afresh.
  if (!sent_epoch || sent_epoch->owner != owner) sent_epoch = SentEpoch{owner, {}};
  SentEpoch* record = &*sent_epoch;
  const std::string media(media_type);
  const int64_t* newest = record->sent.get(media);
  if (newest != nullptr && *frame.epoch < *newest) {
    const int64_t total = ++_frames_superseded;
    if (total <= 3 || total % 100 == 0) {
      server_log()->info("[{}] {} d'avant une coupe arrivee apres elle (pts={}ms) : ecartee ({} au total)", session->id,
                         media, frame.pts ? std::to_string(*frame.pts) : "None", total);
    }
    return true;
  }
  if (newest == nullptr || *frame.epoch > *newest) record->sent.insert_or_assign(media, *frame.epoch);
  return false;
}

}  // namespace qh
