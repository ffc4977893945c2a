#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in build-fuzz/ and runs each for a
# few seconds over its committed corpus:  fuzz/smoke.sh [seconds per target, default 10]
# Only the fuzz targets and the libraries they link are built.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${TOVO_FUZZ_BUILD:-build-fuzz}
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVO_WERROR=ON \
    -DTOVO_FUZZ=ON -DTOVO_SANITIZE=ON -DTOVO_TESTS=OFF $launcher >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target tovo_fuzzers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TOVO_FUZZ_BUILD=$build TOVO_FUZZ_WORK=$work ./fuzz/run.sh "$seconds"
