#!/usr/bin/env bash
# The relay benchmark in one command: the client against the direct
# connection, an haproxy TCP relay and an haproxy TLS chain, on loopback.
#
#   bench/run.sh            the full run (about nine minutes), with the bars
#   bench/run.sh --smoke    a few seconds per scenario, no bars (CI)
#
# Other options go to bench/run.py (--only, --out, --keep, --timeout);
# QUOBEL_BENCH_BUILD_DIR picks the build tree (default build/release, made
# with `cmake --preset release` when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

# The clients stay on this machine: the update check goes to a loopback port
# where nothing listens.
export QUOBEL_UPDATE_TEST_ENDPOINT=${QUOBEL_UPDATE_TEST_ENDPOINT:-https://127.0.0.1:9/update}

scripts/install-deps.sh bench
build=${QUOBEL_BENCH_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/release ]; then
    cmake --preset release >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build" --target quobel quobel-tunnel-server quobel_benchtool quobel_tls_session >/dev/null
exec python3 bench/run.py --build-dir "$build" "$@"
