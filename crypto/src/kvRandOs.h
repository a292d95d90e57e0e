// The operating-system source of the library generator.
#ifndef KV_RAND_OS_H
#define KV_RAND_OS_H

#include "KvTypes.h"

// Fills up to len bytes from the OS and returns how many were filled.
u32 KvRandReadOs(u8* out, u32 len);

#endif
