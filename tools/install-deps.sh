#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the benchmarks and the fuzzers
# need and this machine lacks, and builds GoogleTest for the windows preset. Safe to run again:
# installed packages and a built GoogleTest are left alone.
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
  g++-mingw-w64-x86-64-posix # the windows preset: tarn.exe and libtarn.dll, cross-built
  wine wine64                # the windows preset's tests run under wine
  googletest                 # GoogleTest's sources, built for Windows by the windows preset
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

# GoogleTest for the windows preset, which Debian packages for Linux alone: its sources built with
# the cross compilers into the build tree, once.
cd "$(dirname "$0")/.."
gtest=build/windows-googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for Windows into $gtest"
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$PWD/$gtest" \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$gtest/build" -j 6 >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi
