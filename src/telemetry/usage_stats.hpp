#pragma once
// Small pure helpers of the usage statistics: UTC dates and the start slot of
// a streaming session, and the login name of the effective user.
#include <string>

namespace qh::telemetry {

// The UTC date of a wall-clock time, "2026-10-13".
std::string utc_date(double wall_seconds);

// A wall-clock time cut down to its 10 minutes, UTC, "2026-10-13T20:40".
std::string utc_slot(double wall_seconds);

// The login name of the effective user; "" when it cannot be found.
std::string effective_user_name();

}  // namespace qh::telemetry
