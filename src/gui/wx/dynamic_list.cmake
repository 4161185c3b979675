# cmake -DNM=nm -DMODULE=quobel-desktop.so -DOUT=list -P dynamic_list.cmake
#
# The linker's dynamic list for the executable that loads the desktop module:
# every symbol the module takes from outside, and every symbol it defines as
# inline or template code (weak or unique), whose one copy is the
# executable's. The executable exports these and nothing else.
execute_process(COMMAND "${NM}" -D --format=posix "${MODULE}" OUTPUT_VARIABLE table
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ @]+)(@[^ ]*)? ([UwWVuv]) ")
    string(APPEND body "  ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
set(text "{\n${body}};\n")
# Rewritten only when it changes, so the executable relinks only then.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
