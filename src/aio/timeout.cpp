#include "aio/timeout.hpp"

namespace qh::aio {

struct Deadline::State {
  State(const Executor& ex, std::function<void()> c) : timer(ex), cut(std::move(c)) {}
  asio::steady_timer timer;
  std::function<void()> cut;
  std::optional<TimePoint> at;         // deadline of the operation in progress
  std::optional<TimePoint> armed_for;  // expiry of the pending wait, if any
  uint64_t generation = 0;             // the pending wait's; an older one is stale
  bool fired = false;
  bool stopped = false;
};

Deadline::Deadline(const Executor& ex, std::function<void()> cut) : st_(std::make_shared<State>(ex, std::move(cut))) {}

Deadline::~Deadline() { stop(); }

void Deadline::arm(const std::shared_ptr<State>& st, TimePoint at) {
  const uint64_t generation = ++st->generation;
  st->armed_for = at;
  st->timer.expires_at(at);  // a pending wait ends as aborted, and stale
  st->timer.async_wait([st, generation](const boost::system::error_code&) {
    if (generation != st->generation || st->stopped) return;
    st->armed_for.reset();
    if (!st->at) return;  // no limited operation: stay idle
    if (std::chrono::steady_clock::now() < *st->at) {
      arm(st, *st->at);  // the deadline moved later since
      return;
    }
    st->fired = true;
    st->cut();
  });
}

void Deadline::start(TimePoint at) {
  st_->at = at;
  st_->fired = false;
  if (!st_->stopped && (!st_->armed_for || at < *st_->armed_for)) arm(st_, at);
}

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
