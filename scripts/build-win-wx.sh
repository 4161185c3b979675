#!/usr/bin/env bash
# Cross-builds wxWidgets 3.2 for the Windows x64 desktop mode, from Debian's
# own source packages (wxwidgets3.2, with libpng from libpng1.6 and zlib from
# libz-mingw-w64-dev), with mingw-w64 (posix thread model), static, and with
# only the parts the client's window, tray and notifications use; prints the
# folder it is in.
#
#   QUOBEL_DEPS_DIR   the cache folder (default ~/.cache/quobel-deps)
#
# Its own cache entry beside scripts/build-win-deps.sh's, so that a change of
# either recipe rebuilds only its own libraries: $QUOBEL_DEPS_DIR/win64-wx-<hash
# of this recipe and the compiler>, with $QUOBEL_DEPS_DIR/win64-wx pointing at
# it; the `win` preset's toolchain looks there. Does nothing, quickly, when
# that build is already there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps_dir=$(realpath -m "${QUOBEL_DEPS_DIR:-$HOME/.cache/quobel-deps}")
host=x86_64-w64-mingw32
say() { echo "build-win-wx: $*" >&2; }
# shellcheck source=lib/cross-build.sh
. "$here/lib/cross-build.sh"

needs=(dpkg-dev cmake ninja-build make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev)
ensure_packages "${needs[@]}"

compiler=$($host-g++-posix --version | head -n 1)
hash=$( (cat "$0" "$here/lib/cross-build.sh"; echo "$compiler") | sha256sum | cut -c1-12)
folder="$deps_dir/win64-wx-$hash"

use() {
  [ "$(readlink "$deps_dir/win64-wx" 2>/dev/null)" = "$(basename "$folder")" ] ||
    ln -sfn "$(basename "$folder")" "$deps_dir/win64-wx"
  echo "$folder"
}
[ -f "$folder/.complete" ] && { use; exit 0; }

mkdir -p "$deps_dir"
exec 9>"$deps_dir/.win64-wx.lock"
flock 9
[ -f "$folder/.complete" ] && { use; exit 0; }

if [ -z "$(apt-cache showsrc wxwidgets3.2 2>/dev/null)" ]; then
  "$here/build-curl.sh" >/dev/null  # enables Debian's source packages
fi

jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=""
rm -rf "$folder"
mkdir -p "$folder"

cflags="-O2 -g0"

build_libpng() {
  fetch libpng1.6 libpng16-16
  run libpng cmake -S "$src" -B "$tmp/png-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 -DCMAKE_C_COMPILER=$host-gcc-posix \
    -DCMAKE_RC_COMPILER=$host-windres "-DCMAKE_FIND_ROOT_PATH=/usr/$host" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY "-DCMAKE_C_FLAGS_RELEASE=$cflags" \
    -DCMAKE_INSTALL_PREFIX="$folder" -DCMAKE_INSTALL_LIBDIR=lib -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/$host/include -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
  run libpng cmake --build "$tmp/png-build" -j"$jobs" --target png_static
  run libpng cmake --install "$tmp/png-build"
}

# What the window, the tray and the notifications use: the msw port's core and
# base libraries with the controls of the panels, PNG images, private fonts
# and the tray icon. Every other library (html, xrc, aui, stc, richtext,
# propgrid, ribbon, webview, media, gl, net, xml, qa) and feature is left out.
wx_features=(
  --disable-all-features
  --enable-threads --enable-log --enable-streams --enable-file --enable-ffile --enable-textfile
  --enable-textbuf --enable-datetime --enable-dynlib --enable-dynamicloader --enable-stdpaths
  --enable-timer --enable-longlong --enable-variant --enable-any --enable-intl --enable-fontmap
  --enable-fontenum --enable-sysoptions --enable-regkey --enable-exceptions --enable-filesystem
  --enable-ole --enable-dataobj --enable-clipboard --enable-dnd --enable-baseevtloop
  --enable-controls --enable-button --enable-bmpbutton --enable-checkbox --enable-choice --enable-gauge
  --enable-notebook --enable-splitter --enable-statbmp --enable-statbox --enable-statline
  --enable-stattext --enable-textctrl --enable-imaglist --enable-scrollbar --enable-popupwin
  --enable-menus --enable-menubar --enable-accel --enable-tooltips --enable-mousewheel
  --enable-validators --enable-display --enable-caret --enable-taskbaricon --enable-notifmsg
  --enable-privatefonts --enable-graphics_ctx --enable-dccache --enable-palette --enable-image
  --enable-ico_cur --enable-xpm --enable-ownerdrawn --enable-uxtheme --enable-wxdib
  --enable-artstd --enable-msgdlg --enable-markup --enable-dctransform --enable-geometry
  --disable-sockets --disable-ipc --disable-xrc --disable-html --disable-aui --disable-propgrid
  --disable-ribbon --disable-stc --disable-richtext --disable-webview --disable-mediactrl
  --with-libpng=sys --with-zlib=sys --without-libjpeg --without-libtiff --without-expat
  --without-regex --without-opengl --without-libxpm --without-liblzma --without-nanosvg
  --without-libcurl --without-winhttp --without-libmspack --disable-webrequest
)

build_wx() {
  fetch wxwidgets3.2 libwxbase3.2-1
  mkdir -p "$tmp/wx-build"
  (cd "$tmp/wx-build" && run wx "$src/configure" --host=$host --build="$(gcc -dumpmachine)" \
    --prefix="$folder" --with-msw --disable-shared --enable-unicode --disable-debug \
    --disable-debug_flag --enable-precomp-headers --disable-dependency-tracking --without-subdirs \
    --disable-tests \
    "${wx_features[@]}" "CC=$host-gcc-posix" "CXX=$host-g++-posix" "RANLIB=$host-ranlib" \
    "AR=$host-ar" "WINDRES=$host-windres" "CFLAGS=$cflags" "CXXFLAGS=$cflags" \
    "CPPFLAGS=-I$folder/include -I/usr/$host/include" "LDFLAGS=-L$folder/lib -L/usr/$host/lib")
  run wx make -C "$tmp/wx-build" -j"$jobs"
  run wx make -C "$tmp/wx-build" install
}

say "building into $folder on $jobs cores"
start=$SECONDS
for step in build_libpng build_wx; do
  t=$SECONDS
  $step
  say "$step: $((SECONDS - t)) s"
done
touch "$folder/.complete"
say "installed in $folder ($((SECONDS - start)) s)"
use
