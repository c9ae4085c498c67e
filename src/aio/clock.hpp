#pragma once
// Injectable clocks. "now" is a double in seconds: monotonic() for intervals,
// wall() for calendar time (seconds since the Unix epoch). Production code takes
// a Clock& (default system_clock()); tests pass a FakeClock and move time by hand.
#include "aio/types.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

namespace qh::aio {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() const = 0;
  virtual double wall() const = 0;
  // Waits `seconds` of this clock's time on the event loop (cancellable).
  virtual Awaitable<void> sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  double wall() const override;
  Awaitable<void> sleep(double seconds) override;
};

// The process's real clock.
Clock& system_clock();

// A clock that only moves when told. Thread-safe to read; advance() wakes the sleepers of the calling thread's
// loop at once (call it on that thread, or while that loop does not run) and posts the wake to another thread's
// loop. Woken tasks resume at the loop's next run.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double monotonic_start = 1000.0, double wall_start = 1.7e9);
  ~FakeClock() override;
  double monotonic() const override { return static_cast<double>(mono_ns_.load()) / 1e9; }
  double wall() const override { return static_cast<double>(wall_ns_.load()) / 1e9; }
  Awaitable<void> sleep(double seconds) override;

  // Moves both clocks forward. Time is kept in whole nanoseconds, so that many
  // small steps add up exactly.
  void advance(double seconds);
  // Number of tasks sleeping on this clock right now.
  size_t sleepers() const;
  // Deadline of the earliest sleeper, if any.
  double next_deadline() const;

 private:
  struct Sleeper;
  void wake_due();
  static int64_t to_ns(double seconds);
  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
  mutable std::mutex mutex_;
  // Weak: a sleeper belongs to its waiting coroutine, which the loop may destroy first.
  std::list<std::weak_ptr<Sleeper>> sleepers_;
};

}  // namespace qh::aio
