#pragma once
// The event loop and the server thread that runs it.
#include "aio/types.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>

namespace qh::aio {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }

  // Runs the loop on a new thread (the server thread) until stop().
  void start_thread(const char* thread_name = "server");
  // Runs the loop on the calling thread until stop().
  void run();
  // Stops the loop and joins the server thread (when it is not the caller).
  void stop();
  bool running() const { return running_.load(); }
  bool in_loop_thread() const;

  // Posts fn to the loop from any thread. Returns false when the loop has
  // stopped: fn is then destroyed without running, so whatever it owns is
  // released by its destructor.
  bool post(std::function<void()> fn);

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
};

// Posts fn to an executor's loop from another thread (the loop takes the
// handler even when it is not running; see Loop::post for a checked form).
void post(const Executor& ex, std::function<void()> fn);

}  // namespace qh::aio
