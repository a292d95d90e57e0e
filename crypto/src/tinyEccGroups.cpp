// First body of the curve-group cache: nothing to build yet.
#include "KvCore.h"

extern "C" {

u32 tinyEccAllocGroups(void) { return KV_OK; }

void tinyEccFreeGroups(void) {}

}  // extern "C"
