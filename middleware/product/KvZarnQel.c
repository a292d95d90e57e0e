/* The token library: every export comes from the layers' archives, pulled in
 * by name at link time (see CMakeLists.txt). */
