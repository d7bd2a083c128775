#!/usr/bin/env bash
# Side by side on the benchmark inputs: tarn compressing with its default threads and with one,
# tarn extracting, tarn's format 3 (a -p) compressing and extracting on every core, 7-Zip's
# PPMd, xz and zpaq. For each: archive size, bits per input byte, wall
# time and CPU time (fastest of RUNS runs after a warm-up, by wall time), MB/s of input bytes and
# peak resident memory. Every round trip is verified byte for byte. Run it on an idle machine,
# one timing at a time.
# Usage: bench/compare.sh [TARN] [RUNS] [FILE...]   (defaults: build/release/tarn, 3, the corpus)
# SLICE=BYTES cuts each input to its first BYTES (default 16777216; 0 keeps it whole).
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
slice=${SLICE:-16777216}
# What tarn picks without TARN_THREADS: as many threads as its pipeline has use for, no more
# than the cores this process may use.
default_threads=$(( $(nproc) < 7 ? $(nproc) : 7 ))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command in $work/run RUNS times after one warm-up, each after `prepare`; prints
# "wall cpu peak-KiB" of the fastest run.
measure() {
  local prepare=$1
  shift
  local best="" best_cpu="" peak=0
  for ((i = 0; i <= runs; i++)); do
    eval "$prepare"
    (cd "$work/run" && /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>&1)
    read -r wall user sys kib <"$work/time"
    ((i == 0)) && continue
    if [ -z "$best" ] || (($(echo "$wall < $best" | bc))); then
      best=$wall
      best_cpu=$(echo "$user + $sys" | bc)
    fi
    ((kib > peak)) && peak=$kib
  done
  echo "$best $best_cpu $peak"
}

row() {  # program direction input-bytes packed-bytes wall cpu kib
  awk -v p="$1" -v d="$2" -v insize="$3" -v out="$4" -v wall="$5" -v cpu="$6" -v kib="$7" 'BEGIN {
    printf "| %s | %s | %d | %.3f | %.2f | %.2f | %.2f | %.0f |\n", p, d, out, out * 8 / insize,
      wall, cpu, insize / 1e6 / wall, kib / 1024 }'
}

for file in "${files[@]}"; do
  name=$(basename "$file")
  if ((slice > 0)); then head -c "$slice" "$file" >"$work/input"; else cp "$file" "$work/input"; fi
  size=$(stat -c %s "$work/input")
  echo
  echo "$name: $size bytes, fastest of $runs runs; tarn's default is $default_threads threads here"
  echo
  echo "| program | direction | archive bytes | bits per byte | wall s | CPU s | MB/s | peak MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  mkdir -p "$work/run"

  for threads in default 1; do
    setting=()
    label="tarn, $default_threads threads"
    if [ "$threads" != default ]; then
      setting=(env TARN_THREADS="$threads")
      label="tarn, 1 thread"
    fi
    read -r wall cpu kib < <(measure "rm -rf $work/run/* $work/out.trn; cp $work/input $work/run/$name" \
      "${setting[@]}" "$tarn" a "$work/out.trn" "$name")
    row "$label" a "$size" "$(stat -c %s "$work/out.trn")" "$wall" "$cpu" "$kib"
  done
    read -r wall cpu kib < <(measure "rm -rf $work/run/*" "$tarn" x "$work/out.trn")
  cmp "$work/run/$name" "$work/input"
  row tarn x "$size" "$(stat -c %s "$work/out.trn")" "$wall" "$cpu" "$kib"
  rm -f "$work/out.trn"

  # Format 3: segments on every core the process may use.
  read -r wall cpu kib < <(measure "rm -rf $work/run/* $work/out.trn; cp $work/input $work/run/$name" \
    "$tarn" a -p "$work/out.trn" "$name")
  row "tarn -p, $(nproc) threads" a "$size" "$(stat -c %s "$work/out.trn")" "$wall" "$cpu" "$kib"
  read -r wall cpu kib < <(measure "rm -rf $work/run/*" "$tarn" x "$work/out.trn")
  cmp "$work/run/$name" "$work/input"
  row "tarn -p, $(nproc) threads" x "$size" "$(stat -c %s "$work/out.trn")" "$wall" "$cpu" "$kib"
  rm -f "$work/out.trn"

  read -r wall cpu kib < <(measure "rm -rf $work/run/* $work/out.7z; cp $work/input $work/run/$name" \
    7zz a -t7z -m0=PPMd -mx=9 -mmt=1 "$work/out.7z" "$name")
  row "7-Zip PPMd -mx=9 -mmt=1" a "$size" "$(stat -c %s "$work/out.7z")" "$wall" "$cpu" "$kib"
  read -r wall cpu kib < <(measure "rm -rf $work/run/*" 7zz x "$work/out.7z")
  cmp "$work/run/$name" "$work/input"
  row "7-Zip PPMd -mx=9 -mmt=1" x "$size" "$(stat -c %s "$work/out.7z")" "$wall" "$cpu" "$kib"
  rm -f "$work/out.7z"

  read -r wall cpu kib < <(measure "rm -rf $work/run/*; cp $work/input $work/run/$name" \
    xz -9e -T1 -k "$name")
  cp "$work/run/$name.xz" "$work/out.xz"
  row "xz -9e -T1" a "$size" "$(stat -c %s "$work/out.xz")" "$wall" "$cpu" "$kib"
  read -r wall cpu kib < <(measure "rm -rf $work/run/*; cp $work/out.xz $work/run/$name.xz" \
    xz -d -T1 "$name.xz")
  cmp "$work/run/$name" "$work/input"
  row "xz -9e -T1" x "$size" "$(stat -c %s "$work/out.xz")" "$wall" "$cpu" "$kib"
  rm -f "$work/out.xz"

  read -r wall cpu kib < <(measure "rm -rf $work/run/* $work/out.zpaq; cp $work/input $work/run/$name" \
    zpaq add "$work/out.zpaq" "$name" -method 4)
  row "zpaq -method 4" a "$size" "$(stat -c %s "$work/out.zpaq")" "$wall" "$cpu" "$kib"
  read -r wall cpu kib < <(measure "rm -rf $work/run/*" zpaq extract "$work/out.zpaq")
  cmp "$work/run/$name" "$work/input"
  row "zpaq -method 4" x "$size" "$(stat -c %s "$work/out.zpaq")" "$wall" "$cpu" "$kib"
  rm -f "$work/out.zpaq"
done
