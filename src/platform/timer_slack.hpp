#pragma once
// Fine timed waits: the Linux layer of the process-wide 1 ms timer period that
// the delay buffer asks Windows for.
//
// Windows rounds a timed wait up to its timer period (1 ms at best), so the
// buffer's dispatch thread wakes a margin early and spins through the rest.
// Linux has no process-wide period: each thread has a timer slack (50 us by
// default) by which the kernel may defer the end of its timed waits to group
// wake-ups. A thread that sets its own slack low ends a timed wait within tens
// of microseconds of its deadline, so it can sleep until the deadline itself.
namespace qh::platform {

// The slack that use_fine_timer_slack() sets, in nanoseconds.
inline constexpr unsigned long kFineTimerSlackNs = 1000;

// Sets the calling thread's timer slack to kFineTimerSlackNs (prctl
// PR_SET_TIMERSLACK). Returns whether it was set; threads it starts later
// inherit it.
bool use_fine_timer_slack();

// The calling thread's timer slack in nanoseconds, or -1 when unknown.
long timer_slack_ns();

}  // namespace qh::platform
