#pragma once
// with_timeout on an injectable clock: the time limit is measured by
// `clock.sleep`, so tests run every relay time limit on a FakeClock. With the
// system clock this is aio::with_timeout itself.
//
// Throws aio::TimeoutError when the limit passes first (the operation is
// cancelled at its current wait), aio::Cancelled when the calling task is
// cancelled, and otherwise whatever the operation throws.
#include "aio/cancel.hpp"
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/task.hpp"
#include "aio/timeout.hpp"
#include "aio/types.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <memory>
#include <optional>

namespace qh::relay {

namespace detail {
struct ClockTimeoutState {
  asio::cancellation_signal signal;
  bool fired = false;
  bool outer = false;
  bool finished = false;
};

inline aio::Awaitable<void> fire_after(aio::Clock& clock, double seconds, std::shared_ptr<ClockTimeoutState> st) {
  co_await clock.sleep(seconds);
  if (!st->finished) {
    st->fired = true;
    st->signal.emit(asio::cancellation_type::terminal);
  }
}
}  // namespace detail

inline bool is_system_clock(const aio::Clock& clock) { return dynamic_cast<const aio::SystemClock*>(&clock); }

template <class T>
aio::Awaitable<T> with_clock_timeout(aio::Clock& clock, aio::Awaitable<T> op, double seconds) {
  if (is_system_clock(clock)) co_return co_await aio::with_timeout(std::move(op), seconds);
  co_await aio::check_cancelled();
  if (!(seconds > 0) || std::isinf(seconds)) co_return co_await std::move(op);

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::ClockTimeoutState>();
  auto timer = aio::Task::spawn(ex, "clock-timeout", detail::fire_after(clock, seconds, st));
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
      co_await asio::co_spawn(ex, aio::detail::run_uncancelled_throw(std::move(op)),
                              asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable));
      result.emplace(0);
    } else {
      result.emplace(co_await asio::co_spawn(
          ex, aio::detail::run_uncancelled_throw(std::move(op)),
          asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  st->finished = true;
  if (outer_slot.is_connected()) outer_slot.clear();
  timer.cancel();

  if (error) {
    if (st->outer) co_await aio::raise_cancelled();
    if (st->fired) throw aio::TimeoutError();
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace qh::relay
