#!/bin/sh
# Fails when a C++ file differs from what clang-format makes of it.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.hpp')
bad=""
for f in $files; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
  echo "Not formatted (run: clang-format -i$bad)" >&2
  exit 1
fi
