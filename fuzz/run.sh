#!/bin/sh
# Runs fuzz targets for a while each, one after another:  fuzz/run.sh <seconds> [target...]
# (default: every target). Targets come from build-fuzz/ (or $TOVO_FUZZ_BUILD; see smoke.sh for
# building them). The committed corpus fuzz/corpus/<target>/ is read but never written: new inputs
# go to $TOVO_FUZZ_WORK/corpus/<target>/ (default build-fuzz/fuzz-work) and crash, leak and timeout
# inputs to $TOVO_FUZZ_WORK/artifacts/. Minimise a crash with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <artifact>
# and commit the result under fuzz/corpus/<target>/ with its fix. $TOVO_FUZZ_MAX_LEN bounds an
# input's size (default 64 KB).
# Exits non-zero when any target found a fault.
set -u
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: fuzz/run.sh <seconds> [target...]" >&2
  exit 2
fi
seconds=$1
shift
build=${TOVO_FUZZ_BUILD:-build-fuzz}
work=${TOVO_FUZZ_WORK:-$build/fuzz-work}
# Absolute paths throughout: the server target changes its working directory.
root=$(pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ $# -eq 0 ]; then
  set -- $(ls fuzz/corpus)
fi
# The targets' scratch folders: several targets write and remove files on every input, which a
# disk makes ten times slower than memory, so they go to /dev/shm when there is one (removed at
# the end) and into the work folder otherwise; $TOVO_FUZZ_TMP names another place.
if [ -n "${TOVO_FUZZ_TMP:-}" ]; then
  scratch=$TOVO_FUZZ_TMP
elif [ -d /dev/shm ] && [ -w /dev/shm ] && scratch=$(mktemp -d /dev/shm/tovo-fuzz-run-XXXXXX); then
  trap 'rm -rf "$scratch"' EXIT
  trap 'exit 1' HUP INT TERM
else
  scratch=$work/tmp
fi
mkdir -p "$scratch"
export TMPDIR="$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Outside input is not short: let inputs grow past libFuzzer's default of 4 KB.
max_len=${TOVO_FUZZ_MAX_LEN:-65536}
status=0
for target in "$@"; do
  binary=$build/fuzz/fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "== $target: $binary is not built" >&2
    status=1
    continue
  fi
  mkdir -p "$work/corpus/$target" "$work/artifacts" "$work/logs"
  log=$work/logs/$target.log
  "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "$work/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "== $target: ${runs:-?} runs in ${seconds}s, no faults"
  else
    status=1
    echo "== $target: FAULT after ${runs:-?} runs (exit $rc); log $log" >&2
    grep -E "^==[0-9]+==ERROR|runtime error|SUMMARY|Test unit written|ALARM|deadly signal" "$log" | head -n 8 >&2
  fi
done
exit $status
