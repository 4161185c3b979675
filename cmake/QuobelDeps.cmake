# Every third-party dependency, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quobel_asio INTERFACE)
target_include_directories(quobel_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(quobel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(quobel_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_link_libraries(quobel_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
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

if(QUOBEL_BUILD_TESTS OR QUOBEL_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(QUOBEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
