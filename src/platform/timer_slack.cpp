/*
 * Sets and reads the calling thread's timer slack through prctl, reporting failure as false or -1.
 */
#include "platform/timer_slack.hpp"

#include <sys/prctl.h>

namespace qh::platform {

bool use_fine_timer_slack() { return ::prctl(PR_SET_TIMERSLACK, kFineTimerSlackNs, 0, 0, 0) == 0; }

long timer_slack_ns() {
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack < 0 ? -1 : slack;
}

}  // namespace qh::platform
