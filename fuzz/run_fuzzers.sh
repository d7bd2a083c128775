#!/usr/bin/env bash
# Builds the fuzz preset and fuzzes each target in turn with several workers, on a working corpus
# seeded from the checked-in one; then merges what the workers found into the checked-in corpus,
# minimised, and prints each target's executions and coverage. Findings land in
# build/fuzz/findings/, the workers' logs in build/fuzz/logs/TARGET/.
#
# Exits with status 1 if any target left a finding.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat >&2 <<'END'
Usage: fuzz/run_fuzzers.sh [-w WORKERS] [-n EXECUTIONS] [-M] [SECONDS] [TARGET...]
  SECONDS        how long each target runs (default 600; 0: no limit, with -n)
  TARGET         archive_list_fuzzer, archive_extract_fuzzer, round_trip_fuzzer, reader_fuzzer
                 (default: all)
  -w WORKERS     fuzzing processes per target (default: the CPUs this script may use, so that
                 `taskset -c 9-14 fuzz/run_fuzzers.sh` runs 6)
  -n EXECUTIONS  stop a target once its workers have run this many inputs together
  -M             leave fuzz/corpus/ as it is: no merge
END
  exit 2
}

workers=$(nproc)
executions=0
merge=1
while getopts "w:n:M" option; do
  case $option in
    w) workers=$OPTARG ;;
    n) executions=$OPTARG ;;
    M) merge=0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(archive_list_fuzzer archive_extract_fuzzer round_trip_fuzzer reader_fuzzer)
((workers >= 1 && (seconds > 0 || executions > 0))) || usage

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
findings=$root/build/fuzz/findings
mkdir -p "$findings"
# A rejected input frees what it allocated at once: a small quarantine keeps each worker small.
export ASAN_OPTIONS=quarantine_size_mb=16

# Prints the number of findings of target $1.
count_findings() {
  local files=("$findings/$1-"*)
  echo ${#files[@]}
}

# Prints "cov ft" of one run of the target over the given folders.
coverage() {
  "$@" -runs=0 2>&1 | sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p'
}

status=0
summary=()
for target in "${targets[@]}"; do
  binary=$root/build/fuzz/fuzz/$target
  case $target in
    round_trip_fuzzer)
      corpus=fuzz/corpus/round_trip
      seeds=("$root/$corpus")
      # Compressing and extracting cost about 2 us a byte here: the target cuts an input to its
      # first 512 bytes, or 3072 where it is coded on threads, and libFuzzer makes none longer.
      options=(-max_len=3072)
      ;;
    archive_list_fuzzer | archive_extract_fuzzer)
      corpus=fuzz/corpus/archive
      seeds=("$root/$corpus" "$root/tests/data/damaged")
      options=(-dict="$root/fuzz/archive.dict")
      ;;
    reader_fuzzer)
      # The library's reader through tarn.h: what it finds beyond the archive targets' corpus.
      corpus=fuzz/corpus/reader
      seeds=("$root/$corpus" "$root/fuzz/corpus/archive" "$root/tests/data/damaged")
      options=(-dict="$root/fuzz/archive.dict")
      ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  work=$root/build/fuzz/corpus/$target
  logs=$root/build/fuzz/logs/$target
  mkdir -p "$work"
  rm -rf "$logs"
  mkdir -p "$logs"
  limits=(-max_total_time="$seconds")
  plan="$workers workers"
  ((seconds == 0)) || plan+=", ${seconds}s"
  if ((executions > 0)); then
    limits+=(-runs=$(((executions + workers - 1) / workers)))
    plan+=", $executions executions"
  fi
  echo "== $target: $plan"

  before=$(count_findings "$target")
  started=$SECONDS
  # Every worker writes what it finds to $work and reads the others' finds from there. libFuzzer
  # puts the workers' logs, fuzz-JOB.log, in the current folder.
  (cd "$logs" && "$binary" -jobs="$workers" -workers="$workers" "$work" "${seeds[@]}" \
    "${options[@]}" "${limits[@]}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" >"$logs/jobs.log" 2>&1) || true
  elapsed=$((SECONDS - started))

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' /dev/null "$logs"/fuzz-*.log |
    awk '{ n += $1 } END { print n + 0 }')
  read -r cov ft < <(coverage "$binary" "$work" "${seeds[@]}" "${options[@]}") || cov='?' ft='?'

  added=0
  if ((merge)); then
    # The checked-in seeds come first, so that only inputs adding coverage to all of them are
    # kept; libFuzzer writes those to the top of the first folder, under their hashes.
    known=$(mktemp -d)
    for i in "${!seeds[@]}"; do cp -r "${seeds[$i]}" "$known/$i"; done
    "$binary" -merge=1 "$known" "$work" >"$logs/merge.log" 2>&1
    for file in "$known"/*; do
      if [[ -f $file ]]; then
        mv "$file" "$corpus/"
        added=$((added + 1))
      fi
    done
    rm -rf "$known"
  fi

  after=$(count_findings "$target")
  new_findings=$((after - before))
  ((new_findings == 0)) || status=1
  rate=$((runs / (elapsed > 0 ? elapsed : 1)))
  line=$(printf '%-24s %11s executions in %5ss (%7s/s)  cov %4s  ft %5s  %3s seeds added' \
    "$target" "$runs" "$elapsed" "$rate" "$cov" "$ft" "$added")
  line+="  $new_findings findings"
  echo "$line"
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if ((status)); then
  echo "findings in $findings:"
  ls "$findings"
fi
exit $status
