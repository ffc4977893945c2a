#!/bin/sh
# Installs everything, builds once under AddressSanitizer + UndefinedBehaviorSanitizer and runs the
# whole test suite there: browser journeys, the real agents and a replay of every fuzz target's
# corpus included. Also checks the formatting and that no include points up a layer. One
# instrumented build keeps a CI run short; fuzzing itself needs a second, clang build and runs on
# demand (fuzz/smoke.sh, fuzz/run.sh).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./tests/tools/install-agents.sh
# Debian's chromium and playwright-core for the browser journeys.
./tests/e2e/install.sh

# The real codex and claude CLIs are part of the suite here; a missing one is a failure.
export TOVO_REQUIRE_REAL_AGENTS=1
jobs=$(nproc)

echo "== formatting"
./scripts/check-format.sh

echo "== layers"
./scripts/check-layers.py --self-test
./scripts/check-layers.py

echo "== sanitizer build and tests"
./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTOVO_WERROR=ON -DTOVO_SANITIZE=ON
# The browser journeys run here too; a missing browser is a failure.
(cd build-asan && TOVO_REQUIRE_E2E=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$jobs")
echo "All tests passed."
