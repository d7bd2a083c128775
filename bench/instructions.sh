#!/usr/bin/env bash
# Instructions per input byte of `tarn a` on one fixed input, counted by callgrind: a figure that
# stays the same on a busy machine, for comparing two builds.
# Input: the first 1 MiB of tests/data/golden/inputs/big-prose.txt.
# Usage: bench/instructions.sh [TARN]   (default build/release/tarn)
set -euo pipefail
cd "$(dirname "$0")/.."
tarn=$(realpath "${1:-build/release/tarn}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 tests/data/golden/inputs/big-prose.txt >"$work/input"
cd "$work"
valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$tarn" a out.trn input \
  >/dev/null 2>valgrind.log
total=$(grep -E 'Collected|refs' valgrind.log | tail -1 | awk '{gsub(",", "", $NF); print $NF}')
awk -v t="$total" 'BEGIN { printf "%.0f instructions, %.0f per input byte\n", t, t / 1048576 }'
