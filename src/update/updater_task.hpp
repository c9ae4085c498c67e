#pragma once
// The all-users updater job's systemd unit: its registration (as root), the
// request for it through pkexec (as the user), its probe and start, and the
// relauncher that starts the program again once the job is done.
//
// The unit runs the installed executable with --system-update as root. Any
// local active user may start it (a polkit rule); only root may change it.
//
//   update::UpdaterTask task;            // the real /, the system's tools
//   if (task.task_installed()) task.trigger_task();
#include "platform/tools.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qh::update {

inline constexpr const char* TASK_NAME = "quillhaven-updater.service";
inline constexpr const char* TASK_RULE_NAME = "50-quillhaven-updater.rules";
inline constexpr const char* TASK_UNIT_DIR = "etc/systemd/system";
inline constexpr const char* TASK_RULE_DIR = "etc/polkit-1/rules.d";
inline constexpr const char* SYSTEM_UPDATE_SWITCH = "--system-update";
inline constexpr const char* REGISTER_TASK_SWITCH = "--register-updater-task";

// Seconds each child may run.
inline constexpr double TASK_RELOAD_LIMIT = 120.0;
inline constexpr double TASK_PROBE_LIMIT = 15.0;
inline constexpr double TASK_ELEVATION_LIMIT = 300.0;

// The environment of every child of the task code: nothing of the caller's.
std::vector<std::string> task_child_env();

// Why systemd cannot run `path` as a unit's program, or none. systemd takes
// the program of ExecStart as it stands (no variable, no "$$"), and refuses
// one that is not an absolute normalized UTF-8 path or that holds a quote, a
// backslash or a control character.
std::optional<std::string> exec_path_refusal(const std::string& path);

// The program root may be asked to run for `exe`: its real path, when it is an
// existing regular file of an installation for all users (the file and every
// folder above it owned by root and writable by nobody else:
// is_all_users_install). Throws std::runtime_error with the reason otherwise.
// The unit's registration and the install through pkexec both ask it.
// `root_prefix` (tests): a folder that stands for "/".
std::string root_program(const std::string& exe, const std::string& root_prefix = "");

// `path` as the program of ExecStart: in double quotes, "%" doubled. Only for
// a path that exec_path_refusal allows.
std::string systemd_quote(const std::string& path);

// The unit's text for the executable `exe`.
std::string unit_text(const std::string& exe);
// The polkit rule's text.
std::string rule_text();

using ChildRunner = std::function<platform::ChildResult(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env, double limit_s)>;

struct TaskLimits {
  double reload = TASK_RELOAD_LIMIT;
  double probe = TASK_PROBE_LIMIT;
  double elevation = TASK_ELEVATION_LIMIT;
};

class UpdaterTask {
 public:
  // The real "/", the system's tools, run_child.
  UpdaterTask();
  // Tests: `system_root` stands for "/" (where the files go and where the
  // all-users roots lie), another tool folder, another runner, shorter limits.
  UpdaterTask(std::string system_root, platform::ToolTable tools, ChildRunner runner = {}, TaskLimits limits = {});

  std::string unit_path() const;
  std::string rule_path() const;

  // As root: writes the unit and the rule for `exe`, then reloads systemd.
  // Refuses (nothing started, nothing written) unless `exe` is an existing
  // regular file of an all-users installation whose path systemd can run
  // (exec_path_refusal). True when both files are in place and the reload
  // exited 0; otherwise `why`, when given, says what went wrong.
  bool register_task(const std::string& exe, std::string* why = nullptr) const;

  // As the user: asks pkexec to run `exe` --register-updater-task. False at
  // once unless `exe` is an all-users installation whose path systemd can
  // run. True only when pkexec
  // exited 0 and the unit is then loaded.
  bool request_task_registration(const std::string& exe) const;

  // `systemctl show --property=LoadState --value` prints "loaded".
  bool task_installed() const;
  // `systemctl start --no-block` exited 0.
  bool trigger_task() const;

 private:
  platform::ChildResult run(const std::vector<std::string>& argv, double limit_s) const;
  // The program the unit would run for `exe`, as the root sees it; throws
  // std::runtime_error with the reason when it may not be registered.
  std::string unit_program(const std::string& exe) const;
  std::string root_prefix() const;

  std::string system_root_;
  platform::ToolTable tools_;
  ChildRunner runner_;
  TaskLimits limits_;
};

// The process entry of --register-updater-task: 0 when the running executable
// was registered, else 1 with the reason on stderr.
int register_main();
// The desktop program's request, for the running executable.
bool request_task_registration();
bool trigger_task();

// --- relauncher ---------------------------------------------------------------

struct RelaunchDelays {
  double first = 5.0;       // before the first look
  double poll = 2.0;        // between looks
  double deadline = 900.0;  // looks end after this many seconds
  double last = 2.0;        // after the last look
};

// The relauncher's fixed script (sh).
extern const char* const RELAUNCH_SCRIPT;

// Starts /bin/sh with RELAUNCH_SCRIPT, detached in a session of its own with
// stdio on /dev/null; it is not waited for. Once the unit is no longer active
// and the single-instance lock `lock_path` is free, it starts `exe`
// --minimized. Its environment is this process's own plus the script's values,
// so the new copy finds the user's display and session bus. False when the
// shell could not be started.
bool spawn_relauncher(const std::string& exe, const std::string& lock_path, const RelaunchDelays& delays = {},
                      const platform::ToolTable& tools = {});

}  // namespace qh::update
