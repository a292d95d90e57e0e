# Warning and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
# No path of the build machine in what is built (__FILE__ in traces, debug
# information): the source and build folders are written as relative paths.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
if(KV_WERROR)
  add_compile_options(-Werror)
endif()
if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The layers' archives are compiled with hidden visibility: the token library
# exports only the names marked KV_EXPORT (and listed in its export list).
function(kv_hide_symbols target)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Folder library: one static, position-independent library per layout folder,
# built from every source in <folder>/src with <folder>/include public.
function(kv_add_folder_library target)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  kv_hide_symbols(${target})
  # Fuzzing: the folder libraries carry coverage feedback for libFuzzer. Host
  # tools such as the configuration generator stay uninstrumented, since only
  # the fuzz targets link libFuzzer's runtime.
  if(KV_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    # Iteration counts come from the inputs: keep each derivation short.
    target_compile_definitions(${target} PUBLIC KV_PBE_MAX_ITERATIONS=10000)
  endif()
endfunction()
