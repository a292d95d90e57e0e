/* Debug print helpers of the token library: texts and hex dumps on standard
 * output, and trace hooks that do nothing. Removing every call changes no
 * behaviour. */
#ifndef KV_DBG_PRINT_H
#define KV_DBG_PRINT_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void KvTraceEnter(void);
void KvTraceLeave(void);
void KvDbgPrint(const char* text);
/* label followed by eight upper-case hexadecimal digits */
void KvDbgPrintHex32(const char* label, u32 value);
/* title line, then 32 bytes per line as upper-case hexadecimal pairs */
void KvDbgDump(const char* title, const u8* data, u32 length);
void KvDbgPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
