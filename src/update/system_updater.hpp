#pragma once
// Where the program is installed and how it can update itself, and whether a
// stream comes in on the ingest port now. Free functions that keep no state:
// any thread may call them, in the desktop program as in the all-users job,
// which runs them without the controller.
//
// The child programs of the update code are named by the one tool table,
// platform::ToolTable (platform/tools.hpp): fixed absolute paths, nothing read
// from the environment.
//
//   if (update::stream_in_progress()) postpone();
//   update::InstallMode mode = update::install_mode_for(update::app_dir());
#include "update/pending_update.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qh::update {

// The local RTMP ingest port that the stream check asks about. Fixed here, not
// taken from the controller's configuration.
inline constexpr int INGEST_PORT = 1935;
// The state value of an established connection in a row of _tcp_rows.
inline constexpr int _TCP_STATE_ESTABLISHED = 5;
// The address families of _tcp_rows.
inline constexpr int FAMILY_IPV4 = 2;
inline constexpr int FAMILY_IPV6 = 10;

// The roots of an installation for all users. Fixed: never read from the
// environment, since the answer opens a privileged road.
inline constexpr const char* ALL_USERS_ROOTS[] = {"/opt", "/usr"};

// --- install location --------------------------------------------------------

// The running executable's real path (/proc/self/exe); when that cannot be
// read, the absolute form of the path the process was started with.
std::string program_path();
// The folder that holds program_path().
std::string app_dir();

// True when `exe` (relative paths resolved against the current folder,
// symlinks resolved) lies under one of ALL_USERS_ROOTS and the executable and
// every folder above it up to "/" are owned by root and writable by neither
// group nor others. A path that does not exist or cannot be resolved is
// false. Never throws. `root_prefix` (tests): a folder that stands for "/".
bool is_all_users_install(const std::string& exe, const std::string& root_prefix = "");

// --- install mode -------------------------------------------------------------

// Whether the updater unit is loaded (systemctl, 15 s); false on any failure.
bool task_installed();

// "user" for a folder that is not an all-users installation (the probe is not
// asked); otherwise "system_task" when `probe` (task_installed when empty)
// answers true, else "uac". A folder equal to a root counts as under it. An
// error of the probe reaches the caller.
InstallMode install_mode_for(const std::string& app_dir, const std::function<bool()>& probe = {},
                             const std::string& root_prefix = "");

// --- stream in progress -------------------------------------------------------

// (state, local port): the state _TCP_STATE_ESTABLISHED for an established
// connection and a value that is never 5 for every other state.
using TcpRow = std::pair<int, int>;

// The rows of the machine's TCP table: <proc_root>/net/tcp for FAMILY_IPV4,
// <proc_root>/net/tcp6 for any other family, in table order. A table that
// holds only its header is empty. Throws platform::TcpTableError when the
// table cannot be opened or a row cannot be parsed.
std::vector<TcpRow> _tcp_rows(int family, const std::string& proc_root = "/proc");

// True when a row is established on local port `port`.
bool established_on(const std::vector<TcpRow>& rows, int port);

// True when a stream is or may be coming in on `port`: an established
// connection whose local end is the port, from any process. An IPv4 table
// that cannot be read answers true; an unreadable IPv6 table is left out.
// Never throws.
bool stream_in_progress(int port = INGEST_PORT, const std::string& proc_root = "/proc");

}  // namespace qh::update
