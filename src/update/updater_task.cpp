// The updater job's unit, its polkit rule, their registration and the
// relauncher.
#include "update/updater_task.hpp"

#include "aio/errors.hpp"
#include "aio/utf8.hpp"
#include "platform/fd.hpp"
#include "update/signer.hpp"
#include "update/system_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Registers, probes and starts a systemd unit that runs the program as root, and spawns a detached
// shell that launches the program again later. On the user's side, request_task_registration runs
// the program through pkexec; on root's side, register_main calls register_task, which writes the
// unit and the polkit rule and then reloads systemd. Both sides pass the path through unit_program
// first. UpdaterTask::run starts the tools with a fixed environment and turns a runner's exception
// into a failed result.
extern char** environ;

namespace qh::update {

namespace fs = std::filesystem;

namespace {

// Reads the bytes as unsigned, so UTF-8 bytes above 0x7F do not count as negative and thus as
// below 0x20. A newline in a path would begin a new line in the unit file.
bool has_control_char(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Writes `text` to `path` owned by root:root with mode 0644, whole or not at
// all: a temporary file in the same folder, synced, then renamed over it.
bool write_root_file(const std::string& path, const std::string& text) {
  std::error_code ec;
  const fs::path folder = fs::path(path).parent_path();
  fs::create_directories(folder, ec);
  if (ec) return false;
  // rename replaces a file in one step only within one file system, hence the temporary file
  // beside the target. mkstemp writes the real name into `pattern`, which the rename and the
  // unlink below use.
  std::string pattern = (folder / ".quillhaven-XXXXXX").string();
  platform::Fd fd(::mkstemp(pattern.data()));
  if (fd.get() < 0) return false;
  // mkstemp creates the file with mode 0600. Owner and mode are set before the rename, so the file
  // is not seen under its final name without them; a process that is not root normally fails here.
  bool ok = ::fchown(fd.get(), 0, 0) == 0 && ::fchmod(fd.get(), 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest and an interrupted one is retried. Zero bytes
    // written counts as failure, since the loop might otherwise not end.
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The contents are synced before the rename, so that a crash does not leave the final name on a
  // file whose data was not yet on disk.
  ok = ok && ::fsync(fd.get()) == 0;
  fd.close();
  ok = ok && ::rename(pattern.c_str(), path.c_str()) == 0;
  // On failure only the temporary file goes; what stood at `path` before is untouched.
  if (!ok) ::unlink(pattern.c_str());
  return ok;
}

}  // namespace

std::vector<std::string> task_child_env() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}; }

std::optional<std::string> exec_path_refusal(const std::string& path) {
  if (path.empty() || path.front() != '/') return "the program's path is not absolute: " + path;
  if (has_control_char(path)) return "the program's path holds a control character";
  if (!utf8::is_valid(path)) return "systemd cannot run a program whose path is not UTF-8";
  if (path.find_first_of("\"'\\") != std::string::npos) {
    return "systemd cannot run a program whose path holds a quote or a backslash: " + path;
  }
  // Normalizing changes "/opt//app" and "/opt/x/../app", so those are refused. It keeps the slash
  // at the end of "/opt/app/", which is why that is tested separately.
  if (fs::path(path).lexically_normal().string() != path || path.back() == '/') {
    return "the program's path is not in its plain form: " + path;
  }
  return std::nullopt;
}

// systemd expands "%" specifiers in ExecStart, so "/opt/50%/app" is written as "/opt/50%%/app".
// Quotes and backslashes are not escaped here.
std::string systemd_quote(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out + "\"";
}

// A oneshot unit counts as starting for as long as its program runs, so TimeoutStartSec bounds the
// whole job. There is no [Install] section: the unit runs when something starts it and cannot be
// enabled for boot.
std::string unit_text(const std::string& exe) {
  return std::string("[Unit]\n") + "Description=Quillhaven updater for all users\n" + "\n" + "[Service]\n" +
         "Type=oneshot\n" + "ExecStart=" + systemd_quote(exe) + " " + SYSTEM_UPDATE_SWITCH + "\n" +
         "TimeoutStartSec=30min\n";
}

// The rule answers only when every condition holds. For a stop of the same unit, or a user in a
// remote session, the function returns nothing and polkit goes on to its other rules and defaults.
std::string rule_text() {
  return std::string("// Local active users may start the Quillhaven updater, and do nothing else with it.\n") +
         "polkit.addRule(function(action, subject) {\n" +
         "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n" +
         "        action.lookup(\"unit\") == \"" + TASK_NAME + "\" &&\n" +
         "        action.lookup(\"verb\") == \"start\" &&\n" + "        subject.local && subject.active) {\n" +
         "        return polkit.Result.YES;\n" + "    }\n" + "});\n";
}

UpdaterTask::UpdaterTask() : UpdaterTask("/", platform::ToolTable{}) {}

UpdaterTask::UpdaterTask(std::string system_root, platform::ToolTable tools, ChildRunner runner, TaskLimits limits)
    : system_root_(std::move(system_root)), tools_(std::move(tools)), runner_(std::move(runner)), limits_(limits) {
  // An empty runner is replaced here, so run() can call `runner_` without testing it.
  if (!runner_)
    runner_ = [](const auto& argv, const auto& env, double limit) { return platform::run_child(argv, env, limit); };
}

// Takes the slashes off the end so that the joined paths have just one: "/" gives "" and thus
// "/etc/...", and "/tmp/r//" gives "/tmp/r".
std::string UpdaterTask::root_prefix() const {
  std::string root = system_root_;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? std::string() : root;
}

std::string UpdaterTask::unit_path() const { return root_prefix() + "/" + TASK_UNIT_DIR + "/" + TASK_NAME; }
std::string UpdaterTask::rule_path() const { return root_prefix() + "/" + TASK_RULE_DIR + "/" + TASK_RULE_NAME; }

// Callers see a throwing runner as a result that exited_zero refuses, with the reason in `error`,
// so the bool methods need no handler of their own for it.
platform::ChildResult UpdaterTask::run(const std::vector<std::string>& argv, double limit_s) const {
  try {
    return runner_(argv, task_child_env(), limit_s);
  } catch (const std::exception& e) {
    platform::ChildResult failed;
    failed.error = aio::describe(e);
    return failed;
  }
}

static bool exited_zero(const platform::ChildResult& r) { return r.started && !r.timed_out && r.exit_status == 0; }

std::string root_program(const std::string& exe, const std::string& root_prefix) {
  if (exe.empty() || has_control_char(exe)) throw std::runtime_error("the program's path holds a control character");
  if (!is_all_users_install(exe, root_prefix)) {
    throw std::runtime_error(exe +
                             " is not an installation for all users (under /opt or /usr, the program file and its "
                             "folders root's alone)");
  }
  std::error_code ec;
  // canonical resolves symbolic links, so the unit will name the real file and not a link to it.
  // With the error_code overload, a missing file ends in the message below.
  const fs::path real = fs::canonical(exe, ec);
  if (ec || !fs::is_regular_file(real, ec)) throw std::runtime_error(exe + " is not a program file");
  return real.string();
}

std::string UpdaterTask::unit_program(const std::string& exe) const {
  // The unit names the program as the root sees it.
  std::string program = root_program(exe, root_prefix());
  std::error_code ec;
  const std::string prefix = root_prefix();
  if (!prefix.empty()) {
    // The program's path is already canonical, so the prefix must be as well, or a link inside it
    // would make the comparison fail. With the root /tmp/r, /tmp/r/opt/q/app becomes /opt/q/app.
    const std::string prefix_real = fs::canonical(prefix, ec).string();
    if (ec || program.compare(0, prefix_real.size(), prefix_real) != 0) {
      throw std::runtime_error(exe + " lies outside the root");
    }
    program = program.substr(prefix_real.size());
  }
  // The path is tested after the prefix is cut off, because that is the text the unit will hold.
  // It also stops a sibling folder that shares the prefix's letters: /tmp/rx/app would leave
  // "x/app", which is not absolute.
  if (const auto reason = exec_path_refusal(program)) throw std::runtime_error(*reason);
  return program;
}

bool UpdaterTask::register_task(const std::string& exe, std::string* why) const {
  const auto refuse = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  std::string program;
  // The path is settled before anything is written. The reload comes last because systemd goes on
  // using the unit definitions it has loaded until it is told to read them again.
  try {
    program = unit_program(exe);
  } catch (const std::exception& e) {
    return refuse(aio::describe(e));
  }
  if (!write_root_file(unit_path(), unit_text(program))) return refuse("cannot write " + unit_path());
  // A failure from here on leaves the unit file in place; a repeated call replaces it.
  if (!write_root_file(rule_path(), rule_text())) return refuse("cannot write " + rule_path());
  if (!exited_zero(run({tools_.path(platform::Tool::systemctl), "daemon-reload"}, limits_.reload))) {
    return refuse("systemctl daemon-reload failed");
  }
  return true;
}

// Makes the same path check as register_task before pkexec starts, so a path that root's side
// would refuse raises no password prompt. The time limit of the pkexec call includes the user's
// time at that prompt.
bool UpdaterTask::request_task_registration(const std::string& exe) const {
  try {
    (void)unit_program(exe);
  } catch (const std::exception&) {
    return false;
  }
  // The path travels as one argument: no command text is ever built from it.
  if (!exited_zero(run({tools_.path(platform::Tool::pkexec), exe, REGISTER_TASK_SWITCH}, limits_.elevation))) {
    return false;
  }
  // Asks systemd itself whether the unit is there and does not rely on the exit status of pkexec
  // alone.
  return task_installed();
}

bool UpdaterTask::task_installed() const {
  const auto r = run({tools_.path(platform::Tool::systemctl), "show", "--property=LoadState", "--value", TASK_NAME},
                     limits_.probe);
  if (!exited_zero(r) || r.out_truncated) return false;
  const auto line = single_line(r.out);
  // systemctl show also exits 0 for a unit that does not exist and prints "not-found", so the word
  // has to be compared.
  return line && *line == "loaded";
}

// With --no-block systemctl returns once the start is queued. True therefore means that the
// request was accepted, not that the job ran or succeeded.
bool UpdaterTask::trigger_task() const {
  return exited_zero(run({tools_.path(platform::Tool::systemctl), "start", "--no-block", TASK_NAME}, limits_.probe));
}

int register_main() {
  std::string why;
  // A refusal arrives through `why` and an exception is put into it, so both end in the one
  // message on stderr.
  try {
    if (UpdaterTask{}.register_task(program_path(), &why)) return 0;
  } catch (const std::exception& e) {
    why = aio::describe(e);
  }
  std::fprintf(stderr, "quillhaven: the updater unit was not registered: %s\n", why.c_str());
  return 1;
}

bool request_task_registration() { return UpdaterTask{}.request_task_registration(program_path()); }
bool trigger_task() { return UpdaterTask{}.trigger_task(); }

// --- relauncher ---------------------------------------------------------------

const char* const RELAUNCH_SCRIPT = R"SH(sleep "$QH_RELAUNCH_FIRST"
end=$(( $(date +%s) + QH_RELAUNCH_DEADLINE ))
while [ "$(date +%s)" -lt "$end" ]; do
  if "$QH_RELAUNCH_SYSTEMCTL" is-active --quiet "$QH_RELAUNCH_UNIT"; then :
  elif [ -e "$QH_RELAUNCH_LOCK" ] && ! "$QH_RELAUNCH_FLOCK" -n "$QH_RELAUNCH_LOCK" true; then :
  else break
  fi
  sleep "$QH_RELAUNCH_POLL"
done
sleep "$QH_RELAUNCH_LAST"
exe=$QH_RELAUNCH_EXE
unset QH_RELAUNCH_FIRST QH_RELAUNCH_DEADLINE QH_RELAUNCH_SYSTEMCTL QH_RELAUNCH_UNIT QH_RELAUNCH_LOCK \
  QH_RELAUNCH_FLOCK QH_RELAUNCH_POLL QH_RELAUNCH_LAST QH_RELAUNCH_EXE
"$exe" --minimized </dev/null >/dev/null 2>&1 &
)SH";

