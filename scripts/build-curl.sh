#!/usr/bin/env bash
# Builds the static libcurl that the client links, from Debian's own curl
# source (with Debian's patches, the security fixes among them), into a cache
# folder outside the checkout, and prints that folder.
#
# The client speaks only http and https through libcurl: this build has those
# two protocols over OpenSSL, with HTTP/2 (nghttp2), gzip (zlib), proxies, IPv6,
# international host names (idn2) and the threaded resolver, and nothing else.
# Debian's libcurl4 brings about 22 more shared libraries into the process
# (gnutls, krb5, ldap, ssh2, rtmp, psl, brotli, zstd and what they need) whose pages and constructors the
# client pays for without using them; the Windows build has to bundle a
# libcurl anyway and bundles this same minimal one.
#
#   QUOBEL_DEPS_DIR   the cache folder (default ~/.cache/quobel-deps)
#
# The build goes to $QUOBEL_DEPS_DIR/curl-<version>-<hash of the options>, and
# $QUOBEL_DEPS_DIR/curl points at it; CMake looks there by default
# (QUOBEL_CURL_ROOT). Does nothing, quickly, when that build is already there.
set -euo pipefail

deps_dir=$(realpath -m "${QUOBEL_DEPS_DIR:-$HOME/.cache/quobel-deps}")
say() { echo "build-curl: $*" >&2; }

# Debian's CA defaults and its hardening flags (and none from the caller's
# CFLAGS); everything the client does not use is left out.
cflags="-O2 -g -fPIC -fstack-protector-strong -fcf-protection -D_FORTIFY_SOURCE=2"
options=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS= "-DCMAKE_C_FLAGS_RELEASE=$cflags"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON
  -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF -DENABLE_IPV6=ON -DCURL_DISABLE_PROXY=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=ON -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
)
hash=$(printf '%s\n' "${options[@]}" | sha256sum | cut -c1-12)
folder_for() { echo "$deps_dir/curl-${1//:/_}-$hash"; }

# Points $deps_dir/curl at a finished build and prints it.
use() {
  local name
  name=$(basename "$1")
  [ "$(readlink "$deps_dir/curl" 2>/dev/null)" = "$name" ] || ln -sfn "$name" "$deps_dir/curl"
  echo "$1"
}

# The source of the libcurl that Debian has installed here, when it is.
version=$(dpkg-query -W -f='${source:Version}' libcurl4 2>/dev/null || true)
if [ -n "$version" ] && [ -f "$(folder_for "$version")/lib/libcurl.a" ]; then
  use "$(folder_for "$version")"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  [ "$updated" = 1 ] && return
  $SUDO apt-get update -qq
  updated=1
}

needs=(dpkg-dev cmake ninja-build gcc libssl-dev libnghttp2-dev libidn2-dev zlib1g-dev)
missing=()
for p in "${needs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages: the same archives as the binary ones.
if [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
  src_list=/etc/apt/sources.list.d/quobel-src.sources
  if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    say "enabling Debian source packages ($src_list)"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
  elif [ ! -f "$src_list" ] && grep -q '^deb ' /etc/apt/sources.list 2>/dev/null; then
    src_list=/etc/apt/sources.list.d/quobel-src.list
    say "enabling Debian source packages ($src_list)"
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$src_list" >/dev/null
  fi
  apt_update
fi
available=$(apt-cache showsrc curl 2>/dev/null | sed -n 's/^Version: //p')
if [ -z "$available" ]; then
  say "no source package of curl is known to apt"
  exit 1
fi
# The installed libcurl's own source when apt still offers it, else the newest.
if ! grep -qxF "$version" <<<"$available"; then
  version=""
  for v in $available; do
    if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
  done
fi
folder=$(folder_for "$version")
if [ -f "$folder/lib/libcurl.a" ]; then
  use "$folder"
  exit 0
fi

mkdir -p "$deps_dir"
# One build at a time; a run that waited finds the other's build.
exec 9>"$deps_dir/.curl.lock"
flock 9
if [ -f "$folder/lib/libcurl.a" ]; then
  use "$folder"
  exit 0
fi

tmp=$(mktemp -d)
stage=$(mktemp -d "$deps_dir/.curl-stage.XXXXXX")
trap 'rm -rf "$tmp" "$stage"' EXIT
# apt downloads as its own user, which needs to write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
say "fetching the source of curl $version"
(cd "$tmp" && apt-get source -qq "curl=$version" >/dev/null)
src=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
# dpkg-source applies the whole series; the patches after this line of it
# make Debian's GnuTLS and NSS flavours, which its OpenSSL build leaves out.
# They only rename the library in automake files.
flavours=$(sed -n '/^# Do not add patches below/,$p' "$src/debian/patches/series" | grep -v '^#' || true)
for p in $(tac <<<"$flavours"); do
  patch -d "$src" -R -p1 -s <"$src/debian/patches/$p" >/dev/null
done

say "configuring (hash $hash of the options)"
cmake -S "$src" -B "$tmp/build" -G Ninja "${options[@]}" "-DCMAKE_INSTALL_PREFIX=$folder" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; exit 1; }
say "building libcurl on $(nproc) cores"
cmake --build "$tmp/build" -j"$(nproc)" >"$tmp/build.log" 2>&1 || { tail -n 40 "$tmp/build.log" >&2; exit 1; }
# Staged beside the cache and moved in whole, so that a broken run never
# leaves a folder that looks finished.
DESTDIR="$stage" cmake --install "$tmp/build" >/dev/null
rm -rf "$folder"
mv "$stage$folder" "$folder"
say "installed in $folder"
use "$folder"
