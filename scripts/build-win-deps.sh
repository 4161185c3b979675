#!/usr/bin/env bash
# Cross-builds the libraries that the Windows x64 client links, from Debian's
# own source packages, with mingw-w64 (posix thread model), static and without
# their tests, tools or documentation, into one cache folder outside the
# checkout, and prints that folder.
#
#   QUOBEL_DEPS_DIR   the cache folder (default ~/.cache/quobel-deps)
#
# The build goes to $QUOBEL_DEPS_DIR/win64-<hash of this recipe and the
# compiler>, and $QUOBEL_DEPS_DIR/win64 points at it; the `win` preset's
# toolchain looks there. Does nothing, quickly, when that build is already
# there. zlib comes from libz-mingw-w64-dev; Asio, nlohmann-json and
# tl-expected are header-only and copied from the Debian packages installed
# here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps_dir=$(realpath -m "${QUOBEL_DEPS_DIR:-$HOME/.cache/quobel-deps}")
host=x86_64-w64-mingw32
say() { echo "build-win-deps: $*" >&2; }
# shellcheck source=lib/cross-build.sh
. "$here/lib/cross-build.sh"

needs=(dpkg-dev cmake ninja-build make python3 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev libasio-dev nlohmann-json3-dev libexpected-dev)
ensure_packages "${needs[@]}"

# The recipe is this script and the compiler: either changing makes a new build.
compiler=$($host-g++-posix --version | head -n 1)
hash=$( (cat "$0" "$here/lib/cross-build.sh"; echo "$compiler") | sha256sum | cut -c1-12)
folder="$deps_dir/win64-$hash"

use() {
  [ "$(readlink "$deps_dir/win64" 2>/dev/null)" = "$(basename "$folder")" ] ||
    ln -sfn "$(basename "$folder")" "$deps_dir/win64"
  echo "$folder"
}
[ -f "$folder/.complete" ] && { use; exit 0; }

mkdir -p "$deps_dir"
# One build at a time; a run that waited finds the other's build.
exec 9>"$deps_dir/.win64.lock"
flock 9
[ -f "$folder/.complete" ] && { use; exit 0; }

# Source packages: the same archives as the binary ones (build-curl.sh
# enables them when apt has none).
if [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
  "$here/build-curl.sh" >/dev/null
fi

jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=""
# A folder without the stamp is a broken run's: start it again.
rm -rf "$folder"
mkdir -p "$folder/include" "$folder/lib"

cflags="-O2 -g0"
cmake_cross=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix -DCMAKE_RC_COMPILER=$host-windres
  "-DCMAKE_FIND_ROOT_PATH=$folder;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY "-DCMAKE_C_FLAGS_RELEASE=$cflags"
  "-DCMAKE_CXX_FLAGS_RELEASE=$cflags" -DCMAKE_INSTALL_PREFIX="$folder" -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
)
cmake_build() {
  local name=$1 src=$2
  shift 2
  run "$name" cmake -S "$src" -B "$tmp/$name-build" "${cmake_cross[@]}" "$@"
  run "$name" cmake --build "$tmp/$name-build" -j"$jobs"
  run "$name" cmake --install "$tmp/$name-build"
}

build_openssl() {
  fetch openssl libssl3
  (cd "$src" && run openssl ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$folder" \
    --libdir=lib no-shared no-tests no-module no-engine no-dso "$cflags")
  run openssl make -C "$src" -j"$jobs" build_libs
  run openssl make -C "$src" install_dev
}

build_nghttp2() {
  fetch nghttp2 libnghttp2-14
  # mingw declares clock_gettime but the library's fallback is what links.
  cmake_build nghttp2 "$src" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=
}

# The same minimal libcurl as build-curl.sh makes for Linux; host names go
# through Windows' own IDN conversion (Debian has no libidn2 for mingw), and
# Windows has no CA bundle path to build in.
build_curl() {
  fetch curl libcurl4
  cmake_build curl "$src" -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/$host/include -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
    -DENABLE_IPV6=ON -DCURL_DISABLE_PROXY=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGTCP2=OFF \
    -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_USE_SCHANNEL=OFF -DNGHTTP2_INCLUDE_DIR="$folder/include" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DNGHTTP2_LIBRARY="$folder/lib/libnghttp2.a"
}

build_fmt() {
  fetch fmtlib libfmt9
  cmake_build fmt "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_yaml_cpp() {
  fetch yaml-cpp libyaml-cpp0.7
  cmake_build yaml-cpp "$src" -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_googletest() {
  fetch googletest googletest
  cmake_build googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Built as Debian builds it: not strict.
build_http_parser() {
  fetch http-parser libhttp-parser2.9
  run http-parser $host-gcc-posix $cflags -DHTTP_PARSER_STRICT=0 -c "$src/http_parser.c" \
    -o "$tmp/http_parser.o"
  run http-parser $host-ar rcs "$folder/lib/libhttp_parser.a" "$tmp/http_parser.o"
  cp "$src/http_parser.h" "$folder/include/"
}

# Compiled as Debian compiles it (split into a header and a source), with
# OpenSSL; select() rather than Debian's poll(), which this version has only
# for POSIX.
build_cpp_httplib() {
  fetch cpp-httplib libcpp-httplib0.11
  run cpp-httplib python3 "$src/split.py" --out "$tmp/httplib-split"
  cp "$tmp/httplib-split/httplib.h" "$folder/include/"
  run cpp-httplib $host-g++-posix -std=c++17 $cflags -DCPPHTTPLIB_OPENSSL_SUPPORT \
    -D_WIN32_WINNT=0x0A00 -I"$folder/include" -c "$tmp/httplib-split/httplib.cc" -o "$tmp/httplib.o"
  run cpp-httplib $host-ar rcs "$folder/lib/libcpp-httplib.a" "$tmp/httplib.o"
}

# ncursesw with its Windows console driver, static; no terminfo database,
# no programs, no C++ binding.
build_ncurses() {
  fetch ncurses libncursesw6
  mkdir -p "$tmp/ncurses-build"
  (cd "$tmp/ncurses-build" && run ncurses "$src/configure" --host=$host --prefix="$folder" \
    --libdir="$folder/lib" --without-shared --with-normal --without-debug --without-cxx \
    --without-cxx-binding --without-ada --without-manpages --without-progs --without-tests \
    --enable-widec --enable-term-driver --enable-sp-funcs --disable-db-install --disable-home-terminfo \
    --disable-termcap --enable-pc-files --with-pkg-config-libdir="$folder/lib/pkgconfig" \
    --disable-echo --disable-overwrite --with-fallbacks= "CFLAGS=$cflags" "CPPFLAGS=-DNCURSES_STATIC")
  run ncurses make -C "$tmp/ncurses-build" -j"$jobs" libs
  run ncurses make -C "$tmp/ncurses-build" install.libs install.includes
}

copy_headers() {
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/tl "$folder/include/"
}

say "building into $folder on $jobs cores"
start=$SECONDS
for step in copy_headers build_openssl build_nghttp2 build_curl build_fmt build_yaml_cpp \
  build_googletest build_http_parser build_cpp_httplib build_ncurses; do
  t=$SECONDS
  $step
  say "$step: $((SECONDS - t)) s"
done
touch "$folder/.complete"
say "installed in $folder ($((SECONDS - start)) s)"
use
