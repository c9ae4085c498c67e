#include "aio/timeout.hpp"

namespace qh::aio {

struct Deadline::State {
  explicit State(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::optional<TimePoint> at;  // deadline of the operation in progress
  std::optional<TimePoint> armed_for;  // expiry of the pending wait, if any
  uint64_t generation = 0;      // the pending wait's; an older one is stale
  bool fired = false;
  bool stopped = false;
};

Deadline::Deadline(const Executor& ex) : st_(std::make_shared<State>(ex)) {}

Deadline::~Deadline() { stop(); }

void Deadline::arm(const std::shared_ptr<State>& st, TimePoint at) {
  const uint64_t generation = ++st->generation;
  st->armed_for = at;
  st->timer.expires_at(at);  // a pending wait ends as aborted, and stale
  st->timer.async_wait([st, generation](const boost::system::error_code&) {
    if (generation != st->generation) return;
    st->armed_for.reset();
    if (st->stopped || !st->at) return;  // no limited operation: stay idle
    if (std::chrono::steady_clock::now() < *st->at) {
      arm(st, *st->at);  // the deadline moved later since
      return;
    }
    st->fired = true;
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::cancellation_slot Deadline::start(TimePoint at) {
  st_->at = at;
  st_->fired = false;
  if (!st_->stopped && (!st_->armed_for || at < *st_->armed_for)) arm(st_, at);
  return st_->signal.slot();
}

void Deadline::cancel_operation(asio::cancellation_type type) { st_->signal.emit(type); }

bool Deadline::finish() {
  st_->at.reset();
  return std::exchange(st_->fired, false);
}

void Deadline::stop() {
  st_->stopped = true;
  st_->at.reset();
  ++st_->generation;
  st_->armed_for.reset();
  st_->timer.cancel();
}

}  // namespace qh::aio
