#pragma once
// Telemetry: the controller's component for the usage statistics, the
// incident reports and the delay share. Each is a small state object of its
// own inside the component; the component also owns the two loops that send
// them (the statistics loop and the delay-share loop): the controller's start
// spawns them into it and its stop ends them through it.
//
// It knows nothing of the controller: the loops' bodies are the controller's
// (they read its delay and its settings) and are handed over as awaitables.
#include "aio/shared_slot.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::telemetry {

// The usage statistics: consent, the anonymous identifiers, the days already
// counted and the streaming session being measured. Loaded from the settings
// document at construction and written back by the settings writer. Event loop
// only.
struct UsageStats {
  bool enabled = true;
  std::optional<bool> consent;
  int64_t consent_terms = 1;
  bool withdraw_pending = false;
  std::string last_day;
  std::string stream_day;
  std::string streamed_on;
  std::string last_version;
  std::vector<std::string> twitch_ids;
  std::string id;
  std::string id_born;
  std::optional<double> session_start;  // wall clock (UTC)
  bool session_start_sent = false;
  std::optional<double> session_gone_at;    // monotonic
  std::optional<double> session_gone_wall;  // wall clock (UTC)
  // The end document of the last closed session, until it is accepted.
  std::optional<nlohmann::ordered_json> session_end;
  std::string install_id;
};

// The incident reports: the reasons noted for the next automatic report and
// the report's pending send. Any thread notes a reason (whatever logs a
// WARNING); everything marked "mu" is guarded by one small mutex, under which
// nothing is logged and nothing is awaited.
class IncidentReports {
 public:
  // The mark of one scheduled send: it reads as finished once the send's
  // coroutine is gone (ended, cancelled, or dropped by a stopped loop). It
  // also carries when the send was armed.
  class SendMark {
   public:
    SendMark(std::shared_ptr<std::atomic<bool>> finished, double armed_at)
        : armed_at(armed_at), finished_(std::move(finished)) {}
    SendMark(SendMark&&) = default;
    SendMark& operator=(SendMark&&) = delete;
    SendMark(const SendMark&) = delete;
    ~SendMark() {
      if (finished_) finished_->store(true);
    }
    double armed_at;  // the clock of the send's wait

   private:
    std::shared_ptr<std::atomic<bool>> finished_;
  };

  // Adds `reason` unless `max_reasons` are already waiting; any thread.
  void note(const std::string& reason, int max_reasons);
  // Adds `reason` as note() does, then, in the same step, decides whether it
  // arms a send: not while one is scheduled and unfinished, nor when `now`
  // (wall clock) is less than `cooldown` after the last flush began, nor
  // without a loop. When it arms, the returned mark belongs to the send to
  // schedule (its handle then goes to set_pending_send), with `armed_at`.
  // Any thread.
  std::optional<SendMark> note_and_arm(const std::string& reason, int max_reasons, double now, double cooldown,
                                       bool loop_ready, double armed_at);
  // Keeps the handle of the send that note_and_arm armed.
  void set_pending_send(aio::Task task);
  // A copy of the reasons waiting for the next automatic report.
  std::vector<std::string> pending_reasons() const;
  bool has_pending_reasons() const;
  // Takes every pending reason (leaving none) and records `now` (wall clock)
  // as the start of this flush.
  std::vector<std::string> take_reasons(double now);
  // True from an arming until its send is over; any thread.
  bool send_armed() const;
  // Takes the pending send out (an empty task when none).
  aio::Task take_pending_send();
  // When the last automatic flush began (wall clock), 0 before the first.
  double last_incident_sent() const;
  // Set while the automatic report itself runs: what it logs is not noted.
  std::atomic<bool> in_auto_log_path{false};
  // Event loop only.
  std::string last_log_upload_error;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pending_reasons_;  // mu
  aio::Task pending_send_;                    // mu
  // Set once the scheduled send is over; null before the first.
  std::shared_ptr<std::atomic<bool>> send_finished_;  // mu
  double last_incident_sent_ = 0.0;                   // mu
};

