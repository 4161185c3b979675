#!/usr/bin/env bash
# The Windows x64 step of the test suite: cross-builds the client and the test
# binaries with mingw-w64 (the `win` preset, against the libraries that
# scripts/build-win-deps.sh keeps in the per-machine cache), runs the tests
# under wine64 in a wine prefix under build/win, then quobel.exe -gui=false
# under wine against the tunnel server of the release build running natively,
# and its dashboard in a real console (wine draws it in a tmux pane).
# scripts/test.sh calls it after the release tests (QUOBEL_SKIP_WIN=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
export QUOBEL_UPDATE_TEST_ENDPOINT=${QUOBEL_UPDATE_TEST_ENDPOINT:-https://127.0.0.1:9/update}
export WINEDEBUG=-all
# wine names files on the Linux side in the locale's encoding: non-ASCII
# names need a UTF-8 one.
export LC_ALL=C.UTF-8
step() { printf '\n=== %s\n' "$*"; }

if [ -z "${QUOBEL_WIN_OWN_NETWORK:-}" ]; then
  step "Windows libraries (mingw-w64, cached per machine)"
  scripts/install-deps.sh win
  scripts/build-win-deps.sh
  scripts/build-win-wx.sh  # the desktop mode's wxWidgets, a cache entry of its own
  # The rest in a network namespace of its own: the end-to-end checks read the
  # console, whose fixed port range (4040-4049) other clients on the machine
  # may hold. wine makes a program's sockets in its wine server, so the server
  # must start in the namespace too, not just the programs.
  QUOBEL_WIN_OWN_NETWORK=1 exec tests/e2e/own_network.sh "$0" "$@"
fi

# One wine server for the whole step.
export QUOBEL_WINEPREFIX=$PWD/build/win/wineprefix
scripts/wine-run.sh --persist
trap 'scripts/wine-run.sh --stop 2>/dev/null || true' EXIT

step "Windows x64 build"
cmake --preset win >/dev/null
cmake --build --preset win -j"$jobs"

# Cases that cannot pass under wine, each with its reason. Every other test
# case of every unit and integration binary runs; the end-to-end tests of the
# Linux build (tmux, chromium) are not for this one.
excluded=(
  # Assert POSIX permission bits; the Windows form (a DACL) has its own test.
  'ConfigTest\.SaveRestrictsFileToOwner'
  'ClientIdTest\.CreatedIdFileIsWritableByTheOwnerOnly'
  # wine 8 keeps no DACL set on a file here: after SetNamedSecurityInfoW has
  # succeeded it reports SYSTEM, the user and Everyone (read), the entries it
  # derives from the Unix mode bits. For real Windows.
  'PrivateFileWinTest\.OnlyTheCurrentUserHoldsRightsAndTheFileStaysDeletable'
  # Removes the log folder while the file is open: Windows removes the folder
  # only once the last handle to the file inside has closed.
  'ArFileTest\.FailedRotationWritesNothingAndTheNextWriteTriesAgain'
)
exclude=$(IFS='|'; echo "${excluded[*]}")

step "Windows tests under wine64"
# A failed case runs once more: under wine on a loaded machine the console's
# tests have been seen, rarely, to lose a connection's wake-up for 20 s (cause
# not found yet; never on Linux). A case that fails twice fails the step.
ctest --preset win -j"$jobs" -L 'unit|integration' -E "$exclude" --repeat until-pass:2

step "Windows client end to end under wine64 (tunnel server native)"
if [ ! -x build/release/tools/tunnel-server/quobel-tunnel-server ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$jobs" --target quobel-tunnel-server
fi
python3 tests/e2e/windows_client_test.py --client build/win/src/quobel.exe \
  --server build/release/tools/tunnel-server/quobel-tunnel-server \
  --make-certs scripts/make-certs.sh --wine-run scripts/wine-run.sh

step "Windows dashboard in a real console (wine's console host in tmux)"
# quobel.exe opens a console of its own here; quobel.com, the console front
# that cmd and PowerShell start for `quobel`, lends it its console.
for client in build/win/src/quobel.exe build/win/src/quobel.com; do
  python3 tests/e2e/windows_dashboard_test.py --client "$client" \
    --server build/release/tools/tunnel-server/quobel-tunnel-server \
    --make-certs scripts/make-certs.sh --wine-run scripts/wine-run.sh
done

step "Windows desktop mode end to end under wine64 (Xvfb, trayer)"
/usr/bin/python3 tests/e2e/windows_desktop_test.py --client build/win/src/quobel.exe \
  --server build/release/tools/tunnel-server/quobel-tunnel-server \
  --make-certs scripts/make-certs.sh --wine-run scripts/wine-run.sh \
  --prefix build/win/wineprefix-desktop --artifacts build/win/e2e-artifacts/desktop
