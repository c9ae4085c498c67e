#pragma once
// One update check shared by every caller that asks while it runs: the first
// caller starts it as a task the component owns, later ones wait for the same
// outcome (the offer, none, or the same failure). Event loop only.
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
    std::shared_ptr<Flight> flight = flight_;
    if (!flight) {
      flight = std::make_shared<Flight>();
      flight_ = flight;
      ++started_;
      flight->task = aio::Task::spawn(ex, "update-check", fly(flight, check(), this));
    }
    co_await flight->done.wait();
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->result;
  }

  // Cancels the check in flight, if any, and waits for its end.
  aio::Awaitable<void> end() {
    std::shared_ptr<Flight> flight = std::exchange(flight_, nullptr);
    if (!flight) co_return;
    flight->task.cancel();
    co_await flight->task.wait();
  }

  bool in_flight() const { return static_cast<bool>(flight_); }
  // Checks started so far.
  size_t started() const { return started_; }

 private:
  struct Flight {
    aio::Task task;
    aio::Event done;
    std::optional<UpdateInfo> result;
    std::exception_ptr error;
  };

  static aio::Awaitable<void> fly(std::shared_ptr<Flight> flight, aio::Awaitable<std::optional<UpdateInfo>> op,
                                  SharedCheck* owner) {
    try {
      flight->result = co_await std::move(op);
    } catch (...) {
      flight->error = std::current_exception();
    }
    // The next caller starts afresh: an outcome is never kept for later.
    if (owner->flight_ == flight) owner->flight_.reset();
    flight->done.set();
  }

  std::shared_ptr<Flight> flight_;
  size_t started_ = 0;
};

}  // namespace qh::update