// The delay share's runtime state: what was last pushed and how the pushes
// went. The profile-scoped switch and identity stay with the settings. Event
// loop only, except the wake (any thread).
//
// A push of 0 must be the last value the service receives. Whoever pushes 0
// (sharing turned off, a new address, a profile switch, the stop) first holds
// the loop's pushes (hold_pushes): the loop's push in flight is cancelled and
// awaited, and the loop starts none while a hold lasts. Every reset of the
// record moves `generation` on, and a loop result that comes back under
// another generation than its own is dropped.
struct DelayShareState {
  std::optional<int64_t> last_ms;
  double last_ok = 0.0;
  bool ok = false;
  int64_t attempts = 0;
  int64_t fails = 0;
  double retry_at = 0.0;
  std::shared_ptr<aio::Event> wake_event;
  // The loop of wake_event, recorded by the loop that made it.
  aio::SharedSlot<const aio::Executor> wake_loop;

  // Moves on at every reset of the record.
  uint64_t generation = 0;
  // The loop's push in flight (a task of its own, so that a hold can end it
  // without ending the loop) and the value it carries; the value stays set
  // when that push was cut short, until a push of 0 or a reset settles it.
  aio::Task loop_push;
  std::optional<int64_t> in_flight_ms;
  // Holds in force: the loop starts no push while above 0.
  int holds = 0;
  // Where the identity's random bytes come from (the CSPRNG; tests inject theirs).
  std::function<void(unsigned char* out, size_t n)> random_bytes;

  // Ends a hold when it goes. `unsettled`: the hold cut short a loop push of a
  // value above 0, which the service may have received.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(DelayShareState* share) : share_(share) {}
    Hold(Hold&& o) noexcept : unsettled(o.unsettled), share_(std::exchange(o.share_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        share_ = std::exchange(o.share_, nullptr);
        unsettled = o.unsettled;
      }
      return *this;
    }
    ~Hold() { release(); }
    void release() {
      if (share_) --std::exchange(share_, nullptr)->holds;
    }
    bool unsettled = false;

   private:
    DelayShareState* share_ = nullptr;
  };
  // Holds the loop's pushes: cancels and awaits its push in flight. Loop only.
  aio::Awaitable<Hold> hold_pushes();

  // Forgets what was pushed and how (a profile switch, a new address): the
  // next push starts afresh.
  void forget_pushes();
  // The record's reset when sharing is turned on: the outcome of the last
  // push and its time stay.
  void restart_pushes();
  // Any thread: sets wake_event on its loop. False (and nothing done) before
  // the loop made it.
  bool wake();
};

class Telemetry {
 public:
  UsageStats& stats() { return stats_; }
  const UsageStats& stats() const { return stats_; }
  IncidentReports& incidents() { return incidents_; }
  const IncidentReports& incidents() const { return incidents_; }
  DelayShareState& delay_share() { return delay_share_; }
  const DelayShareState& delay_share() const { return delay_share_; }

  // The statistics loop's wake; made by that loop when it starts. Loop only.
  std::shared_ptr<aio::Event>& stats_wake() { return stats_wake_; }

  // Spawns the two loops on `ex` (the delay-share loop first).
  void start_loops(const aio::Executor& ex, aio::Awaitable<void> delay_share_loop, aio::Awaitable<void> stats_loop);
  // Cancels and awaits the delay-share loop, then the statistics loop.
  aio::Awaitable<void> end_loops();
  // Cancels and awaits the delay-share loop and its push in flight (the stop,
  // before its push of 0).
  aio::Awaitable<void> end_delay_share_loop();
  const aio::Task& delay_share_task() const { return delay_share_task_; }
  const aio::Task& stats_task() const { return stats_task_; }

 private:
  UsageStats stats_;
  IncidentReports incidents_;
  DelayShareState delay_share_;
  std::shared_ptr<aio::Event> stats_wake_;
  aio::Task delay_share_task_;
  aio::Task stats_task_;
};

}  // namespace qh::telemetry
