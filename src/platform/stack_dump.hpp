#pragma once
// A dump of the stack of every thread of the process, and a watchdog timer that
// writes one unless it is re-armed or cancelled in time.
//
// The dump needs no lock of the program and no help from the thread that
// stands still: the writer sends a real-time signal to each thread (tgkill on
// each id of /proc/self/task); the handler records backtrace() into a
// preallocated slot of its own, and the writer symbolises the frames and writes
// them to a file descriptor. A thread that does not answer within a second
// (the signal blocked, say) is listed without frames.
#include "aio/clock.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace qh::platform {

// Sets up the signal handler (once per process). False when no real-time
// signal is free for it.
bool stack_dump_available();

// Writes the stacks of every thread but the caller's to `fd`, after `heading`.
// Returns false when the facility is not available or nothing could be written.
bool dump_thread_stacks(int fd, const std::string& heading = {});

// A one-shot dump timer on a thread of its own. Delays are measured on
// `clock`; with a clock other than the system clock the thread acts only when
// woken (arm, cancel, check_now), so tests move a fake clock and then call
// check_now().
class StackDumpTimer {
 public:
  // Throws std::runtime_error when the facility cannot be set up.
  explicit StackDumpTimer(const aio::Clock& clock = aio::system_clock());
  ~StackDumpTimer();
  StackDumpTimer(const StackDumpTimer&) = delete;
  StackDumpTimer& operator=(const StackDumpTimer&) = delete;

  // (Re)starts the timer: once `after_s` seconds pass without another arm() or
  // a cancel(), the stacks are written to `fd`, once. The descriptor must stay
  // open until cancel() returns.
  void arm(double after_s, int fd);
  // Stops the pending timer; waits for a dump being written to end.
  void cancel();
  // Compares the deadline with the clock now and returns once the timer thread
  // has acted on it (the dump written, when it was due).
  void check_now();
  // Dumps written so far.
  size_t dumps() const;

 private:
  void run();

  const aio::Clock& clock_;
  const bool real_time_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool armed_ = false;
  bool dumping_ = false;
  double deadline_ = 0;
  double after_s_ = 0;
  int fd_ = -1;
  size_t dumps_ = 0;
  // Every arm/cancel/check/stop moves `requests_`; the thread copies it to
  // `handled_` once it has acted on the state it saw.
  unsigned long requests_ = 0;
  unsigned long handled_ = 0;
  std::thread thread_;
};

}  // namespace qh::platform
