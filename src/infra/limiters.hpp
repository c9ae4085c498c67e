#pragma once
// Bounds on the media frames being forwarded to the relays at one time.
//
// InflightLimiter: frames released by the delay buffers. Any thread; never
// waits: a dispatch thread asks has_capacity(), takes a slot with
// try_acquire() or is told no, and the event loop gives it back with release().
//
// CountingSemaphore: frames of the live bypass. Event loop only; tasks wait for
// a permit in the order they began to wait.
//   auto permit = co_await sem.hold();   // released on every exit
#include "aio/sync.hpp"
#include "aio/types.hpp"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace qh {

class InflightLimiter {
 public:
  explicit InflightLimiter(int limit);

  // True while a slot is free. Takes none; only a hint, since another thread
  // can take the last slot before this caller's try_acquire().
  bool has_capacity() const;
  // Takes a slot when one is free; false (and nothing changes) otherwise.
  bool try_acquire();
  // Gives a slot back; does nothing when no slot is taken.
  void release();

  int in_flight() const;  // slots taken
  int available() const;  // slots free

 private:
  const int _limit;
  int _used = 0;
  mutable std::mutex _lock;
};

class CountingSemaphore {
 public:
  // Releases the permit it holds when it goes away.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(CountingSemaphore* sem) : sem_(sem) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }
    bool owns() const { return sem_ != nullptr; }

   private:
    CountingSemaphore* sem_ = nullptr;
  };

  explicit CountingSemaphore(int value);
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  // Saturated: no permit free, or a task still waiting for one. Each call that
  // finds it saturated adds 1 to saturated_polls().
  bool locked();

  // Takes a permit at once when not saturated; otherwise waits at the end of
  // the queue. A task cancelled while it waits throws aio::Cancelled and holds
  // nothing; a permit handed to it at that moment goes to the next waiter.
  aio::Awaitable<void> acquire();
  // Returns one permit and hands it to the first task still waiting.
  void release();
  // acquire(), with the permit released when the Permit goes away.
  aio::Awaitable<Permit> hold();
  // A permit at once when not saturated (without counting a saturated poll);
  // an empty Permit otherwise.
  Permit try_hold() {
    if (value_ <= 0 || !waiters_.empty()) return {};
    --value_;
    return Permit(this);
  }

  uint64_t saturated_polls() const { return saturated_polls_; }

 private:
  struct Waiting {
    std::shared_ptr<aio::Waiter> waiter;
    bool handed = false;  // a permit was taken for it and it was woken
  };
  bool wake_next();

  int value_;
  std::list<std::shared_ptr<Waiting>> waiters_;
  uint64_t saturated_polls_ = 0;
};

}  // namespace qh
