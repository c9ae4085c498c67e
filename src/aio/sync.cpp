#include "aio/sync.hpp"

#include "aio/cancel.hpp"
#include "aio/errors.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

namespace qh::aio {

namespace detail {
std::chrono::steady_clock::duration to_duration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  // Far beyond any real wait; keeps the arithmetic of the timer from overflowing.
  seconds = std::min(seconds, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace detail

Awaitable<void> sleep(double seconds) {
  co_await check_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, detail::to_duration(seconds));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await rethrow_if_cancelled(ec);
}

Awaitable<void> yield() {
  co_await check_cancelled();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Waiter::Waiter(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

Awaitable<void> Waiter::wait() {
  co_await check_cancelled();
  if (notified_) co_return;
  timer_.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (notified_) co_return;  // a notify that landed first wins over a cancellation
  co_await rethrow_if_cancelled(ec);
  // The timer was cancelled by something other than notify() or the task's
  // cancellation: nothing else does that, so treat it as a cancellation.
  co_await raise_cancelled();
}

void Waiter::notify() {
  if (notified_) return;
  notified_ = true;
  timer_.cancel();
}

void Event::set() {
  if (set_) return;
  set_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->notify();
}

Awaitable<void> Event::wait() {
  co_await check_cancelled();
  if (set_) co_return;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(w);
  try {
    co_await w->wait();
  } catch (...) {
    waiters_.remove(w);
    throw;
  }
}

Awaitable<Lock::Guard> Lock::acquire() {
  co_await check_cancelled();
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  queue_.push_back(w);
  try {
    co_await w->wait();
  } catch (...) {
    auto it = std::find(queue_.begin(), queue_.end(), w);
    if (it != queue_.end()) queue_.erase(it);
    // Handed over just as the wait was cancelled: pass the lock on.
    if (w->notified()) release();
    throw;
  }
  co_return Guard(this);  // ownership was handed over by release()
}

void Lock::release() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  auto next = queue_.front();
  queue_.pop_front();
  next->notify();  // stays locked: ownership passes to `next`
}

Turns::Turns(const Executor& ex) : ex_(ex), state_(std::make_shared<State>()) {}

void Turns::end_turn_soon(const Executor& ex, const std::shared_ptr<State>& state) {
  asio::post(ex, [state] {
    if (state->waiting.empty()) {
      state->out = false;
      return;
    }
    auto next = state->waiting.front();
    state->waiting.pop_front();
    next->notify();  // the turn passes to `next`
  });
}

Awaitable<void> Turns::take() {
  const std::shared_ptr<State> state = state_;
  if (state->out) {
    auto w = std::make_shared<Waiter>(ex_);
    state->waiting.push_back(w);
    try {
      co_await w->wait();
    } catch (const Cancelled&) {
      auto it = std::find(state->waiting.begin(), state->waiting.end(), w);
      if (it != state->waiting.end()) {
        state->waiting.erase(it);
        co_return;  // out of turn
      }
      // The turn came with the cancellation: it is this task's.
    }
  }
  state->out = true;
  end_turn_soon(ex_, state);
}

}  // namespace qh::aio
