#!/usr/bin/env bash
# The whole test suite from a fresh checkout: installs what is missing, builds
# the release tree and runs every test, then the AddressSanitizer build of the
# unit and integration tests, the ThreadSanitizer build of the concurrency-heavy
# ones, then the fuzzers for a bounded time.
#   QUOBEL_FUZZ_SECONDS  seconds per fuzz target (default 60, 0 skips them)
#   QUOBEL_SKIP_ASAN=1   skip the AddressSanitizer build
#   QUOBEL_SKIP_TSAN=1   skip the ThreadSanitizer build
#   QUOBEL_SKIP_WIN=1    skip the Windows x64 cross-build with its tests under wine
#                        (scripts/test-win.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Let ccache share results between checkouts in different folders, and reuse
# results of sources built with a precompiled header (none uses __DATE__ or
# __TIME__).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
# Nothing here may leave the machine: the update check goes to a loopback
# port where nothing listens.
export QUOBEL_UPDATE_TEST_ENDPOINT=${QUOBEL_UPDATE_TEST_ENDPOINT:-https://127.0.0.1:9/update}
# Each step starts with the clock time and the minutes since the start; the end
# lists every step's duration, so that a CI log shows where the time went.
step_names=() step_starts=()
step() {
  step_names+=("$*") step_starts+=("$SECONDS")
  printf '\n=== %s  [%s, +%dm%02ds]\n' "$*" "$(date -u +%H:%M:%S)" $((SECONDS / 60)) $((SECONDS % 60))
}
step_times() {
  local i end
  echo "step times:"
  for i in "${!step_names[@]}"; do
    end=${step_starts[i + 1]:-$SECONDS}
    printf '  %4dm%02ds  %s\n' $(((end - step_starts[i]) / 60)) $(((end - step_starts[i]) % 60)) "${step_names[i]}"
  done
  printf '  %4dm%02ds  total\n' $((SECONDS / 60)) $((SECONDS % 60))
}
trap step_times EXIT

step "dependencies"
# The desktop GUI builds by default, and its tests run under Xvfb; the console
# page's tests run in chromium.
scripts/install-deps.sh browser gui

step "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
step "release tests"
ctest --preset release -j"$jobs"

if [ "${QUOBEL_SKIP_WIN:-0}" != 1 ]; then
  scripts/test-win.sh
fi

step "benchmark smoke (a few seconds per scenario, no bars)"
bench/run.sh --smoke

if [ "${QUOBEL_SKIP_ASAN:-0}" != 1 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  step "sanitizer tests (unit, integration)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j"$jobs" -L 'unit|integration'
fi

if [ "${QUOBEL_SKIP_TSAN:-0}" != 1 ]; then
  step "ThreadSanitizer build of the concurrency-heavy tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs" --target util_chan_test util_broadcast_test \
    control_controller_test state_manager_test term_view_test inspect_test tunnel_test toolbox_test \
    log_test \
    gui_test \
    tunnel_server_test client_integration_test
  step "ThreadSanitizer tests"
  # The symbolizer of the same LLVM as the compiler: Debian's default one is
  # older and leaves a report without function names.
  TSAN_OPTIONS=halt_on_error=1:external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer ctest --preset tsan -j"$jobs" -L 'unit|integration' -E 'NOT_BUILT'
fi

fuzz_seconds=${QUOBEL_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  step "fuzzers (${fuzz_seconds}s each)"
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j"$jobs" --target quobel_fuzzers
  # The targets run side by side, as many at a time as there are cores; each
  # keeps its log and any crashing input under build/clang/fuzz-runs/.
  runs=build/clang/fuzz-runs
  rm -rf "$runs" && mkdir -p "$runs"
  status=0
  ls build/clang/tests/fuzz/fuzz_* | xargs -P "$jobs" -I{} sh -c '
    name=$(basename "$1"); corpus=build/clang/corpus/$name
    mkdir -p "$corpus"
    "$1" -max_total_time="$2" -print_final_stats=1 -artifact_prefix="$3/$name-" "$corpus" >"$3/$name.log" 2>&1
  ' sh {} "$fuzz_seconds" "$runs" || status=$?
  for log in "$runs"/*.log; do
    echo "--- $(basename "$log" .log)"
    tail -n 3 "$log"
  done
  [ "$status" = 0 ] || { echo "a fuzz target failed: see $runs" >&2; exit 1; }
fi
step "all tests passed"
