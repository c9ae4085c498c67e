/*
 * Runs one io_context on its own thread or the caller's, with a work guard keeping it alive while
 * idle until stop() ends it for good.
 */
#include "aio/loop.hpp"

#include <pthread.h>

namespace qh::aio {

Loop::Loop() : work_(asio::make_work_guard(ctx_)) {}

Loop::~Loop() { stop(); }

void Loop::start_thread(const char* thread_name) {
  running_ = true;
  std::string name = thread_name ? thread_name : "server";
  thread_ = std::thread([this, name] {
    // Linux takes at most 15 characters plus the terminator; a longer name would be rejected, not
    // cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    ctx_.run();
    running_ = false;
  });
}

void Loop::run() {
  running_ = true;
  ctx_.run();
  running_ = false;
}

void Loop::stop() {
  // Set first, so post() refuses new work before the context stops.
  stopped_ = true;
  work_.reset();
  ctx_.stop();
  // A handler may call stop(), and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Loop::in_loop_thread() const {
  return const_cast<asio::io_context&>(ctx_).get_executor().running_in_this_thread();
}

bool Loop::post(std::function<void()> fn) {
  if (stopped_.load() || ctx_.stopped()) return false;
  asio::post(ctx_, std::move(fn));
  return true;
}

void post(const Executor& ex, std::function<void()> fn) { asio::post(ex, std::move(fn)); }

}  // namespace qh::aio
