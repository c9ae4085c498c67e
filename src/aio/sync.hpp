#pragma once
// Event-loop synchronisation: sleep, one-shot Waiter, Event, FIFO Lock.
// All of these live on one event loop and are used from its thread only.
#include "aio/types.hpp"

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <list>
#include <memory>

namespace qh::aio {

// Real-time sleep on the current task's loop; cancellable.
Awaitable<void> sleep(double seconds);

// Yields once to the loop (lets other ready handlers run).
Awaitable<void> yield();

// One waiting task, woken by notify(). The building block of Event, Lock and
// the semaphores: a cancelled wait throws Cancelled and is never counted as
// notified; a notify that lands before the cancellation wins.
class Waiter {
 public:
  explicit Waiter(const Executor& ex);
  // Returns once notified; throws Cancelled if the task is cancelled first.
  Awaitable<void> wait();
  void notify();
  bool notified() const { return notified_; }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

class Event {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  Awaitable<void> wait();

 private:
  bool set_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A mutual-exclusion lock for tasks, handed over in FIFO order; not re-entrant.
class Lock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Lock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->release();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    Lock* lock_ = nullptr;
  };

  Awaitable<Guard> acquire();
  bool locked() const { return locked_; }

 private:
  void release();
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Turns handed out one at a time, each ending at the loop's next pass (once
// the loop has run what was ready when the turn began, the holder's own work
// up to its first wait included). Work that comes in a burst and takes a turn
// first, such as a thousand connections closed at once, then goes one piece
// per pass between the loop's other work (its timers, the other sockets),
// instead of holding the loop for all of it together. A wait for a turn that
// is cancelled ends at once, out of turn, without raising, and take() returns
// the same way as for a turn: its caller cannot tell the two apart. So what
// follows a turn always runs, but not always in turn.
class Turns {
 public:
  explicit Turns(const Executor& ex);
  Awaitable<void> take();

 private:
  struct State {
    bool out = false;  // a turn is under way
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  static void end_turn_soon(const Executor& ex, const std::shared_ptr<State>& state);
  Executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace qh::aio
