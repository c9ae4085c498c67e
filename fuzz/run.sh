#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, on a corpus seeded from the unit
# tests' vectors (kept between runs in fuzz/corpus-<target>/, not committed).
#   bash fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in chunk_reader amf0 cert_validity video_seq_resolution metadata_fields audio_track_metadata \
    twitch_dual_metadata; do
  corpus="$here/corpus-$target"
  mkdir -p "$corpus"
  "$build/seed_corpus" "$target" "$corpus"
  log="$build/fuzz_$target.log"
  echo "== fuzz_$target: $seconds s (log: $log)"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
      -max_len=65536 -artifact_prefix="$build/" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$target FAILED:"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -20 "$log"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE" "$log" || true
done
exit $status
