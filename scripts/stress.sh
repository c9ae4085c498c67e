#!/usr/bin/env bash
# Runs chosen tests of a build folder under load: REPEAT runs of every test
# matching TESTS (a ctest regular expression) and, when given, LABELS (a
# regular expression of their ctest labels), pinned to two CPUs that a busy
# loop each also holds for the whole run, in a network namespace of their own
# when one can be made.
#
#   scripts/stress.sh <build folder> <tests regex> <repeat> [cpus] [labels regex]
#   (cpus: two CPU numbers, "0,1" unless given or STRESS_CPUS is set; labels:
#   only the tests of the matching ctest labels, as "shell|e2e")
#
# After each run it names the tests that failed in it, each with ctest's reason
# ("Failed", "Subprocess aborted", "Timeout", "Exception: SegFault") and its
# output. A test that ctest reports as skipped is no failure: its reason is
# printed the first time it skips. At the end, or when SIGINT, SIGTERM or SIGHUP
# stops it (ending the ctest run under way at once), it prints the runs,
# failures and skips of each test that failed or skipped.
#
# Exit status: 0 when no run failed (skips included), 1 when one did, 2 for bad
# input (nothing is started then), 128 + the signal when one stopped it.
#
# `make stress TESTS=<regex> REPEAT=<n>` calls it on the `make test` build with
# the sanitizers' settings of `make test`.
set -euo pipefail

usage() {
  echo "usage: $0 <build folder> <tests regex> <repeat> [cpus] [labels regex]" >&2
  exit 2
}

bad_input() {
  echo "stress: $*" >&2
  exit 2
}

