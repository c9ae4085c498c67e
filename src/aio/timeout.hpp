#pragma once
// with_timeout: run one awaitable with a time limit.
//   auto bytes = co_await aio::with_timeout(stream->read_exactly(4), 5.0);
// Throws TimeoutError when the limit passes first (the operation is cancelled),
// Cancelled when the calling task is cancelled, and otherwise whatever the
// operation throws. A limit <= 0 or infinite means no limit.
#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/types.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <optional>

namespace qh::aio {

namespace detail {
struct TimeoutState {
  explicit TimeoutState(const Executor& ex) : timer(ex) {}
  asio::cancellation_signal signal;
  asio::steady_timer timer;
  bool fired = false;
  bool outer = false;
};

template <class T>
Awaitable<T> run_uncancelled_throw(Awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(op);
}

std::chrono::steady_clock::duration to_duration(double seconds);
}  // namespace detail

template <class T>
Awaitable<T> with_timeout(Awaitable<T> op, double seconds) {
  co_await check_cancelled();
  if (!(seconds > 0) || std::isinf(seconds)) co_return co_await std::move(op);

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::TimeoutState>(ex);
  st->timer.expires_after(detail::to_duration(seconds));
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    if (!ec) {
      st->fired = true;
      st->signal.emit(asio::cancellation_type::terminal);
    }
  });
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
      co_await asio::co_spawn(ex, detail::run_uncancelled_throw(std::move(op)),
                              asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable));
      result.emplace(0);
    } else {
      result.emplace(co_await asio::co_spawn(
          ex, detail::run_uncancelled_throw(std::move(op)),
          asio::bind_cancellation_slot(st->signal.slot(), asio::use_awaitable)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (outer_slot.is_connected()) outer_slot.clear();
  st->timer.cancel();

  if (error) {
    if (st->outer) co_await raise_cancelled();
    if (st->fired) throw TimeoutError();
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace qh::aio
