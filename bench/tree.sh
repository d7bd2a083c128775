#!/usr/bin/env bash
# A tree of many small files beside the same bytes as one file: COUNT files of SIZE bytes (default
# 2000 of 4000) cut in order from the benchmark text, archived by tarn on its default threads and
# on one, by 7-Zip's PPMd, by tar piped into xz -9e and by zpaq -method 4. Prints for each the
# archive size and the median wall and CPU time of RUNS runs (default 3) after a warm-up, the
# programs taking turns so that a change in the machine's load reaches all of them alike; then
# the extraction of the tree's archives by tarn (format 1, and format 2 on every core) and by
# zpaq, likewise. Every tarn archive is extracted and compared with its input.
# Usage: bench/tree.sh [TARN] [RUNS] [COUNT] [SIZE]
# TREE=FOLDER archives that folder instead (e.g. /usr/share/doc), beside its files' bytes in one
# file in the order of tarn's walk.
set -euo pipefail
cd "$(dirname "$0")/.."
tarn=$(realpath "${1:-build/release/tarn}")
runs=${2:-3}
count=${3:-2000}
size=${4:-4000}
bash bench/make_corpus.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
default_threads=$(($(nproc) < 7 ? $(nproc) : 7))

mkdir -p "$work/in"
if [ -n "${TREE:-}" ]; then
  tree=$(realpath "$TREE")
  # tarn walks a folder in the byte order of its names, depth first.
  find "$tree" -type f -print0 | LC_ALL=C sort -z | xargs -0 cat >"$work/in/one"
  label="$tree"
else
  tree=tree
  mkdir "$work/in/tree"
  head -c $((count * size)) build/bench-corpus/text.c >"$work/in/one"
  split -b "$size" -d -a 6 "$work/in/one" "$work/in/tree/f"
  label="$count files of $size bytes of text.c"
fi
bytes=$(stat -c %s "$work/in/one")

# Each job: a label, then the command that writes $work/out from $work/in.
jobs=(
  "tarn tree, $default_threads threads::$tarn a $work/out $tree"
  "tarn tree, 1 thread::env TARN_THREADS=1 $tarn a $work/out $tree"
  "tarn one file, $default_threads threads::$tarn a $work/out one"
    "tarn one file, 1 thread::env TARN_THREADS=1 $tarn a $work/out one"
  "tarn -p tree, $(nproc) threads::$tarn a -p $work/out $tree"
  "tarn -p one file, $(nproc) threads::$tarn a -p $work/out one"
  "7-Zip PPMd -mx=9 -mmt=1 tree::7zz a -t7z -m0=PPMd -mx=9 -mmt=1 $work/out.7z $tree"
  "tar -c, xz -9e -T1 tree::sh -c 'tar -cf - $tree | xz -9e -T1 >$work/out'"
  "zpaq -method 4 tree::zpaq add $work/out.zpaq $tree -method 4"
)

declare -A walls cpus sizes
for ((i = 0; i <= runs; i++)); do
  for job in "${jobs[@]}"; do
    name=${job%%::*}
    rm -f "$work/out" "$work/out.7z" "$work/out.zpaq"
    (cd "$work/in" && eval "/usr/bin/time -f '%e %U %S' -o $work/time ${job#*::}" >/dev/null 2>&1)
    read -r wall user sys <"$work/time"
    for out in "$work/out" "$work/out.7z" "$work/out.zpaq"; do
      [ -e "$out" ] && sizes[$name]=$(stat -c %s "$out")
    done
    ((i == 0)) && continue
    walls[$name]+="$wall "
    cpus[$name]+="$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The archives come back as their inputs, in both formats.
for format in "" -p; do
  rm -rf "$work/x" "$work/out.trn"
  mkdir "$work/x"
  (cd "$work/in" && "$tarn" a $format "$work/out.trn" "$tree" one >/dev/null)
  (cd "$work/x" && "$tarn" x "$work/out.trn" >/dev/null)
  # A given tree may hold links, which tarn skips.
  [ -n "${TREE:-}" ] || diff -r "$work/in/tree" "$work/x/tree" >/dev/null
  cmp "$work/in/one" "$work/x/one"
done

# Extraction of the tree, each program from its own archive, taking turns.
(cd "$work/in" && "$tarn" a "$work/tree1.trn" "$tree" >/dev/null &&
  "$tarn" a -p "$work/tree2.trn" "$tree" >/dev/null &&
  zpaq add "$work/tree.zpaq" "$tree" -method 4 >/dev/null 2>&1)
extract_jobs=(
  "tarn x, format 1::$tarn x $work/tree1.trn"
  "tarn x, format 2, $(nproc) threads::$tarn x $work/tree2.trn"
  "zpaq -method 4 extract::zpaq extract $work/tree.zpaq"
)
declare -A xwalls
for ((i = 0; i <= runs; i++)); do
  for job in "${extract_jobs[@]}"; do
    name=${job%%::*}
    rm -rf "$work/x"
    mkdir "$work/x"
    (cd "$work/x" && eval "/usr/bin/time -f '%e' -o $work/time ${job#*::}" >/dev/null 2>&1)
    ((i == 0)) && continue
    xwalls[$name]+="$(cat "$work/time") "
  done
done

echo "$label: $bytes bytes, median of $runs runs"
echo
echo "| program | archive bytes | wall s | CPU s |"
echo "|---|---|---|---|"
for job in "${jobs[@]}"; do
  name=${job%%::*}
  echo "| $name | ${sizes[$name]} | $(median <<<"${walls[$name]}") | $(median <<<"${cpus[$name]}") |"
done
echo
echo "| extraction | wall s |"
echo "|---|---|"
for job in "${extract_jobs[@]}"; do
  name=${job%%::*}
  echo "| $name | $(median <<<"${xwalls[$name]}") |"
done
