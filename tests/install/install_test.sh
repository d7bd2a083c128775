#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the installed tarn, its manual page, its
# documents and its completion, and the library: C programs built against the installed files
# from outside the tree, with pkg-config and with find_package, shared and static, and one
# version throughout.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
prefix=$(mktemp -d)
outside=$(mktemp -d)
trap 'rm -rf "$prefix" "$outside"' EXIT

# Stripped, as the packages are made.
cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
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
$libdir/pkgconfig/libtarn-static.pc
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

# One version everywhere: tarn.h's macros, pkg-config's, the library's file and tarn --version.
version_part() { sed -n "s/^#define TARN_VERSION_$1 \([0-9]*\)$/\1/p" "$prefix/include/tarn.h"; }
major=$(version_part MAJOR)
minor=$(version_part MINOR)
patch=$(version_part PATCH)
test -n "$major" && test -n "$minor" && test -n "$patch"
test "$("$tarn" --version)" = "tarn $major.$minor"
test "$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --modversion libtarn)" = \
  "$major.$minor.$patch"
test -e "$prefix/$libdir/libtarn.so.$major.$minor.$patch"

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
# Linked statically, as docs/api.md says, with the shared library beside the static one: the
# program needs no libtarn.so.1.
needs_no_libtarn() {
  if readelf -d "$1" | grep -q 'NEEDED.*libtarn'; then
    echo "$1 needs libtarn.so.1"
    exit 1
  fi
}
# shellcheck disable=SC2046,SC2086
cc -std=c11 $flags "$source_dir/examples/list_archive.c" \
  $(pkg-config --cflags --libs libtarn-static) -o list_static
needs_no_libtarn list_static
./list_static "$prefix/note.trn" | cmp - listed.txt
# The version a program is built with, in the preprocessor, is the library's at run time.
cat >version.c <<'END'
#include <stdio.h>
#include <string.h>
#include <tarn.h>
#if TARN_VERSION_NUMBER != TARN_VERSION_MAJOR * 10000 + TARN_VERSION_MINOR * 100 + TARN_VERSION_PATCH
#error "TARN_VERSION_NUMBER is not MAJOR * 10000 + MINOR * 100 + PATCH"
#endif
int main(void) {
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", TARN_VERSION_MAJOR, TARN_VERSION_MINOR,
           TARN_VERSION_PATCH);
  return strcmp(tarn_version_string(), expected) == 0 &&
                 strcmp(TARN_VERSION_STRING, expected) == 0
             ? 0
             : 1;
}
END
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -pedantic -Werror $flags version.c \
  $(pkg-config --cflags --libs libtarn) -o version
LD_LIBRARY_PATH="$prefix/$libdir" ./version
# With find_package: both examples, configured and built on their own.
cmake -S "$source_dir/examples" -B examples -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build examples >/dev/null
mkdir -p folder/sub && printf 'alpha\n' >folder/a && printf 'beta\n' >folder/sub/b
LD_LIBRARY_PATH="$prefix/$libdir" examples/pack_folder packed.trn folder >packed.txt
grep -q '^folder/sub/b$' packed.txt
LD_LIBRARY_PATH="$prefix/$libdir" examples/list_archive packed.trn | grep -q ' c folder/sub/b$'
"$tarn" l packed.trn | grep -q ' c folder/a$'
# And linked statically from a project of C alone: tarn::tarn_static brings the C++ run-time.
cmake -S "$source_dir/examples" -B examples-static -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DTARN_EXAMPLES_STATIC=ON >/dev/null
cmake --build examples-static >/dev/null
needs_no_libtarn examples-static/list_archive
examples-static/list_archive packed.trn | grep -q ' c folder/sub/b$'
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