# What one finished run found (`report run <folder> <run>`), or the closing
# counts (`report summary <folder> <runs ended> <repeat> [run stopped]`), from
# ctest's JUnit file and console log of each run. It finishes what it prints
# whatever signal comes meanwhile: the script's own handling follows.
report() {
  (
    trap '' INT TERM HUP
    exec /usr/bin/python3 - "$@" <<'EOF'
import collections
import os
import re
import sys
import xml.etree.ElementTree as ET

# "3/9 Test #4: Name ......Subprocess aborted***Exception:   0.00 sec"
PROGRESS = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.*?)\s+[0-9.]+ sec$")


def ctest_says(log_path, names=None):
    """Each test's outcome as ctest's console gives it: ["Passed"],
    ["Subprocess aborted", "Exception"], ["Exception: SegFault"], ...
    A name is followed by a space and dots; one may hold both itself (a
    parameter's text), so a known name is the one taken."""
    said = {}
    try:
        with open(log_path, errors="replace") as log:
            for line in log:
                m = PROGRESS.match(line.rstrip("\n"))
                if not m:
                    continue
                rest = m.group(1)
                for dots in re.finditer(r" \.+", rest):
                    name = rest[:dots.start()]
                    if names is None or name in names:
                        parts = [p.strip().rstrip(":").strip() for p in rest[dots.end():].split("***")]
                        said[name] = [p for p in parts if p]
                        break
    except FileNotFoundError:
        pass
    return said


def skip_reason(text, fallback):
    """The test's own line: GoogleTest's message after "file:line: Skipped",
    else the last line of the output that is not GoogleTest's own."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for after in lines[i + 1:]:
                if not after.strip() or after.startswith("[  SKIPPED ]"):
                    break
                reason.append(after.strip())
            if reason:
                return " ".join(reason)
    for line in reversed(lines):
        if line.strip() and not line.startswith("["):
            return line.strip()
    return fallback or "no reason given"


def records(folder):
    path = os.path.join(folder, "results.tsv")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t", 3) for line in f if line.strip()]


def report_run(folder, run):
    cases = list(ET.parse(os.path.join(folder, f"run-{run}.xml")).getroot().iter("testcase"))
    said = ctest_says(os.path.join(folder, f"run-{run}.log"), {case.get("name") for case in cases})
    skipped_before = {name for _, name, outcome, _ in records(folder) if outcome == "skip"}
    found = []
    for case in cases:
        name, status = case.get("name"), case.get("status")
        if status == "disabled":
            continue
        words = said.get(name, [])
        text = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        message = skipped.get("message", "") if skipped is not None else ""
        if status == "run" and case.find("failure") is None:
            found.append((name, "pass", ""))
        elif status == "notrun" and ("Skipped" in words or (not words and message.startswith("SKIP_"))):
            reason = skip_reason(text, message)
            found.append((name, "skip", reason))
            if name not in skipped_before:
                print(f"==== SKIPPED: {name} (run {run}): {reason}")
        else:
            reason = ", ".join(words) or status
            if message:
                reason += f" ({message})"
            found.append((name, "fail", reason))
            print(f"==== FAILED: {name} (run {run}: {reason})")
            if text.strip():
                print(text.rstrip())
            print(f"==== end of {name} (run {run})")
    with open(os.path.join(folder, "results.tsv"), "a") as f:
        for name, outcome, reason in found:
            f.write(f"{run}\t{name}\t{outcome}\t{' '.join(reason.split())}\n")
    open(os.path.join(folder, f"run-{run}.reported"), "w").close()
    fails = sum(1 for _, outcome, _ in found if outcome == "fail")
    skips = sum(1 for _, outcome, _ in found if outcome == "skip")
    print(f"stress: run {run}: {len(found)} test(s), {fails} failed, {skips} skipped")


def summary(folder, runs_done, repeat, stopped):
    # A run that ended just as a signal came may not have been reported yet.
    for run in range(1, runs_done + 1):
        if not os.path.exists(os.path.join(folder, f"run-{run}.reported")):
            report_run(folder, run)
    runs, fails, skips = collections.Counter(), collections.Counter(), collections.Counter()
    for _, name, outcome, _ in records(folder):
        runs[name] += 1
        fails[name] += outcome == "fail"
        skips[name] += outcome == "skip"
    cut = []
    if stopped:
        for name, words in ctest_says(os.path.join(folder, f"run-{stopped}.log")).items():
            if words and words[0] not in ("Passed", "Skipped") and not words[0].startswith("Not Run (Disabled)"):
                cut.append((name, ", ".join(words)))
    plural = lambda n, word: f"{n} {word}" + ("" if n == 1 else "s")
    print(f"stress: {plural(runs_done, 'complete run')} of {repeat}: {plural(len(runs), 'test')}, "
          f"{plural(sum(runs.values()), 'test run')}, {sum(fails.values())} failed, {sum(skips.values())} skipped")
    for name in sorted(runs):
        if fails[name] or skips[name]:
            print(f"  {name}: {plural(runs[name], 'run')}, {fails[name]} failed, {skips[name]} skipped")
    if stopped:
        print(f"stress: run {stopped}, stopped before its end, had by then: "
              + (", ".join(f"{name} failed ({why})" for name, why in sorted(cut)) if cut else "no failure"))
    return 1 if sum(fails.values()) or cut else 0


if sys.argv[1] == "run":
    report_run(sys.argv[2], int(sys.argv[3]))
else:
    sys.exit(summary(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 0))
EOF
  )
}

main() {
  if (($# < 3 || $# > 5)); then usage; fi
  local build_arg=$1 tests=$2 repeat_arg=$3 cpus=${4:-${STRESS_CPUS:-0,1}} labels=${5:-}

  # ---- what was asked, checked before anything starts ----
  if [[ ! -f $build_arg/CTestTestfile.cmake ]]; then
    bad_input "\"$build_arg\" is no build folder with tests (it holds no CTestTestfile.cmake): \`make test-build\` makes build/test"
  fi
  local build
  build=$(cd "$build_arg" && pwd)

  if ! [[ $repeat_arg =~ ^0*([0-9]{1,7})$ ]] || ((10#${BASH_REMATCH[1]} < 1 || 10#${BASH_REMATCH[1]} > 1000000)); then
    bad_input "REPEAT must be a whole number from 1 to 1000000, not \"$repeat_arg\""
  fi
  repeat=$((10#${BASH_REMATCH[1]}))

  if [[ -z $tests && -z $labels ]]; then
    bad_input "TESTS must name the tests to run (a ctest regular expression; \".\" for all), or LABELS their labels"
  fi

  local -a cpu_list
  IFS=, read -r -a cpu_list <<<"$cpus"
  if ((${#cpu_list[@]} != 2)) || [[ $cpus == *, ]]; then
    bad_input "two CPUs are needed, as \"0,1\", not \"$cpus\""
  fi
  local cpu
  for cpu in "${cpu_list[@]}"; do
    if ! [[ $cpu =~ ^[0-9]{1,5}$ ]] || ! taskset -c "$((10#$cpu))" true 2>/dev/null; then
      bad_input "CPU \"$cpu\" cannot be used here (taskset -c $cpu refused)"
    fi
  done
  cpu_list=("$((10#${cpu_list[0]}))" "$((10#${cpu_list[1]}))")
  if ((cpu_list[0] == cpu_list[1])); then
    bad_input "two different CPUs are needed, not CPU ${cpu_list[0]} twice (\"$cpus\")"
  fi
  cpus="${cpu_list[0]},${cpu_list[1]}"

  # ctest reads a pattern it cannot compile as matching nothing: say so instead.
  local what flag pattern said
  for what in TESTS LABELS; do
    if [[ $what == TESTS ]]; then flag=-R pattern=$tests; else flag=-L pattern=$labels; fi
    [[ -n $pattern ]] || continue
    said=$(ctest --test-dir "$build" -N "$flag" "$pattern" 2>&1 | sed -n 's/^RegularExpression::compile(): //p' | head -n 1)
    if [[ -n $said ]]; then
      bad_input "$what \"$pattern\" is not a regular expression ctest can read: $said"
    fi
  done
  local -a select=(-R "${tests:-.}")
  if [[ -n $labels ]]; then select+=(-L "$labels"); fi
  local matching
  matching=$(ctest --test-dir "$build" -N "${select[@]}" 2>/dev/null | sed -n 's/^Total Tests: *//p')
  if [[ -z $matching || $matching == 0 ]]; then
    bad_input "no test of $build matches \"$tests\"${labels:+ with a label matching \"$labels\"}"
  fi

  # ---- the run ----
  out=$(mktemp -d "${TMPDIR:-/tmp}/qh-stress.XXXXXX")
  busy=() ctest_group='' guard_pid='' runs_ended=0 run=0
  trap cleanup EXIT
  trap 'stop INT 130' INT
  trap 'stop TERM 143' TERM
  trap 'stop HUP 129' HUP

  # Should this script be killed without its handling (SIGKILL), a guard ends
  # the ctest run under way and removes the run folder: it holds the reading
  # end of a pipe that only this script writes to, told the process group of
  # each run as it starts and 0 as it ends, and acts when the pipe closes.
  exec {guard}> >(
    trap '' INT TERM HUP
    group=0
    while read -r line; do group=$line; done
    if ((group > 0)); then kill -KILL -- "-$group" 2>/dev/null || true; fi
    rm -rf "$out"
  )
  guard_pid=$!

  # One busy loop on each CPU, for the whole run; each is also killed by the
  # kernel should this script die without its clean-up.
  for cpu in "${cpu_list[@]}"; do
    setpriv --pdeathsig KILL taskset -c "$cpu" sh -c 'while :; do :; done' {guard}>&- &
    busy+=($!)
  done

  # A network namespace of the run's own (only its loopback, up), so that the
  # fixed ports the tests use clash with nothing else on the machine.
  local -a netns=()
  local where="the machine's network"
  if unshare --net true 2>/dev/null; then
    netns=(unshare --net)
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    netns=(unshare --user --map-root-user --net)
  fi
  if ((${#netns[@]})); then where="a network namespace of its own"; fi

  echo "stress: $matching test(s) matching \"${tests:-.}\"${labels:+ labelled \"$labels\"}, $repeat run(s), on CPUs $cpus (each also held by a busy loop), in $where"
  local junit status
  local -a command launch
  for ((run = 1; run <= repeat; ++run)); do
    junit="$out/run-$run.xml"
    command=(ctest --test-dir "$build" "${select[@]}" -j 2 --timeout 600 --output-junit "$junit"
      --test-output-truncation middle)
    if ((${#netns[@]})); then
      launch=(taskset -c "$cpus" "${netns[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${command[@]}")
    else
      launch=(taskset -c "$cpus" "${command[@]}")
    fi
    # The run is a session and process group of its own, which a stop ends
    # whole: a background child of this script leads no group, so setsid makes
    # it leader without a fork, and its pid is the group's. It also dies with
    # this script, whatever ends it.
    setpriv --pdeathsig KILL setsid "${launch[@]}" >"$out/run-$run.log" 2>&1 {guard}>&- &
    ctest_group=$!
    echo "$ctest_group" >&"$guard"
    status=0
    wait "$ctest_group" || status=$?
    ctest_group=''
    echo 0 >&"$guard"
    if [[ ! -s $junit ]]; then
      echo "stress: run $run ended with status $status and wrote no results:" >&2
      cat "$out/run-$run.log" >&2
      report summary "$out" "$runs_ended" "$repeat" || true
      exit 1
    fi
    runs_ended=$run
    echo "stress: run $run of $repeat done (ctest status $status)"
    report run "$out" "$run"
  done
  status=0
  report summary "$out" "$runs_ended" "$repeat" || status=$?
  exit "$status"
}

# Ends the ctest run under way, if any, with every test it started.
end_run() {
  if [[ -n ${ctest_group:-} ]]; then
    kill -KILL -- "-$ctest_group" 2>/dev/null || true
    wait "$ctest_group" 2>/dev/null || true
    ctest_group=''
    echo 0 >&"$guard"
  fi
}

# SIGINT, SIGTERM or SIGHUP: the run under way ends at once, and what the runs
# found so far is printed.
stop() {
  trap '' INT TERM HUP
  local stopped=''
  if [[ -n ${ctest_group:-} ]]; then stopped=$run; fi
  end_run
  if [[ -n $stopped ]]; then
    echo "stress: stopped by SIG$1 during run $stopped of $repeat"
  else
    echo "stress: stopped by SIG$1 after run $runs_ended of $repeat"
  fi
  report summary "$out" "$runs_ended" "$repeat" ${stopped:+"$stopped"} || true
  exit "$2"
}

cleanup() {
  local pid
  end_run
  for pid in "${busy[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
  if [[ -n ${guard_pid:-} ]]; then
    exec {guard}>&-
    wait "$guard_pid" 2>/dev/null || true
  fi
}

# The whole script is read before it runs: an edit of this file during a run
# cannot change what the run does.
main "$@"
exit
