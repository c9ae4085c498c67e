#!/bin/sh
# One test of the small project that the stress script's tests run: $1 says
# how it behaves, $2 is the folder where each test counts its calls. A skip
# writes its reason as GoogleTest does, and is told by its exit code: the
# line GoogleTest ends a skip with would also tell ctest that a test of the
# script that shows this output has skipped.
mode=$1 calls=$2
n=$(($(cat "$calls/$mode" 2>/dev/null || echo 0) + 1))
echo "$n" >"$calls/$mode"
case $mode in
  passes) echo "all fine" ;;
  skips) printf '%s\n' "[ RUN      ] Fx.Skips" "case.cpp:12: Skipped" "no widget on this machine" ""; exit 77 ;;
  skips-with-a-parameter) printf '%s\n' "case.cpp:20: Skipped" "no such parameter here" ""; exit 77 ;;
  fails) echo "expected 1, got 2"; exit 1 ;;
  fails-every-other-run)
    if [ $((n % 2)) = 1 ]; then echo "call $n fails"; exit 1; fi
    echo "call $n passes" ;;
  fails-then-skips)
    if [ "$n" = 1 ]; then echo "call 1 fails"; exit 1; fi
    printf '%s\n' "case.cpp:30: Skipped" "skipped after its failure" ""; exit 77 ;;
  aborts) echo "about to abort"; kill -ABRT $$ ;;
  times-out) echo "waiting for ever"; exec sleep 600 ;;
  # Passes at once on its first call; from its second on, says its pid and
  # sleeps until it is ended.
  sleeps)
    if [ "$n" -ge 2 ]; then
      echo $$ >"$calls/sleeping.new" && mv "$calls/sleeping.new" "$calls/sleeping"
      exec sleep 600
    fi ;;
esac
