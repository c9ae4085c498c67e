#pragma once
// Recorders that explain a freeze of the event loop, for the controller's
// freeze monitor.
//
// FreezeStackRecorder keeps a watchdog armed: the monitor re-arms it at every
// tick, and when the loop has not come back within `after_s` seconds, the
// stacks of every thread are written into a private temporary file from a
// thread of the watchdog's own. At its next tick the monitor collects the text.
// Best effort: when it cannot be set up, the recorder does nothing.
//
// GcPauseRecorder measures long full collections of a memory collector. This
// runtime has none: install() registers nothing and events stay empty; the
// measuring listener is kept so that the monitor's code is the same.
#include "aio/clock.hpp"
#include "platform/stack_dump.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qh::infra {

class FreezeStackRecorder {
 public:
  // `timer`: the dump facility (default: a new one on the system clock);
  // `temp_folder`: where the dump file is made (default: the user's private
  // temporary folder).
  explicit FreezeStackRecorder(double after_s, std::shared_ptr<platform::StackDumpTimer> timer = nullptr,
                               const std::string& temp_folder = {});
  ~FreezeStackRecorder();
  FreezeStackRecorder(const FreezeStackRecorder&) = delete;
  FreezeStackRecorder& operator=(const FreezeStackRecorder&) = delete;

  // (Re)starts the dump timer. Does nothing once disabled.
  void arm();
  // What the timer wrote since the last call (trailing white space removed),
  // or "". Never fails.
  std::string collect();
  // Cancels the timer and releases the file; a second call does nothing.
  void close();
  bool enabled() const { return _file >= 0; }

 private:
  double _after_s;
  int _file = -1;  // the dump file's descriptor; -1 when disabled
  std::shared_ptr<platform::StackDumpTimer> timer_;
};

class GcPauseRecorder {
 public:
  static constexpr double THRESHOLD_S = 0.05;
  static constexpr size_t kMaxEvents = 100;

  struct Pause {
    double took = 0;        // seconds
    int64_t collected = 0;  // objects freed
  };

  GcPauseRecorder() = delete;

  // Registers the listener once per process (there is no collector to register
  // with here).
  static void install();
  static bool installed();

  // The listener: `phase` "start" or another value for the end; `info` holds
  // "generation" and "collected". Measures generation 2 only; never logs.
  static void _callback(std::string_view phase, const std::map<std::string, int64_t>& info);
  // The same with the counter's reading given.
  static void _callback(std::string_view phase, const std::map<std::string, int64_t>& info, double now);

  // The recorded pauses, at most kMaxEvents (the oldest dropped first). One
  // writer (the listener) and one reader (the monitor) on different threads.
  class Events {
   public:
    void push(Pause p);
    std::optional<Pause> pop();  // the oldest
    size_t size() const;

   private:
    mutable std::mutex mutex_;
    std::deque<Pause> items_;
  };
  static Events& events();

 private:
  static inline std::atomic<bool> _installed{false};
  static inline std::atomic<double> _start{0.0};
};

}  // namespace qh::infra