namespace {

// 1.5 gives "1.500"; a negative delay becomes "0.000", because sleep refuses a negative number.
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s < 0 ? 0.0 : s);
  return buf;
}

}  // namespace

bool spawn_relauncher(const std::string& exe, const std::string& lock_path, const RelaunchDelays& delays,
                      const platform::ToolTable& tools) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // Drops inherited variables with the script's prefix, 12 characters long, so that each name
    // set below occurs once and an old value cannot win.
    if (std::strncmp(*e, "QH_RELAUNCH_", 12) != 0) env.emplace_back(*e);
  }
  // Shell arithmetic knows whole numbers only, so a fraction is rounded up: 0.2 becomes 1 and
  // 900.0 stays 900.
  const long deadline = static_cast<long>(delays.deadline + 0.999);
  // Paths reach the script as variables that it expands in quotes, so a space or a quote in them
  // is not read as shell text. The script unsets the variables before it starts the program.
  env.push_back("QH_RELAUNCH_EXE=" + exe);
  env.push_back("QH_RELAUNCH_LOCK=" + lock_path);
  env.push_back("QH_RELAUNCH_UNIT=" + std::string(TASK_NAME));
  env.push_back("QH_RELAUNCH_SYSTEMCTL=" + tools.path(platform::Tool::systemctl));
  env.push_back("QH_RELAUNCH_FLOCK=" + tools.path(platform::Tool::flock));
  env.push_back("QH_RELAUNCH_FIRST=" + seconds_text(delays.first));
  env.push_back("QH_RELAUNCH_POLL=" + seconds_text(delays.poll));
  // With 0 the script's loop ends before its first look, and the program starts after the first
  // and last delays alone.
  env.push_back("QH_RELAUNCH_DEADLINE=" + std::to_string(deadline < 0 ? 0 : deadline));
  env.push_back("QH_RELAUNCH_LAST=" + seconds_text(delays.last));

  const std::string sh = tools.path(platform::Tool::sh);
  // Detached in a session of its own, and not waited for.
  const platform::DetachedChild child = platform::spawn_detached({sh, "-c", RELAUNCH_SCRIPT}, env);
  // Nobody waits for the child, so its descriptor is closed to avoid a leak; closing it does not
  // end the child.
  if (child.pidfd >= 0) ::close(child.pidfd);
  // Tells only that the shell started; whether the program came up later is not reported back.
  return child.started;
}

}  // namespace qh::update
