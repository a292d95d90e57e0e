// The hook-body suites note where PIN buffers sit on a hook body's stack and
// read them while the body runs. A read after the body's frame has returned
// must fail the suite rather than pass on stale bytes, so AddressSanitizer
// keeps returned frames poisoned in these programs (ASAN_OPTIONS still wins).
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
