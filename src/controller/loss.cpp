// Forward loss accounting: the net number of frames handed to the outbound path
// that the relays did not report as sent, and the percentage the status shows.
//
// The status polls two totals (frames handed out, packets the connected relays
// sent) and passes their growth since the previous poll here. A relay that
// reports more than was handed out in an interval is catching up on frames an
// earlier interval counted as lost, so the surplus is taken back off the total;
// otherwise frames still in flight at one poll would count as lost for good.
// Event loop only.
#include "controller/server.hpp"
#include "infra/pyfmt.hpp"

#include <algorithm>

namespace qh {

int64_t StreamController::_accumulate_relay_gap(int64_t buf_delta, int64_t relay_delta) {
  if (buf_delta <= 0 && relay_delta <= 0) return 0;
  if (buf_delta == 0) {
    // The relays caught up without new frames.
    if (_forward_gap_total > 0) _forward_gap_total = std::max<int64_t>(0, _forward_gap_total - relay_delta);
    return 0;
  }
  if (relay_delta >= buf_delta) {
    const int64_t overrun = relay_delta - buf_delta;
    if (overrun > 0 && _forward_gap_total > 0) _forward_gap_total = std::max<int64_t>(0, _forward_gap_total - overrun);
    return 0;
  }
  const int64_t gap = buf_delta - relay_delta;
  _forward_gap_total += gap;
  return gap;
}

void StreamController::_reset_relay_baselines() {
  // After a reconnection the next poll records fresh totals and measures from
  // there; what was counted before is forgotten.
  _last_forward_counters.reset();
  _forward_gap_total = 0;
}

double StreamController::_pct(double numer, double denom) {
  if (!(denom > 0)) return 0.0;
  return pyfmt::py_round(numer / denom * 100.0, 1);
}

}  // namespace qh
