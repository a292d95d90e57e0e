// The driver state's millisecond clock, in a unit of its own: its callers
// reach it from another unit, so a test program can run the adoption rule on
// a clock of its own at link time while the library has no way to replace it.
#include "CosContext.h"
#include "KvSystem.h"

extern "C" u64 CosTickNow(void) { return KvOsGetTickCount64(); }
