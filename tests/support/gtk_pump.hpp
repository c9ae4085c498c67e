#pragma once
// Runs the GTK main loop of a test's own thread until `done` holds or
// `limit_s` of real time has passed (what GTK and the web process do is
// outside the test's clock); `each_turn` runs first on every turn. Only for
// test binaries that link GTK.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qh::support {

inline bool pump_gtk_until(const std::function<bool()>& done, double limit_s = 20.0,
                           const std::function<void()>& each_turn = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (each_turn) each_turn();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace qh::support
