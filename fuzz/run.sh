#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, on a corpus seeded from the unit
# tests' vectors (kept between runs in fuzz/corpus-<target>/, which git
# ignores). An input that takes longer than 10 s is a failure, like a crash.
#   bash fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in chunk_reader amf0 cert_validity video_seq_resolution metadata_fields audio_track_metadata \
    twitch_dual_metadata tag_converters media_intake software_settings; do
  corpus="$here/corpus-$target"
  mkdir -p "$corpus"
  "$build/seed_corpus" "$target" "$corpus"
  log="$build/fuzz_$target.log"
  echo "== fuzz_$target: $seconds s (log: $log)"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -rss_limit_mb=2048 \
      -max_len=65536 -artifact_prefix="$build/" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$target FAILED:"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -20 "$log"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::slowest_unit_time_sec|^stat::peak_rss_mb|^#[0-9]+[[:space:]]+DONE" \
    "$log" || true
done
exit $status
