#!/usr/bin/env bash
# Instructions per input byte and per bit of `tarn a` and `tarn x` on one fixed input, counted by
# callgrind: figures that stay the same on a busy machine, for comparing two builds.
# Input: the first 1 MiB of tests/data/golden/inputs/big-prose.txt (or FILE).
# Usage: bench/instructions.sh [TARN] [FILE]   (default build/release/tarn)
# `tarn a` runs with TARN_THREADS=1 unless the environment sets it: callgrind serialises threads,
# so only the one-thread count is meaningful.
set -euo pipefail
cd "$(dirname "$0")/.."
tarn=$(realpath "${1:-build/release/tarn}")
source=$(realpath "${2:-tests/data/golden/inputs/big-prose.txt}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 "$source" >"$work/input"
bytes=$(stat -c %s "$work/input")
cd "$work"

# Prints the instructions of one run of "$@" as "NAME: total, per byte, per bit".
count() {
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$@" >/dev/null 2>valgrind.log
  local total
  total=$(grep -E 'Collected|refs' valgrind.log | tail -1 | awk '{gsub(",", "", $NF); print $NF}')
  awk -v n="$name" -v t="$total" -v b="$bytes" \
    'BEGIN { printf "%s: %.0f instructions, %.0f per input byte, %.0f per bit\n", n, t, t / b, t / b / 8 }'
}

TARN_THREADS=${TARN_THREADS:-1} count "tarn a" "$tarn" a out.trn input
mkdir out
(cd out && count "tarn x" "$tarn" x ../out.trn)
cmp out/input input
