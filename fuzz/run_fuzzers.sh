#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for SECONDS (default 600), one after another,
# on a working corpus seeded from the checked-in one. Findings land in build/fuzz/findings/.
# Usage: fuzz/run_fuzzers.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(archive_list_fuzzer archive_extract_fuzzer round_trip_fuzzer)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  case $target in
    round_trip_fuzzer) seeds=(fuzz/corpus/round_trip); options=() ;;
    *) seeds=(fuzz/corpus/archive tests/data/damaged); options=(-dict=fuzz/archive.dict) ;;
  esac
  echo "== $target for $seconds s"
  # The model takes 386 MiB, so the memory limit is above libFuzzer's default.
  ASAN_OPTIONS=quarantine_size_mb=16 build/fuzz/fuzz/$target "$work" "${seeds[@]}" \
    "${options[@]}" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 \
    -artifact_prefix=build/fuzz/findings/$target- -print_final_stats=1 2>&1 |
    grep -E '^(#[0-9]+.*(DONE|INITED)|stat::|==|SUMMARY|Done)' || true
done
