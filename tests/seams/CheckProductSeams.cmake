# Fails when a product binary carries a test seam or exports an internal
# function. -DCONFIG=<file> names a file (written by tests/seams/CMakeLists.txt)
# that sets:
#   NM, READELF      the binary tools of the build
#   SEAM_OBJECTS     the objects of the test seams; the symbols they define are
#                    the seam names
#   HEADER_DIRS      product folders; a function that one of their headers
#                    declares KV_INTERNAL (at the start of a line) must be
#                    hidden in the archives and absent from every export list
#   EXCLUDE_DIRS     folders below HEADER_DIRS that are not the product's
#   ARCHIVES, SHARED, PROGRAMS   the product's static libraries, shared
#                    objects and programs
#   VERSION_SCRIPTS  the export lists that the shared objects are linked with
# Besides the seam names, a defined symbol named like a seam ("Test", "Seam")
# or like a link-time wrapper ("__wrap_", "__real_") is refused.
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})

set(_findings "")
macro(kv_finding text)
  list(APPEND _findings "${text}")
endmacro()

include(${CMAKE_CURRENT_LIST_DIR}/KvSymbols.cmake)

# ---- the names to look for ----
set(_seams "")
foreach(_object IN LISTS SEAM_OBJECTS)
  kv_defined_symbols(${_object} _names STRONG)
  list(APPEND _seams ${_names})
endforeach()
list(REMOVE_DUPLICATES _seams)
if(NOT _seams)
  message(FATAL_ERROR "No seam names in the seam objects (${SEAM_OBJECTS})")
endif()

set(_internal "")
foreach(_dir IN LISTS HEADER_DIRS)
  file(GLOB_RECURSE _headers "${_dir}/*.h" "${_dir}/*.hpp")
  foreach(_header IN LISTS _headers)
    set(_skip FALSE)
    foreach(_excluded IN LISTS EXCLUDE_DIRS)
      string(FIND "${_header}" "${_excluded}/" _at)
      if(_at EQUAL 0)
        set(_skip TRUE)
      endif()
    endforeach()
    if(_skip)
      continue()
    endif()
    file(STRINGS "${_header}" _lines REGEX "^[ \t]*KV_INTERNAL[ \t]")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
        list(APPEND _internal "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _internal)

# A defined name that no product binary may carry, or "" for none.
function(kv_refused symbol out)
  set(_why "")
  if(symbol IN_LIST _seams)
    set(_why "the test seam ${symbol}")
  elseif(symbol MATCHES "^__(wrap|real)_")
    set(_why "${symbol}, a link-time wrapper")
  elseif(symbol MATCHES "^(__|_ZN?[0-9]+__)")
    # Reserved names: the compiler's and the sanitizers' run-time libraries.
  elseif(symbol MATCHES "(Test|Seam)")
    set(_why "${symbol}, named as a test seam")
  endif()
  set(${out} "${_why}" PARENT_SCOPE)
endfunction()

# ---- archives and programs: no seam defined; internal functions hidden ----
foreach(_file IN LISTS ARCHIVES PROGRAMS)
  kv_defined_symbols(${_file} _names STRONG)
  foreach(_name IN LISTS _names)
    kv_refused(${_name} _why)
    if(_why)
      kv_finding("${_file}: defines ${_why}")
    endif()
  endforeach()
endforeach()

foreach(_archive IN LISTS ARCHIVES)
  execute_process(COMMAND ${READELF} -sW ${_archive}
                  OUTPUT_VARIABLE _text ERROR_VARIABLE _error RESULT_VARIABLE _rv)
  if(NOT _rv EQUAL 0)
    message(FATAL_ERROR "${READELF} -sW ${_archive} failed: ${_error}")
  endif()
  string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
  foreach(_line IN LISTS _lines)
    # Num: Value Size Type Bind Vis Ndx Name
    if(NOT _line MATCHES
       "^ *[0-9]+: [0-9a-fA-F]+ +[0-9a-fx]+ +[A-Z_]+ +(GLOBAL|WEAK) +([A-Z]+) +([A-Z0-9]+) +([^ ]+)$")
      continue()
    endif()
    if(CMAKE_MATCH_3 STREQUAL "UND" OR NOT CMAKE_MATCH_2 STREQUAL "DEFAULT")
      continue()
    endif()
    set(_symbol "${CMAKE_MATCH_4}")
    kv_base_name("${_symbol}" _base)
    if(_base IN_LIST _internal)
      kv_finding("${_archive}: ${_base} is declared KV_INTERNAL but visible (${_symbol})")
    endif()
  endforeach()
endforeach()

# ---- shared objects: nothing of the above in the export table ----
foreach(_shared IN LISTS SHARED)
  kv_defined_symbols(${_shared} _names DYNAMIC)
  foreach(_name IN LISTS _names)
    kv_refused(${_name} _why)
    kv_base_name("${_name}" _base)
    if(_why)
      kv_finding("${_shared}: exports ${_why}")
    elseif(_base IN_LIST _internal)
      kv_finding("${_shared}: exports ${_base}, declared KV_INTERNAL")
    endif()
  endforeach()
endforeach()

# ---- export lists: no seam and no internal function named ----
foreach(_script IN LISTS VERSION_SCRIPTS)
  file(READ "${_script}" _text)
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" " " _text "${_text}")
  string(REGEX REPLACE "#[^\n]*" " " _text "${_text}")
  set(_words "")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _words "${_text}")
  foreach(_seam IN LISTS _seams)
    kv_base_name("${_seam}" _base)
    if(_seam IN_LIST _words OR _base IN_LIST _words)
      kv_finding("${_script}: names the test seam ${_base}")
    endif()
  endforeach()
  foreach(_name IN LISTS _internal)
    if(_name IN_LIST _words)
      kv_finding("${_script}: names ${_name}, declared KV_INTERNAL")
    endif()
  endforeach()
endforeach()

list(LENGTH ARCHIVES _archive_count)
list(LENGTH SHARED _shared_count)
list(LENGTH PROGRAMS _program_count)
list(LENGTH VERSION_SCRIPTS _script_count)
list(LENGTH _seams _seam_count)
list(LENGTH _internal _internal_count)
set(_summary "${_archive_count} archives, ${_shared_count} shared objects, ${_program_count} programs, ${_script_count} export lists; ${_seam_count} seam names, ${_internal_count} internal functions")
if(_archive_count EQUAL 0 AND _shared_count EQUAL 0)
  message(FATAL_ERROR "No product binary to check (${_summary})")
endif()
if(_findings)
  list(JOIN _findings "\n  " _text)
  message(FATAL_ERROR "Test seams in the product (${_summary}):\n  ${_text}")
endif()
message(STATUS "No test seam in the product (${_summary})")
