/*
 * Runs a coroutine as a named task whose outcome outlives it in a shared state. spawn() starts
 * run_task(), which awaits the body, stores how it ended and sets done_event; join() and wait()
 * sleep on that event. Handles and the running coroutine share ownership of the state, so dropping
 * every handle does not stop the task.
 */
#include "aio/task.hpp"

#include "aio/cancel.hpp"
#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/sync.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace qh::aio {

struct Task::State {
  State(Executor e, std::string n) : ex(std::move(e)), name(std::move(n)) {}
  ~State() {
    if (error && !retrieved) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::get("aio")->error("Task exception was never retrieved: task {}: {}", name, aio::describe(e));
      } catch (...) {
        log::get("aio")->error("Task exception was never retrieved: task {}: unknown exception", name);
      }
    }
  }
  Executor ex;
  std::string name;
  // Lives here, not on a caller's frame: the coroutine's slot is bound to it.
  asio::cancellation_signal signal;
  bool started = false;
  // Atomic because cancel() writes it on the calling thread while run_task() reads it on the loop.
  std::atomic<bool> cancel_requested{false};
  bool finished = false;
  bool was_cancelled = false;
  bool retrieved = false;
  std::exception_ptr error;
  Event done_event;
};

namespace {
Awaitable<void> run_task(std::shared_ptr<Task::State> st, Awaitable<void> body) {
  // By default Asio throws its own system_error at the next co_await after a cancellation; that
  // would miss the Cancelled handler below and be stored as a failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  st->started = true;
  try {
    if (st->cancel_requested) throw Cancelled();
    co_await std::move(body);
  } catch (const Cancelled&) {
    st->was_cancelled = true;
    st->error = std::current_exception();
    st->retrieved = true;  // a cancelled task is not a failure to report
  } catch (...) {
    st->error = std::current_exception();
  }
  st->finished = true;
  // Comes last, so that woken waiters find the error and flags already final.
  st->done_event.set();
}
}  // namespace

Task Task::spawn(const Executor& ex, std::string name, Awaitable<void> body) {
  auto st = std::make_shared<State>(ex, std::move(name));
  asio::co_spawn(ex, run_task(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return Task(std::move(st));
}

void Task::cancel() const {
  if (!state_) return;
  // Recorded at once, so that a task cancelled before its first run never runs.
  state_->cancel_requested = true;
  asio::dispatch(state_->ex, [st = state_] {
    // Before the start there is no wait to interrupt: run_task() sees cancel_requested and throws
    // without awaiting the body.
    if (st->started && !st->finished) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::done() const { return state_ && state_->finished; }
bool Task::cancelled() const { return state_ && state_->was_cancelled; }

const std::string& Task::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

Awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto st = state_;  // keep the state alive across the wait
  co_await st->done_event.wait();
  // Not reached when the joiner itself is cancelled, so a later failure of the task is still
  // logged.
  st->retrieved = true;
  if (st->error) std::rethrow_exception(st->error);
}

namespace {
Awaitable<void> wait_state(std::shared_ptr<Task::State> st) {
  if (st) co_await st->done_event.wait();
}
}  // namespace

// Takes the state now, so that the handle may go before the wait begins.
Awaitable<void> Task::wait() const { return wait_state(state_); }

std::exception_ptr Task::exception() const {
  // Null also means still running; done() tells that apart from success.
  if (!state_ || !state_->finished) return nullptr;
  state_->retrieved = true;
  return state_->error;
}

Awaitable<std::exception_ptr> failure_of(Awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace qh::aio
