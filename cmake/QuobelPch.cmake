# Precompiled headers for the heavy third-party headers. Parsing Asio with its
# TLS layer, nlohmann/json, cpp-httplib, fmt, GoogleTest and wxWidgets takes a
# large part of most of our translation units. A target listed below parses the
# groups that two or more of its sources include once, into a precompiled
# header of its own built with the target's own flags, so that every preset
# (sanitizers and fuzzing included) gets a matching one; a fuzzing copy of a
# library (NAME_fuzz) takes its library's groups. Targets not listed build as
# before. The groups only save time: every source still includes what it uses,
# which a build with -DQUOBEL_PCH=OFF (and the Windows build) shows.
#
# With ccache, a precompiled header needs CCACHE_SLOPPINESS=pch_defines,time_macros
# (scripts/test.sh sets it).

# Off by default beside the unity builds (QuobelUnity), which compile the same
# targets in batches: a batch parses the heavy headers once already, and a
# whole build took more job-seconds with the precompiled headers than without
# (release 1108 against 946, the Windows build 847 against 721, ThreadSanitizer
# even). Source by source (-DQUOBEL_UNITY=OFF) they pay, except in the Windows
# build, where windows.h, which Asio brings in, would reach every source.
if(WIN32 OR QUOBEL_UNITY)
  set(quobel_pch_default OFF)
else()
  set(quobel_pch_default ON)
endif()
option(QUOBEL_PCH "Precompile the heavy third-party headers of the larger targets"
       ${quobel_pch_default})

set(quobel_pch_asio <asio.hpp> <asio/experimental/awaitable_operators.hpp>)
set(quobel_pch_asio_ssl <asio/ssl.hpp>)
set(quobel_pch_json <nlohmann/json.hpp>)
set(quobel_pch_httplib <httplib.h>)
set(quobel_pch_fmt <fmt/format.h>)
set(quobel_pch_gtest <gtest/gtest.h>)
set(quobel_pch_gmock <gmock/gmock.h>)
set(quobel_pch_wx <wx/wx.h>)

# Which groups each target's sources share (from `ninja -t deps`; revisit when
# a target's includes change much).
set(quobel_pch_plan
  "quobel_inspect json fmt"
  "quobel_log fmt"
  "quobel_term fmt"
  "quobel_tunnel asio asio_ssl fmt"
  "quobel_toolbox asio json httplib fmt"
  "quobel_update fmt"
  "quobel_gui fmt"
  "quobel_gui_wx wx fmt"
  "quobel_tunnel_server_lib asio fmt"
  "quobel_test_support asio"
  "client_integration_test asio asio_ssl fmt gtest"
  "gui_test gtest"
  "inspect_test json fmt gmock gtest"
  "log_test fmt gmock gtest"
  "proto_test gtest"
  "term_test fmt gtest"
  "toolbox_test asio json httplib fmt gtest"
  "tunnel_server_test gtest"
  "tunnel_test asio asio_ssl fmt gtest"
  "update_test httplib fmt gtest")

# g++ 12 at -O2 loses, inside a precompiled header, the system-header status
# of libstdc++, and its false array-bounds warning about std::string's
# operator+ (a string temporary plus a C string) then fails the build. These
# sources build without the precompiled header under g++.
set(quobel_pch_gcc_skip
  src/term/dashboard.cpp
  tests/support/test_certs.cpp)

function(_quobel_cxx_source_count target out)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

function(_quobel_pch_target target)
  string(REGEX REPLACE "_fuzz$" "" planned "${target}")
  foreach(entry IN LISTS quobel_pch_plan)
    string(REPLACE " " ";" entry "${entry}")
    list(POP_FRONT entry name)
    if(name STREQUAL planned)
      _quobel_cxx_source_count(${target} count)
      if(count GREATER_EQUAL 2)
        _quobel_pch_groups(${target} ${entry})
        _quobel_pch_skip(${target})
        # clang stamps its precompiled header with the time it was made, and
        # ccache then finds no earlier result for the sources that use it.
        target_compile_options(${target} PRIVATE
                               "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
      endif()
      return()
    endif()
  endforeach()
endfunction()

function(_quobel_pch_groups target)
  foreach(group IN LISTS ARGN)
    if(NOT DEFINED quobel_pch_${group})
      message(FATAL_ERROR "QuobelPch: ${target} names an unknown header group '${group}'")
    endif()
    # C++ sources only. Inside a generator expression the closing angle
    # bracket is spelled $<ANGLE-R>.
    foreach(header IN LISTS quobel_pch_${group})
      string(REPLACE ">" "$<ANGLE-R>" header "${header}")
      target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
  endforeach()
endfunction()

function(_quobel_pch_skip target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    if(relative IN_LIST quobel_pch_gcc_skip)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

function(_quobel_pch_directory dir)
  get_directory_property(targets DIRECTORY "${dir}" BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _quobel_pch_target(${target})
  endforeach()
  get_directory_property(subdirs DIRECTORY "${dir}" SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _quobel_pch_directory("${subdir}")
  endforeach()
endfunction()

# Gives every listed target of the tree below the calling directory its
# precompiled header; call it once, after every target is defined.
function(quobel_precompile_headers)
  if(QUOBEL_PCH)
    _quobel_pch_directory("${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()
