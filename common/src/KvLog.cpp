// Logging entry points: the calls stay in the code with their function and
// file names, but this system writes no log.
#include "KvLog.h"

extern "C" {

void KvLogInit(void) {}

void KvLogFinal(void) {}

void KvLogEx(u32, const char*, const char*, u32, const char*, ...) {}

void KvLogExW(u32, const char*, const char*, u32, const wchar_t*, ...) {}

void KvLogByteArrayEx(u32, const char*, const char*, u32, const char*, const void*, u32) {}

u32 KvLogSetParam(u32, const void*) { return 0; }

}  // extern "C"
