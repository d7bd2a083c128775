#!/usr/bin/env bash
# One tree, one archive on both systems: a tree with names in UTF-8 (outside any code page too),
# folders and an empty file, archived by Linux's tarn and by tarn.exe under wine, in format 1 and in
# format 3 (a -p), gives the same bytes; each archive extracts under the other system to the tree
# as it was.
# Usage: tests/install/cross_system_test.sh LINUX_TARN WINDOWS_TARN_EXE
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
work=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$work/wine} WINEDEBUG=-all
trap 'wineserver -w; rm -rf "$work"' EXIT
cd "$work"
mkdir -p tree/sub/deeper "tree/日本" "tree/été"
printf 'alpha\n' >tree/a.txt
printf '' >tree/empty
head -c 200000 /dev/urandom >tree/sub/random.bin
seq 1 20000 >tree/sub/deeper/numbers.txt
printf 'nihon\n' >"tree/日本/語.txt"
printf 'été\n' >"tree/été/ça.txt"
# What format 3 records: the same permissions (a writable file is 0644 on Windows) and a time
# in whole seconds (Windows keeps 100 ns).
find tree -type f -exec chmod 0644 {} + -exec touch -d @1767323045 {} +

for format in 1 3; do
  p=""
  [ "$format" = 3 ] && p="-p"
  (cd . && "$linux" a $p "linux$format.trn" tree >/dev/null)
  wine "$windows" a $p "windows$format.trn" tree >/dev/null
  cmp "linux$format.trn" "windows$format.trn"
  rm -rf "to-windows$format" "to-linux$format"
  mkdir "to-windows$format" "to-linux$format"
  (cd "to-windows$format" && wine "$windows" x "../linux$format.trn" >/dev/null)
  (cd "to-linux$format" && "$linux" x "../windows$format.trn" >/dev/null)
  diff -r tree "to-windows$format/tree"
  diff -r tree "to-linux$format/tree"
done
echo "one tree gives one archive on both systems, and extracts alike on both"
