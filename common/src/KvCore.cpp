// Runtime core: counted library start and end, atomics, heap buffers, byte
// helpers, random helpers and the output-buffer rule.
#include "KvCore.h"
#include "KvFork.h"
#include "KvNoCancel.h"
#include "LinuxGlobalApi.h"
#include "kvRand.h"
#include "tinyRand.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

namespace {

u32 gs_u4LibIsHandling = 0;  // spin word serialising start and end
u32 gs_u4LibRefCount = 0;    // guarded by gs_u4LibIsHandling

// Identification text carried by every deliverable; the first start touches it
// through a volatile access so that no build drops it.
char s_pszDesc[] = "KvCommon lib version 6.4.0.5";

void TouchDescription() {
  volatile char* p = s_pszDesc;
  p[0] = p[0];
}

void ReleaseStartWord() { KvAtomicReleaseLock(&gs_u4LibIsHandling); }

// The spin word is held only for the runtime's own short start and end (the
// curve groups and this process's named objects; never a wait for another
// process), so a fork waits for it in its prepare step and the child gets it
// free, with the count and what it guards whole; a child that inherited it
// held would wait for it for ever. Added before the named objects' steps
// (UnixFileRef.cpp, the next priority), so that this prepare step runs
// before theirs: the word comes first in the named-object layer's lock order
// (UnixFileRef.h).
__attribute__((constructor(102))) void StartWordAcrossFork() {
  kv::AddForkSteps(kv::ForkLevel::kCommon, [] { KvAtomicGetLock(&gs_u4LibIsHandling); },
                   ReleaseStartWord, ReleaseStartWord);
}

}  // namespace

extern "C" {

// The start and end steps reach cancellation points (files of the OS layer)
// while the spin word is held; a thread cancelled there would leave it held.
u32 KvCommonLibInit(void) {
  const kv::NoCancel noCancel;
  KvAtomicGetLock(&gs_u4LibIsHandling);
  if (gs_u4LibRefCount == 0) {
    TouchDescription();
    const u32 rv = tinyEccAllocGroups();
    if (rv != 0) {
      KvAtomicReleaseLock(&gs_u4LibIsHandling);
      return rv;
    }
    // It reports only an object folder it cannot use; the count stays 0 then,
    // so that a later start tries again.
    const u32 osRv = KvOsCommonLibInit();
    if (osRv != KV_OK) {
      tinyEccFreeGroups();
      KvAtomicReleaseLock(&gs_u4LibIsHandling);
      return osRv;
    }
  }
  ++gs_u4LibRefCount;
  KvAtomicReleaseLock(&gs_u4LibIsHandling);
  return KV_OK;
}

u32 KvCommonLibRelease(void) {
  const kv::NoCancel noCancel;
  KvAtomicGetLock(&gs_u4LibIsHandling);
  if (gs_u4LibRefCount == 0) {
    KvAtomicReleaseLock(&gs_u4LibIsHandling);
    return 0xFFFFFFFFu;
  }
  if (--gs_u4LibRefCount == 0) {
    KvOsCommonLibFinal();
    tinyEccFreeGroups();
  }
  KvAtomicReleaseLock(&gs_u4LibIsHandling);
  return KV_OK;
}

u32 KvCommonVersionNumber(void) { return 0x06040005u; }

const char* KvCommonVersion(void) { return "6.4.0.5"; }

// The interface hands out plain u32 words owned by callers, so the atomics use
// the compiler's sequentially consistent builtins (std::atomic cannot wrap a
// caller's word before C++20). The compare-and-swap is the strong form.
u32 KvAtomicAdd32(volatile u32* p, u32 value) {
  return p ? __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST) : 0;
}

u32 KvAtomicSub32(volatile u32* p, u32 value) {
  return p ? __atomic_fetch_sub(p, value, __ATOMIC_SEQ_CST) : 0;
}

u32 KvAtomicCASVal32(volatile u32* p, u32 expected, u32 desired) {
  if (!p) return 0;
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;  // holds the previous value either way
}

u32 KvAtomicCAS32(volatile u32* p, u32 expected, u32 desired) {
  if (!p) return 0;
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

u32 KvAtomicGetLock(volatile u32* p) {
  if (!p) return 0;
  while (!KvAtomicCAS32(p, 0, 1)) KvOsSleep(10);
  return 1;
}

u32 KvAtomicReleaseLock(volatile u32* p) { return KvAtomicCAS32(p, 1, 0); }

u32 KvOsSleep(u32 milliseconds) {
  Sleep(milliseconds);
  return 0;
}

u32 KvMemAlloc(void** pp, const void* init, u32 size) {
  if (!pp) return KV_ERR_BAD_ARGUMENT;
  // malloc(0) may answer null; a zero-sized buffer still gets a real pointer.
  *pp = std::malloc(size ? size : 1);
  if (!*pp) return KV_ERR_NO_MEMORY;
  // Fresh memory holds nothing to wipe: a plain fill is enough.
  if (init)
    std::memcpy(*pp, init, size);
  else
    std::memset(*pp, 0, size);
  return KV_OK;
}

void KvMemFree(void** pp) {
  if (pp && *pp) {
    std::free(*pp);
    *pp = nullptr;
  }
}

u32 KvMemRealloc(void** pp, u32* pCapacity, u32 newCapacity) {
  if (!pp || !pCapacity || newCapacity == 0) return KV_ERR_BAD_ARGUMENT;
  if (!*pp) {
    const u32 rv = KvMemAlloc(pp, nullptr, newCapacity);
    if (rv == KV_OK) *pCapacity = newCapacity;
    return rv;
  }
  if (*pCapacity >= newCapacity) return KV_OK;  // a buffer never shrinks
  void* grown = std::realloc(*pp, newCapacity);
  if (!grown) return KV_ERR_NO_MEMORY;
  // Callers fill a grown buffer anew; the earlier content is not kept.
  std::memset(grown, 0, newCapacity);
  *pp = grown;
  *pCapacity = newCapacity;
  return KV_OK;
}

void KvMemSet(void* p, u8 value, u32 n) {
  if (!p || n == 0) return;
  volatile u8* bytes = static_cast<volatile u8*>(p);
  do {
    for (u32 i = 0; i < n; ++i) bytes[i] = value;
  } while (bytes[0] != value);
}

void KvMemSafeClear(void* p, u32 n) {
  if (!p || n == 0) return;
  volatile u8* bytes = static_cast<volatile u8*>(p);
  do {
    explicit_bzero(p, n);
  } while (bytes[0] != 0);
}

u32 KvMemCpy(void* dst, u32 capacity, const void* src, u32 n) {
  if (n == 0) return KV_OK;
  if (!dst) return KV_ERR_BAD_ARGUMENT;
  if (!src) {
    KvMemSet(dst, 0, capacity);
    return KV_ERR_FAILED;
  }
  if (n > capacity) {
    KvMemSet(dst, 0, capacity);
    return KV_ERR_BAD_LENGTH;
  }
  std::memmove(dst, src, n);
  return KV_OK;
}

void KvMemXor(const void* src, void* dst, u32 n) {
  if (!src || !dst) return;
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dst);
  for (u32 i = 0; i < n; ++i) d[i] ^= s[i];
}

