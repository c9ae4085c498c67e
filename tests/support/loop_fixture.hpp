#pragma once
// Running coroutines in tests. The loop runs on the test's own thread.
//   support::run(loop, some_coroutine(), 10.0);   // fails the test on time-out
#include "aio/clock.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

namespace qh::support {

// Runs `body` to completion on `ctx` (on this thread) and rethrows what it threw.
// Gives up after `limit_s` seconds of real time (a safety net, not an assertion
// about speed) and fails the test.
void run(asio::io_context& ctx, aio::Awaitable<void> body, double limit_s = 30.0);

// Runs the handlers that are ready now, without waiting.
void poll(asio::io_context& ctx);

// Advances a fake clock in steps of `step` seconds up to `total`, running the
// ready handlers after each step, so that sleepers wake in deadline order.
void advance(asio::io_context& ctx, aio::FakeClock& clock, double total, double step = 0.001);

// Runs the loop until pred() holds or `limit_s` of real time passed; returns pred().
bool run_until(asio::io_context& ctx, const std::function<bool()>& pred, double limit_s = 10.0);

}  // namespace qh::support
