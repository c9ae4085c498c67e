#pragma once
// SharedSlot: a shared_ptr that writers replace whole and any thread reads.
// A reader gets a complete value that it co-owns for as long as it keeps it;
// a value is never changed in place. The lock is held only to copy or swap the
// pointer, never while a value is built or destroyed, so a reader never waits
// for a writer's work.
//
// In place of std::atomic<std::shared_ptr>: libstdc++ 12 releases the internal
// lock of its load() with a relaxed store, so nothing orders the pointer read
// before the next store's write, and ThreadSanitizer reports the pair as a race.
#include <memory>
#include <mutex>
#include <utility>

namespace qh::aio {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    // The previous value is released here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace qh::aio
