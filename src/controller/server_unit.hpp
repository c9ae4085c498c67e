#pragma once
// The server unit's constants and its one-time set-up, apart from the
// controller (bodies: controller/core.cpp).
#include "aio/log.hpp"
#include "update/version.hpp"

namespace qh {

// The largest delay, seconds; the default buffer_seconds.
inline constexpr double MAX_DELAY_S = 300.0;
// The application version (from the build).
inline constexpr const char* APP_VERSION = update::APP_VERSION;
// The platform this build runs on, as the "[config]" line and the diagnostic
// report name it.
inline constexpr const char* PLATFORM = "linux";

// The unit's one-time set-up, in its order (the delay buffer's timer period,
// the socket-reset rule, the settings lock, MAX_DELAY_S, APP_VERSION, the
// logger "server", the Enhanced RTMP constants). Opens no port, starts no
// thread; idempotent. Every StreamController constructor runs it first.
void server_module_init();
// The logger "server".
log::Logger server_log();

}  // namespace qh
