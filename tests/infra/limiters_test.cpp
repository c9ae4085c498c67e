/*
 * Checks two ways to bound concurrent work: a counter shared by threads that refuses at once when
 * it is full, and a semaphore whose coroutines wait in line on an event loop. The semaphore tests
 * spawn their tasks on one io_context and take or cancel permits between turns of the loop. Each
 * of them ends by counting the free permits, which shows a lost or doubled one. That count takes
 * the permits itself, so it belongs after the other tasks have finished.
 */
#include "infra/limiters.hpp"

#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "support/loop_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace qh {
namespace {

using aio::Awaitable;

TEST(InflightLimiter, TakesAtMostItsSlotsAndNeverGoesBelowZero) {
  InflightLimiter limiter(30);
  EXPECT_EQ(limiter.available(), 30);
  limiter.release();  // nothing taken: no effect
  EXPECT_EQ(limiter.in_flight(), 0);
  EXPECT_EQ(limiter.available(), 30);

  for (int i = 0; i < 29; ++i) ASSERT_TRUE(limiter.try_acquire());
  EXPECT_TRUE(limiter.has_capacity());
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.has_capacity());
  EXPECT_FALSE(limiter.try_acquire());
  EXPECT_EQ(limiter.in_flight(), 30);
  EXPECT_EQ(limiter.available(), 0);

  limiter.release();
  EXPECT_TRUE(limiter.has_capacity());
  EXPECT_EQ(limiter.available(), 1);

  // 29 slots are held here, so 11 of the 40 releases find nothing to give back. They must neither
  // take the count below zero nor raise available() above 30.
  for (int i = 0; i < 40; ++i) limiter.release();
  EXPECT_EQ(limiter.in_flight(), 0);
  EXPECT_EQ(limiter.available(), 30);
}

TEST(InflightLimiter, CountsStayExactUnderManyThreads) {
  InflightLimiter limiter(30);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A full limiter costs the thread this turn, so how many of the 160000 attempts succeed
        // depends on timing; only that some do can be checked.
        if (!limiter.try_acquire()) continue;
        ++taken;
        // holders goes up after the slot is taken and down before it is given back, so it never
        // exceeds the slots really in use. In the other order a correct limiter could seem to let
        // in more than 30.
        const int now = ++holders;
        int prev = most.load();
        // A failed exchange loads the current value into prev, so the loop ends once now is stored
        // or another thread has stored at least as much.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        --holders;
        limiter.release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(most.load(), 30);
  EXPECT_EQ(limiter.in_flight(), 0);
  EXPECT_EQ(limiter.available(), 30);
}

class SemaphoreTest : public ::testing::Test {
 protected:
  aio::Executor ex() { return ctx.get_executor(); }

  // Free permits, counted by taking them without waiting and giving them back.
  int free_permits(CountingSemaphore& sem) {
    int n = 0;
    support::run(ctx, count_free(&sem, &n));
    return n;
  }
  static Awaitable<void> count_free(CountingSemaphore* sem, int* n) {
    // Checking first means that acquire never has to wait. The last check finds the semaphore full
    // and so adds to saturated_polls(); compare that counter before calling this.
    while (!sem->locked()) {
      co_await sem->acquire();
      ++*n;
    }
    for (int i = 0; i < *n; ++i) sem->release();
  }
  static Awaitable<void> take(CountingSemaphore* sem, int count) {
    // These permits stay taken when the coroutine ends; the test gives them back with release().
    for (int i = 0; i < count; ++i) co_await sem->acquire();
  }
  // Holds a permit while it records its turn and yields once.
  static Awaitable<void> use(CountingSemaphore* sem, std::vector<int>* order, int id) {
    // The permit goes back when this object is destroyed, also when a cancellation unwinds the
    // coroutine.
    auto permit = co_await sem->hold();
    order->push_back(id);
    co_await aio::yield();
  }

  aio::Task spawn_user(CountingSemaphore& sem, int id) {
    auto t = aio::Task::spawn(ex(), "user", use(&sem, &order, id));
    // Lets the new task run up to its wait before the next one is spawned, so the tasks queue in
    // the order of the calls.
    support::poll(ctx);
    return t;
  }
  bool all_done(const std::vector<aio::Task>& tasks) {
    return support::run_until(ctx, [&] {
      for (const auto& t : tasks) {
        if (!t.done()) return false;
      }
      return true;
    });
  }

