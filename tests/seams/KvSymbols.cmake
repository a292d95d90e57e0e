# The symbol readers of the checks of this folder (CheckProductSeams.cmake,
# CheckTestLinks.cmake); they use NM.

# The lines that NM prints with these arguments (options and files).
function(kv_nm_lines out)
  execute_process(COMMAND ${NM} ${ARGN}
                  OUTPUT_VARIABLE _text ERROR_VARIABLE _error RESULT_VARIABLE _rv)
  if(NOT _rv EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${_error}")
  endif()
  string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
  set(${out} "${_lines}" PARENT_SCOPE)
endfunction()

# The defined external symbols of a file, version suffixes removed. STRONG
# leaves out weak and unique symbols (inline functions and template
# instances, which any unit may emit); DYNAMIC reads the export table.
function(kv_defined_symbols file out)
  cmake_parse_arguments(ARG "STRONG;DYNAMIC" "" "" ${ARGN})
  set(_args -g --defined-only)
  if(ARG_DYNAMIC)
    list(APPEND _args --dynamic)
  endif()
  if(ARG_STRONG)
    # Most names of a test object are weak (template instances).
    list(APPEND _args --no-weak)
  endif()
  kv_nm_lines(_lines ${_args} ${file})
  set(_names "")
  foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ @]+)")
      continue()
    endif()
    set(_type "${CMAKE_MATCH_1}")
    set(_name "${CMAKE_MATCH_2}")
    if(ARG_STRONG AND NOT _type MATCHES "^[ABCDGRST]$")
      continue()
    endif()
    list(APPEND _names "${_name}")
  endforeach()
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

# The function name of a symbol: a C name as it stands, a C++ function at
# namespace scope without its mangling (_Z15DevSetWaitLimitj).
function(kv_base_name symbol out)
  set(_base "${symbol}")
  if(symbol MATCHES "^_Z([0-9]+)")
    string(LENGTH "${CMAKE_MATCH_0}" _skip)
    string(SUBSTRING "${symbol}" ${_skip} ${CMAKE_MATCH_1} _base)
  endif()
  set(${out} "${_base}" PARENT_SCOPE)
endfunction()
