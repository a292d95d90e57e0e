# Sourced by the scripts that run the suites (test.sh, load-check.sh): the
# sanitizer options of every test process and of the processes it starts.
# The caller's own ASAN_OPTIONS and UBSAN_OPTIONS replace the defaults; the
# last ASAN_OPTIONS item is always added. It turns off the runtime's record of
# each thread's dynamic thread-local blocks (those of libraries loaded with
# dlopen): that record guesses a block's bounds from the 16 bytes before it
# whenever the block starts 16 bytes into a page, which with today's loader
# are the allocator's chunk header, and the leak check at the process's end
# then scans from a number taken for an address and dies ("Tracer caught
# signal 11"), now and then, in any process whose live threads hold such a
# block (every test process that binds the token library). The check still
# scans those blocks without it: it takes every block the loader allocates
# as reachable.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}:intercept_tls_get_addr=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
