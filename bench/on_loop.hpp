#pragma once
// For the benchmarks' driving thread: runs fn on a loop's thread and waits for
// its result.
#include "aio/loop.hpp"

#include <future>
#include <type_traits>

namespace qh::bench {

template <class F>
auto on_loop(aio::Loop& loop, F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> done;
  loop.post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return done.get_future().get();
}

}  // namespace qh::bench
