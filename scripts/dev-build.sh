#!/bin/sh
# Builds the given targets (default: all) in build/, one build at a time on this machine:
# parallel work sessions share the cores, so builds queue on a lock instead of racing.
# ccache, when installed, lets several checkouts share compiled objects; precompiled headers stay off
# there, since a header image differs per build folder and no object would ever be shared.
set -eu
cd "$(dirname "$0")/.."
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
exec flock /tmp/tovo-dev-build.lock sh -c '
  launcher=$1; shift
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON $launcher >/dev/null
  cmake --build build -j2 ${1:+--target "$@"}
' sh "$launcher" "$@"
