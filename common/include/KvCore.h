/* Runtime core: counted start and end of the common library, atomics and the
 * spin lock, heap buffers, byte helpers, random helpers and the output-buffer
 * rule that every layer uses to hand data back to its caller. */
#ifndef KV_CORE_H
#define KV_CORE_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library start and end, counted per process. */
u32 KvCommonLibInit(void);
u32 KvCommonLibRelease(void);
u32 KvCommonVersionNumber(void);
const char* KvCommonVersion(void);

/* Steps of the first start and the last end, owned by the OS layer and the
 * curve-group cache. */
u32 KvOsCommonLibInit(void);
u32 KvOsCommonLibFinal(void);
u32 tinyEccAllocGroups(void);
void tinyEccFreeGroups(void);

/* Atomics on naturally aligned 32-bit words; a null word gives 0. */
u32 KvAtomicAdd32(volatile u32* p, u32 value);
u32 KvAtomicSub32(volatile u32* p, u32 value);
u32 KvAtomicCAS32(volatile u32* p, u32 expected, u32 desired);
u32 KvAtomicCASVal32(volatile u32* p, u32 expected, u32 desired);
u32 KvAtomicGetLock(volatile u32* p);
u32 KvAtomicReleaseLock(volatile u32* p);

u32 KvOsSleep(u32 milliseconds);

/* Heap buffers handed around by the address of a pointer. */
u32 KvMemAlloc(void** pp, const void* init, u32 size);
void KvMemFree(void** pp);
u32 KvMemRealloc(void** pp, u32* pCapacity, u32 newCapacity);

/* Byte helpers; a null pointer or zero length does nothing. */
void KvMemSet(void* p, u8 value, u32 n);
void KvMemSafeClear(void* p, u32 n);
u32 KvMemCpy(void* dst, u32 capacity, const void* src, u32 n);
void KvMemXor(const void* src, void* dst, u32 n);
void KvMemRev(void* p, u32 n);
void KvMemRevCpy(const void* src, void* dst, u32 n);
void KvMemNeg(void* p, u32 n);
s32 KvMemCmpValue(const void* p, u8 value, u32 n);
void KvStringReplaceChar(const char* src, char* dst);
void* KvEndianConvert(void* buf, u16 unit, u32 total);

/* Random bytes from the library generator. */
void KvGetRand(void* buf, u32 n);
void KvGetRandNoZero(void* buf, u32 n);
void KvGetRandCount(u8* buf, u32 count);

/* The output-buffer rule: a null output asks for the length, a short buffer
 * gets the length and 0xE0600005, nothing copied. */
u32 KvGetReturnData(const void* src, u32 len, void* out, u32* pLen);
u32 KvGetReturnString(const char* src, u32 len, char* out, u32* pLen);
u32 KvGetReturnCount(const void* src, u32 count, void* out, u32* pCount, u32 elemSize);

#ifdef __cplusplus
}
#endif

#endif
