/*
 * Drives an io_context from the test's own thread. run and run_until are bounded by real time,
 * while advance moves a fake clock and polls after each move so that due work runs.
 */
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace qh::support {

void run(asio::io_context& ctx, aio::Awaitable<void> body, double limit_s) {
  auto task = aio::Task::spawn(ctx.get_executor(), "test-body", std::move(body));
  bool finished = run_until(
      ctx, [&] { return task.done(); }, limit_s);
  if (!finished) {
    // Cancellation needs further loop turns to unwind the body, so it gets up to 2 s more.
    task.cancel();
    run_until(
        ctx, [&] { return task.done(); }, 2.0);
    ADD_FAILURE() << "test body did not finish within " << limit_s << " s";
    return;
  }
  if (auto e = task.exception()) std::rethrow_exception(e);
}

void poll(asio::io_context& ctx) {
  // A context that ran out of work stays stopped, and poll would return without running anything.
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
}

void advance(asio::io_context& ctx, aio::FakeClock& clock, double total, double step) {
  poll(ctx);
  double moved = 0;
  // The tolerance absorbs rounding: ten steps of 0.1 sum to just under 1.0 and would cause an
  // extra tiny step.
  while (moved + 1e-12 < total) {
    double dt = std::min(step, total - moved);
    // Jump straight to the next deadline when it is further than a step away.
    double next = clock.next_deadline() - clock.monotonic();
    if (next > dt && moved + next <= total) dt = next;
    clock.advance(dt);
    moved += dt;
    poll(ctx);
  }
}

bool run_until(asio::io_context& ctx, const std::function<bool()>& pred, double limit_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  // The predicate is tested before the deadline, so a condition that already holds succeeds even
  // with a limit of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.stopped()) ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qh::support
