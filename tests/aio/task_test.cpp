/*
 * Checks how tasks, and the things they wait on, behave when they are cancelled, fail, run out of
 * time or are only waited for. Tests spawn coroutines on an io_context of their own and mostly
 * poll it until they wait; then they cancel, signal or move a fake clock and look at the outcome.
 * A sleeping task meets its cancellation as an exception, so it can catch it and go on; left
 * uncaught, it ends the task as cancelled. Sleeps of 3600 stand for waits that something else must
 * cut short.
 */
#include "aio/task.hpp"
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/sync.hpp"
#include "aio/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

using namespace qh;
using aio::Awaitable;

namespace {

struct TaskTest : ::testing::Test {
  asio::io_context ctx;
  aio::Executor ex() { return ctx.get_executor(); }
};

TEST_F(TaskTest, CancellationArrivesAtTheCurrentWaitAndCanBeCaught) {
  std::vector<std::string> seen;
  auto body = [&]() -> Awaitable<void> {
    try {
      co_await aio::sleep(3600);
      seen.push_back("slept");
    } catch (const aio::Cancelled&) {
      seen.push_back("cancelled");
    }
    // The cancellation was consumed: waiting again works.
    co_await aio::sleep(0.001);
    seen.push_back("after");
  };
  auto t = aio::Task::spawn(ex(), "sleeper", body());
  // Brings the body to its sleep. Without this the cancel would arrive before the first run, and
  // the body would never start.
  support::poll(ctx);
  EXPECT_FALSE(t.done());
  t.cancel();
  ASSERT_TRUE(support::run_until(ctx, [&] { return t.done(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled", "after"}));
  // The body caught the cancellation and returned normally, so the task does not count as
  // cancelled although cancel() was called.
  EXPECT_FALSE(t.cancelled());
  EXPECT_EQ(t.exception(), nullptr);
}

TEST_F(TaskTest, CancelBeforeFirstRunAndUncaughtCancelEndTheTaskAsCancelled) {
  bool ran = false;
  auto mark = [&]() -> Awaitable<void> {
    ran = true;
    co_return;
  };
  auto early = aio::Task::spawn(ex(), "early", mark());
  // Nothing has run the loop since the spawn, so the body has not started and must not start any
  // more.
  early.cancel();
  auto late = aio::Task::spawn(ex(), "late", []() -> Awaitable<void> { co_await aio::sleep(3600); }());
  support::poll(ctx);
  late.cancel();
  ASSERT_TRUE(support::run_until(ctx, [&] { return early.done() && late.done(); }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(early.cancelled());
  EXPECT_TRUE(late.cancelled());
  // A join passes the cancelled end of the task on to the joiner, which was not cancelled itself.
  support::run(ctx, [&]() -> Awaitable<void> { EXPECT_THROW(co_await late.join(), aio::Cancelled); }());
}

TEST_F(TaskTest, JoinRethrowsAndUnretrievedFailureIsLogged) {
  support::LogCapture logs;
  {
    auto t = aio::Task::spawn(ex(), "failing", []() -> Awaitable<void> {
      co_await aio::sleep(0);
      throw std::runtime_error("boom");
    }());
    support::run(ctx, [&]() -> Awaitable<void> { EXPECT_THROW(co_await t.join(), std::runtime_error); }());
  }
  // The join above handed the failure to someone, so dropping the task afterwards must stay
  // silent.
  EXPECT_FALSE(logs.contains(spdlog::level::err, "never retrieved"));
  {
    auto t = aio::Task::spawn(ex(), "lost", []() -> Awaitable<void> {
      throw std::runtime_error("nobody looks");
      // Never reached, but needed: this keyword makes the lambda a coroutine. Without it the
      // exception would leave the lambda's call, before there is a task to hold it.
      co_return;
    }());
    ASSERT_TRUE(support::run_until(ctx, [&] { return t.done(); }));
  }
  // The lost failure is reported when the task's last reference goes, which
  // may be a handler the loop still has to run.
  EXPECT_TRUE(support::run_until(ctx, [&] { return logs.contains(spdlog::level::err, "task lost: nobody looks"); }));
  // wait() returns however the task ended and leaves its failure to be seen.
  {
    auto t = aio::Task::spawn(ex(), "waited", []() -> Awaitable<void> {
      co_await aio::sleep(0);
      throw std::runtime_error("seen later");
    }());
    support::run(ctx, [&]() -> Awaitable<void> { co_await t.wait(); }());
    EXPECT_TRUE(t.done());
  }
  EXPECT_TRUE(support::run_until(ctx, [&] { return logs.contains(spdlog::level::err, "task waited: seen later"); }));
}

TEST_F(TaskTest, WaitEndWaitsHoweverTheTaskEndsAndThrowsOnlyItsOwnCancellation) {
  support::LogCapture logs;
  auto cancelled = aio::Task::spawn(ex(), "cancelled", []() -> Awaitable<void> { co_await aio::sleep(3600); }());
  auto failing = aio::Task::spawn(ex(), "failing", []() -> Awaitable<void> {
    co_await aio::sleep(0);
    throw std::runtime_error("kept for whoever asks");
  }());
  support::poll(ctx);
  cancelled.cancel();
  // The handles are passed by value and so belong to the coroutine's own frame. One task was
  // cancelled and the other throws, yet neither wait may raise anything.
  support::run(ctx, [](aio::Task a, aio::Task b) -> Awaitable<void> {
    co_await a.wait();
    co_await b.wait();
    co_await aio::Task().wait();  // an empty handle has nothing to wait for
  }(cancelled, failing));
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_NE(failing.exception(), nullptr) << "the failure is still there to be asked for";

  // The waiter's own cancellation leaves the task running.
  auto forever = aio::Task::spawn(ex(), "forever", []() -> Awaitable<void> { co_await aio::sleep(3600); }());
  // The wait runs as a task of its own, so it can be cancelled separately from the task it waits
  // for.
  auto waiter = aio::Task::spawn(ex(), "waiter", forever.wait());
  support::poll(ctx);
  waiter.cancel();
  ASSERT_TRUE(support::run_until(ctx, [&] { return waiter.done(); }));
  EXPECT_TRUE(waiter.cancelled());
  EXPECT_FALSE(forever.done());
  forever.cancel();
  ASSERT_TRUE(support::run_until(ctx, [&] { return forever.done(); }));
}

TEST_F(TaskTest, WithTimeoutTimesOutCancelsTheOperationAndPassesResults) {
  support::run(ctx, []() -> Awaitable<void> {
    bool inner_cancelled = false;
    auto slow = [&]() -> Awaitable<int> {
      try {
        co_await aio::sleep(3600);
      } catch (const aio::Cancelled&) {
        inner_cancelled = true;
        // Thrown on so that the operation ends as cancelled; the caller of with_timeout still gets
        // TimeoutError, as the check below expects.
        throw;
      }
      co_return 1;
    };
    EXPECT_THROW(co_await aio::with_timeout(slow(), 0.01), aio::TimeoutError);
    EXPECT_TRUE(inner_cancelled);
    auto quick = []() -> Awaitable<int> { co_return 42; };
    // This operation finishes without ever waiting, and its result must come through rather than
    // the limit's error.
    EXPECT_EQ(co_await aio::with_timeout(quick(), 5.0), 42);
    auto failing = []() -> Awaitable<void> {
      throw std::logic_error("own error");
      co_return;
    };
    EXPECT_THROW(co_await aio::with_timeout(failing(), 5.0), std::logic_error);
  }());
}

TEST_F(TaskTest, CancellingATaskInsideWithTimeoutGivesCancelledNotTimeout) {
  std::string outcome;
  auto body = [&]() -> Awaitable<void> {
    try {
      // Both times are far beyond the test's length, so only the cancel can end this wait. It must
      // not be mistaken for the limit, which also ends the operation early.
      co_await aio::with_timeout(aio::sleep(3600), 1800);
      outcome = "finished";
    } catch (const aio::Cancelled&) {
      outcome = "cancelled";
    } catch (const aio::TimeoutError&) {
      outcome = "timeout";
    }
  };
  auto t = aio::Task::spawn(ex(), "outer", body());
  support::poll(ctx);
  t.cancel();
  ASSERT_TRUE(support::run_until(ctx, [&] { return t.done(); }));
  EXPECT_EQ(outcome, "cancelled");
}

TEST_F(TaskTest, LockHandsOverInFifoOrderAndSkipsCancelledWaiters) {
  aio::Lock lock;
  aio::FakeClock clock;  // the holders keep the lock until the test moves time on
  std::vector<int> order;
  auto holder = [&](int id, double hold) -> Awaitable<void> {
    // The guard gives the lock back when the coroutine leaves its scope, whether the sleep returns
    // or is cancelled.
    auto guard = co_await lock.acquire();
    order.push_back(id);
    co_await clock.sleep(hold);
  };
  std::vector<aio::Task> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(aio::Task::spawn(ex(), "locker", holder(i, 0.002)));
  // After this the first task holds the lock and the other four are queued in the order of their
  // spawning.
  support::poll(ctx);
  tasks[2].cancel();  // waiting in the queue: must not take or leak the lock
  // Four holds of 0.002 need 0.008, which fits into 0.01. Small steps matter, because each
  // successor starts its own sleep only once it has the lock; one big jump would leave the later
  // holders asleep.
  support::advance(ctx, clock, 0.01, 0.001);
  EXPECT_TRUE(std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_FALSE(lock.locked());
}

// Turns go in order, one per pass of the loop: work posted while a turn is
// under way runs before the next turn begins. A waiter cancelled while it
// waits goes on at once, out of turn, without raising.
TEST_F(TaskTest, TurnsGoInOrderOnePerPassAndACancelledWaiterGoesOnAtOnce) {
  aio::Turns turns(ex());
  std::vector<std::string> seen;
  std::vector<aio::Task> tasks;
  tasks.reserve(4);
  auto taker = [&](int id) -> Awaitable<void> {
    co_await turns.take();
    seen.push_back("turn " + std::to_string(id));
    // Posted during turn 0, this has to run before turn 1, which shows that a turn leaves room for
    // other work on the loop.
    if (id == 0) asio::post(ctx, [&] { seen.push_back("other work"); });
    // Turns 2 and 3 are both waiting now. The cancelled one goes on at once, so the expected list
    // has "turn 3" ahead of "turn 2".
    if (id == 1) tasks[3].cancel();  // waiting behind turn 2
  };
  for (int i = 0; i < 4; ++i) tasks.push_back(aio::Task::spawn(ex(), "taker", taker(i)));
  support::poll(ctx);
  EXPECT_TRUE(std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.done(); }));
  EXPECT_FALSE(tasks[3].cancelled()) << "the cancelled waiter still ran what follows its turn";
  const std::vector<std::string> expected{"turn 0", "other work", "turn 1", "turn 3", "turn 2"};
  EXPECT_EQ(seen, expected);
}

TEST_F(TaskTest, EventWakesEveryWaiter) {
  aio::Event ev;
  int woken = 0;
  std::vector<aio::Task> tasks;
  auto waiter = [&]() -> Awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) tasks.push_back(aio::Task::spawn(ex(), "w", waiter()));
  support::poll(ctx);
  EXPECT_EQ(woken, 0);
  // A single set wakes all three waiters; an event that woke one at a time would leave the count
  // at 1.
  ev.set();
  support::poll(ctx);
  EXPECT_EQ(woken, 3);
}

TEST_F(TaskTest, FakeClockWakesSleepersOnlyWhenTimeReachesTheirDeadline) {
  aio::FakeClock clock;
  std::vector<std::string> woke;
  auto sleeper = [&](std::string name, double s) -> Awaitable<void> {
    co_await clock.sleep(s);
    woke.push_back(name);
  };
  auto a = aio::Task::spawn(ex(), "a", sleeper("a", 2.0));
  auto b = aio::Task::spawn(ex(), "b", sleeper("b", 1.0));
  // Both sleepers must be registered before time moves, since a sleep begun later would count its
  // deadline from the later time.
  support::poll(ctx);
  EXPECT_EQ(clock.sleepers(), 2u);
  support::advance(ctx, clock, 0.999);
  EXPECT_TRUE(woke.empty());
  // The clock now stands at 1.0, the deadline of b, while a still waits for 2.0.
  support::advance(ctx, clock, 0.001);
  EXPECT_EQ(woke, (std::vector<std::string>{"b"}));
  a.cancel();
  support::poll(ctx);
  EXPECT_TRUE(a.cancelled());
  // The cancelled sleeper has to leave the clock as well, or a later advance would find an entry
  // whose coroutine has ended.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace

namespace {
TEST(WithTimeoutOnAClock, TheLimitRunsOnTheGivenClock) {
  asio::io_context ctx;
  aio::FakeClock clock;
  std::string outcome;
  auto body = [&]() -> Awaitable<void> {
    try {
      // The sleep runs on real time and only the limit follows the fake clock, so moving that
      // clock can end the wait in no other way than by a time-out.
      co_await aio::with_timeout(aio::sleep(3600), 5.0, clock);
      outcome = "finished";
    } catch (const aio::TimeoutError&) {
      outcome = "timeout";
    }
  };
  auto t = aio::Task::spawn(ctx.get_executor(), "limited", body());
  support::advance(ctx, clock, 4.999);
  EXPECT_EQ(outcome, "");
  support::advance(ctx, clock, 0.001);
  ASSERT_TRUE(support::run_until(ctx, [&] { return t.done(); }));
  EXPECT_EQ(outcome, "timeout");
  // The limit's own sleep must be gone from the clock once with_timeout has ended.
  EXPECT_EQ(clock.sleepers(), 0u);
}
}  // namespace

namespace {
// The loop may go before the clock: sleepers belong to their coroutines.
TEST(FakeClockLifetime, ALoopDestroyedBeforeItsClockLeavesNothingDangling) {
  aio::FakeClock clock;
  {
    asio::io_context ctx;
    // The clock is passed as a pointer parameter because the coroutine outlasts this statement and
    // must not depend on captures.
    auto sleeper = [](aio::FakeClock* c) -> Awaitable<void> { co_await c->sleep(10); };
    auto t = aio::Task::spawn(ctx.get_executor(), "sleeper", sleeper(&clock));
    support::poll(ctx);
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  // Destroying the context destroyed the suspended coroutine, and with it the clock's entry for
  // the sleep.
  EXPECT_EQ(clock.sleepers(), 0u);
  // Goes past the deadline of 10; an entry left behind would be woken now, after its coroutine is
  // gone.
  clock.advance(20);
}
}  // namespace
