#pragma once
// A named coroutine running on the event loop.
//
//   aio::Task t = aio::Task::spawn(ex, "relay-flush", flush_loop());
//   t.cancel();                 // delivered at its current wait as aio::Cancelled
//   co_await t.join();          // rethrows what the task threw (Cancelled included)
//
// The coroutine passed in must not refer to temporaries of the caller: pass
// arguments by value or keep the owning object alive (shared_from_this).
// Beware lambda coroutines: `spawn(ex, "x", [&]{...}())` keeps a pointer to the
// temporary lambda, which is gone when the statement ends. Name the lambda
// first, or use a lambda without captures that takes its inputs as parameters.
// A task that fails while nobody ever joins it is logged when its last handle
// goes away, so no failure is silently lost.
#include "aio/types.hpp"

#include <exception>
#include <memory>
#include <string>

namespace qh::aio {

class Task {
 public:
  Task() = default;

  static Task spawn(const Executor& ex, std::string name, Awaitable<void> body);

  // Requests cancellation; safe from any thread (it is carried out on the loop).
  // Cancelling a finished or empty task does nothing.
  void cancel() const;
  // True once the coroutine has finished (normally, by exception or cancelled).
  bool done() const;
  // True when the task ended by cancellation.
  bool cancelled() const;
  const std::string& name() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Waits for the end of the task and rethrows its exception. The joining task
  // being cancelled throws Cancelled in the joiner and leaves this task running.
  Awaitable<void> join() const;
  // Waits for the end of the task however it ends, without taking its
  // exception (a failure nobody retrieves is still logged, see above). Only the
  // waiting task's own cancellation is thrown. What an owner does after cancel().
  Awaitable<void> wait() const;
  // The task's exception once done (nullptr when it succeeded); marks it retrieved.
  std::exception_ptr exception() const;

  struct State;

 private:
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Awaits `op` and hands back how it failed: null when it succeeded, the failure
// otherwise. A cancellation is no failure of the operation: it goes through.
Awaitable<std::exception_ptr> failure_of(Awaitable<void> op);

}  // namespace qh::aio
