#!/bin/sh
# Installs everything, builds, and runs the whole test suite twice: once as a normal debug build
# and once under AddressSanitizer + UndefinedBehaviorSanitizer, then gives every fuzz target a short
# run over its corpus. Also checks the formatting and that no include points up a layer.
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

echo "== debug build and tests"
./scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Debug -DTOVO_WERROR=ON
# The browser journeys run here, against the debug build; a missing browser is a failure.
(cd build-test && TOVO_REQUIRE_E2E=1 ctest --output-on-failure -j"$jobs")

echo "== sanitizer build and tests"
./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTOVO_WERROR=ON -DTOVO_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs")

echo "== fuzz smoke (clang-14, libFuzzer with ASan + UBSan, a few seconds per target)"
./fuzz/smoke.sh 5
echo "All tests passed."
