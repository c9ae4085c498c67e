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

// The web front-end's folder: in a packaged program the package's own
// front-end folder, PACKAGED_FRONTEND_FOLDER beside the executable, when it
// holds "index.html", else none (empty: nothing is served). Never the
// executable's folder itself, the working folder or a parent: a copy run from
// a folder of the user's own files (Downloads, ~/bin) would serve them, and
// anyone could have put an index.html there. In a development run the
// checkout's own front-end folder "web/" (git-ignored), never the source
// tree's root, so that sources, settings fixtures and .git stay out of reach
// of the static files. A development run takes the folder named by
// FRONTEND_DIR_ENV instead when it is an absolute path (tests serve fixture
// pages so); a packaged program ignores it.
inline constexpr const char* FRONTEND_DIR_ENV = "QH_FRONTEND_DIR";
inline constexpr const char* PACKAGED_FRONTEND_FOLDER = "web";
std::string get_static_dir();
// The packaged program's road of get_static_dir, for the program in `program_folder`.
std::string packaged_static_dir(const std::string& program_folder);

// A relay counter as an integer: integers (booleans as 0/1) as they are,
// floats truncated toward zero, texts read as a whole decimal number with an
// optional sign and white space around it; anything else (NaN, infinities,
// values out of range, other texts, null, lists) gives 0. Conversions and
// failures are logged at DEBUG under `label`.
int64_t _safe_int_conversion(const nlohmann::ordered_json& value, std::string_view label);

}  // namespace qh
