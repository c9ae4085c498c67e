#pragma once
// Work that must not wait on the caller's thread: jobs run one at a time on a
// thread of their own, in the order they were pushed, so a later job never
// runs before an earlier one, however long the earlier one takes (a settings
// write that retries, the join of a thread that is ending).
//
//   WorkQueue queue("settings-write");
//   queue.push([values] { update_settings_file(path, apply(values)); },
//              [](std::exception_ptr failure) { ... });  // on the queue's thread
//
//   // From a task on the loop: the job's end and its failure come back there.
//   auto outcome = hand_over(queue, ex, job);
//   co_await outcome->waiter.wait();
//
// The thread starts with the first job. Destruction runs every job still
// queued, then joins the thread.
#include "aio/sync.hpp"
#include "aio/types.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qh {

class WorkQueue {
 public:
  using Job = std::function<void()>;
  // Called on the queue's thread after the job: null, or the job's failure.
  using Done = std::function<void(std::exception_ptr failure)>;

  // The thread's name (cut to the system's 15 characters).
  explicit WorkQueue(std::string thread_name);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  void push(Job job, Done done);
  // Runs the job behind every job queued before it and waits for it; raises
  // the job's failure. Blocks the calling thread.
  void run(Job job);
  // Waits until every job pushed so far has finished.
  void wait_idle();

 private:
  struct Entry {
    Job job;
    Done done;
  };
  void work();

  const std::string thread_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> jobs_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// A job handed to a queue from a task on an event loop: the loop is told
// through `waiter` once the job has run, and `failure` is then its failure
// (null when it succeeded). Both are touched on the loop only.
struct JobOutcome {
  explicit JobOutcome(const aio::Executor& ex) : waiter(ex) {}
  aio::Waiter waiter;
  std::exception_ptr failure;
};
std::shared_ptr<JobOutcome> hand_over(WorkQueue& queue, const aio::Executor& ex, WorkQueue::Job job);

}  // namespace qh
