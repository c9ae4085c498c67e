#pragma once
// Cancellation delivery. Tasks run with Asio's automatic throw-on-cancel off:
// every wait of this kit checks first whether its task was cancelled and then
// throws aio::Cancelled, after consuming the cancellation, so a task that
// catches it can go on waiting normally (clean-up included).
//
// Code that awaits a raw Asio operation directly should call
// `co_await aio::check_cancelled()` before it, and `co_await aio::raise_cancelled()`
// when the operation ends with operation_aborted while the task was cancelled.
#include "aio/types.hpp"

#include <boost/system/error_code.hpp>

namespace qh::aio {

// Throws Cancelled when the current task has a pending cancellation.
Awaitable<void> check_cancelled();

// Consumes the pending cancellation and throws Cancelled.
Awaitable<void> raise_cancelled();

// True when the current task has a pending (not yet delivered) cancellation.
Awaitable<bool> cancel_pending();

// After a raw wait ended: if it was aborted because the task was cancelled,
// consumes the cancellation and throws Cancelled. Returns otherwise.
Awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec);

}  // namespace qh::aio
