// WorkQueue: jobs run in order on a thread of their own.
#include "infra/work_queue.hpp"

#include "aio/loop.hpp"

#include <pthread.h>

namespace qh {

WorkQueue::WorkQueue(std::string thread_name) : thread_name_(std::move(thread_name)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WorkQueue::push(Job job, Done done) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Entry{std::move(job), std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  }
  cv_.notify_all();
}

void WorkQueue::run(Job job) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr failure;
  push(std::move(job), [&](std::exception_ptr e) {
    std::lock_guard lock(mu);
    failure = std::move(e);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
}

void WorkQueue::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void WorkQueue::work() {
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // closing, and nothing left to write
    Entry entry = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      entry.job();
    } catch (...) {
      failure = std::current_exception();
    }
    if (entry.done) {
      // The failure is handed over whole: the last reference to it is the
      // caller's, which reads it and lets it go on its own thread.
      try {
        entry.done(std::move(failure));
      } catch (...) {
      }
    }
    entry = Entry{};  // what the job captured is let go off the caller's thread
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

std::shared_ptr<JobOutcome> hand_over(WorkQueue& queue, const aio::Executor& ex, WorkQueue::Job job) {
  auto outcome = std::make_shared<JobOutcome>(ex);
  // The outcome and the failure go to the loop whole: the queue's thread
  // keeps no reference that it would drop after the loop has read them.
  queue.push(std::move(job), [ex, outcome](std::exception_ptr failure) mutable {
    aio::post(ex, [outcome = std::move(outcome), failure = std::move(failure)]() mutable {
      outcome->failure = std::move(failure);
      outcome->waiter.notify();
    });
  });
  return outcome;
}

}  // namespace qh
