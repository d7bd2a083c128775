#!/usr/bin/env bash
# Side-by-side throughput of tarn, 7-Zip's PPMd and xz on the benchmark inputs: archive size,
# bits per input byte, compression and extraction speed (fastest of RUNS runs after a warm-up)
# and peak memory. Every round trip is verified byte for byte.
# Usage: bench/compare.sh [TARN] [RUNS] [FILE...]   (defaults: build/release/tarn, 3, the corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
tarn=$(realpath "${1:-build/release/tarn}")
runs=${2:-3}
shift 2 || shift $# || true
files=("$@")
if ((${#files[@]} == 0)); then
  bash bench/make_corpus.sh >/dev/null
  files=(build/bench-corpus/text.c build/bench-corpus/exe.bin)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command (in $work/run) RUNS times after one warm-up; prints "seconds peak-KiB", the
# fastest time and the largest peak resident set. $1 is a command run before each run.
measure() {
  local prepare=$1
  shift
  local best="" peak=0
  for ((i = 0; i <= runs; i++)); do
    eval "$prepare"
    (cd "$work/run" && /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1)
    read -r seconds kib <"$work/time"
    ((i == 0)) && continue
    if [ -z "$best" ] || (($(echo "$seconds < $best" | bc))); then best=$seconds; fi
    ((kib > peak)) && peak=$kib
  done
  echo "$best $peak"
}

row() {  # name input-bytes packed-bytes c-seconds c-kib x-seconds x-kib
  awk -v n="$1" -v insize="$2" -v out="$3" -v cs="$4" -v ck="$5" -v xs="$6" -v xk="$7" 'BEGIN {
    printf "| %s | %d | %.3f | %.2f | %.2f | %.0f | %.0f |\n", n, out, out * 8 / insize,
      insize / 1e6 / cs, insize / 1e6 / xs, ck / 1024, xk / 1024 }'
}

for file in "${files[@]}"; do
  file=$(realpath "$file")
  name=$(basename "$file")
  size=$(stat -c %s "$file")
  echo
  echo "$name: $size bytes, fastest of $runs runs"
  echo
  echo "| program | archive bytes | bits per byte | compress MB/s | extract MB/s | compress peak MiB | extract peak MiB |"
  echo "|---|---|---|---|---|---|---|"

  mkdir -p "$work/run"
  cp "$file" "$work/input"

  read -r cs ck < <(measure "rm -rf $work/run/* $work/out.trn; cp $work/input $work/run/$name" "$tarn" a "$work/out.trn" "$name")
  read -r xs xk < <(measure "rm -rf $work/run/*" "$tarn" x "$work/out.trn")
  cmp "$work/run/$name" "$file"
  row tarn "$size" "$(stat -c %s "$work/out.trn")" "$cs" "$ck" "$xs" "$xk"
  rm -f "$work/out.trn"

  read -r cs ck < <(measure "rm -rf $work/run/* $work/out.7z; cp $work/input $work/run/$name" 7zz a -t7z -m0=PPMd -mx=9 -mmt=1 "$work/out.7z" "$name")
  read -r xs xk < <(measure "rm -rf $work/run/*" 7zz x "$work/out.7z")
  cmp "$work/run/$name" "$file"
  row "7-Zip PPMd -mx=9" "$size" "$(stat -c %s "$work/out.7z")" "$cs" "$ck" "$xs" "$xk"
  rm -f "$work/out.7z"

  read -r cs ck < <(measure "rm -rf $work/run/*; cp $work/input $work/run/$name" xz -9e -T1 -k "$name")
  cp "$work/run/$name.xz" "$work/out.xz"
  read -r xs xk < <(measure "rm -rf $work/run/*; cp $work/out.xz $work/run/$name.xz" xz -d -T1 "$name.xz")
  cmp "$work/run/$name" "$file"
  row "xz -9e -T1" "$size" "$(stat -c %s "$work/out.xz")" "$cs" "$ck" "$xs" "$xk"
  rm -f "$work/out.xz"
done
