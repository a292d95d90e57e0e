// First body of the operating-system layer's start and end.
#include "KvCore.h"

extern "C" {

u32 KvOsCommonLibInit(void) { return KV_OK; }

u32 KvOsCommonLibFinal(void) { return KV_OK; }

}  // extern "C"
