// The detection off the loop: the watcher's reads on a thread of the
// component, the result handed back to the waiting task on its loop.
#include "software/software_component.hpp"

#include "aio/loop.hpp"

#include <pthread.h>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace qh::software {

struct SetupInspection::Job {
  aio::Event done;  // set on the loop once the thread has finished with the watcher
  Json result;
  std::exception_ptr error;
};

SetupInspection::~SetupInspection() {
  if (reader_.joinable()) reader_.join();
}

aio::Awaitable<Json> SetupInspection::detect(std::string program, int ingest_port, bool fresh) {
  const aio::Executor ex = co_await asio::this_coro::executor;
  // The watcher serves one detection at a time.
  while (job_ && !job_->done.is_set()) {
    const std::shared_ptr<Job> running = job_;
    co_await running->done.wait();
  }
  if (reader_.joinable()) reader_.join();  // at its last statement already
  auto job = std::make_shared<Job>();
  job_ = job;
  reader_ = std::thread([ex, job, watcher = watcher_.get(), program = std::move(program), ingest_port, fresh] {
    pthread_setname_np(pthread_self(), "software-read");
    try {
      if (fresh) watcher->forget();
      job->result = watcher->detect(program, ingest_port);
    } catch (...) {
      job->error = std::current_exception();
    }
    aio::post(ex, [job] { job->done.set(); });
  });
  co_await job->done.wait();
  if (job->error) std::rethrow_exception(job->error);
  co_return job->result;
}

}  // namespace qh::software
