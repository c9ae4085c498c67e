#!/usr/bin/env bash
# Runs chosen tests of a build folder under load: REPEAT runs of every test
# matching TESTS (a ctest regular expression), pinned to two CPUs that a busy
# loop each also holds for the whole run, in a network namespace of their own
# when one can be made. Prints each failure with its output, then how many
# runs and failures each test had. Exits 1 when any run failed.
#
#   scripts/stress.sh <build folder> <tests regex> <repeat> [cpus] [labels regex]
#   (cpus: two CPU numbers, "0,1" unless given or STRESS_CPUS is set; labels:
#   only the tests of the matching ctest labels, as "shell|e2e")
#
# `make stress TESTS=<regex> REPEAT=<n>` calls it on the `make test` build with
# the sanitizers' settings of `make test`.
set -euo pipefail

# The whole script is read before it runs (main, called on its last line):
# an edit of this file during a run cannot change what the run does.
main() {

if [[ $# -lt 3 ]]; then
  echo "usage: $0 <build folder> <tests regex> <repeat> [cpus]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
tests=$2
repeat=$3
cpus=${4:-${STRESS_CPUS:-0,1}}
labels=${5:-}
select=(-R "${tests:-.}")
if [[ -n $labels ]]; then select+=(-L "$labels"); fi

if ! [[ $repeat =~ ^[0-9]+$ ]] || ((repeat < 1)); then
  echo "stress: REPEAT must be a whole number of 1 or more, not \"$repeat\"" >&2
  exit 2
fi
if [[ -z $tests && -z $labels ]]; then
  echo "stress: TESTS must name the tests to run (a ctest regular expression; \".\" for all), or LABELS their labels" >&2
  exit 2
fi
IFS=, read -r -a cpu_list <<<"$cpus"
if ((${#cpu_list[@]} != 2)); then
  echo "stress: two CPUs are needed, as \"0,1\", not \"$cpus\"" >&2
  exit 2
fi
for cpu in "${cpu_list[@]}"; do
  if ! [[ $cpu =~ ^[0-9]+$ ]] || ! taskset -c "$cpu" true 2>/dev/null; then
    echo "stress: CPU \"$cpu\" cannot be used here (taskset -c $cpu refused)" >&2
    exit 2
  fi
done

matching=$(cd "$build" && ctest -N "${select[@]}" | sed -n 's/^Total Tests: *//p')
if [[ -z $matching || $matching == 0 ]]; then
  echo "stress: no test of $build matches \"$tests\"${labels:+ with a label matching \"$labels\"}" >&2
  exit 2
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/qh-stress.XXXXXX")
busy=()
cleanup() {
  local pid
  for pid in "${busy[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One busy loop on each CPU, for the whole run; each is also killed by the
# kernel should this script die without its clean-up.
for cpu in "${cpu_list[@]}"; do
  setpriv --pdeathsig KILL taskset -c "$cpu" sh -c 'while :; do :; done' &
  busy+=($!)
done

# A network namespace of the run's own (only its loopback, up), so that the
# fixed ports the tests use clash with nothing else on the machine.
netns=()
where="the machine's network"
if unshare --net true 2>/dev/null; then
  netns=(unshare --net)
elif unshare --user --map-root-user --net true 2>/dev/null; then
  netns=(unshare --user --map-root-user --net)
fi
if ((${#netns[@]})); then where="a network namespace of its own"; fi

echo "stress: $matching test(s) matching \"${tests:-.}\"${labels:+ labelled \"$labels\"}, $repeat run(s), on CPUs $cpus (each also held by a busy loop), in $where"
for ((run = 1; run <= repeat; ++run)); do
  junit="$out/run-$run.xml"
  command=(ctest --test-dir "$build" "${select[@]}" -j 2 --timeout 600 --output-junit "$junit")
  set +e
  if ((${#netns[@]})); then
    taskset -c "$cpus" "${netns[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${command[@]}" >"$out/run-$run.log" 2>&1
  else
    taskset -c "$cpus" "${command[@]}" >"$out/run-$run.log" 2>&1
  fi
  status=$?
  set -e
  if [[ ! -s $junit ]]; then
    echo "stress: run $run ended with status $status and wrote no results:" >&2
    cat "$out/run-$run.log" >&2
    exit 1
  fi
  echo "stress: run $run of $repeat done (ctest status $status)"
done

/usr/bin/python3 - "$out" "$repeat" <<'EOF'
import collections
import sys
import xml.etree.ElementTree as ET

out, repeat = sys.argv[1], int(sys.argv[2])
runs = collections.Counter()
failures = collections.Counter()
for run in range(1, repeat + 1):
    for case in ET.parse(f"{out}/run-{run}.xml").getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        if status == "disabled":
            continue
        runs[name] += 1
        if status == "run" and case.find("failure") is None:
            continue
        failures[name] += 1
        text = case.findtext("system-out") or ""
        print(f"==== FAILED: {name} (run {run}, {status})")
        print(text.rstrip())
        print(f"==== end of {name} (run {run})")
total = sum(runs.values())
failed = sum(failures.values())
print(f"stress: {len(runs)} tests, {total} runs, {failed} failed")
for name, n in sorted(failures.items()):
    print(f"  {name}: {n} of {runs[name]} runs failed")
sys.exit(1 if failed else 0)
EOF
}

main "$@"
