/* Bounded strings and memory: capacity-checked copy, concatenation and
 * formatting, null-tolerant comparisons, ASCII case conversion, tokens and
 * lengths, for byte strings (Str) and 32-bit wide strings (Wcs). Boolean
 * results are 1 when done completely and 0 otherwise. */
#ifndef KV_SAFE_STR_H
#define KV_SAFE_STR_H

#include <stdarg.h>
#include <wchar.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Success is 1 here, the reverse of the KvTypes.h result codes where KV_OK is 0, so a caller must
   not test these results against KV_OK. */
u32 KvStrCopy(char* dst, u32 capacity, const char* src);
u32 KvWcsCopy(wchar_t* dst, u32 capacity, const wchar_t* src);
u32 KvStrCat(char* dst, u32 capacity, const char* src);
u32 KvWcsCat(wchar_t* dst, u32 capacity, const wchar_t* src);
u32 KvStrPrintf(char* dst, u32 capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* The 0 in the attribute has the compiler check the format text alone, since the arguments inside
   a va_list cannot be seen at compile time. */
u32 KvStrVPrintf(char* dst, u32 capacity, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
/* Without a format attribute the compiler does not match wide arguments to their conversions; the
   caller must. */
u32 KvWcsPrintf(wchar_t* dst, u32 capacity, const wchar_t* format, ...);
u32 KvWcsVPrintf(wchar_t* dst, u32 capacity, const wchar_t* format, va_list args);

/* Sizes are 32 bits wide: a size_t of 0x100000010 passed here silently becomes 16, so check larger
   values before the call. */
u32 KvMemCopy(void* dst, u32 capacity, const void* src, u32 n);
u32 KvWMemCopy(wchar_t* dst, u32 capacity, const wchar_t* src, u32 n);
u32 KvMemMove(void* dst, u32 capacity, const void* src, u32 n);
u32 KvWMemMove(wchar_t* dst, u32 capacity, const wchar_t* src, u32 n);

s32 KvStrCmp(const char* a, const char* b);
s32 KvWcsCmp(const wchar_t* a, const wchar_t* b);
s32 KvStrICmp(const char* a, const char* b);
s32 KvWcsICmp(const wchar_t* a, const wchar_t* b);
s32 KvMemCmp(const void* a, u32 aLen, const void* b, u32 bLen);
s32 KvMemICmp(const void* a, u32 aLen, const void* b, u32 bLen);

char* KvStrLower(char* s, u32 n);
char* KvStrUpper(char* s, u32 n);
wchar_t* KvWcsLower(wchar_t* s, u32 n);
wchar_t* KvWcsUpper(wchar_t* s, u32 n);

/* The scan position belongs to the caller through savePtr, so each string being split needs its
   own. */
char* KvStrTok(char* s, const char* delimiters, char** savePtr);
u32 KvStrlen(const char* s);
u32 KvWcslen(const wchar_t* s);
u32 KvStrnlen(const char* s, u32 max);
u32 KvWcsnlen(const wchar_t* s, u32 max);

#ifdef __cplusplus
}
#endif

#endif
