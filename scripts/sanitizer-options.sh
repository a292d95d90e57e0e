# Sourced by the scripts that run the tests (test.sh, load-check.sh): the
# sanitizers' run-time options of a test run, where the caller has not set
# its own. Leaks are reported, and the first report ends the program.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
