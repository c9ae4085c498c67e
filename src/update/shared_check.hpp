#pragma once
// One update check shared by every caller that asks while it runs: the first
// caller starts it as a task the component owns, later ones wait for the same
// outcome (the offer, none, or the same failure). Event loop only.
#include "aio/errors.hpp"
#include "aio/sync.hpp"
#include "aio/task.hpp"
#include "aio/types.hpp"
#include "update/updater.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qh::update {

class SharedCheck {
 public:
  using Check = std::function<aio::Awaitable<std::optional<UpdateInfo>>()>;

  // The outcome of the check in flight, or of a new one made by `check`.
  aio::Awaitable<std::optional<UpdateInfo>> run(const aio::Executor& ex, const Check& check) {
    // A finished check is never reused: the next caller starts afresh.
    if (flight_ && flight_->done.is_set()) flight_.reset();
    std::shared_ptr<Flight> flight = flight_;
    if (!flight) {
      flight = std::make_shared<Flight>();
      flight_ = flight;
      flight->task = aio::Task::spawn(ex, "update-check", fly(flight, check()));
    }
    co_await flight->done.wait();
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->result;
  }

  SharedCheck() = default;
  SharedCheck(const SharedCheck&) = delete;
  SharedCheck& operator=(const SharedCheck&) = delete;
  // A check still running is cancelled; it ends on its own.
  ~SharedCheck() {
    if (flight_) flight_->task.cancel();
  }

  // Cancels the check in flight, if any, and waits for its end.
  aio::Awaitable<void> end() {
    std::shared_ptr<Flight> flight = std::exchange(flight_, nullptr);
    if (!flight) co_return;
    flight->task.cancel();
    co_await flight->task.wait();
  }

 private:
  struct Flight {
    aio::Task task;
    aio::Event done;
    std::optional<UpdateInfo> result;
    std::exception_ptr error;
  };

  // Holds only its flight, never the component, so that it may end after it.
  static aio::Awaitable<void> fly(std::shared_ptr<Flight> flight, aio::Awaitable<std::optional<UpdateInfo>> op) {
    try {
      flight->result = co_await std::move(op);
    } catch (const aio::Cancelled&) {
      // Ended by its owner: the waiting callers fail, they are not cancelled.
      flight->error = std::make_exception_ptr(UpdateError("update check stopped"));
    } catch (...) {
      flight->error = std::current_exception();
    }
    flight->done.set();
  }

  std::shared_ptr<Flight> flight_;
};

}  // namespace qh::update
