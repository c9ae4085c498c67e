// TEMPORARY: a stand-in for an operation of delay control that lands on
// another branch; removed when that is merged.
#include "controller/server.hpp"

#include <algorithm>

namespace qh {

int64_t StreamController::_standby_target_ms() {
  if (!_instant_delay.enabled) return 0;
  return static_cast<int64_t>(std::min<double>(_instant_delay.preload_s, buffer_seconds) * 1000);
}

}  // namespace qh
