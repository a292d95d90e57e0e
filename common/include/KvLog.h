/* Logging entry points of the common library. This system keeps no log: every
 * call does nothing. */
#ifndef KV_LOG_H
#define KV_LOG_H

#include <wchar.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void KvLogInit(void);
void KvLogFinal(void);
void KvLogEx(u32 level, const char* function, const char* file, u32 line, const char* format,
             ...);
void KvLogExW(u32 level, const char* function, const char* file, u32 line,
              const wchar_t* format, ...);
void KvLogByteArrayEx(u32 level, const char* function, const char* file, u32 line,
                      const char* title, const void* data, u32 len);
u32 KvLogSetParam(u32 param, const void* value);

#ifdef __cplusplus
}
#endif

#endif
