// The tick clock of the PIN cache's deadlines, in a unit of its own so that
// test programs can put a clock of theirs in its place (tests/seams).
#include "KvSystem.h"
#include "SlotPinCacheInternal.h"

extern "C" u64 SlotTickNow(void) { return KvOsGetTickCount64(); }
