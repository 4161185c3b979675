#!/usr/bin/env bash
# The whole test suite from a fresh checkout: installs what is missing, builds
# the release tree and runs every test, then the AddressSanitizer build of the
# unit and integration tests, the ThreadSanitizer build of the concurrency-heavy
# ones, then the fuzzers for a bounded time.
#   QUOBEL_FUZZ_SECONDS  seconds per fuzz target (default 60, 0 skips them)
#   QUOBEL_SKIP_ASAN=1   skip the AddressSanitizer build
#   QUOBEL_SKIP_TSAN=1   skip the ThreadSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# Nothing here may leave the machine: the update check goes to a loopback
# port where nothing listens.
export QUOBEL_UPDATE_TEST_ENDPOINT=${QUOBEL_UPDATE_TEST_ENDPOINT:-https://127.0.0.1:9/update}
# The desktop GUI builds by default, and its tests run under Xvfb.
scripts/install-deps.sh gui

step() { printf '\n=== %s\n' "$*"; }

step "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
step "release tests"
ctest --preset release -j"$jobs"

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
    control_controller_test state_manager_test term_view_test inspect_test tunnel_test gui_test \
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
  for f in build/clang/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="build/clang/corpus/$(basename "$f")"
    mkdir -p "$corpus"
    echo "--- $(basename "$f")"
    "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
  done
fi
step "all tests passed"
