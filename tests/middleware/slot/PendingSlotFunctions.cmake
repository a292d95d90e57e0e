# Turns a list of pending operations of an operation list (the slot function
# list, the card-OS operation table) into the header that selects the test
# stand-ins, and fails when a pending name is not an entry of the list or is
# already defined by the product library.
#   -DDEF=<the list's .def> -DPENDING=<list> -DHEADER=<output header>
#   -DNM=<nm> -DLIBRARIES=<archives of the product, ;-separated>
#   [-DENTRY=<X-macro of the .def>, default KV_SLOT_ENTRY]
#   [-DPREFIX=<prefix of the generated names>, default KV_SLOT_PENDING_]
cmake_minimum_required(VERSION 3.25)
if(NOT ENTRY)
  set(ENTRY KV_SLOT_ENTRY)
endif()
if(NOT PREFIX)
  set(PREFIX KV_SLOT_PENDING_)
endif()
file(STRINGS "${DEF}" _def_lines REGEX "^${ENTRY}\\(")
set(_entries "")
foreach(_line IN LISTS _def_lines)
  string(REGEX MATCH "^${ENTRY}\\(([0-9]+), ([A-Za-z0-9_]+)," _m "${_line}")
  list(APPEND _entries "${CMAKE_MATCH_2}")
endforeach()

file(STRINGS "${PENDING}" _pending_lines)
set(_pending "")
foreach(_line IN LISTS _pending_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _name)
  if(_name STREQUAL "")
    continue()
  endif()
  if(NOT _name IN_LIST _entries)
    message(FATAL_ERROR "${PENDING}: '${_name}' is not an entry of ${DEF}")
  endif()
  if(_name IN_LIST _pending)
    message(FATAL_ERROR "${PENDING}: '${_name}' is listed twice")
  endif()
  list(APPEND _pending "${_name}")
endforeach()

# A landed operation must lose its stand-in.
set(_landed "")
foreach(_library IN LISTS LIBRARIES)
  execute_process(COMMAND "${NM}" --defined-only -g "${_library}"
                  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rv ERROR_VARIABLE _err)
  if(NOT _rv EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${_library}: ${_err}")
  endif()
  foreach(_name IN LISTS _pending)
    if(_symbols MATCHES "(^|\n)[0-9a-fA-F]* *[A-Za-z] ${_name}(\n|$)")
      list(APPEND _landed "${_name}")
    endif()
  endforeach()
endforeach()
if(_landed)
  list(JOIN _landed ", " _text)
  message(FATAL_ERROR "defined by the product library but still pending (remove from "
                      "${PENDING}): ${_text}")
endif()

set(_content "/* Generated from ${PENDING}: the entries that get a test stand-in. */\n")
foreach(_name IN LISTS _pending)
  string(APPEND _content "#define ${PREFIX}${_name} KV_PENDING_PROBE\n")
endforeach()
# Written only when it changes, so that the stand-ins are not rebuilt for nothing.
if(EXISTS "${HEADER}")
  file(READ "${HEADER}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _content)
  file(WRITE "${HEADER}" "${_content}")
endif()
