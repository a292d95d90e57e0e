# Installed paths. The token library starts the dialog service and the manager
# tool loads the token library by built-in absolute paths, so the install puts
# each file at exactly its built-in path (DESTDIR still applies); both default
# to the prefix, which defaults to /usr. A path left at its default follows a
# prefix changed in the same build folder later; a path set by hand stays.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()

function(kv_prefixed_path name relative doc)
  set(_default "${CMAKE_INSTALL_PREFIX}/${relative}")
  if(DEFINED CACHE{${name}} AND NOT "$CACHE{${name}}" STREQUAL "$CACHE{_KV_DEFAULT_${name}}")
    set(${name} "$CACHE{${name}}" CACHE STRING "${doc}")
  else()
    set(${name} "${_default}" CACHE STRING "${doc}" FORCE)
  endif()
  set(_KV_DEFAULT_${name} "${_default}" CACHE INTERNAL "The default ${name} last derived")
  if(NOT IS_ABSOLUTE "$CACHE{${name}}")
    message(FATAL_ERROR "${name} must be an absolute path: $CACHE{${name}}")
  endif()
endfunction()

kv_prefixed_path(KV_LIBRARY_PATH lib/libKvZarnQel.so
                 "Installed path of the token library, also the path the manager tool loads")
kv_prefixed_path(KV_UI_SERVICE_PATH bin/QELKeyExtUI
                 "Installed path of the dialog service, which the token library starts")

# The programs (the dialog service, the manager tool) and their res/ folder.
get_filename_component(KV_PROGRAM_INSTALL_DIR "${KV_UI_SERVICE_PATH}" DIRECTORY)
