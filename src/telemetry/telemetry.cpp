// The telemetry component's own operations (the controller's telemetry
// operations that use it: controller_telemetry.cpp).
#include "telemetry/telemetry.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace qh::telemetry {

// When the list is full the new reason is dropped and the earliest ones are kept. Equal reasons
// are not merged, so repeats use up places.
void IncidentReports::note(const std::string& reason, int max_reasons) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(pending_reasons_.size()) < max_reasons) pending_reasons_.push_back(reason);
}

std::optional<IncidentReports::SendMark> IncidentReports::note_and_arm(const std::string& reason, int max_reasons,
                                                                       double now, double cooldown, bool loop_ready,
                                                                       double armed_at) {
  // One lock covers the checks and the arming, so two threads noting at once cannot both arm. A
  // reason that arms nothing still waits for the next flush.
  std::lock_guard lock(mu_);
  if (static_cast<int>(pending_reasons_.size()) < max_reasons) pending_reasons_.push_back(reason);
  if (send_finished_ && !send_finished_->load()) return std::nullopt;
  // With a flush begun at 1000 and a cooldown of 600, a reason at 1500 arms nothing and one at
  // 1600 does.
  if (now - last_incident_sent_ < cooldown) return std::nullopt;
  if (!loop_ready) return std::nullopt;
  // Each arming gets a flag of its own, so the destructor of an earlier mark cannot make a newer
  // send read as finished.
  send_finished_ = std::make_shared<std::atomic<bool>>(false);
  return SendMark(send_finished_, armed_at);
}

void IncidentReports::set_pending_send(aio::Task task) {
  // Locals go in reverse order: declared before the lock, the old handle is destroyed after the
  // mutex is released.
  aio::Task old;  // let go of outside the lock
  std::lock_guard lock(mu_);
  old = std::exchange(pending_send_, std::move(task));
}

bool IncidentReports::send_armed() const {
  std::lock_guard lock(mu_);
  return send_finished_ && !send_finished_->load();
}

bool IncidentReports::has_pending_reasons() const {
  std::lock_guard lock(mu_);
  return !pending_reasons_.empty();
}

std::vector<std::string> IncidentReports::take_reasons(double now) {
  // Under one lock, a reason noted concurrently is either in the returned list or left for the
  // next flush, never lost between.
  std::lock_guard lock(mu_);
  last_incident_sent_ = now;
  return std::exchange(pending_reasons_, {});
}

std::vector<std::string> IncidentReports::pending_reasons() const {
  std::lock_guard lock(mu_);
  return pending_reasons_;
}

aio::Task IncidentReports::take_pending_send() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_send_, aio::Task());
}

double IncidentReports::last_incident_sent() const {
  std::lock_guard lock(mu_);
  return last_incident_sent_;
}

void DelayShareState::forget_pushes() {
  last_ms.reset();
  last_ok = 0.0;
  ok = false;
  attempts = 0;
  fails = 0;
  retry_at = 0.0;
  // Moved on, never set back to 0, so a result from before the reset cannot match again.
  ++generation;
}

void DelayShareState::restart_pushes() {
  last_ms.reset();
  attempts = 0;
  fails = 0;
  retry_at = 0.0;
  ++generation;
}

aio::Awaitable<DelayShareState::Hold> DelayShareState::hold_pushes() {
  // Raised before the wait below, so the loop starts no new push meanwhile. The Hold lowers it
  // again even if this coroutine is cancelled while waiting.
  ++holds;
  Hold hold(this);
  // Whatever the push in flight answers, it answers for a record about to change.
  ++generation;
  hold.unsettled = in_flight_ms && *in_flight_ms > 0;
  if (aio::Task push = loop_push; push && !push.done()) {
    push.cancel();
    co_await push.wait();
  }
  co_return hold;
}

bool DelayShareState::wake() {
  auto loop = wake_loop.load();
  if (!loop) return false;  // no wake event yet
  // wake_event belongs to the loop, so it is read only inside the posted handler, not on the
  // calling thread.
  asio::post(*loop, [this] {
    if (wake_event) wake_event->set();
  });
  return true;
}

void Telemetry::start_loops(const aio::Executor& ex, aio::Awaitable<void> delay_share_loop,
                            aio::Awaitable<void> stats_loop) {
  delay_share_task_ = aio::Task::spawn(ex, "delay-share", std::move(delay_share_loop));
  stats_task_ = aio::Task::spawn(ex, "stats", std::move(stats_loop));
}

aio::Awaitable<void> Telemetry::end_loops() {
  for (aio::Task* task : {&delay_share_task_, &stats_task_}) {
    task->cancel();
    co_await task->wait();
  }
}

aio::Awaitable<void> Telemetry::end_delay_share_loop() {
  delay_share_task_.cancel();
  co_await delay_share_task_.wait();
  // Read only after the loop has ended, when it can no longer replace its push with a new one.
  const aio::Task push = delay_share_.loop_push;
  push.cancel();
  co_await push.wait();
}

}  // namespace qh::telemetry
