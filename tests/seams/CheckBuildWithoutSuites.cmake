# Configures the project as the main job builds it (no suites; the benchmarks
# and the virtual token) in a folder of its own, and fails unless that build
# runs the test-link check over its benchmark and virtual-token programs, with
# no exception for a target it does not build.
#   -DSOURCE=<project> -DBINARY=<folder> -DGENERATOR=<CMake generator>
#   -DC_COMPILER=<compiler> -DCXX_COMPILER=<compiler>
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON
          -DKV_BUILD_VTOKEN=ON -DCMAKE_C_COMPILER=${C_COMPILER}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  OUTPUT_VARIABLE _output ERROR_VARIABLE _output RESULT_VARIABLE _rv)
if(NOT _rv EQUAL 0)
  message(FATAL_ERROR "Configuring without the suites failed:\n${_output}")
endif()

set(_config ${BINARY}/tests/seams/TestLinks.cmake)
if(NOT EXISTS ${_config})
  message(FATAL_ERROR "A build without the suites has no test-link check (no ${_config})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target help
                OUTPUT_VARIABLE _help RESULT_VARIABLE _rv)
if(NOT _rv EQUAL 0 OR NOT _help MATCHES "kv_test_link_check")
  message(FATAL_ERROR "A build without the suites has no target kv_test_link_check")
endif()
include(${_config})
foreach(_program bench_symm vtokend kvusbstandin)
  if(NOT _program IN_LIST TARGETS)
    message(FATAL_ERROR "The test-link check of a build without the suites leaves out ${_program}")
  endif()
endforeach()
# An exception whose target that build lacks could never be found, and the
# check would warn of it as stale in every such build.
foreach(_exception IN LISTS EXCEPTIONS)
  string(REGEX REPLACE ":.*$" "" _owner "${_exception}")
  if(NOT _owner IN_LIST TARGETS)
    message(FATAL_ERROR "The test-link check of a build without the suites is given the exception "
                        "${_exception}, whose target it does not build")
  endif()
endforeach()
message(STATUS "A build without the suites checks its benchmarks and its virtual token")
