#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the benchmarks and the fuzzers
# need and this machine lacks. Safe to run again: installed packages are left alone.
set -euo pipefail

packages=(
  cmake g++ ninja-build make # the build: Ninja for the presets, make for a plain configure
  libgtest-dev               # unit, end-to-end and golden tests
  libbenchmark-dev           # micro-benchmarks
  clang libclang-rt-14-dev   # libFuzzer targets
  man-db groff-base          # the manual page check
  tmux                       # the completion test types into an interactive bash
  pkgconf                    # the install test builds a program against libtarn.pc
  dpkg-dev lintian           # the Debian package and its check
  gcovr                      # the coverage preset's report
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
