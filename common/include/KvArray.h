/* Growable byte array: pieces are appended, two zero bytes always follow the
 * content so it reads as a narrow or wide string, and a count of appends lets
 * it serve as a queue of fixed-size elements. */
#ifndef KV_ARRAY_H
#define KV_ARRAY_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlkArrayTag {
  u8* data;      /* null until the first append; capacity + 2 bytes */
  u32 capacity;  /* usable bytes, the two terminator bytes not counted */
  u32 size;      /* bytes in use */
  u32 growStep;  /* least growth of the next reallocation */
  u32 count;     /* appends since the last clear, less removals */
} KvArray;

u32 KvArrayInit(KvArray** pArray);
u32 KvArrayAssureInit(KvArray** pArray);
u32 KvArrayAppend(KvArray* array, const void* data, u32 len);
u32 KvArrayRemoveData(KvArray* array, u32 offset, u32 len);
u32 KvArrayRemoveHead(KvArray* array, void* out, u32 elemSize);
u32 KvArrayRemoveElement(KvArray* array, const void* element, u32 elemSize);
u32 KvArrayClear(KvArray* array);
u8* KvArrayGetData(const KvArray* array);
u32 KvArrayGetSize(const KvArray* array);
u32 KvArrayGetCount(const KvArray* array);
u32 KvArrayRelease(KvArray* array);
u32 KvArrayReleaseEx(KvArray** pArray);

#ifdef __cplusplus
}
#endif

#endif
