# Fails when the PKCS#11 interface library defines a name that
# pending_p11_functions.txt still lists (its stand-in must go).
#   -DNM=<nm> -DLIBRARY=<libkvp11.a> -DPENDING=<list>
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NM}" --defined-only -g -C "${LIBRARY}" OUTPUT_VARIABLE _symbols
                RESULT_VARIABLE _rv ERROR_VARIABLE _err)
if(NOT _rv EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}: ${_err}")
endif()
file(STRINGS "${PENDING}" _lines)
set(_landed "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _name)
  if(_name STREQUAL "")
    continue()
  endif()
  if(_symbols MATCHES "(^|\n)[0-9a-fA-F]* *[A-Za-z] ${_name}(\\(|\n|$)")
    list(APPEND _landed "${_name}")
  endif()
endforeach()
if(_landed)
  message(FATAL_ERROR "defined by the interface and still pending: ${_landed}")
endif()
