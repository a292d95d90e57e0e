// A test object as it must not be, for the tests of the test-link check: it
// defines a function of the slot layer (a link-order replacement), a weak one
// of it (a replacement all the same: the library's member is then not taken),
// a function that a product shared library exports, and the wrapper of a
// card-OS function (a --wrap seam, which is fine). Nothing links it.

extern "C" unsigned long long SlotTickNow(void) { return 0; }

extern "C" __attribute__((weak)) void SlotCachePinClr(void) {}

extern "C" void KvSelfTestEntry(void) {}

extern "C" unsigned long long __wrap_CosTickNow(void) { return 0; }
