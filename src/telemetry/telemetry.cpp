// The telemetry component's own operations (the controller's telemetry
// operations that use it: telemetry_seams.cpp).
#include "telemetry/telemetry.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace qh::telemetry {

void IncidentReports::note(const std::string& reason, int max_reasons) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(pending_reasons_.size()) < max_reasons) pending_reasons_.push_back(reason);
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
  const aio::Task push = delay_share_.loop_push;
  push.cancel();
  co_await push.wait();
}

}  // namespace qh::telemetry
