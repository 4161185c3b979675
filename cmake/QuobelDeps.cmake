# Every third-party dependency, found once for the whole tree.
find_package(Threads REQUIRED)
if(WIN32)
  # Windows 10 and later; windows.h without its min/max macros and rarely used parts.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
if(WIN32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
endif()
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)

# libcurl: the static build that scripts/build-curl.sh makes from Debian's
# curl source (http and https only, so the process loads none of the ~22
# unused libraries of Debian's libcurl4), else Debian's libcurl. The script keeps
# $QUOBEL_DEPS_DIR/curl pointing at its current build; every preset uses it.
if(DEFINED ENV{QUOBEL_DEPS_DIR} AND NOT "$ENV{QUOBEL_DEPS_DIR}" STREQUAL "")
  set(quobel_deps_dir "$ENV{QUOBEL_DEPS_DIR}")
else()
  set(quobel_deps_dir "$ENV{HOME}/.cache/quobel-deps")
endif()
if(WIN32)
  # scripts/build-win-deps.sh builds the same minimal libcurl for Windows.
  set(quobel_curl_default "${QUOBEL_WIN_DEPS}")
else()
  set(quobel_curl_default "${quobel_deps_dir}/curl")
endif()
set(QUOBEL_CURL_ROOT "${quobel_curl_default}" CACHE PATH
    "static libcurl from scripts/build-curl.sh (empty: Debian's libcurl)")
if(QUOBEL_CURL_ROOT AND EXISTS "${QUOBEL_CURL_ROOT}/lib/libcurl.a"
   AND EXISTS "${QUOBEL_CURL_ROOT}/include/curl/curl.h")
  find_package(ZLIB REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  if(WIN32)
    # Windows' own IDN conversion (normaliz), sockets and certificate store.
    set(quobel_curl_platform_libs ws2_32 crypt32 normaliz bcrypt)
  else()
    pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
    set(quobel_curl_platform_libs PkgConfig::IDN2)
  endif()
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${QUOBEL_CURL_ROOT}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${QUOBEL_CURL_ROOT}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES
      "OpenSSL::SSL;OpenSSL::Crypto;PkgConfig::NGHTTP2;${quobel_curl_platform_libs};ZLIB::ZLIB;Threads::Threads")
  file(REAL_PATH "${QUOBEL_CURL_ROOT}" quobel_curl_real)
  message(STATUS "libcurl: static, ${quobel_curl_real}")
else()
  find_package(CURL REQUIRED)
  if(QUOBEL_CURL_ROOT)
    message(WARNING "No static libcurl in ${QUOBEL_CURL_ROOT}: linking Debian's libcurl "
                    "${CURL_VERSION_STRING}, which loads about 22 more shared libraries. "
                    "Run scripts/build-curl.sh and configure again to use the static one.")
  else()
    message(STATUS "libcurl: Debian's ${CURL_VERSION_STRING} (QUOBEL_CURL_ROOT is empty)")
  endif()
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quobel_asio INTERFACE)
target_include_directories(quobel_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(quobel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(quobel_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_link_libraries(quobel_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  target_link_libraries(quobel_asio INTERFACE ws2_32 mswsock)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 mistakes the coroutine frame's sized delete for a mismatch.
  target_compile_options(quobel_asio INTERFACE -Wno-mismatched-new-delete)
endif()

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(quobel_expected INTERFACE)
target_include_directories(quobel_expected SYSTEM INTERFACE "${TL_EXPECTED_INCLUDE_DIR}")

find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(quobel_json INTERFACE)
target_include_directories(quobel_json SYSTEM INTERFACE "${NLOHMANN_JSON_INCLUDE_DIR}")

find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(quobel_http_parser INTERFACE)
target_include_directories(quobel_http_parser SYSTEM INTERFACE "${HTTP_PARSER_INCLUDE_DIR}")
target_link_libraries(quobel_http_parser INTERFACE "${HTTP_PARSER_LIBRARY}")

find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a compiled library: its header only declares
# most of the server.
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(quobel_httplib INTERFACE)
target_include_directories(quobel_httplib SYSTEM INTERFACE "${HTTPLIB_INCLUDE_DIR}")
target_compile_definitions(quobel_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(quobel_httplib INTERFACE "${HTTPLIB_LIBRARY}" Threads::Threads OpenSSL::SSL
                      OpenSSL::Crypto)
if(WIN32)
  # Its #pragma comment(lib) means nothing to mingw.
  target_link_libraries(quobel_httplib INTERFACE ws2_32 crypt32)
endif()

if(QUOBEL_BUILD_TESTS OR QUOBEL_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(QUOBEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
