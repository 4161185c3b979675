#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need, then the static libcurl that the client links
# (scripts/build-curl.sh, built once into a cache folder). Quiet and quick when
# everything is already there; runs `apt-get update` only when something is
# missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang-16 clang-tidy-16 libclang-rt-16-dev llvm-16 clang-format
  libexpected-dev libasio-dev libssl-dev openssl
  libcpp-httplib-dev libhttp-parser-dev libcurl4-openssl-dev libnghttp2-dev libidn2-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libncurses-dev
  libwxgtk3.2-dev libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux curl python3 socat
)

# Optional groups, asked for by the scripts that need them.
browser=0
for group in "$@"; do
  case "$group" in
    bench) packages+=(iperf3 wrk haproxy) ;;
    # The Windows x64 cross-build and its tests under wine; the desktop mode's
    # test adds a display, a tray host, xdotool and a Chinese font.
    win) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
                    xvfb trayer xdotool python3-xlib fonts-wqy-microhei) ;;
    browser)
      # Chinese text and emoji in the page's screenshots. A Node.js build that
      # brings its own npm conflicts with Debian's npm package. iproute2 brings
      # up loopback in the test's own network namespace.
      packages+=(chromium nodejs fonts-wqy-microhei fonts-noto-color-emoji iproute2)
      command -v npm >/dev/null || packages+=(npm)
      browser=1
      ;;
    # Driving the desktop client in tests: a display, a tray host, the
    # accessibility bus, a Chinese font and screenshots.
    gui) packages+=(xvfb trayer at-spi2-core python3-pyatspi python3-xlib dbus-x11
                    fonts-wqy-microhei imagemagick librsvg2-bin xdotool) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Without it (no source package reachable, a failed build) the client still
# builds, against Debian's libcurl; CMake says so.
"$(dirname "$0")/build-curl.sh" >/dev/null ||
  echo "install-deps: no static libcurl (see above); the build links Debian's libcurl" >&2

# The browser tests' npm packages, pinned by their package-lock, into the
# folder the tests load them from; again only when the lock has changed.
if [ "$browser" = 1 ]; then
  tests=$(cd "$(dirname "$0")/../tests/e2e/browser" && pwd)
  stamp=$tests/node_modules/.installed-lock.json
  if ! cmp -s "$tests/package-lock.json" "$stamp"; then
    echo "install-deps: installing the browser tests' npm packages" >&2
    npm ci --prefix "$tests" --no-audit --no-fund --loglevel=error >/dev/null
    cp "$tests/package-lock.json" "$stamp"
  fi
fi
