#!/usr/bin/env bash
# The zip for Windows users, as one uses it: unpacked anywhere, tarn.exe runs a round trip; a C
# program builds against it with mingw-w64, with the DLL (its import library) and statically,
# without CMake and with find_package(tarn); libtarn.dll exports the calls of tarn.h alone; tarn.exe
# and the DLL need no DLL but the system's. Programs run under wine (a C program of the user's prints
# CRLF, as its text-mode standard output does; tarn.exe prints LF).
# Usage: tests/install/windows_zip_test.sh ZIP SOURCE_DIR
set -euo pipefail
zip=$(realpath "$1")
source_dir=$(realpath "$2")
work=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$work/wine} WINEDEBUG=-all
# The wine prefix goes with the folder once wine has let go of it.
trap 'wineserver -w; rm -rf "$work"' EXIT
cd "$work"
cmake -E tar xf "$zip"
tarn=$(find "$work" -maxdepth 1 -type d -name 'tarn-*')
test -f "$tarn/bin/tarn.exe" && test -f "$tarn/bin/libtarn.dll" && test -f "$tarn/lib/libtarn.dll.a"
test -f "$tarn/lib/libtarn.a" && test -f "$tarn/include/tarn.h" && test -f "$tarn/share/doc/tarn/tarn.txt"

# Only the system's DLLs (tarn.exe has the library built in).
system_dlls='^(KERNEL32|msvcrt|ntdll|bcrypt|USER32|ADVAPI32)\.dll$'
for binary in "$tarn/bin/tarn.exe" "$tarn/bin/libtarn.dll"; do
  if x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\tDLL Name: //p' | grep -Eiv "$system_dlls"; then
    echo "$binary needs a DLL beyond the system's"
    exit 1
  fi
done
# The calls of tarn.h alone.
exports=$(x86_64-w64-mingw32-objdump -p "$tarn/bin/libtarn.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\t\[ *[0-9]*\] //p')
test -n "$exports"
if grep -v '^tarn_[a-z_]*$' <<<"$exports"; then
  echo "libtarn.dll exports more than tarn_*"
  exit 1
fi

# A round trip with the unpacked tarn.exe, its output in LF.
printf 'from the zip\n' >note.txt
wine "$tarn/bin/tarn.exe" a note.trn note.txt >added.txt
grep -q '^note.txt ' added.txt
if grep -q $'\r' added.txt; then
  echo "tarn.exe printed a CR"
  exit 1
fi
mkdir out
(cd out && wine "$tarn/bin/tarn.exe" x ../note.trn >/dev/null && cmp note.txt ../note.txt)

# Without CMake: against the DLL's import library (the DLL beside the program), and statically.
cc=x86_64-w64-mingw32-gcc-posix
$cc -std=c11 -Wall -Wextra -pedantic -Werror -I"$tarn/include" \
  "$source_dir/examples/list_archive.c" "$tarn/lib/libtarn.dll.a" -o list_shared.exe
cp "$tarn/bin/libtarn.dll" .
wine ./list_shared.exe note.trn | grep -q ' c note.txt'
$cc -std=c11 -Wall -Wextra -pedantic -Werror -static -I"$tarn/include" \
  "$source_dir/examples/list_archive.c" "$tarn/lib/libtarn.a" \
  -lstdc++ -lntdll -lbcrypt -lpsapi -o list_static.exe
rm libtarn.dll
wine ./list_static.exe note.trn | grep -q ' c note.txt'

# With CMake: find_package(tarn) from the unpacked folder, tarn::tarn (the DLL).
cmake -S "$source_dir/examples" -B examples -G Ninja \
  --toolchain "$source_dir/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$tarn" >/dev/null
cmake --build examples >/dev/null
cp "$tarn/bin/libtarn.dll" examples/
wine examples/list_archive.exe note.trn | grep -q ' c note.txt'
echo "the zip works as its README says"
