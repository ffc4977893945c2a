#!/bin/sh
# Builds the given targets (default: all) in build/, one build at a time on this machine:
# parallel work sessions share the cores, so builds queue on a lock instead of racing.
set -eu
cd "$(dirname "$0")/.."
exec flock /tmp/tovo-dev-build.lock sh -c '
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build -j2 ${1:+--target "$@"}
' sh "$@"
