#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the installed tarn and its manual page.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
tarn="$prefix/bin/tarn"
page="$prefix/share/man/man1/tarn.1"
test -x "$tarn"
test -f "$page"
test -f "$prefix/share/doc/tarn/format.md"

# The installed binary runs: usage with status 1, then a round trip.
status=0
"$tarn" >/dev/null || status=$?
test "$status" -eq 1
cd "$prefix"
printf 'installed tarn\n' >note.txt
"$tarn" a note.trn note.txt >/dev/null
"$tarn" l note.trn | grep -q ' c note.txt$'
mkdir out && cd out && "$tarn" x ../note.trn >/dev/null && cmp note.txt ../note.txt

# The page renders without a warning.
warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man reports: $warnings"
  exit 1
fi
echo "installed and rendered"
