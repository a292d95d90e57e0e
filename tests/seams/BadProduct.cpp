// A product library as it must not be, for the tests of the product check:
// it defines a test seam (the wait-limit setter), a function named like one,
// and a visible definition of a function the library declares KV_INTERNAL.
// Nothing links it.

void DevSetWaitLimit(unsigned int) {}

extern "C" void KvSelfTestEntry(void) {}

extern "C" unsigned long long CosTickNow(void) { return 0; }
