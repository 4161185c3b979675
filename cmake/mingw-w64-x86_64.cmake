# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# for std::thread and std::mutex), against the libraries that
# scripts/build-win-deps.sh builds into the per-machine cache. Programs run
# under wine64 (tests, gtest discovery) through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(quobel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quobel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quobel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${quobel_mingw}-windres)

if(DEFINED ENV{QUOBEL_DEPS_DIR} AND NOT "$ENV{QUOBEL_DEPS_DIR}" STREQUAL "")
  set(quobel_win_deps "$ENV{QUOBEL_DEPS_DIR}/win64")
else()
  set(quobel_win_deps "$ENV{HOME}/.cache/quobel-deps/win64")
endif()
set(QUOBEL_WIN_DEPS "${quobel_win_deps}" CACHE PATH "mingw-w64 libraries from scripts/build-win-deps.sh")
if(NOT EXISTS "${QUOBEL_WIN_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries in ${QUOBEL_WIN_DEPS}: run scripts/build-win-deps.sh")
endif()
file(REAL_PATH "${QUOBEL_WIN_DEPS}" quobel_win_deps_real)
# wxWidgets for the desktop mode has a cache entry of its own
# (scripts/build-win-wx.sh); a build without it needs QUOBEL_WITH_GUI off.
set(QUOBEL_WIN_WX "${quobel_win_deps}-wx" CACHE PATH "mingw-w64 wxWidgets from scripts/build-win-wx.sh")
set(quobel_win_wx_real "")
if(EXISTS "${QUOBEL_WIN_WX}/.complete")
  file(REAL_PATH "${QUOBEL_WIN_WX}" quobel_win_wx_real)
  # Forced: a rebuilt cache entry has a new folder, and an existing build tree
  # must follow the link to it.
  set(wxWidgets_CONFIG_EXECUTABLE "${quobel_win_wx_real}/bin/wx-config" CACHE FILEPATH "" FORCE)
endif()

set(CMAKE_FIND_ROOT_PATH "${quobel_win_deps_real}" ${quobel_win_wx_real} /usr/${quobel_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the programs carry everything but Windows' own DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${quobel_win_deps_real}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
