/*
 * Turns a pending cancellation of the current coroutine into a thrown Cancelled, with every throw
 * going through raise_cancelled().
 */
#include "aio/cancel.hpp"

#include "aio/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace qh::aio {

Awaitable<bool> cancel_pending() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

Awaitable<void> raise_cancelled() {
  // The reset comes before the throw: with the state still set, the next check_cancelled() in a
  // handler's clean-up would throw again.
  co_await asio::this_coro::reset_cancellation_state();
  throw Cancelled();
}

Awaitable<void> check_cancelled() {
  // Read in place (no nested coroutine): this runs before every wait of the kit.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_await raise_cancelled();
}

Awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  bool pending = co_await cancel_pending();
  if (pending) co_await raise_cancelled();
}

}  // namespace qh::aio
