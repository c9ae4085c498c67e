// The delay routes of the local API: the delay selection that the UI and the
// hotkeys share, skip to live, and the instant-delay settings. They work only
// through the controller's delay operations (controller/delay.cpp).
#include "controller/server.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qh {

namespace {

// A number of milliseconds truncated toward zero; a value beyond the range of
// a 64-bit integer is held at its end, where it is clamped like any other.
int64_t truncated_ms(double ms) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (ms >= kTop) return std::numeric_limits<int64_t>::max();
  if (ms <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace

aio::Awaitable<DelaySelection> StreamController::_select_delay(double delay_ms) {
  DelaySelection selection;
  selection.max_delay_ms = truncated_ms(buffer_seconds * 1000.0);
  selection.requested_delay_ms = truncated_ms(delay_ms);
  selection.delay_ms = std::clamp<int64_t>(selection.requested_delay_ms, 0, selection.max_delay_ms);
  selection.clamped = selection.delay_ms != selection.requested_delay_ms;
  if (selection.clamped) {
    server_log()->warn("Délai demandé {}ms hors limites — ramené à {}ms (capacité du buffer : {}ms)",
                       selection.requested_delay_ms, selection.delay_ms, selection.max_delay_ms);
  }

  // A request of 0 is a skip to live on the next keyframe; when one is armed,
  // the last cut completes the change.
  if (selection.delay_ms == 0) selection.pending = _arm_skip_to_live();
  if (!selection.pending) {
    _cancel_pending_skip();
    const int64_t previous = _delay_ms.load();
    _change_delay(selection.delay_ms);
    if (_delay_ms.load() != previous) {
      co_await _resend_sequence_headers(fmt::format("delay change to {}ms", selection.delay_ms));
    }
  }
  _wake_delay_share();

  selection.target_delay_ms = _delay_ms.load();
  selection.mode = to_string(_mode.load());
  co_return selection;
}

}  // namespace qh
