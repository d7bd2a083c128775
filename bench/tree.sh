#!/usr/bin/env bash
# A tree of many small files beside the same bytes as one file: COUNT files of SIZE bytes (default
# 2000 of 4000) cut in order from the benchmark text, archived by tarn on its default threads and
# on one and extracted by it, in format 3 (a -p) on every core and extracted by it, by 7-Zip's
# PPMd, by tar piped into xz -9e and by zpaq -method 4, and extracted by zpaq.
# Prints for each the archive size, the median wall and CPU time of RUNS runs (default 3) after a
# warm-up, the programs taking turns so that a change in the machine's load reaches all of them
# alike, and for tarn the share of its resident memory on huge pages when it held the most (its
# memory sampled every 0.1 s: the model's tables belong on them in every run of this size). Every
# tarn archive is extracted once and compared with its input.
# Usage: bench/tree.sh [TARN] [RUNS] [COUNT] [SIZE]
# TREE=FOLDER archives that folder instead (e.g. /usr/share/doc), beside its files' bytes in one
# file in the order of tarn's walk. BEFORE=TARN times that tarn too, beside the first, for a
# change's figures before and after. OTHERS=0 leaves out the other programs.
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

# The archives that the extraction runs read.
(cd "$work/in" && "$tarn" a "$work/tree.trn" "$tree" >/dev/null && "$tarn" a "$work/one.trn" one >/dev/null &&
  "$tarn" a -p "$work/tree2.trn" "$tree" >/dev/null)

# Each job: a label, then the command that writes $work/out from $work/in, or extracts into
# $work/x. Jobs whose label starts with "tarn" have their memory sampled.
jobs=()
add_tarn_jobs() {
  local binary=$1 suffix=$2
  jobs+=(
    "tarn$suffix a tree, $default_threads threads::$binary a $work/out $tree"
    "tarn$suffix a tree, 1 thread::env TARN_THREADS=1 $binary a $work/out $tree"
    "tarn$suffix a one file, $default_threads threads::$binary a $work/out one"
    "tarn$suffix a one file, 1 thread::env TARN_THREADS=1 $binary a $work/out one"
        "tarn$suffix x tree::env -C $work/x $binary x $work/tree.trn"
    "tarn$suffix x one file::env -C $work/x $binary x $work/one.trn"
    "tarn$suffix a -p tree, $(nproc) threads::$binary a -p $work/out $tree"
    "tarn$suffix x tree of format 3, $(nproc) threads::env -C $work/x $binary x $work/tree2.trn"
  )
}
add_tarn_jobs "$tarn" ""
[ -n "${BEFORE:-}" ] && add_tarn_jobs "$(realpath "$BEFORE")" " (before)"
if [ "${OTHERS:-1}" != 0 ]; then
  (cd "$work/in" && zpaq add "$work/tree.zpaq" "$tree" -method 4 >/dev/null 2>&1)
  jobs+=(
    "7-Zip PPMd -mx=9 -mmt=1 tree::7zz a -t7z -m0=PPMd -mx=9 -mmt=1 $work/out.7z $tree"
    "tar -c, xz -9e -T1 tree::sh -c 'tar -cf - $tree | xz -9e -T1 >$work/out'"
        "zpaq -method 4 tree::zpaq add $work/out.zpaq $tree -method 4"
    "zpaq -method 4 x tree::env -C $work/x zpaq extract $work/tree.zpaq"
  )
fi

# Runs `command` under GNU time (into $work/time); with `sample`, prints the share of the
# process's resident set on huge pages, as "HUGE/RSS MiB (PERCENT%)", at the sample where it held
# the most.
run() {
  local command=$1 sample=$2
  cd "$work/in"
  eval "/usr/bin/time -f '%e %U %S' -o $work/time $command >/dev/null 2>&1 &"
  local timer=$! child="" rss=0 huge=0
  if [ -n "$sample" ]; then
    while kill -0 "$timer" 2>/dev/null; do
      [ -n "$child" ] || child=$(cat "/proc/$timer/task/$timer/children" 2>/dev/null || true)
      if [ -n "$child" ]; then
        read -r r h < <(awk '/^Rss:/ {r = $2} /^AnonHugePages:/ {h = $2} END {print r + 0, h + 0}' \
          "/proc/${child%% *}/smaps_rollup" 2>/dev/null || echo 0 0)
        ((r >= rss)) && rss=$r huge=$h
      fi
      sleep 0.1
    done
  fi
  wait "$timer" || true
  [ -n "$sample" ] && ((rss > 0)) &&
    echo "$((huge / 1024))/$((rss / 1024)) MiB ($((100 * huge / rss))%)"
  return 0
}

declare -A walls cpus sizes shares
for ((i = 0; i <= runs; i++)); do
  for job in "${jobs[@]}"; do
    name=${job%%::*}
    rm -rf "$work/out" "$work/out.7z" "$work/out.zpaq" "$work/x"
    mkdir "$work/x"
    sample=""
    [[ $name == tarn* ]] && sample=1
    share=$(run "${job#*::}" "$sample")
    read -r wall user sys <"$work/time"
    for out in "$work/out" "$work/out.7z" "$work/out.zpaq"; do
      [ -e "$out" ] && sizes[$name]=$(stat -c %s "$out")
    done
    ((i == 0)) && continue
    walls[$name]+="$wall "
    cpus[$name]+="$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') "
    # The last run's, as the share hardly varies.
    shares[$name]=$share
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The archives come back as their inputs.
rm -rf "$work/x" && mkdir "$work/x"
(cd "$work/x" && "$tarn" x "$work/tree.trn" >/dev/null && "$tarn" x "$work/one.trn" >/dev/null)
# A given tree may hold links, which tarn skips.
[ -n "${TREE:-}" ] || diff -r "$work/in/tree" "$work/x/tree" >/dev/null
cmp "$work/in/one" "$work/x/one"
rm -rf "$work/x" && mkdir "$work/x"
(cd "$work/x" && "$tarn" x "$work/tree2.trn" >/dev/null)
[ -n "${TREE:-}" ] || diff -r "$work/in/tree" "$work/x/tree" >/dev/null

echo "$label: $bytes bytes, median of $runs runs"
echo
echo "| program | archive bytes | wall s | CPU s | on huge pages |"
echo "|---|---|---|---|---|"
for job in "${jobs[@]}"; do
  name=${job%%::*}
  echo "| $name | ${sizes[$name]:-} | $(median <<<"${walls[$name]}") | $(median <<<"${cpus[$name]}") | ${shares[$name]:-} |"
done
