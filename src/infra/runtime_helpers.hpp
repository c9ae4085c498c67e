#pragma once
// Small stateless helpers: the proxy for outgoing HTTPS, the front-end folder,
// the build kind, and the conversion of relay counters to integers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The proxy the system is set to use for HTTPS, from the environment (every
// non-empty variable whose name ends in "_proxy", any case; a lower-case name
// wins over other spellings): the "https" entry, else the "http" one, else none.
// The address may carry credentials: never log it.
std::optional<std::string> _system_https_proxy();

// True in a packaged build (CMake option QH_PACKAGED), false in a development run.
bool packaged_build();

// Usage statistics go out only from a packaged program.
bool _stats_sending_allowed();

// The folder of the running executable (from /proc/self/exe). Throws
// std::system_error when it cannot be found.
std::string executable_dir();

// The web front-end's folder: in a packaged program the executable's folder
// (the installation; never the working folder or a parent, where anyone could
// have put an index.html); in a development run the checkout's own front-end
// folder "web/" (git-ignored), never the source tree's root, so that sources,
// settings fixtures and .git stay out of reach of the static files. A
// development run takes the folder named by FRONTEND_DIR_ENV instead when it is
// an absolute path (tests serve fixture pages so); a packaged program ignores it.
inline constexpr const char* FRONTEND_DIR_ENV = "QH_FRONTEND_DIR";
std::string get_static_dir();

// A relay counter as an integer: integers (booleans as 0/1) as they are,
// floats truncated toward zero, texts read as a whole decimal number with an
// optional sign and white space around it; anything else (NaN, infinities,
// values out of range, other texts, null, lists) gives 0. Conversions and
// failures are logged at DEBUG under `label`.
int64_t _safe_int_conversion(const nlohmann::ordered_json& value, std::string_view label);

}  // namespace qh
