# Warnings as errors for our own code; third-party headers come in as SYSTEM.
function(quobel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# Windows programs carry the application manifest (UTF-8 code page, DPI
# awareness, common controls 6): the client and the tests alike, so that the
# tests see the code pages the client sees.
if(WIN32)
  enable_language(RC)
  add_library(quobel_win_manifest OBJECT "${PROJECT_SOURCE_DIR}/src/quobel.rc")
  target_include_directories(quobel_win_manifest PRIVATE "${PROJECT_SOURCE_DIR}/src")
endif()
function(quobel_windows_program target)
  if(WIN32)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:quobel_win_manifest>)
  endif()
endfunction()

# quobel_library(NAME SOURCES ... DEPS ...): one static library per folder,
# quobel::NAME, namespace quobel::NAME, headers included as "NAME/x.h".
function(quobel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quobel_${name} STATIC ${ARG_SOURCES})
  add_library(quobel::${name} ALIAS quobel_${name})
  target_include_directories(quobel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quobel_${name} PUBLIC ${ARG_DEPS})
  quobel_warnings(quobel_${name})
endfunction()

# quobel_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary
# registered with ctest, one ctest entry per test case.
function(quobel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  quobel_warnings(${name})
  quobel_windows_program(${name})
  include(GoogleTest)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # quobel_tests_LABEL builds every test binary of that label and nothing
  # else: the sanitizer builds, which run only some labels, build only these.
  foreach(label IN LISTS ARG_LABELS)
    if(NOT TARGET quobel_tests_${label})
      add_custom_target(quobel_tests_${label})
    endif()
    add_dependencies(quobel_tests_${label} ${name})
  endforeach()
  # A cross-built binary runs under an emulator (wine): it lists its cases
  # when ctest starts rather than during the build, beside the compilers.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE ${discovery_mode})
endfunction()
