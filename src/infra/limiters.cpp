#include "infra/limiters.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <iterator>

namespace qh {

InflightLimiter::InflightLimiter(int limit) : _limit(limit) {}

bool InflightLimiter::has_capacity() const {
  std::lock_guard lock(_lock);
  return _used < _limit;
}

bool InflightLimiter::try_acquire() {
  std::lock_guard lock(_lock);
  if (_used >= _limit) return false;
  ++_used;
  return true;
}

void InflightLimiter::release() {
  std::lock_guard lock(_lock);
  if (_used > 0) --_used;
}

int InflightLimiter::in_flight() const {
  std::lock_guard lock(_lock);
  return _used;
}

int InflightLimiter::available() const {
  std::lock_guard lock(_lock);
  return _limit - _used;
}

CountingSemaphore::CountingSemaphore(int value) : value_(value) {}

bool CountingSemaphore::locked() {
  // A waiter that was handed a permit but has not resumed yet still counts:
  // the permit is spoken for.
  const bool saturated = value_ <= 0 || !waiters_.empty();
  if (saturated) ++saturated_polls_;
  return saturated;
}

bool CountingSemaphore::wake_next() {
  for (const auto& w : waiters_) {
    if (w->handed) continue;
    --value_;
    w->handed = true;
    w->waiter->notify();
    return true;
  }
  return false;
}

aio::Awaitable<void> CountingSemaphore::acquire() {
  if (!locked()) {
    --value_;
    co_return;
  }
  auto entry = std::make_shared<Waiting>();
  entry->waiter = std::make_shared<aio::Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(entry);
  const auto pos = std::prev(waiters_.end());

  std::exception_ptr error;
  try {
    co_await entry->waiter->wait();
  } catch (...) {
    error = std::current_exception();
  }
  waiters_.erase(pos);
  // Cancelled after a permit was handed over: it was not taken, pass it on.
  if (error && entry->handed) ++value_;
  // Permits freed while this task waited its turn go to the tasks behind it.
  while (value_ > 0 && wake_next()) {
  }
  if (error) std::rethrow_exception(error);
}

void CountingSemaphore::release() {
  ++value_;
  wake_next();
}

aio::Awaitable<CountingSemaphore::Permit> CountingSemaphore::hold() {
  co_await acquire();
  co_return Permit(this);
}

}  // namespace qh
