// The draws behind new list handles. Kept out of KvList.cpp: a call inside
// one unit cannot be redirected at link time, which is how test programs
// script the draws (the library keeps no replaceable source).
#include "KvList.h"
#include "tinyRand.h"

extern "C" u32 KvListRandBytes(u8* out, u32 len) { return tinyRandBytesEx(out, len); }
