#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the installed tarn, its manual page, its
# documents and its completion, and the library: a C program built against the installed files
# from outside the tree, with pkg-config and with find_package.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
prefix=$(mktemp -d)
outside=$(mktemp -d)
trap 'rm -rf "$prefix" "$outside"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
tarn="$prefix/bin/tarn"
page="$prefix/share/man/man1/tarn.1.gz"
test -x "$tarn"

# Exactly these files, the compressed ones whole and headed by neither name nor time.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build_dir/CMakeCache.txt")
expected="bin/tarn
include/tarn.h
$libdir/cmake/tarn/tarnConfig.cmake
$libdir/cmake/tarn/tarnConfigVersion.cmake
$libdir/cmake/tarn/tarnTargets-$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt" | tr A-Z a-z).cmake
$libdir/cmake/tarn/tarnTargets.cmake
$libdir/libtarn.a
$libdir/libtarn.so.1.0.0
$libdir/pkgconfig/libtarn.pc
share/bash-completion/completions/tarn
share/doc/libtarn-dev/api.md.gz
share/doc/libtarn-dev/changelog.gz
share/doc/libtarn-dev/copyright
share/doc/libtarn1/changelog.gz
share/doc/libtarn1/copyright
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
# And the library's links, by its soname and for the linker.
test "$(readlink "$prefix/$libdir/libtarn.so.1")" = libtarn.so.1.0.0
test "$(readlink "$prefix/$libdir/libtarn.so")" = libtarn.so.1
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
cd "$outside"

# A C program against the installed library, from outside the tree. With pkg-config, shared; the
# run-times of the sanitizers and of the coverage counters come along from the build's own flags
# where it has them.
flags=$(sed -n 's/^CMAKE_C_FLAGS:STRING=//p' "$build_dir/CMakeCache.txt")
sanitizer=$(sed -n 's/^TARN_SANITIZER:STRING=//p' "$build_dir/CMakeCache.txt")
if [ -n "$sanitizer" ]; then flags="$flags -fsanitize=$sanitizer"; fi
if grep -q '^TARN_COVERAGE:BOOL=ON$' "$build_dir/CMakeCache.txt"; then flags="$flags --coverage"; fi
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -pedantic -Werror $flags "$source_dir/examples/list_archive.c" \
  $(pkg-config --cflags --libs libtarn) -o list_archive
LD_LIBRARY_PATH="$prefix/$libdir" ./list_archive "$prefix/note.trn" >listed.txt
grep -q ' c note.txt$' listed.txt
# Linked statically, with what the static library needs besides.
# shellcheck disable=SC2046,SC2086
cc -std=c11 $flags "$source_dir/examples/list_archive.c" $(pkg-config --cflags libtarn) \
  "$prefix/$libdir/libtarn.a" $(pkg-config --static --libs-only-other --libs-only-l libtarn | \
  sed 's/-ltarn//') -o list_static
./list_static "$prefix/note.trn" | cmp - listed.txt
# With find_package: both examples, configured and built on their own.
cmake -S "$source_dir/examples" -B examples -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build examples >/dev/null
mkdir -p folder/sub && printf 'alpha\n' >folder/a && printf 'beta\n' >folder/sub/b
LD_LIBRARY_PATH="$prefix/$libdir" examples/pack_folder packed.trn folder >packed.txt
grep -q '^folder/sub/b$' packed.txt
LD_LIBRARY_PATH="$prefix/$libdir" examples/list_archive packed.trn | grep -q ' c folder/sub/b$'
"$tarn" l packed.trn | grep -q ' c folder/a$'
cd "$prefix"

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
echo "installed, built against and rendered"
