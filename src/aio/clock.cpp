/*
 * Gives time in seconds from the system's clocks, or from two nanosecond counters moved by
 * advance(). A sleep on the counters puts its deadline in sleepers_ and waits on its own waiter.
 * advance() moves the counters first, then wake_due() takes the entries now due off the list and
 * has each notified on the thread that runs it. The mutex guards the list; the counters are
 * atomic.
 */
#include "aio/clock.hpp"

#include "aio/cancel.hpp"
#include "aio/sync.hpp"
#include "aio/timeout.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace qh::aio {

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Awaitable<void> SystemClock::sleep(double seconds) { return aio::sleep(seconds); }

namespace detail {
bool is_system_clock(const Clock& clock) { return dynamic_cast<const SystemClock*>(&clock) != nullptr; }

Awaitable<void> fire_after(Clock& clock, double seconds, std::shared_ptr<TimeoutState> st) {
  co_await clock.sleep(seconds);
  st->fire();
}
}  // namespace detail

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct FakeClock::Sleeper {
  Sleeper(const Executor& ex, int64_t at)
      : executor(asio::prefer(ex, asio::execution::outstanding_work.tracked)), waiter(ex), deadline_ns(at) {}
  // Keeps the sleeper's loop running while another thread may still hold the
  // sleeper to post its wake there.
  Executor executor;
  Waiter waiter;
  int64_t deadline_ns;
  // The thread whose loop runs the sleeping task.
  std::thread::id thread = std::this_thread::get_id();
};

// Rounds to the nearest nanosecond: 1.6e-9 seconds gives 2, where a plain cast would give 1.
int64_t FakeClock::to_ns(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

FakeClock::FakeClock(double monotonic_start, double wall_start)
    : mono_ns_(to_ns(monotonic_start)), wall_ns_(to_ns(wall_start)) {}

FakeClock::~FakeClock() = default;

Awaitable<void> FakeClock::sleep(double seconds) {
  co_await check_cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>(ex, mono_ns_.load() + to_ns(seconds > 0 ? seconds : 0));
  // A zero or negative delay gives up one turn and never enters sleepers_, so it ends without an
  // advance().
  if (seconds <= 0) {
    co_await aio::yield();
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    sleepers_.push_back(sleeper);
  }
  try {
    co_await sleeper->waiter.wait();
  } catch (...) {
    // A wait that ends by exception takes out its own entry; after a normal wake, wake_due() has
    // already erased it.
    std::lock_guard lock(mutex_);
    sleepers_.remove_if([&](const std::weak_ptr<Sleeper>& w) { return w.expired() || w.lock() == sleeper; });
    throw;
  }
}

void FakeClock::advance(double seconds) {
  int64_t ns = to_ns(seconds);
  mono_ns_.fetch_add(ns);
  wall_ns_.fetch_add(ns);
  wake_due();
}

void FakeClock::wake_due() {
  // Strong references keep the due sleepers alive once their entries are erased, so they can be
  // notified after the mutex is released.
  std::list<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    int64_t now = mono_ns_.load();
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      auto s = it->lock();
      if (!s) {
        it = sleepers_.erase(it);
      } else if (s->deadline_ns <= now) {
        due.push_back(std::move(s));
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // With deadlines 5, 3 and 5, the 3 is woken first; the sort is stable, so the two 5s keep their
  // order in the list.
  due.sort([](const auto& a, const auto& b) { return a->deadline_ns < b->deadline_ns; });
  for (auto& s : due) {
    if (s->thread == std::this_thread::get_id()) {
      s->waiter.notify();
    } else {
      // Another thread's loop: the wake is carried out there.
      asio::post(s->executor, [s] { s->waiter.notify(); });
    }
  }
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& w : sleepers_) n += w.expired() ? 0 : 1;
  return n;
}

// The result is on the monotonic scale: sleep(2.5) begun at 1000.0 gives 1002.5. Without a live
// sleeper it is infinity.
double FakeClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  int64_t best = std::numeric_limits<int64_t>::max();
  bool any = false;
  for (auto& w : sleepers_) {
    if (auto s = w.lock()) {
      best = std::min(best, s->deadline_ns);
      any = true;
    }
  }
  return any ? static_cast<double>(best) / 1e9 : std::numeric_limits<double>::infinity();
}

}  // namespace qh::aio
