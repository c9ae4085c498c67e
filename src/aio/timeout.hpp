#pragma once
// with_timeout: run one awaitable with a time limit.
//   auto bytes = co_await aio::with_timeout(stream->read_exactly(4), 5.0);
// Throws TimeoutError when the limit passes first (the operation is cancelled),
// Cancelled when the calling task is cancelled, and otherwise whatever the
// operation throws. A limit <= 0 or infinite means no limit.
#include "aio/cancel.hpp"
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace qh::aio {

namespace detail {
struct TimeoutState {
  asio::cancellation_signal signal;
  bool fired = false;
  bool outer = false;
  bool finished = false;
  void fire() {
    if (finished) return;
    fired = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

template <class T>
Awaitable<T> run_uncancelled_throw(Awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}

std::chrono::steady_clock::duration to_duration(double seconds);
bool is_system_clock(const Clock& clock);
// Sleeps on `clock`, then fires the time limit.
Awaitable<void> fire_after(Clock& clock, double seconds, std::shared_ptr<TimeoutState> st);

inline bool unlimited(double seconds) { return !(seconds > 0) || std::isinf(seconds); }

// Runs `op` with its cancellation slot bound to st->signal; the caller has armed
// whatever fires the limit, and `disarm` stops it once the operation is over.
template <class T>
Awaitable<T> run_limited(Awaitable<T> op, std::shared_ptr<TimeoutState> st, std::function<void()> disarm) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = cs.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([st](asio::cancellation_type type) {
      st->outer = true;
      st->signal.emit(type);
    });
  }

  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(ex, run_uncancelled_throw(std::move(op)),
                              asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable));
      result.emplace(0);
    } else {
      result.emplace(co_await asio::co_spawn(ex, run_uncancelled_throw(std::move(op)),
                                             asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  st->finished = true;
  if (outer_slot.is_connected()) outer_slot.clear();
  disarm();

  if (error) {
    if (st->outer) co_await raise_cancelled();
    if (st->fired) throw TimeoutError();
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}
}  // namespace detail

template <class T>
Awaitable<T> with_timeout(Awaitable<T> op, double seconds) {
  co_await check_cancelled();
  if (detail::unlimited(seconds)) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::TimeoutState>();
  auto timer = std::make_shared<asio::steady_timer>(ex, detail::to_duration(seconds));
  timer->async_wait([st](const boost::system::error_code& ec) {
    if (!ec) st->fire();
  });
  std::function<void()> disarm = [timer] { timer->cancel(); };
  co_return co_await detail::run_limited(std::move(op), st, std::move(disarm));
}

// The same with the limit measured on `clock`, so that tests run time limits on
// a FakeClock. With the system clock this is the plain form above.
template <class T>
Awaitable<T> with_timeout(Awaitable<T> op, double seconds, Clock& clock) {
  if (detail::is_system_clock(clock)) co_return co_await with_timeout(std::move(op), seconds);
  co_await check_cancelled();
  if (detail::unlimited(seconds)) co_return co_await std::move(op);
  // No co_await in the statement that builds the timer task (g++ 12: see types.hpp).
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::TimeoutState>();
  Task timer = Task::spawn(ex, "time-limit", detail::fire_after(clock, seconds, st));
  std::function<void()> disarm = [timer] { timer.cancel(); };
  co_return co_await detail::run_limited(std::move(op), st, std::move(disarm));
}

// The time limit of one connection's reads: with_timeout's limit without a
// timer and a task per call, for the hot path of a reader (aio::Stream reads
// with a timeout through it). One timer serves every operation. It is re-armed
// only when an operation's deadline comes earlier than the one it is armed for;
// when it fires early for a deadline that has since moved later, it re-arms
// itself then. When the deadline of the operation in progress passes, `cut`
// ends that operation and finish() reports it, so that the caller throws
// TimeoutError. Used on its executor's thread only.
class Deadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Deadline(const Executor& ex, std::function<void()> cut);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // An operation limited to `at` begins.
  void start(TimePoint at);
  // It ended: true when the deadline cut it.
  bool finish();
  // Stops the timer for good (the connection is closed); `cut` is not called again.
  void stop();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st, TimePoint at);
  std::shared_ptr<State> st_;
};

}  // namespace qh::aio
