#!/usr/bin/env bash
# What a small job costs: a file of SIZE bytes (default 1024, the start of the benchmark text)
# compressed and extracted RUNS times each (default 20); prints the mean wall time of one run,
# the largest peak resident set and the page faults of the last run, for tarn and for 7-Zip's
# PPMd beside it.
# Usage: bench/small_file.sh [TARN] [SIZE] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
tarn=$(realpath "${1:-build/release/tarn}")
size=${2:-1024}
runs=${3:-20}
bash bench/make_corpus.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$size" build/bench-corpus/text.c >"$work/input"
cd "$work"

# Runs "$@" RUNS times after `prepare`; prints "mean-ms peak-KiB faults".
measure() {
  local prepare=$1
  shift
  local total=0 peak=0
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M %R' -o time.txt "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    total=$((total + end - start))
    local kib faults
    read -r kib faults <time.txt
    ((kib > peak)) && peak=$kib
  done
  echo "$((total / runs / 1000000)) $peak $faults"
}

echo "$size bytes, mean of $runs runs"
read -r ms kib faults < <(measure "rm -f out.trn" "$tarn" a out.trn input)
echo "tarn a: $ms ms, peak $((kib / 1024)) MiB, $faults page faults"
read -r ms kib faults < <(measure "rm -rf x && mkdir x" sh -c "cd x && exec $tarn x ../out.trn")
echo "tarn x: $ms ms, peak $((kib / 1024)) MiB, $faults page faults"
read -r ms kib faults < <(measure "rm -f out.7z" 7zz a -t7z -m0=PPMd -mx=9 -mmt=1 out.7z input)
echo "7-Zip PPMd a: $ms ms, peak $((kib / 1024)) MiB, $faults page faults"
read -r ms kib faults < <(measure "rm -rf x && mkdir x" 7zz x -ox out.7z)
echo "7-Zip PPMd x: $ms ms, peak $((kib / 1024)) MiB, $faults page faults"
