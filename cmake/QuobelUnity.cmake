# Unity builds for the targets whose sources instantiate the same heavy
# templates (Asio's coroutines and TLS streams, nlohmann/json, GoogleTest):
# compiled one by one, every source instantiates and optimises them again, and
# the precompiled header only saves the parsing. A listed target compiles its
# sources in batches of the given size, each batch one translation unit; a
# fuzzing copy of a library (NAME_fuzz) takes its library's batches. Targets
# not listed build source by source. -DQUOBEL_UNITY=OFF builds every target
# source by source, which also shows a source that leans on a name or include
# of another one in its batch.

option(QUOBEL_UNITY "Compile the sources of the larger targets in batches" ON)

# Target and batch size. One batch per target compiles least (16 against 8
# took 7 % fewer job-seconds for a whole release build) at about 1.2 GB per
# compiler at most; tunnel_test keeps two batches so that the rig's
# testing::VisitorMeta and a test's own VisitorMeta stay apart.
set(quobel_unity_plan
  "quobel_tunnel 16"
  "quobel_toolbox 16"
  "quobel_inspect 16"
  "quobel_tunnel_server_lib 16"
  "quobel_test_support 16"
  "quobel_gui_wx 16"
  "quobel_update 16"
  "quobel_gui 16"
  "quobel_control 16"
  "quobel_term 16"
  "quobel_log 16"
  "tunnel_test 8"
  "toolbox_test 16"
  "inspect_test 16"
  "log_test 16"
  "tunnel_server_test 16"
  "update_test 16"
  "gui_test 16"
  "client_integration_test 16"
  "term_test 16"
  "proto_test 16")

# Sources kept out of every batch, besides generated ones: a name of their own
# that another source of the batch also defines, a source built without the
# precompiled header (QuobelPch's quobel_pch_gcc_skip), or one whose header
# defines macros that would reach the sources after it (terminfo's term.h).
set(quobel_unity_skip
  src/tunnel/proxy_message_handler.cpp
  src/term/dashboard.cpp
  src/term/tty_screen_posix.cpp
  tests/support/test_certs.cpp)

function(_quobel_unity_target target)
  string(REGEX REPLACE "_fuzz$" "" planned "${target}")
  foreach(entry IN LISTS quobel_unity_plan)
    string(REPLACE " " ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 batch)
    if(name STREQUAL planned)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      # g++ takes every source after the first of a batch for a header, and
      # warns about a type of a source's own (an anonymous-namespace class, a
      # coroutine frame holding a lambda) in a member of another type.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      _quobel_unity_skip(${target})
      return()
    endif()
  endforeach()
endfunction()

function(_quobel_unity_skip target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    # A generated source (the toolbox's embedded files) reaches a batch only
    # through an #include, which the build does not wait for.
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    if(generated OR relative IN_LIST quobel_unity_skip)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(_quobel_unity_directory dir)
  get_directory_property(targets DIRECTORY "${dir}" BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _quobel_unity_target(${target})
  endforeach()
  get_directory_property(subdirs DIRECTORY "${dir}" SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _quobel_unity_directory("${subdir}")
  endforeach()
endfunction()

# Gives every listed target of the tree below the calling directory its
# batches; call it once, after every target is defined.
function(quobel_unity_builds)
  if(QUOBEL_UNITY)
    _quobel_unity_directory("${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()