void KvMemRev(void* p, u32 n) {
  if (!p || n < 2) return;
  u8* b = static_cast<u8*>(p);
  for (u32 i = 0, j = n - 1; i < j; ++i, --j) {
    const u8 t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

void KvMemRevCpy(const void* src, void* dst, u32 n) {
  if (!src || !dst) return;
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dst);
  for (u32 i = 0; i < n; ++i) d[i] = s[n - 1 - i];
}

void KvMemNeg(void* p, u32 n) {
  if (!p) return;
  u8* b = static_cast<u8*>(p);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(~b[i]);
}

s32 KvMemCmpValue(const void* p, u8 value, u32 n) {
  if (!p) return -1;
  const u8* b = static_cast<const u8*>(p);
  for (u32 i = 0; i < n; ++i)
    if (b[i] != value) return -1;
  return 0;
}

void KvStringReplaceChar(const char* src, char* dst) {
  if (!src || !dst) return;
  size_t i = 0;
  for (; src[i] != '\0'; ++i) dst[i] = (src[i] == '\\' || src[i] == '/') ? 'A' : src[i];
  dst[i] = '\0';
}

void* KvEndianConvert(void* buf, u16 unit, u32 total) {
  if (!buf || unit == 0 || total == 0 || total % unit != 0) return nullptr;
  if (unit == 1) return buf;
  u8* b = static_cast<u8*>(buf);
  for (u32 off = 0; off < total; off += unit) KvMemRev(b + off, unit);
  return b + total;
}

void KvGetRand(void* buf, u32 n) {
  if (!buf || n == 0) return;
  (void)tinyRandBytesEx(static_cast<u8*>(buf), n);
}

void KvGetRandNoZero(void* buf, u32 n) {
  if (!buf || n == 0) return;
  u8* b = static_cast<u8*>(buf);
  (void)tinyRandBytesEx(b, n);
  for (u32 i = 0; i < n; ++i) {
    while (b[i] == 0) {
      if (tinyRandBytes(&b[i], 1) != KV_OK) return;  // no source: never spin
    }
  }
}

void KvGetRandCount(u8* buf, u32 count) {
  count &= 0xFF;  // the count is one byte
  if (!buf || count == 0) return;
  u8 seed[16];
  (void)tinyRandBytesEx(seed, sizeof seed);
  // Mixed back in without credit: the generator's own output is no entropy.
  kvcrypto_RAND_add(seed, sizeof seed, 0);
  KvMemSafeClear(seed, sizeof seed);
  for (u32 i = 0; i < count; ++i) buf[i] = static_cast<u8>(i + 1);
  // Fisher-Yates with a one-byte draw reduced modulo i.
  for (u32 i = count; i >= 1; --i) {
    u8 r = 0;
    (void)tinyRandBytes(&r, 1);
    const u32 j = r % i;
    if (j != i - 1) {
      const u8 t = buf[i - 1];
      buf[i - 1] = buf[j];
      buf[j] = t;
    }
  }
}

u32 KvGetReturnCount(const void* src, u32 count, void* out, u32* pCount, u32 elemSize) {
  if (!pCount) return KV_ERR_BAD_ARGUMENT;
  if (!out) {
    *pCount = count;
    return KV_OK;
  }
  if (*pCount < count) {
    *pCount = count;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  const u64 bytes = static_cast<u64>(count) * elemSize;
  if (bytes && src) std::memmove(out, src, static_cast<size_t>(bytes));
  *pCount = count;
  return KV_OK;
}

u32 KvGetReturnData(const void* src, u32 len, void* out, u32* pLen) {
  return KvGetReturnCount(src, len, out, pLen, 1);
}

u32 KvGetReturnString(const char* src, u32 len, char* out, u32* pLen) {
  if (!pLen) return KV_ERR_BAD_ARGUMENT;
  if (len == 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;  // the NUL would not fit a u32
  const u32 need = len + 1;
  if (!out) {
    *pLen = need;
    return KV_OK;
  }
  if (*pLen < need) {
    *pLen = need;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  if (len && src) std::memmove(out, src, len);
  out[len] = '\0';
  *pLen = need;
  return KV_OK;
}

}  // extern "C"