  asio::io_context ctx;
  std::vector<int> order;
};

TEST_F(SemaphoreTest, CountsEverySaturatedPoll) {
  CountingSemaphore sem(30);
  EXPECT_FALSE(sem.locked());
  EXPECT_EQ(sem.saturated_polls(), 0u);

  // Taking the last permit is not a saturated poll, as nobody had to wait. The two locked() calls
  // below find the semaphore full and count 2, and the waiting task makes it 3.
  support::run(ctx, take(&sem, 30));
  EXPECT_EQ(sem.saturated_polls(), 0u);
  EXPECT_TRUE(sem.locked());
  EXPECT_TRUE(sem.locked());
  EXPECT_EQ(sem.saturated_polls(), 2u);

  // A task that has to wait counts once more as it starts to wait.
  auto waiting = spawn_user(sem, 1);
  EXPECT_FALSE(waiting.done());
  EXPECT_EQ(sem.saturated_polls(), 3u);

  sem.release();
  ASSERT_TRUE(all_done({waiting}));
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(free_permits(sem), 1);
}

TEST_F(SemaphoreTest, WaitersAreServedInTheOrderTheyCame) {
  CountingSemaphore sem(1);
  support::run(ctx, take(&sem, 1));
  std::vector<aio::Task> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn_user(sem, i));
  EXPECT_TRUE(order.empty());

  sem.release();
  // A permit freed but not yet taken up by the first waiter: still saturated,
  // and a newcomer queues behind the waiters.
  EXPECT_TRUE(sem.locked());
  tasks.push_back(spawn_user(sem, 5));
  ASSERT_TRUE(all_done(tasks));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(free_permits(sem), 1);
}

TEST_F(SemaphoreTest, CancelledWaiterNeitherLosesNorDoublesAPermit) {
  struct Case {
    const char* name;
    bool release_first;  // release and cancel in the same turn of the loop, in this order
    std::vector<int> served;
  };
  const Case cases[] = {
      {"cancelled while waiting", false, {1, 2}},
      {"cancelled as the permit is handed over", true, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    CountingSemaphore sem(1);
    support::run(ctx, take(&sem, 1));
    std::vector<aio::Task> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn_user(sem, i));

    if (c.release_first) {
      // The permit is already on its way to task 0 when the cancellation comes, so 0 still gets
      // its turn and then passes the permit on to 1 and 2.
      sem.release();
      tasks[0].cancel();
    } else {
      tasks[0].cancel();
      // Lets the cancelled task leave the queue before the release, so the permit goes to task 1
      // instead of being lost on a waiter that is gone.
      support::poll(ctx);
      EXPECT_TRUE(tasks[0].done());
      sem.release();
    }
    ASSERT_TRUE(all_done(tasks));
    EXPECT_EQ(order, c.served);
    EXPECT_EQ(free_permits(sem), 1);
  }
}

TEST_F(SemaphoreTest, ManyTasksWithCancellationsKeepThePermitCount) {
  CountingSemaphore sem(3);
  int holders = 0;
  int most = 0;
  struct Shared {
    CountingSemaphore* sem;
    int* holders;
    int* most;
  } shared{&sem, &holders, &most};
  auto worker = [](Shared s) -> Awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto permit = co_await s.sem->hold();
      *s.most = std::max(*s.most, ++*s.holders);
      try {
        co_await aio::yield();
      } catch (...) {
        // A cancellation surfaces as an exception from the yield. The count must go down here too,
        // before the permit is given back during unwinding, or holders would stay too high.
        --*s.holders;
        throw;
      }
      --*s.holders;
    }
  };
  std::vector<aio::Task> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(aio::Task::spawn(ex(), "worker", worker(shared)));
  for (int round = 0; round < 10; ++round) {
    ctx.poll_one();
    ctx.poll_one();
    // Cancels tasks 1, 5, 9 and so on up to 37. Only two handlers at most run between
    // cancellations, so they meet tasks at different stages.
    tasks[static_cast<size_t>(round * 4 + 1)].cancel();
  }
  ASSERT_TRUE(all_done(tasks));
  int cancelled = 0;
  for (const auto& t : tasks) cancelled += t.cancelled();
  EXPECT_GT(cancelled, 0);
  EXPECT_LE(most, 3);
  EXPECT_EQ(holders, 0);
  EXPECT_EQ(free_permits(sem), 3);
}

}  // namespace
}  // namespace qh
