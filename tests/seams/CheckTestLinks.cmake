# Fails when a test program could change the product's behaviour by link
# order, or when the stand-ins of unfinished operations come back:
#   - a test object or test library defines a global symbol, weak or not,
#     that a product static library defines or a product shared library
#     exports (the program would get whichever the linker meets first, and a
#     weak definition keeps the library's member out altogether); a --wrap
#     seam defines __wrap_<name> and is fine;
#   - a target or library under tests/ or bench/ is named as a stand-in;
#   - a file under tests/ is named like a pending list.
# -DCONFIG=<file> names a file (written by tests/seams/CMakeLists.txt) that
# sets:
#   NM                 the build's nm
#   ARCHIVES           the product's static libraries (and the objects of
#                      its object libraries)
#   SHARED             the product's shared libraries
#   TARGETS            the test targets; OBJECTS_<target> their objects,
#                      FILE_<target> their library or program file name
#   SEARCH_DIRS        folders searched for pending lists
#   ALLOWED_STANDINS   targets that replace an outside library, not ours
#   EXCEPTIONS         known findings, "<target>" for a name or
#                      "<target>:<function>" for a definition
#   STAMP              written when nothing is found
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})
include(${CMAKE_CURRENT_LIST_DIR}/KvSymbols.cmake)

set(_findings "")
set(_excepted "")
# Records a finding unless it is a known exception.
macro(kv_finding key text)
  if("${key}" IN_LIST EXCEPTIONS)
    list(APPEND _excepted "${key}")
  else()
    list(APPEND _findings "${text}")
  endif()
endmacro()

# ---- what the product's libraries define ----
# The static libraries' definitions and the shared libraries' exports. One
# variable per name (a hash lookup, where a list would be searched).
set(_product_count 0)
foreach(_file IN LISTS ARCHIVES SHARED)
  get_filename_component(_library "${_file}" NAME)
  if("${_file}" IN_LIST SHARED)
    kv_defined_symbols(${_file} _names STRONG DYNAMIC)
  else()
    kv_defined_symbols(${_file} _names STRONG)
  endif()
  foreach(_name IN LISTS _names)
    if(NOT DEFINED "_product_${_name}")
      set("_product_${_name}" "${_library}")
      math(EXPR _product_count "${_product_count} + 1")
    endif()
  endforeach()
endforeach()
if(_product_count EQUAL 0)
  message(FATAL_ERROR "No symbol in the product's libraries (${ARCHIVES} ${SHARED})")
endif()

# ---- test targets: no stand-in, no definition of a product name ----
set(_objects "")
foreach(_target IN LISTS TARGETS)
  set(_names "${_target};${FILE_${_target}}")
  string(TOLOWER "${_names}" _names)
  if(_names MATCHES "stand[-_]?in" AND NOT _target IN_LIST ALLOWED_STANDINS)
    kv_finding("${_target}" "${_target}: named as a stand-in")
  endif()
  foreach(_object IN LISTS OBJECTS_${_target})
    # A precompiled header is no object (tests/support's kvtestpch).
    if(_object MATCHES "\\.gch$")
      continue()
    endif()
    set("_owner_${_object}" "${_target}")
    list(APPEND _objects "${_object}")
  endforeach()
endforeach()
list(LENGTH _objects _object_count)
if(_objects)
  # One run of nm for every object: "<object>: <value> <type> <name>". Weak
  # definitions count: one placed before the archives keeps the library's
  # member out of the program.
  kv_nm_lines(_lines -A -g --defined-only ${_objects})
  foreach(_line IN LISTS _lines)
    if(NOT _line MATCHES "^(.+): *[0-9a-fA-F]* ([BCDGRSTVW]) ([^ @]+)")
      continue()
    endif()
    set(_object "${CMAKE_MATCH_1}")
    set(_symbol "${CMAKE_MATCH_3}")
    if(_symbol MATCHES "^__wrap_" OR NOT DEFINED "_product_${_symbol}")
      continue()
    endif()
    kv_base_name("${_symbol}" _base)
    set(_target "${_owner_${_object}}")
    get_filename_component(_file "${_object}" NAME)
    kv_finding("${_target}:${_base}"
               "${_target}: ${_file} defines ${_base}, which ${_product_${_symbol}} also defines (${_symbol})")
  endforeach()
endif()

# ---- no pending list ----
foreach(_dir IN LISTS SEARCH_DIRS)
  file(GLOB_RECURSE _files "${_dir}/*")
  foreach(_file IN LISTS _files)
    get_filename_component(_name "${_file}" NAME)
    string(TOLOWER "${_name}" _name)
    if(_name MATCHES "^pending_.*\\.txt$")
      kv_finding("${_file}" "${_file}: named like a pending list")
    endif()
  endforeach()
endforeach()

list(LENGTH TARGETS _target_count)
set(_summary "${_target_count} test targets, ${_object_count} objects, ${_product_count} product names")
foreach(_exception IN LISTS EXCEPTIONS)
  if(NOT _exception IN_LIST _excepted)
    message(WARNING "Known exception no longer found, remove it: ${_exception}")
  endif()
endforeach()
if(_findings)
  list(JOIN _findings "\n  " _text)
  message(FATAL_ERROR "Link-order replacements or stand-ins in the tests (${_summary}):\n  ${_text}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
message(STATUS "No link-order replacement and no stand-in in the tests (${_summary})")
