#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the installed tarn, its manual page, its
# documents and its completion.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
tarn="$prefix/bin/tarn"
page="$prefix/share/man/man1/tarn.1.gz"
test -x "$tarn"

# Exactly these files, the compressed ones whole and headed by neither name nor time.
expected="bin/tarn
share/bash-completion/completions/tarn
share/doc/tarn/README.md.gz
share/doc/tarn/changelog.gz
share/doc/tarn/copyright
share/doc/tarn/format.md.gz
share/man/man1/tarn.1.gz"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  printf 'installed:\n%s\nexpected:\n%s\n' "$actual" "$expected"
  exit 1
fi
for gz in "$page" "$prefix"/share/doc/tarn/*.gz; do
  gzip -t "$gz"
  # Bytes 4 to 7 of a gzip member are its time; 3 is its flags, with 8 for a stored name.
  test "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000
done
zcat "$prefix/share/doc/tarn/changelog.gz" | head -1 | grep -q '^tarn (1\.0\.0) '
grep -q '^License: Expat$' "$prefix/share/doc/tarn/copyright"

# The installed binary runs: usage with status 1, then a round trip.
status=0
"$tarn" >/dev/null || status=$?
test "$status" -eq 1
cd "$prefix"
printf 'installed tarn\n' >note.txt
"$tarn" a note.trn note.txt >/dev/null
"$tarn" l note.trn | grep -q ' c note.txt$'
mkdir out && cd out && "$tarn" x ../note.trn >/dev/null && cmp note.txt ../note.txt

# The installed completion offers the commands.
words=$(bash -c 'source "$1"; COMP_WORDS=(tarn ""); COMP_CWORD=1; _tarn tarn "" tarn
  echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/tarn")
test "$words" = "a x l t"

# The page renders without a warning.
warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man reports: $warnings"
  exit 1
fi
echo "installed and rendered"
