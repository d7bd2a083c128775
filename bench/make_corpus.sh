#!/usr/bin/env bash
# Assembles the benchmark inputs from Debian packages, the same way every time:
#   text.c   the first 32 MiB of the Linux kernel's C sources (linux-source-6.1), in sorted
#            path order: real source code and comments;
#   exe.bin  cc1plus, the C++ compiler proper from g++-12: a 34 MiB x86-64 executable;
#   mixed.bin exactly 100 MiB of mixed data: text.c, then exe.bin, then the files of Python
#            3.11's documentation package (python3.11-doc: HTML pages, their text sources, the
#            search index) as a tar, in the order the package holds them, cut where the 100 MiB
#            end: source code, an executable and documentation.
# Also installs what the comparison runs (7-Zip, xz, zpaq, GNU time, bc). Prints the package
# versions used.
# Usage: bench/make_corpus.sh [FOLDER] (default build/bench-corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench-corpus}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
need=()
command -v 7zz >/dev/null || need+=(7zip)
command -v xz >/dev/null || need+=(xz-utils)
command -v zpaq >/dev/null || need+=(zpaq)
command -v bc >/dev/null || need+=(bc)
[ -x /usr/bin/time ] || need+=(time)
if ((${#need[@]})); then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ ! -s "$out/text.c" ]; then
  apt-get download -q linux-source-6.1 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
  deb=$(ls linux-source-6.1_*.deb)
  echo "text.c from $deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -x --wildcards '*.tar.xz'
  tar -xJf usr/src/linux-source-6.1.tar.xz --wildcards '*.c'
  # head stops reading after 32 MiB, which ends cat early: not a failure.
  (set +o pipefail
   find linux-source-6.1 -name '*.c' -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
     head -c $((32 << 20)) >"$out/text.c")
fi

if [ ! -s "$out/exe.bin" ]; then
  apt-get download -q g++-12 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
  deb=$(ls g++-12_*.deb)
  echo "exe.bin from $deb"
  dpkg-deb -x "$deb" pkg
  cp "$(find pkg -name cc1plus -type f)" "$out/exe.bin"
fi

if [ ! -s "$out/mixed.bin" ]; then
  apt-get download -q python3.11-doc 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
  deb=$(ls python3.11-doc_*.deb)
  echo "mixed.bin from text.c, exe.bin and $deb"
  (set +o pipefail
   { cat "$out/text.c" "$out/exe.bin"; dpkg-deb --fsys-tarfile "$deb"; } |
     head -c $((100 << 20)) >"$out/mixed.bin")
fi

ls -l "$out"
